// The engine's own arithmetic: slice sizes, slice ranges, readable sizes, the
// report, clip sizes, and the refusals of device discovery.
#include "diskscan/DeepScan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <thread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>

namespace {

// The scan window of these tests: what it does with a slice is the test's.
class TestWindow : public ScanController {
public:
    QString repairFolder() override { return folder; }
    bool continueDeepScan() override { return go; }
    void refreshProgressAsync(double percent) override { progress.append(percent); }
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
    QList<double> progress;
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

// Each row of the resolution table at its edges: up to 10 GiB, over it up to
// 100 GiB, over 100 GiB. `full` slices of `blockSize` bytes (the slice count of
// the table), then a shorter last one of `last` bytes for the rest of the disk.
TEST_F(DeepScanTest, SliceSizeFollowsTheResolutionTable)
{
    const struct {
        qint64 device;
        int index;
        qint64 blockSize;
        int full;
        qint64 last;  // 0: the slices end with the disk
        const char* label;
    } cases[] = {
        {4096, 0, 4096, 1, 0, "10 MB"},
        {8000000000, 0, 41881600, 191, 614400, "10 MB"},
        {8000000000, 3, 1142853632, 7, 24576, "300 MB"},
        {10LL << 30, 0, 41779200, 257, 163840, "10 MB"},
        {10LL << 30, 1, 124850176, 86, 303104, "30 MB"},
        {10LL << 30, 2, 412975104, 26, 65536, "100 MB"},
        {10LL << 30, 3, 1193046016, 9, 4096, "300 MB"},
        {(10LL << 30) + 1, 0, 412975104, 26, 65537, "100 MB"},
        {(10LL << 30) + 1, 3, 10737418240, 1, 1, "3 GB"},
        {50LL << 30, 2, 4129775616, 13, 8192, "1 GB"},
        {100LL << 30, 0, 417796096, 257, 585728, "100 MB"},
        {100LL << 30, 3, 11930464256, 9, 4096, "3 GB"},
        {(100LL << 30) + 1, 0, 4129775616, 26, 16385, "1 GB"},
        {(100LL << 30) + 1, 3, 107374182400, 1, 1, "30 GB"},
        {200LL << 30, 0, 4210749440, 51, 143360, "1 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.device << " bytes, index " << c.index);
        DeepScan scan;
        ASSERT_TRUE(scan.configureScanWithFolder(image(QStringLiteral("disk.img"), c.device), &window_));
        int slices = 0;
        EXPECT_EQ(scan.scanResolutionForIndex(c.index, &slices), QLatin1String(c.label));
        EXPECT_EQ(scan.blockSize(), c.blockSize);
        const int all = c.full + (c.last > 0 ? 1 : 0);
        EXPECT_EQ(slices, all);
        EXPECT_EQ(scan.blocksCount(), all);
        EXPECT_EQ(scan.maxBlock() - scan.minBlock(), all);
        EXPECT_EQ(scan.sliceSize(c.full - 1), c.blockSize);
        EXPECT_EQ(scan.sliceSize(c.full), c.last);
        EXPECT_EQ(scan.sliceSize(all), 0);
    }
}

TEST_F(DeepScanTest, SliceRange)
{
    DeepScan scan;
    ASSERT_TRUE(scan.configureScanWithFolder(image(QStringLiteral("disk.img"), 8000000000), &window_));
    int slices = 0;
    scan.scanResolutionForIndex(0, &slices);
    const int all = scan.blocksCount();
    ASSERT_EQ(all, 192);  // 191 slices and the last 614400 bytes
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
        Refusal why;
        EXPECT_FALSE(scan.configureScanWithFolder(c.path, &window_, &why)) << c.path.toStdString();
        EXPECT_EQ(why.title, QLatin1String(c.title)) << c.path.toStdString();
        EXPECT_EQ(why.kind, Refusal::Kind::Input) << c.path.toStdString();
        EXPECT_FALSE(why.message.isEmpty());
        EXPECT_FALSE(scan.isEngaged());
    }
    // 4096 bytes is the smallest disk; and one session at a time.
    DeepScan scan;
    EXPECT_TRUE(scan.configureScanWithFolder(image(QStringLiteral("small.img"), 4096), &window_));
    Refusal why;
    EXPECT_FALSE(scan.configureScanWithFolder(image(QStringLiteral("other.img"), 8192), &window_, &why));
    // Under the same title as a disk that is none, but held, not unfit.
    EXPECT_EQ(why.title, QLatin1String("Not a disk!"));
    EXPECT_EQ(why.kind, Refusal::Kind::Busy);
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
        Refusal why;
        EXPECT_FALSE(scan.configureFromReport(report.arg(disk, QLatin1String(slice)), disk, &window_, &why)) << slice;
        EXPECT_EQ(why.title, QLatin1String("Disk not available!"));
        EXPECT_EQ(why.kind, Refusal::Kind::Unreadable) << slice;
        EXPECT_FALSE(scan.isEngaged());
    }
    DeepScan scan;
    ASSERT_TRUE(scan.configureFromReport(report.arg(disk, QStringLiteral("258048")), disk, &window_));
    EXPECT_EQ(scan.blockSize(), 258048);
    EXPECT_EQ(scan.blocksCount(), 5);  // four slices and the last 16384 bytes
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
        QByteArray bytes;
        for (int i = 0; i < 3; ++i)
            bytes += QByteArray(4096, char('a' + i));
        engage(bytes, 4096);
    }
    // Engages the scan on a disk image of `bytes` in slices of `slice` bytes, as
    // a stored scan of it had them.
    void engage(const QByteArray& bytes, qint64 slice)
    {
        scan_.disengageMediaScan();
        disk_ = bytes;
        const QString disk = dir_.filePath(QStringLiteral("card.img"));
        QFile f(disk);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
        f.close();
        ASSERT_TRUE(scan_.configureFromReport(
            QStringLiteral("Disk: %1\nSize: %2\nReadable Size: 0 MB\nSlice size: %3").arg(disk).arg(bytes.size()).arg(slice),
            disk, &window_));
        ASSERT_EQ(scan_.blockSize(), slice);
        scan_.setBlocksRange(QString());
    }
    // Keeps the bytes of each slice file as it was opened, by slice number; its
    // diagnostic gives one picture, in the middle of the slice.
    void keepSlices()
    {
        copied_.clear();
        window_.opened.clear();
        window_.progress.clear();
        window_.onSlice = [this](const QString& path) {
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::ReadOnly));
            const QString name = QFileInfo(path).fileName();
            copied_.insert(name.mid(5).toInt(), f.readAll());
            std::thread([this, path, name] {
                scan_.reportMediaToDeepScan(QStringLiteral("Media: DV PAL"), name, true, 50);
                scan_.sliceProcessed(path);
            }).detach();
        };
    }
    DeepScan scan_;
    QByteArray disk_;
    QMap<int, QByteArray> copied_;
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

// A disk that is no whole number of slices: the last slice is shorter and holds
// the rest, to the last byte; its pictures lie in its own part of the map, and the
// progress ends at 100.
TEST_F(CopyLoop, TheLastSliceHoldsTheRestOfTheDisk)
{
    for (const int rest : {0, 909, 512, 1, 4095}) {
        SCOPED_TRACE(testing::Message() << "a last slice of " << rest << " bytes");
        QByteArray bytes;
        for (int i = 0; i < 2 * 4096 + rest; ++i)
            bytes += char(1 + (i * 7 + i / 4096) % 251);
        engage(bytes, 4096);
        const int slices = rest > 0 ? 3 : 2;
        EXPECT_EQ(scan_.maxBlock(), slices);
        keepSlices();
        scan_.startScan();
        scan_.waitUntilFinished();
        EXPECT_EQ(window_.ending, QLatin1String("completed"));
        ASSERT_EQ(copied_.size(), slices);
        for (int i = 0; i < slices; ++i)
            EXPECT_TRUE(copied_[i] == disk_.mid(i * 4096, 4096)) << "slice " << i << ", " << copied_[i].size() << " bytes";
        const QList<DiskMapEntry> map = scan_.diskMap();
        ASSERT_EQ(map.size(), slices);
        EXPECT_FLOAT_EQ(map[1].location, 50);
        EXPECT_FLOAT_EQ(map.last().location, rest > 0 ? 50.0f * float(rest) / 4096 : 50);
        EXPECT_EQ(DeepScan::reportLine(scan_.sectorSiftReport(), 4), QString::number(slices));
        ASSERT_FALSE(window_.progress.isEmpty());
        EXPECT_TRUE(std::is_sorted(window_.progress.begin(), window_.progress.end()));
        EXPECT_DOUBLE_EQ(window_.progress.last(), 100);
    }
}

// dd, but the sectors at the byte offsets listed in KESTROVA_BAD_SECTORS cannot
// be read: as the real one does with conv=noerror,sync, every input block that
// holds one comes out as zeros and the error is told on standard error.
const char* kFailingDd = R"(#!%1
import os, shutil, subprocess, sys
here = os.path.dirname(os.path.abspath(__file__))
path = os.pathsep.join(p for p in os.environ['PATH'].split(os.pathsep) if p and os.path.abspath(p) != here)
ops = dict(a.split('=', 1) for a in sys.argv[1:])
bs = ops.get('bs', '512')
bs = int(bs[:-1]) * 1048576 if bs.endswith('M') else int(bs)
iflag, oflag = ops.get('iflag', '').split(','), ops.get('oflag', '').split(',')
count = int(ops['count']) if 'count_bytes' in iflag else int(ops['count']) * bs
start = int(ops.get('skip', 0)) if 'skip_bytes' in iflag else int(ops.get('skip', 0)) * bs
out = int(ops.get('seek', 0)) if 'seek_bytes' in oflag else int(ops.get('seek', 0)) * bs
status = subprocess.call([shutil.which('dd', path=path)] + sys.argv[1:])
for bad in [int(b) for b in os.environ.get('KESTROVA_BAD_SECTORS', '').split(',') if b]:
    if start <= bad < start + count:
        block = start + (bad - start) // bs * bs
        with open(ops['of'], 'r+b') as f:
            f.seek(out + block - start)
            f.write(bytes(min(bs, start + count - block)))
        sys.stderr.write("dd: error reading '%s': Input/output error\n" % ops['if'])
        status = 1
sys.exit(status)
)";

// Slices of 2 MiB, read a megabyte at a time, with an unreadable sector in the
// second megabyte of the first slice and one in the shorter last slice: each
// costs its own 512 bytes and nothing more.
TEST_F(CopyLoop, AnUnreadableSectorCostsOnlyItsOwnBytes)
{
    QTemporaryDir bin;
    const QString dd = bin.filePath(QStringLiteral("dd"));
    {
        QFile f(dd);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QString::fromLatin1(kFailingDd).arg(QStringLiteral(PYTHON)).toUtf8());
        f.close();
        ASSERT_TRUE(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);
    const qint64 slice = 2 << 20;
    const qint64 bad[] = {(1 << 20) + 5 * 512, 2 * slice + 7 * 512};
    qputenv("KESTROVA_BAD_SECTORS", QByteArray::number(bad[0]) + ',' + QByteArray::number(bad[1]));

    QByteArray bytes;
    for (qint64 i = 0; i < 2 * slice + (1 << 20) + 3 * 512 + 100; ++i)
        bytes += char(1 + (i * 13 + i / 509) % 251);
    engage(bytes, slice);
    keepSlices();
    scan_.startScan();
    scan_.waitUntilFinished();
    qputenv("PATH", path);
    qunsetenv("KESTROVA_BAD_SECTORS");

    EXPECT_EQ(window_.ending, QLatin1String("completed")) << scan_.scanError().toStdString();
    QByteArray expected = disk_;
    for (const qint64 at : bad)
        expected.replace(at, 512, QByteArray(512, '\0'));
    ASSERT_EQ(copied_.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QByteArray want = expected.mid(i * slice, slice);
        ASSERT_EQ(copied_[i].size(), want.size()) << "slice " << i;
        const auto differ = std::mismatch(want.begin(), want.end(), copied_[i].begin());
        EXPECT_TRUE(differ.first == want.end()) << "slice " << i << " differs from byte " << (differ.first - want.begin());
    }
}

TEST(DeepScanNames, SliceNamesKeepEveryDigit)
{
    EXPECT_EQ(DeepScan::sliceName(0), QLatin1String("slice000"));
    EXPECT_EQ(DeepScan::sliceName(42), QLatin1String("slice042"));
    EXPECT_EQ(DeepScan::sliceName(1000), QLatin1String("slice1000"));
}

}  // namespace
