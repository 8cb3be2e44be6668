/*
 * Tracks which programs own bus names under the kit prefix and carries messages both ways. The
 * constructor subscribes to the bus daemon's owner changes and to the kits' news, then fills the
 * list from the names already registered. After that each owner change rewrites the list and emits
 * kitsChanged. Commands go out as one-way calls to a kit's name, while incoming news is reduced to
 * plain Qt values and emitted with its sender. Describing a kit makes blocking calls on the bus,
 * so both the start and each launch can hold up the calling thread.
 */
#include "platform/ipc/KitBus.h"

#include "platform/foundation/Log.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFileInfo>

namespace {

// Serves as service name and as interface name in the NameOwnerChanged subscription, because the
// daemon uses one text for both.
const QString kDaemon = QStringLiteral("org.freedesktop.DBus");
const QString kDaemonPath = QStringLiteral("/org/freedesktop/DBus");
// A kit that takes longer than this to tell its description is listed by its path.
constexpr int kDescTimeoutMs = 1000;

bool isKitName(const QString& name)
{
    // The bare prefix with nothing after it is no kit, hence the size test. An empty name fails
    // too, which lets sendCommand refuse the empty record kitNamed gives for an unknown kit.
    return name.startsWith(KitBus::kNamePrefix) && name.size() > KitBus::kNamePrefix.size();
}

}  // namespace

// The object is never deleted. Without the environment variable it wraps a connection name nobody
// opened, so the constructor finds it unconnected and the kit list stays empty.
KitBus* KitBus::shared()
{
    // Outside a desktop session there are no kits: no bus is started for them.
    static KitBus* bus = new KitBus(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")
                                        ? QDBusConnection(QStringLiteral("no session bus"))
                                        : QDBusConnection::sessionBus());
    return bus;
}

KitBus::KitBus(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus)
{
    // Must come before the first use of bus_.interface(), which is null on an unconnected bus.
    if (!bus_.isConnected()) {
        qCWarning(kestrovaLog, "Repair kits: no session bus (%s)", qPrintable(bus_.lastError().message()));
        return;
    }
    // Subscribed before the names are listed: a kit launched in between is then reported by the
    // signal, and the handler replaces an entry instead of doubling it.
    bus_.connect(kDaemon, kDaemonPath, kDaemon, QStringLiteral("NameOwnerChanged"), this,
                 SLOT(nameOwnerChanged(QString, QString, QString)));
    // Any sender: whether a news may be taken is decided by who sent it, later.
    bus_.connect(QString(), kObjectPath, kInterface, QStringLiteral("RepairKitNews"), this,
                 SLOT(newsArrived(QDBusMessage)));
    // A failed reply holds an empty list, so the loop below simply finds no kits.
    const QDBusReply<QStringList> names = bus_.interface()->registeredServiceNames();
    for (const QString& name : names.value())
        if (isKitName(name)) {
            // The name can lose its owner between the listing and this question; such a kit is
            // skipped.
            const QDBusReply<QString> owner = bus_.interface()->serviceOwner(name);
            if (owner.isValid())
                kits_.append(describe(name, owner.value()));
        }
}

// Each question may fail by itself, leaving its field empty. The process id is turned into a path
// by reading the /proc link, so a process that has already ended gives no path.
BusKit KitBus::describe(const QString& name, const QString& owner) const
{
    BusKit kit{name, owner, {}, {}};
    const QDBusReply<uint> pid = bus_.interface()->servicePid(owner);
    if (pid.isValid())
        kit.path = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid.value())).symLinkTarget();
    QDBusMessage get = QDBusMessage::createMethodCall(name, kObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kInterface << QStringLiteral("KitDesc");
    // Without this, asking for the description could launch a kit that has just quit.
    get.setAutoStartService(false);
    const QDBusMessage reply = bus_.call(get, QDBus::Block, kDescTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        // Properties.Get wraps its answer in a variant, which plain() takes off before the type is
        // tested.
        const QVariant desc = plain(reply.arguments().first());
        if (desc.typeId() == QMetaType::QString)
            kit.desc = desc.toString();
    }
    return kit;
}

BusKit KitBus::kitNamed(const QString& busName) const
{
    for (const BusKit& k : kits_)
        if (k.busName == busName)
            return k;
    return {};
}

void KitBus::nameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner)
{
    if (!isKitName(name))
        return;
    Q_UNUSED(oldOwner);
    // Removing first covers all cases: a launch finds nothing to remove, an ending adds nothing
    // back, and a change of owner moves the entry to the end with fresh details.
    kits_.removeIf([&](const BusKit& k) { return k.busName == name; });
    if (!newOwner.isEmpty())
        kits_.append(describe(name, newOwner));
    emit kitsChanged();
}

// True means the message was queued for sending, not that the kit received or obeyed it.
bool KitBus::sendCommand(const BusKit& kit, const QString& clipPath)
{
    if (!bus_.isConnected() || !isKitName(kit.busName))
        return false;
    QDBusMessage command = QDBusMessage::createMethodCall(kit.busName, kObjectPath, kInterface,
                                                          QStringLiteral("KestrovaCommand"));
    command << QVariantMap{{QStringLiteral("Path"), clipPath}};
    command.setAutoStartService(false);  // only running kits are asked
    return bus_.send(command);
}

// The service of a received signal is the sender's unique name, so a listener can compare it with
// BusKit::owner but not with busName.
void KitBus::newsArrived(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    const QVariant info = args.size() == 1 ? plain(args.first()) : QVariant();
    if (info.typeId() != QMetaType::QVariantMap) {
        qCWarning(kestrovaLog, "Repair kit news from %s dropped: its argument is not a dictionary",
                  qPrintable(message.service()));
        return;
    }
    emit news(message.service(), info.toMap());
}

// Works by recursion until no D-Bus wrapper is left. A dictionary {"Path": variant("/a.mov")}
// arrives as a QDBusArgument; its value is unwrapped from the variant, and the result is a
// QVariantMap with a plain string.
QVariant KitBus::plain(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        return plain(value.value<QDBusVariant>().variant());
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return value;
    const QDBusArgument arg = value.value<QDBusArgument>();
    switch (arg.currentType()) {
    case QDBusArgument::MapType: {
        QVariantMap map;
        arg.beginMap();
        while (!arg.atEnd()) {
            // Key and value must both be read, in this order, even if the entry is then dropped
            // for a key that is not text: each asVariant() moves the reading position on.
            arg.beginMapEntry();
            const QVariant key = arg.asVariant();
            const QVariant v = arg.asVariant();
            arg.endMapEntry();
            const QVariant k = plain(key);
            if (k.typeId() == QMetaType::QString)
                map.insert(k.toString(), plain(v));
        }
        arg.endMap();
        return map;
    }
    case QDBusArgument::ArrayType:
    case QDBusArgument::StructureType: {
        // Noted before reading starts, since the begin and end calls must match and currentType()
        // follows the reading position.
        const bool array = arg.currentType() == QDBusArgument::ArrayType;
        QVariantList list;
        if (array)
            arg.beginArray();
        else
            arg.beginStructure();
        while (!arg.atEnd())
            list.append(plain(arg.asVariant()));
        if (array)
            arg.endArray();
        else
            arg.endStructure();
        return list;
    }
    default:
        // A single value comes out as a plain type, which ends the recursion; a variant comes out
        // as QDBusVariant and is unwrapped by the first test.
        return plain(arg.asVariant());
    }
}
