#!/usr/bin/python3
"""A stand-in repair kit for the tests, speaking docs/repair-kit-protocol.md.

usage: stand-in-kit.py [--name ID | --other BUSNAME] [--desc TEXT]

With --name it owns org.kestrova.ClipMender.ID; with --other it owns a bus name
that is no kit's; with neither it owns no name (a second process that only
posts). It answers "KitDesc", keeps the paths of the commands it receives, and
posts whatever news the test hands it through its control interface. It prints
"ready UNIQUE-NAME" once its name is held."""
import argparse
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.kestrova.ClipMender"
PATH = "/org/kestrova/ClipMender"
CONTROL = "org.kestrova.test.StandIn"


class Kit(dbus.service.Object):
    def __init__(self, bus, desc, loop):
        super().__init__(bus, PATH)
        self.desc = desc
        self.loop = loop
        self.commands = []

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="")
    def KestrovaCommand(self, info):
        self.commands.append(str(info.get("Path", "")))

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if iface == IFACE and prop == "KitDesc":
            return dbus.String(self.desc)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {"KitDesc": dbus.String(self.desc)} if iface == IFACE else {}

    @dbus.service.signal(IFACE, signature="a{sv}")
    def RepairKitNews(self, info):
        pass

    @dbus.service.method(CONTROL, in_signature="a{sv}", out_signature="")
    def Post(self, info):
        news = dict(info)
        if "Files" in news:  # sent as the protocol types them: aa{sv}
            news["Files"] = dbus.Array([dbus.Dictionary(f, signature="sv") for f in news["Files"]], signature="a{sv}")
        self.RepairKitNews(dbus.Dictionary(news, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Commands(self):
        return dbus.Array(self.commands, signature="s")

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Quit(self):
        GLib.idle_add(self.loop.quit)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name")
    parser.add_argument("--other")
    parser.add_argument("--desc", default="")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    kit = Kit(bus, args.desc, loop)
    held = None
    wanted = IFACE + "." + args.name if args.name else args.other
    if wanted:
        held = dbus.service.BusName(wanted, bus, do_not_queue=True)
    print("ready", bus.get_unique_name(), flush=True)
    loop.run()
    del held, kit


if __name__ == "__main__":
    sys.exit(main())
