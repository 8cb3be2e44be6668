// The engine's own arithmetic: slice sizes, slice ranges, readable sizes, the
// report, clip sizes, and the refusals of device discovery.
#include "DeepScan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <thread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The scan window of these tests: what it does with a slice is the test's.
class TestWindow : public ScanController {
public:
    QString repairFolder() override { return folder; }
    bool continueDeepScan() override { return go; }
    void refreshProgressAsync(double) override {}
    void openSlice(const QString& path) override
    {
        opened.append(path);
        if (onSlice)
            onSlice(path);
    }
    void playCompleteSound() override {}
    void setupDeepScanContinuation() override { ending = QStringLiteral("completed"); }
    void abortedDeepScan() override { ending = QStringLiteral("aborted"); }
    void registerTask(const SubprocessPtr&, const QString&, const void*) override {}
    void taskEnded(const Subprocess*) override {}
    QString folder;
    std::atomic<bool> go{true};
    std::function<void(const QString&)> onSlice;
    QStringList opened;
    QString ending;
};

class DeepScanTest : public ::testing::Test {
protected:
    // A disk image of `size` bytes (sparse).
    QString image(const QString& name, qint64 size)
    {
        const QString path = dir_.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        EXPECT_TRUE(f.resize(size));
        return path;
    }

    QTemporaryDir dir_;
    TestWindow window_;
};

TEST_F(DeepScanTest, ReadableSizes)
{
    const struct {
        qint64 size;
        const char* text;
    } cases[] = {{1073741824, "1024 MB"}, {1073741825, "1.0 GB"}, {10737418241, "10 GB"}, {524287, "0 MB"},
                 {524288, "1 MB"},        {5368709120, "5.0 GB"}};
    for (const auto& c : cases)
        EXPECT_EQ(DeepScan::readableDataSize(c.size), QLatin1String(c.text)) << c.size;
}

TEST_F(DeepScanTest, SliceSizeFollowsTheResolutionTable)
{
    const struct {
        qint64 device;
        int index;
        qint64 blockSize;
        int slices;
        const char* label;
    } cases[] = {
        {8000000000, 0, 41881600, 191, "10 MB"},
        {8000000000, 3, 1142853632, 7, "300 MB"},
        {50LL << 30, 2, 4129775616, 13, "1 GB"},
        {200LL << 30, 0, 4210749440, 51, "1 GB"},
    };
    for (const auto& c : cases) {
        DeepScan scan;
        ASSERT_TRUE(scan.configureScanWithFolder(image(QStringLiteral("disk.img"), c.device), &window_));
        int slices = 0;
        EXPECT_EQ(scan.scanResolutionForIndex(c.index, &slices), QLatin1String(c.label)) << c.device;
        EXPECT_EQ(slices, c.slices) << c.device;
        EXPECT_EQ(scan.blockSize(), c.blockSize) << c.device;
    }
}

TEST_F(DeepScanTest, SliceRange)
{
    DeepScan scan;
    ASSERT_TRUE(scan.configureScanWithFolder(image(QStringLiteral("disk.img"), 8000000000), &window_));
    int slices = 0;
    scan.scanResolutionForIndex(0, &slices);
    const int all = scan.blocksCount();
    ASSERT_EQ(all, 191);
    const struct {
        const char* range;
        int min, max;
    } cases[] = {{"", 0, all}, {"5", 5, all}, {"3,7", 3, 7}, {"-2,4", 0, 4}, {"7,3", 7, all}, {"1000,2000", 0, all}};
    for (const auto& c : cases) {
        scan.setBlocksRange(QLatin1String(c.range));
        EXPECT_EQ(scan.minBlock(), c.min) << c.range;
        EXPECT_EQ(scan.maxBlock(), c.max) << c.range;
    }
}

TEST_F(DeepScanTest, DiscoveryRefusals)
{
    const struct {
        QString path;
        const char* title;
    } cases[] = {
        {image(QStringLiteral("tiny.img"), 4095), "Not a disk!"},
        {dir_.filePath(QStringLiteral("missing.img")), "Not a disk!"},
        {QStringLiteral("/dev/null"), "Not a disk!"},  // a character device, no disk
    };
    for (const auto& c : cases) {
        DeepScan scan;
        ScanRefusal why;
        EXPECT_FALSE(scan.configureScanWithFolder(c.path, &window_, &why)) << c.path.toStdString();
        EXPECT_EQ(why.title, QLatin1String(c.title)) << c.path.toStdString();
        EXPECT_FALSE(why.message.isEmpty());
        EXPECT_FALSE(scan.isEngaged());
    }
    // 4096 bytes is the smallest disk; and one session at a time.
    DeepScan scan;
    EXPECT_TRUE(scan.configureScanWithFolder(image(QStringLiteral("small.img"), 4096), &window_));
    ScanRefusal why;
    EXPECT_FALSE(scan.configureScanWithFolder(image(QStringLiteral("other.img"), 8192), &window_, &why));
    EXPECT_EQ(scan.device(), dir_.filePath(QStringLiteral("small.img")));
}

TEST_F(DeepScanTest, StoredReportWithoutSliceSizeIsRefused)
{
    const QString disk = image(QStringLiteral("card.img"), 1 << 20);
    const QString report = QStringLiteral(
        "Disk: %1\nSize: 1048576\nReadable Size: 1 MB\nSlice size: %2\nNumber of slices: 1\nTotal results: 8\n"
        "Total no Media: 8\nTotal media types: 0\nPrimary type: \nDominance: 0\nAll types: no media\nMedias count: 8");
    for (const char* slice : {"0", "", "-4096", "1000"}) {
        DeepScan scan;
        ScanRefusal why;
        EXPECT_FALSE(scan.configureFromReport(report.arg(disk, QLatin1String(slice)), disk, &window_, &why)) << slice;
        EXPECT_EQ(why.title, QLatin1String("Disk not available!"));
        EXPECT_FALSE(scan.isEngaged());
    }
    DeepScan scan;
    ASSERT_TRUE(scan.configureFromReport(report.arg(disk, QStringLiteral("258048")), disk, &window_));
    EXPECT_EQ(scan.blockSize(), 258048);
    EXPECT_EQ(scan.blocksCount(), 4);
    // The stored report stands until a new scan.
    EXPECT_EQ(DeepScan::reportLine(scan.sectorSiftReport(), 3), QLatin1String("258048"));
}

TEST_F(DeepScanTest, ReportOfADiskWithoutMediaAndOfATie)
{
    DeepScan scan;
    ASSERT_TRUE(scan.configureScanWithFolder(image(QStringLiteral("card.img"), 1 << 20), &window_));
    const QString empty = scan.sectorSiftReport();
    EXPECT_EQ(DeepScan::reportLine(empty, 5), QLatin1String("0"));
    EXPECT_EQ(DeepScan::reportLine(empty, 6), QLatin1String("0"));
    EXPECT_EQ(DeepScan::reportLine(empty, 7), QLatin1String("0"));
    EXPECT_EQ(DeepScan::reportLine(empty, 8), QString());
    EXPECT_EQ(DeepScan::reportLine(empty, 9), QLatin1String("0"));
    EXPECT_EQ(empty.split(QLatin1Char('\n')).size(), 12);
    EXPECT_TRUE(empty.startsWith(QStringLiteral("Disk: ") + scan.device() + QStringLiteral("\nSize: 1048576\n")));
}

TEST_F(DeepScanTest, ClipSizeCountsARepeatedRangeOnce)
{
    DeepScan scan;
    ASSERT_TRUE(scan.configureScanWithFolder(image(QStringLiteral("disk.img"), 8000000000), &window_));
    int slices = 0;
    scan.scanResolutionForIndex(0, &slices);  // 41881600-byte slices
    const QStringList three = {QStringLiteral("{3750000, 125000}"), QStringLiteral("{3875000, 125000}"),
                               QStringLiteral("{4000000, 125000}")};
    EXPECT_EQ(scan.totalSizeForRanges({three}), 3 * 5235200);
    const QStringList repeated = {three[0], three[0], three[1]};
    EXPECT_EQ(scan.totalSizeForRanges({repeated}), 2 * 5235200);
    EXPECT_EQ(scan.totalSizeForRanges({three, {QStringLiteral("not a range")}}), 3 * 5235200);
}

// A real copy loop over a small image with slices of 4096 bytes: the map takes
// pictures only of the slice being diagnosed, and the loop never waits on a slice
// whose diagnostic ended without pictures or never ends before a stop.
class CopyLoop : public DeepScanTest {
protected:
    void SetUp() override
    {
        QDir(dir_.path()).mkpath(QStringLiteral("kf/card"));
        window_.folder = dir_.filePath(QStringLiteral("kf/card"));
        QFile f(image(QStringLiteral("card.img"), 0));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (int i = 0; i < 3; ++i)
            f.write(QByteArray(4096, char('a' + i)));
        f.close();
        // Slices of one unit, as a stored scan of this disk had them.
        const QString disk = dir_.filePath(QStringLiteral("card.img"));
        ASSERT_TRUE(scan_.configureFromReport(QStringLiteral("Disk: %1\nSize: 12288\nReadable Size: 0 MB\nSlice size: 4096")
                                                  .arg(disk),
                                              disk, &window_));
        ASSERT_EQ(scan_.blockSize(), 4096);
        scan_.setBlocksRange(QString());
    }
    DeepScan scan_;
};

TEST_F(CopyLoop, MapTakesPicturesOfTheSliceBeingDiagnosedOnly)
{
    window_.onSlice = [this](const QString& path) {
        const QString name = QFileInfo(path).fileName();
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        EXPECT_EQ(bytes, QByteArray(4096, char('a' + name.right(3).toInt()))) << name.toStdString();
        const QString label = name == QLatin1String("slice002") ? QStringLiteral("no media")
                                                                : QStringLiteral("Media: DV PAL");
        // From an analysis thread, as a slice's pictures come.
        std::thread([this, path, name, label] {
            scan_.reportMediaToDeepScan(label, name, true, 25);
            scan_.reportMediaToDeepScan(QStringLiteral("Media: JPEG"), QStringLiteral("slice999"), true, 50);
            scan_.reportMediaToDeepScan(label, name, true, 100);  // the end of a slice is the next one's start
            scan_.sliceProcessed(path);
        }).detach();
    };
    scan_.startScan();
    scan_.waitUntilFinished();
    EXPECT_EQ(window_.ending, QLatin1String("completed"));
    EXPECT_EQ(window_.opened.size(), 3);
    const QList<DiskMapEntry> map = scan_.diskMap();
    ASSERT_EQ(map.size(), 3);
    EXPECT_EQ(map[1].slice, 1);
    const QString report = scan_.sectorSiftReport();
    EXPECT_EQ(DeepScan::reportLine(report, 3), QLatin1String("4096"));
    EXPECT_EQ(DeepScan::reportLine(report, 4), QLatin1String("3"));
    EXPECT_EQ(DeepScan::reportLine(report, 5), QLatin1String("3"));
    EXPECT_EQ(DeepScan::reportLine(report, 6), QLatin1String("1"));
    EXPECT_EQ(DeepScan::reportLine(report, 7), QLatin1String("1"));
    EXPECT_EQ(DeepScan::reportLine(report, 8), QLatin1String("Media: DV PAL"));
    EXPECT_EQ(DeepScan::reportLine(report, 9), QLatin1String("100"));
    EXPECT_EQ(DeepScan::reportLine(report, 10), QLatin1String("Media: DV PAL, no media"));
    EXPECT_EQ(DeepScan::reportLine(report, 11), QLatin1String("2, 1"));
    // Slice files go once diagnosed.
    EXPECT_EQ(QDir(window_.folder).entryList(QDir::Files), QStringList());
}

TEST_F(CopyLoop, SliceEndingWithoutPicturesOrNeverEndingDoesNotHangTheScan)
{
    // A slice that fails to open: its window says so at once.
    window_.onSlice = [this](const QString& path) { scan_.sliceProcessed(path); };
    scan_.startScan();
    scan_.waitUntilFinished();
    EXPECT_EQ(window_.ending, QLatin1String("completed"));
    EXPECT_EQ(window_.opened.size(), 3);
    EXPECT_EQ(DeepScan::reportLine(scan_.sectorSiftReport(), 5), QLatin1String("0"));

    // A slice whose diagnostic never ends: the stop ends the wait.
    window_.opened.clear();
    window_.onSlice = [this](const QString&) {
        QTimer::singleShot(300, [this] { window_.go = false; });
    };
    scan_.startScan();
    scan_.waitUntilFinished();
    EXPECT_EQ(window_.ending, QLatin1String("aborted"));
    EXPECT_EQ(window_.opened.size(), 1);
    EXPECT_TRUE(scan_.scanError().isEmpty());
}

TEST(DeepScanNames, SliceNamesKeepEveryDigit)
{
    EXPECT_EQ(DeepScan::sliceName(0), QLatin1String("slice000"));
    EXPECT_EQ(DeepScan::sliceName(42), QLatin1String("slice042"));
    EXPECT_EQ(DeepScan::sliceName(1000), QLatin1String("slice1000"));
}

}  // namespace
