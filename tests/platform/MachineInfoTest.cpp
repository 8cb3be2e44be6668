/*
 * Checks what MachineInfo says about the system, first on the machine that runs the tests and then
 * on made-up systems. The live test can only compare with uname and /proc/cpuinfo, and it skips
 * what this machine does not tell. The exact rules are tested through the variants that take a
 * root folder: FakeSystem writes a few files under a temporary folder at the places they have in a
 * real system, and passes that folder as the root. A null string is the answer for "not known",
 * distinct from an empty one.
 */
#include "platform/foundation/MachineInfo.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace {

// Finds the first line whose key matches exactly once the tabs before the colon are trimmed. Gives
// a null string when the file cannot be read or lacks the key.
QString firstCpuinfoValue(const QString& key)
{
    QFile f(QStringLiteral("/proc/cpuinfo"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')))
        if (line.section(QLatin1Char(':'), 0, 0).trimmed() == key)
            return line.section(QLatin1Char(':'), 1).trimmed();
    return {};
}

TEST(MachineInfo, DescribesThisMachine)
{
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    const QString machine = QString::fromLocal8Bit(u.machine);

    const QString version = MachineInfo::systemVersionString();
    // Only contained, not equal: the name of the distribution may stand before the kernel part.
    EXPECT_TRUE(version.contains(QStringLiteral("Linux ") + QString::fromLocal8Bit(u.release))) << version.toStdString();

    const QString arch = MachineInfo::archCPU();
    EXPECT_FALSE(arch.isEmpty());
    // Other processors are left to the table in ProcessorFamilies.
    if (machine == QLatin1String("x86_64") || machine == QLatin1String("i686")) {
        EXPECT_EQ(arch, QStringLiteral("Intel"));
    }

    const QString modelName = firstCpuinfoValue(QStringLiteral("model name"));
    // Some processors, many ARM ones among them, have no "model name" line; then only a non-empty
    // answer is asked for.
    if (!modelName.isEmpty()) {
        EXPECT_EQ(MachineInfo::processorName(), modelName);
    }
    EXPECT_FALSE(MachineInfo::processorName().isEmpty());

    // Whatever names this machine, the answer is the one the system files give.
    EXPECT_EQ(MachineInfo::modelName(), MachineInfo::modelNameIn(QString()));
}

TEST(MachineInfo, ProcessorFamilies)
{
    // Known names map to a family, 32-bit and 64-bit alike; an unknown one such as riscv64 is
    // given back as it is.
    const struct {
        const char* machine;
        const char* family;
    } cases[] = {{"x86_64", "Intel"}, {"i686", "Intel"},      {"ppc", "PowerPC"},
                 {"ppc64le", "PowerPC"}, {"aarch64", "aarch64"}, {"riscv64", "riscv64"}};
    for (const auto& c : cases)
        EXPECT_EQ(MachineInfo::archCPUFor(QString::fromUtf8(c.machine)), QString::fromUtf8(c.family)) << c.machine;
    EXPECT_TRUE(MachineInfo::archCPUFor(QString()).isNull());
}

// A copy of the files the answers come from, one tree per case.
class FakeSystem : public ::testing::Test {
protected:
    // Takes a path without a leading slash and makes the folders above the file first, as writing
    // a file does not create them.
    void put(const QString& relative, const QByteArray& bytes)
    {
        const QString path = dir_.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_TRUE(writeTestFile(path, bytes));
    }
    QString root() const { return dir_.path(); }
    QTemporaryDir dir_;
};

TEST_F(FakeSystem, ModelFromFirmwareNames)
{
    // The device tree text is given with its length, 31: 30 characters and the zero byte that ends
    // it, which must not reach the answer. The line feeds after the vendor and product must go as
    // well.
    const struct {
        QByteArray vendor, product, deviceTree, flags;
        const char* model;  // nullptr: no answer
    } cases[] = {
        {"LENOVO\n", "20HRCTO1WW\n", {}, {}, "LENOVO 20HRCTO1WW"},
        {"Dell Inc.\n", "Dell Inc. XPS 13\n", {}, {}, "Dell Inc. XPS 13"},  // the vendor is not said twice
        {"To be filled by O.E.M.\n", "X570 AORUS\n", {}, {}, "X570 AORUS"},
        {"ASUS\n", "System Product Name\n", {}, {}, "ASUS"},  // a placeholder product
        {{}, {}, QByteArray("Raspberry Pi 4 Model B Rev 1.4\0", 31), {}, "Raspberry Pi 4 Model B Rev 1.4"},
        {{}, {}, {}, "fpu vme sse2 hypervisor\n", "Virtual machine"},
        {{}, {}, {}, "fpu vme sse2\n", nullptr},
    };
    for (const auto& c : cases) {
        // Files of the case before would otherwise answer for this one. The removal takes the root
        // folder too, so it is made again.
        QDir(root()).removeRecursively();
        QDir().mkpath(root());
        // An empty field means that the file is missing, not that it is there without content.
        if (!c.vendor.isEmpty())
            put(QStringLiteral("sys/class/dmi/id/sys_vendor"), c.vendor);
        if (!c.product.isEmpty())
            put(QStringLiteral("sys/class/dmi/id/product_name"), c.product);
        if (!c.deviceTree.isEmpty())
            put(QStringLiteral("sys/firmware/devicetree/base/model"), c.deviceTree);
        put(QStringLiteral("proc/cpuinfo"), "processor\t: 0\nflags\t\t: " + c.flags);
        const QString model = MachineInfo::modelNameIn(root());
        if (c.model)
            EXPECT_EQ(model, QString::fromUtf8(c.model));
        else
            EXPECT_TRUE(model.isNull()) << model.toStdString();
    }
}

TEST_F(FakeSystem, ProcessorNameAndSystemVersion)
{
    const struct {
        QByteArray cpuinfo;
        // nullptr: no line names the processor, so the answer is null.
        const char* name;
    } cpus[] = {
        {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz\n",
         "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz"},
        {"processor\t: 0\nBogoMIPS\t: 108.00\nHardware\t: BCM2835\n", "BCM2835"},  // not the "processor" number
        {"processor\t: 0\ncpu\t\t: POWER9 (raw), altivec supported\n", "POWER9 (raw), altivec supported"},
        {"processor\t: 0\nBogoMIPS\t: 108.00\n", nullptr},
    };
    for (const auto& c : cpus) {
        put(QStringLiteral("proc/cpuinfo"), c.cpuinfo);
        const QString name = MachineInfo::processorNameIn(root());
        if (c.name)
            EXPECT_EQ(name, QString::fromUtf8(c.name));
        else
            EXPECT_TRUE(name.isNull()) << name.toStdString();
    }

    // Must come before os-release is written: without that file the kernel release stands alone.
    EXPECT_EQ(MachineInfo::systemVersionIn(root(), QStringLiteral("6.1.0-18-amd64")), QStringLiteral("Linux 6.1.0-18-amd64"));
    put(QStringLiteral("etc/os-release"), "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    EXPECT_EQ(MachineInfo::systemVersionIn(root(), QStringLiteral("6.1.0-18-amd64")),
              QStringLiteral("Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"));
    // The value may come without quotes; the one above loses its quotes in the answer.
    put(QStringLiteral("etc/os-release"), "PRETTY_NAME=Alpine Linux v3.19\n");
    EXPECT_EQ(MachineInfo::systemVersionIn(root(), QStringLiteral("6.6.1")), QStringLiteral("Alpine Linux v3.19, Linux 6.6.1"));
}

}  // namespace
