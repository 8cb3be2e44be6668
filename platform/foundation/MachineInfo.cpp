/*
 * Gathers short texts about the computer by reading small system files and calling uname. The
 * functions without arguments pass an empty root, so paths begin at "/", or hand over what uname
 * reports; the variants with arguments do the real work. File contents go through a bounded
 * reader, then a DMI or cpuinfo helper that turns missing or meaningless values into null strings,
 * which lets the callers fall through to the next source. Nothing read is cached between calls.
 */
#include "platform/foundation/MachineInfo.h"

#include <QFile>
#include <QStringList>
#include <sys/utsname.h>

namespace {

// procfs and sysfs files report a size of 0: read them as streams, with a bound.
QString readSmallFile(const QString& path)
{
    // A file that cannot be opened gives a null string, so callers treat a missing source like an
    // empty one. The bound is 1 MiB.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.read(1 << 20));
}

// Firmware fills unused DMI fields with placeholders that name nothing.
bool isPlaceholder(const QString& value)
{
    // Entries must be lower case, because the value is lowered before the comparison.
    static const QStringList placeholders{
        QStringLiteral("to be filled by o.e.m."), QStringLiteral("system product name"),
        QStringLiteral("system manufacturer"),    QStringLiteral("default string"),
        QStringLiteral("not specified"),          QStringLiteral("none"),
        QStringLiteral("o.e.m."),                 QStringLiteral("unknown")};
    return value.isEmpty() || placeholders.contains(value.toLower());
}

QString dmiField(const QString& root, const char* name)
{
    const QString value = readSmallFile(root + QStringLiteral("/sys/class/dmi/id/") + QLatin1String(name)).trimmed();
    return isPlaceholder(value) ? QString() : value;
}

// The value of the first "key : value" line of /proc/cpuinfo whose key is one of `keys`.
QString cpuinfoValue(const QString& cpuinfo, const QStringList& keys)
{
    // Keys are the outer loop, so their order is a ranking: an earlier key found near the end of
    // the file beats a later key found at the top. Lines with an empty value are passed over.
    for (const QString& key : keys) {
        for (QStringView line : QStringView(cpuinfo).split(QLatin1Char('\n'))) {
            const qsizetype colon = line.indexOf(QLatin1Char(':'));
            if (colon > 0 && line.left(colon).trimmed() == key) {
                const QString value = line.mid(colon + 1).trimmed().toString();
                if (!value.isEmpty())
                    return value;
            }
        }
    }
    return {};
}

struct utsname unameOf()
{
    // If uname fails, the struct is zeroed again, so its fields read as empty strings and the
    // callers' checks for empty input apply.
    struct utsname u {};
    if (uname(&u) != 0)
        u = {};
    return u;
}

}  // namespace

QString MachineInfo::systemVersionIn(const QString& root, const QString& kernelRelease)
{
    QString pretty;
    const QString release = readSmallFile(root + QStringLiteral("/etc/os-release"));
    for (QStringView line : QStringView(release).split(QLatin1Char('\n'))) {
        if (line.startsWith(u"PRETTY_NAME=")) {
            pretty = line.mid(12).trimmed().toString();
            // Quotes go only as a matching pair; the size test keeps a lone quote character from
            // counting as both ends.
            if (pretty.size() >= 2 && (pretty.front() == QLatin1Char('"') || pretty.front() == QLatin1Char('\'')) &&
                pretty.back() == pretty.front())
                pretty = pretty.mid(1, pretty.size() - 2);
        }
    }
    const QString kernel = kernelRelease.isEmpty() ? QStringLiteral("Linux") : QStringLiteral("Linux ") + kernelRelease;
    return pretty.isEmpty() ? kernel : pretty + QStringLiteral(", ") + kernel;
}

QString MachineInfo::modelNameIn(const QString& root)
{
    // Sources are tried from most to least specific: product, device tree, vendor alone, then the
    // hypervisor flag. The vendor is put in front unless the product already begins with it:
    // "Acme" and "ACME 100" give "ACME 100".
    const QString vendor = dmiField(root, "sys_vendor");
    const QString product = dmiField(root, "product_name");
    if (!product.isEmpty())
        return vendor.isEmpty() || product.startsWith(vendor, Qt::CaseInsensitive) ? product
                                                                                  : vendor + QLatin1Char(' ') + product;
    // Boards without DMI (most ARM machines) name themselves in the device tree.
    QString model = readSmallFile(root + QStringLiteral("/sys/firmware/devicetree/base/model"));
    // Device tree strings end in a NUL, which trimmed() would keep. Without one, indexOf gives -1
    // and left(-1) returns the whole string.
    model = model.left(model.indexOf(QChar(0))).trimmed();
    if (!model.isEmpty())
        return model;
    if (!vendor.isEmpty())
        return vendor;
    const QString flags = cpuinfoValue(readSmallFile(root + QStringLiteral("/proc/cpuinfo")), {QStringLiteral("flags")});
    if (flags.split(QLatin1Char(' ')).contains(QLatin1String("hypervisor")))
        return QStringLiteral("Virtual machine");
    return {};
}

QString MachineInfo::processorNameIn(const QString& root)
{
    // x86 says "model name"; ARM "Hardware" or "Processor"; PowerPC "cpu"; others "cpu model".
    return cpuinfoValue(readSmallFile(root + QStringLiteral("/proc/cpuinfo")),
                        {QStringLiteral("model name"), QStringLiteral("Hardware"), QStringLiteral("Processor"),
                         QStringLiteral("cpu model"), QStringLiteral("cpu")});
}

QString MachineInfo::archCPUFor(const QString& machine)
{
    if (machine.isEmpty())
        return {};
    static const QStringList intel{QStringLiteral("x86_64"), QStringLiteral("amd64"), QStringLiteral("i386"),
                                   QStringLiteral("i486"),   QStringLiteral("i586"),  QStringLiteral("i686"),
                                   QStringLiteral("x86")};
    if (intel.contains(machine))
        return QStringLiteral("Intel");
    // Prefixes cover the variants, so "ppc64le" also gives "PowerPC".
    if (machine.startsWith(QLatin1String("ppc")) || machine.startsWith(QLatin1String("powerpc")))
        return QStringLiteral("PowerPC");
    return machine;
}

QString MachineInfo::systemVersionString()
{
    return systemVersionIn({}, QString::fromLocal8Bit(unameOf().release));
}

QString MachineInfo::modelName()
{
    return modelNameIn({});
}

QString MachineInfo::archCPU()
{
    return archCPUFor(QString::fromLocal8Bit(unameOf().machine));
}

QString MachineInfo::processorName()
{
    return processorNameIn({});
}
