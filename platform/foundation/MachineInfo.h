#pragma once
// What the repair information says about the computer: the operating system,
// the hardware model and the processor. Read from /etc/os-release, uname,
// /sys/class/dmi/id, the device tree and /proc/cpuinfo; an answer that no
// source gives is a null string.
#include <QString>

class MachineInfo {
public:
    // "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"
    static QString systemVersionString();
    // The maker and model of the machine ("LENOVO 20HRCTO1WW"), "Virtual machine"
    // for a guest whose host names none; null when nothing tells.
    static QString modelName();
    // The processor family: "Intel" (the x86 family), "PowerPC", else the
    // machine name as the kernel reports it ("aarch64").
    static QString archCPU();
    // The processor's own name ("Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz").
    static QString processorName();

    // The same answers taken from a copy of the system's files under `root`
    // (tests), or from a kernel's machine and release names.
    static QString systemVersionIn(const QString& root, const QString& kernelRelease);
    static QString modelNameIn(const QString& root);
    static QString processorNameIn(const QString& root);
    static QString archCPUFor(const QString& machine);
};
