/*
 * Copies a disk or disk image slice by slice with dd, hands each copied slice to a controller and
 * gathers what is found into a disk map and a text report. A probe finds the device and its size,
 * engage opens the session, and the slice size must be set, by scanResolutionForIndex or from a
 * stored report, before startScan will run. The copying runs in its own thread, which reaches the
 * controller through messages queued to this object's thread and waits until sliceProcessed says
 * that enough slices are done. mapLock_ guards the map, the slice names and the error text;
 * handshakeLock_ guards the list of slices in process.
 */
#include "diskscan/DeepScan.h"

#include "diskscan/Clips.h"

#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr qint64 kMiB = 1048576;
constexpr qint64 kGiB = 1073741824;
constexpr qint64 kBigSlice = 209715200;  // over this a slice is sampled
constexpr qint64 kSmallestDisk = 4096;   // one slice must hold at least one unit
constexpr int kSampleBlocks = 20480;     // 10 MiB in dd's blocks

// clips::defineClip spells out the same label, so the two texts must stay equal.
const QString kNoMedia = QStringLiteral("no media");

Refusal notADisk(const QString& why)
{
    return {Refusal::Kind::Input, QStringLiteral("Not a disk!"), why};
}

// The whole disk of a block device's kernel name ("sdb1" gives "sdb"); the
// name itself when it is a whole disk.
QString wholeDiskName(const QString& name)
{
    const QString sys = QStringLiteral("/sys/class/block/") + name;
    if (!QFileInfo::exists(sys + QStringLiteral("/partition")))
        return name;
    // The resolved path of a partition lies inside its disk's folder (".../sdb/sdb1"), so the
    // parent's name is the disk. This also holds for names such as "nvme0n1p1", where cutting off
    // the digits would not do.
    return QFileInfo(QFileInfo(sys).canonicalFilePath()).dir().dirName();
}

// A disk's size from the kernel, in bytes (0 when unknown).
qint64 blockDeviceSize(const QString& name)
{
    QFile f(QStringLiteral("/sys/class/block/") + name + QStringLiteral("/size"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // The kernel counts this file in units of 512 bytes whatever the disk's own sector size:
    // 1953525168 gives 1000204886016 bytes. Text that is no number gives 0.
    return f.readAll().trimmed().toLongLong() * 512;
}

// The kernel name of the block device at `path` (a /dev node), empty when it is none.
QString blockDeviceName(const QString& path)
{
    struct stat st {};
    // stat follows links, so a link to a device node counts as the device.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISBLK(st.st_mode))
        return {};
    // The lookup goes by device number, so the answer is the kernel's name even when the node at
    // the path is called something else.
    const QString link = QStringLiteral("/sys/dev/block/%1:%2").arg(major(st.st_rdev)).arg(minor(st.st_rdev));
    const QString target = QFileInfo(link).canonicalFilePath();
    return target.isEmpty() ? QString() : QFileInfo(target).fileName();
}

// The device of the volume mounted at `mountPoint`, as df -m lists it; empty
// with `why` set when the folder is not a mount point.
QString deviceOfVolume(const QString& mountPoint, QString* why)
{
    int status = -1;
    const auto out = Subprocess::captureOutput(QStringLiteral("df"), {QStringLiteral("-m")}, 20000, &status);
    if (!out) {
        *why = QStringLiteral("df -m could not be run.");
        return {};
    }
    const QString text = QString::fromLocal8Bit(*out);
    // Filesystem 1M-blocks Used Available Use% Mounted on
    static const QRegularExpression line(QStringLiteral("^(\\S+)\\s+(\\d+)\\s+\\S+\\s+\\S+\\s+\\S+\\s+(.+)$"));
    // The heading line does not match, since its second field is no number. The mount point is the
    // whole rest of the line, so one with blanks in it is still found.
    for (const QString& l : text.split(QLatin1Char('\n'))) {
        const auto m = line.match(l);
        if (m.hasMatch() && m.captured(3) == mountPoint) {
            // A volume without a device node behind it, such as a tmpfs, is listed by df but has
            // no disk to scan.
            if (!m.captured(1).startsWith(QLatin1String("/dev/"))) {
                *why = QStringLiteral("Could not find device");
                return {};
            }
            return m.captured(1);
        }
    }
    qCInfo(kestrovaLog).noquote() << QStringLiteral("SectorSift path %1 not in df").arg(mountPoint);
    *why = QStringLiteral("Kestrova can do the diagnostic on damaged files or on damaged disk. You have selected a "
                          "folder.");
    return {};
}

}  // namespace

DeepScan::DeepScan() = default;

DeepScan::~DeepScan()
{
    // The order matters: clearing the controller makes stopping() true, the notify wakes a waiting
    // scan thread, and only then can the join end soon. A std::thread destroyed while still
    // joinable would end the program.
    controller_ = nullptr;
    handshake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

DiskProbe DeepScan::probeDisk(const QString& path)
{
    DiskProbe probe;
    // A refusal leaves device empty and size 0, as both are filled in only at the very end.
    const auto refuse = [&probe](const Refusal& r) {
        probe.refusal = r;
        return probe;
    };
    const QFileInfo info(path);
    QString device;
    qint64 size = 0;
    const QString kernelName = blockDeviceName(path);
    if (!info.exists())
        return refuse(notADisk(QStringLiteral("The disk image is not found:\n%1").arg(path)));
    if (!kernelName.isEmpty()) {
        // A partition stands for its disk: clips may span the partition table.
        const QString disk = wholeDiskName(kernelName);
        device = QStringLiteral("/dev/") + disk;
        size = blockDeviceSize(disk);
    } else if (info.isDir()) {
        QString failure;
        // The path is resolved first because deviceOfVolume compares it letter by letter with the
        // mount point df prints.
        const QString volumeDevice = deviceOfVolume(info.canonicalFilePath(), &failure);
        if (volumeDevice.isEmpty())
            return refuse(notADisk(failure));
        const QString name = blockDeviceName(volumeDevice);
        if (name.isEmpty())
            return refuse(notADisk(QStringLiteral("Wrong device name")));
        const QString disk = wholeDiskName(name);
        device = QStringLiteral("/dev/") + disk;
        size = blockDeviceSize(disk);
    } else if (info.isFile()) {
        device = path;
        size = info.size();
    } else {
        return refuse(notADisk(QStringLiteral("%1 is neither a disk nor a disk image.").arg(path)));
    }
    // This also catches a device whose size could not be read, which arrives here as 0. The limit
    // keeps the slice size, rounded down to 4096, from becoming 0.
    if (size < kSmallestDisk)
        return refuse(notADisk(QStringLiteral("%1 is too small to be a disk (%2 bytes).").arg(path).arg(size)));
    // The disk is only ever opened for reading; one that cannot be read is refused now.
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return refuse({Refusal::Kind::Unreadable, QStringLiteral("Disk not readable!"),
                       QStringLiteral("Kestrova cannot read %1: %2").arg(device, QString::fromLocal8Bit(strerror(errno)))});
    ::close(fd);
    probe.device = device;
    probe.size = size;
    return probe;
}

std::optional<QString> DeepScan::configureScanWithFolder(const QString& path, ScanController* controller,
                                                         Refusal* why)
{
    // Asked before the probe so that a busy session is refused without running df or opening the
    // device. engage asks again, since it can also be called with a probe already made.
    if (refuseSecondSession(why))
        return std::nullopt;
    return engage(probeDisk(path), controller, why);
}

bool DeepScan::refuseSecondSession(Refusal* why)
{
    deviceSize_ = 0;
    // A set controller_ is what marks a session as open: engage sets it, and disengageMediaScan,
    // endSession or the destructor clears it.
    if (!controller_)
        return false;
    qCInfo(kestrovaLog).noquote() << QStringLiteral("Only one SectorSift session permitted");
    if (why)
        *why = {Refusal::Kind::Busy, QStringLiteral("Not a disk!"),
                QStringLiteral("Only one SectorSift session permitted")};
    return true;
}

std::optional<QString> DeepScan::engage(const DiskProbe& probe, ScanController* controller, Refusal* why)
{
    if (refuseSecondSession(why))
        return std::nullopt;
    if (probe.refusal) {
        if (why)
            *why = *probe.refusal;
        return std::nullopt;
    }
    device_ = probe.device;
    deviceSize_ = probe.size;
    // From here on the session is open. The slice size is not touched; it comes from
    // scanResolutionForIndex or configureFromReport.
    controller_ = controller;
    QMutexLocker lock(&mapLock_);
    diskMap_.clear();
    return device_;
}

bool DeepScan::configureFromReport(const QString& report, const QString& path, ScanController* controller,
                                   Refusal* why)
{
    return configureFromReport(report, probeDisk(path), controller, why);
}

bool DeepScan::configureFromReport(const QString& report, const DiskProbe& probe, ScanController* controller,
                                   Refusal* why)
{
    const std::optional<ScanReport> stored = ScanReport::fromText(report);
    const qint64 storedBlock = stored ? stored->sliceSize : 0;
    // The same rule scanResolutionForIndex keeps: a positive multiple of 4096, so that every slice
    // starts on a whole 512-byte sector.
    if (storedBlock <= 0 || storedBlock % 4096 != 0) {
        if (why)
            *why = {Refusal::Kind::Unreadable, QStringLiteral("Disk not available!"),
                    QStringLiteral("Kestrova cannot work with the results of the last Sector Sift.")};
        return false;
    }
    // The kind and title of engage's refusal are replaced, while its explanation stays for the
    // user to read.
    if (!engage(probe, controller, why)) {
        if (why) {
            why->kind = Refusal::Kind::Unreadable;
            why->title = QStringLiteral("Disk not available!");
        }
        return false;
    }
    // Kept as the finished report, so sectorSiftReport returns this text and does not build one
    // from the map that engage has just emptied.
    report_ = report;
    blockSize_ = storedBlock;
    // Counted from the size of the disk as probed now, not from the size written in the report.
    blocksCount_ = sliceCount();
    return true;
}

std::optional<ScanReport> DeepScan::report()
{
    return ScanReport::fromText(sectorSiftReport());
}

void DeepScan::disengageMediaScan()
{
    // Ends the session without waiting: the scan thread notices at its next stopping() check.
    // endSession is the one that blocks until the thread has returned.
    controller_ = nullptr;
}

void DeepScan::endSession()
{
    // Same order as in the destructor. The join cannot lock up against the thread's messages,
    // because those are queued and the thread does not wait for their delivery.
    controller_ = nullptr;
    handshake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    // The loop's last message, still queued, finds no window and no thread.
    deepScanning_ = false;
}

QString DeepScan::readableDataSize(qint64 size)
{
    // Sizes are binary and rounded to the nearest whole unit, with one decimal between 1 and 10
    // GB: 1572864 bytes give "2 MB", 1610612736 give "1.5 GB".
    if (size <= kGiB)
        return QStringLiteral("%1 MB").arg((size + kMiB / 2) / kMiB);
    if (size <= 10 * kGiB)
        return QStringLiteral("%1 GB").arg(double(size) / double(kGiB), 0, 'f', 1);
    return QStringLiteral("%1 GB").arg((size + kGiB / 2) / kGiB);
}

QString DeepScan::deviceCapacity() const
{
    return controller_ ? readableDataSize(deviceSize_) : QString();
}

QString DeepScan::scanResolutionForIndex(int index, int* slices)
{
    // Upper limits for the slice size, by disk size (up to 10 GB, up to 100 GB, above) and by the
    // chosen index. The label of each is a quarter of its value.
    static const qint64 nominal[3][4] = {{40 * kMiB, 120 * kMiB, 400 * kMiB, 1200 * kMiB},
                                         {400 * kMiB, 1200 * kMiB, 4 * kGiB, 12 * kGiB},
                                         {4 * kGiB, 12 * kGiB, 40 * kGiB, 120 * kGiB}};
    static const char* labels[3][4] = {{"10 MB", "30 MB", "100 MB", "300 MB"},
                                       {"100 MB", "300 MB", "1 GB", "3 GB"},
                                       {"1 GB", "3 GB", "10 GB", "30 GB"}};
    index = std::clamp(index, 0, 3);
    const int row = deviceSize_ <= 10 * kGiB ? 0 : deviceSize_ <= 100 * kGiB ? 1 : 2;
    // The + 1 keeps slices below the nominal size, and rounding down to 4096 can leave a small
    // extra slice. A disk of 1073741824 bytes at index 0 gives 25 + 1 = 26, a slice size of
    // 41295872, and so 27 slices, the last of 49152 bytes.
    const qint64 count = deviceSize_ / nominal[row][index] + 1;
    blockSize_ = deviceSize_ / count / 4096 * 4096;
    blocksCount_ = sliceCount();
    if (slices)
        *slices = blocksCount_;
    // Choosing a resolution selects the whole disk again, so setBlocksRange has to be called after
    // it.
    minBlock_ = 0;
    maxBlock_ = blocksCount_;
    return QString::fromLatin1(labels[row][index]);
}

// The integer a text begins with (blanks skipped), 0 when none.
static int leadingInt(const QString& text)
{
    // At most nine digits are taken, so the number always fits an int.
    static const QRegularExpression number(QStringLiteral("^\\s*([-+]?\\d{1,9})"));
    const auto m = number.match(text);
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

void DeepScan::setBlocksRange(const QString& range)
{
    int first = leadingInt(range);
    // Without a comma lastIndexOf gives -1 and the whole text is read again: "5" makes first and
    // last both 5, which the check below turns into slice 5 to the end.
    int last = leadingInt(range.mid(range.lastIndexOf(QLatin1Char(',')) + 1));
    blocksCount_ = sliceCount();
    if (first < 0 || first >= blocksCount_)
        first = 0;
    // last is exclusive: "3, 10" scans slices 3 to 9. Values that make no sense widen the range to
    // the disk's start or end and are not reported.
    if (last <= first || last > blocksCount_)
        last = blocksCount_;
    minBlock_ = first;
    maxBlock_ = last;
}

int DeepScan::sliceCount() const
{
    // Equal slices and a shorter last one for what is left: the whole disk is read.
    return blockSize_ > 0 ? int((deviceSize_ + blockSize_ - 1) / blockSize_) : 0;
}

qint64 DeepScan::sliceSize(int index) const
{
    // An index outside the disk gives 0 and not a negative size. For the last slice the
    // subtraction leaves just the remaining bytes.
    if (index < 0 || index >= sliceCount())
        return 0;
    return std::min(blockSize_, deviceSize_ - qint64(index) * blockSize_);
}

QString DeepScan::scanError() const
{
    QMutexLocker lock(&mapLock_);
    return scanError_;
}

void DeepScan::setScanError(const QString& error)
{
    // The scan thread writes this text while other threads may read it, hence the lock.
    QMutexLocker lock(&mapLock_);
    scanError_ = error;
}

QString DeepScan::sliceName(int index)
{
    // Three digits are a minimum: 7 gives "slice007" and 1000 gives "slice1000".
    return QStringLiteral("slice%1").arg(index, 3, 10, QLatin1Char('0'));
}

void DeepScan::startScan()
{
    if (!controller_ || blockSize_ <= 0 || deepScanning_)
        return;
    // A thread that has returned but was not joined still counts as joinable, and assigning a new
    // one over it would end the program.
    if (thread_.joinable())
        thread_.join();
    deepScanning_ = true;
    setScanError({});
    // Drops the stored report, or the new scan's results would never show in sectorSiftReport.
    report_.reset();
    {
        QMutexLocker lock(&mapLock_);
        diskMap_.clear();
        mapSlices_.clear();
    }
    {
        std::lock_guard lock(handshakeLock_);
        inProcess_.clear();
    }
    defaults::setObject(DefaultsKey::SectorSift, QStringLiteral("y"));
    // Both folders are set before the thread starts, so it can read them without a lock.
    scanFolder_ = controller_.load()->repairFolder();
    kestrovaFolder_ = QFileInfo(scanFolder_).dir().absolutePath();
    thread_ = std::thread([this] { scan(); });
}

void DeepScan::waitUntilFinished()
{
    if (!deepScanning_)
        return;
    // An event loop and not a join: the slices are opened and the end of the scan is handled by
    // messages queued to this object's thread. If that thread were blocked, the scan would wait
    // for slices that nobody opens.
    QEventLoop loop;
    connect(this, &DeepScan::scanFinished, &loop, &QEventLoop::quit);
    if (deepScanning_)
        loop.exec();
}

bool DeepScan::stopping()
{
    // Copied once, so that the null check and the call use the same pointer even if another thread
    // clears controller_ in between.
    ScanController* c = controller_;
    return !c || !c->continueDeepScan();
}

bool DeepScan::inProcess()
{
    std::lock_guard lock(handshakeLock_);
    return !inProcess_.isEmpty();
}

void DeepScan::sliceProcessed(const QString& slicePath)
{
    {
        QMutexLocker lock(&mapLock_);
        // From now on reportMediaToDeepScan ignores this slice. The two locks are taken one after
        // the other, never nested.
        mapSlices_.remove(fsutil::lastPathComponent(slicePath));
    }
    {
        std::lock_guard lock(handshakeLock_);
        // A path not in the list, for instance one reported a second time, deletes nothing and
        // wakes nobody.
        if (!inProcess_.removeOne(slicePath))
            return;
    }
    QFile::remove(slicePath);
    handshake_.notify_all();
}

void DeepScan::waitForSlices(int inProcess)
{
    std::unique_lock lock(handshakeLock_);
    // Waits until at most the given number of slices is left. The timeout is needed because the
    // controller can ask for a stop without any notify; stopping() is then seen within about 200
    // ms.
    while (inProcess_.size() > inProcess && !stopping())
        handshake_.wait_for(lock, std::chrono::milliseconds(200));
}

bool DeepScan::runDd(const QStringList& arguments, const QString& slicePath, QString* output)
{
    SubprocessSpec launch;
    launch.program = QStringLiteral("dd");
    launch.arguments = arguments;
    launch.standardError = StreamTarget::capture();
    QString error;
    const SubprocessPtr dd = Subprocess::start(launch, &error);
    if (!dd) {
        *output += error;
        return false;
    }
    // Kept in a local so that the task is ended at the same controller it was registered with,
    // even if the session closes meanwhile.
    ScanController* registry = controller_;
    if (registry)
        registry->registerTask(dd, QStringLiteral("scanning a disk"), this);
    // In bytes of the range, so that a shorter last slice counts for what it is.
    const qint64 first = qint64(minBlock_) * blockSize_;
    const double span = double(std::min(qint64(maxBlock_) * blockSize_, deviceSize_) - first);
    const qint64 slice = sliceSize(currentBlock_);
    const auto report = [&] {
        // Progress is read from the size of the output file. For a sampled slice that size jumps
        // with each seek, so it shows the place reached in the slice, not the bytes read.
        const qint64 copied = std::min<qint64>(qint64(fsutil::fileSize(slicePath).value_or(0)), slice);
        // Scanning slices 2 to 5 with 50 of 100 MB of slice 3 copied gives (300 - 200 + 50) / 400,
        // or 37.5 percent.
        const double percent = double(qint64(currentBlock_) * blockSize_ - first + copied) / span * 100;
        // Queued so that the controller is called on this object's thread; percent is captured by
        // value, as the poll has moved on by then.
        QMetaObject::invokeMethod(this, [this, percent] {
            if (ScanController* c = controller_)
                c->refreshProgressAsync(percent);
        }, Qt::QueuedConnection);
    };
    bool stopped = false;
    while (!dd->waitForFinished(100)) {
        if (stopping()) {
            dd->terminate();
            dd->waitForFinished();
            stopped = true;
            break;
        }
        report();
    }
    // A copy quicker than one poll still shows.
    if (!stopped)
        report();
    *output += QString::fromLocal8Bit(dd->readAllStandardError());
    if (registry)
        registry->taskEnded(dd.get());
    // True means only that dd was started. Whether the copy is good is judged in copySlice from
    // dd's messages and the file size.
    return true;
}

// The dd runs of one slice, offsets and counts in bytes: a small slice whole, a
// big one sampled (10 MiB at each eighth and its last 10 MiB, at their places in
// a slice file of the full size).
QList<DeepScan::Run> DeepScan::sliceRuns() const
{
    const qint64 first = qint64(currentBlock_) * blockSize_;
    const qint64 size = sliceSize(currentBlock_);
    // A seek of -1 means that no seek is passed and dd writes from the start of the file.
    if (size <= kBigSlice)
        return {{size, first, -1}};
    QList<Run> runs;
    const qint64 sample = qint64(kSampleBlocks) * 512;
    // size / 4096 * 512 is an eighth of the slice, cut to whole sectors. A slice of 419430400
    // bytes is sampled at 0, 52428800 and so on to 367001600. Over the limit an eighth is more
    // than 25 MiB, so samples of 10 MiB do not overlap.
    for (int j = 0; j < 8; ++j)
        runs.append({sample, first + j * (size / 4096) * 512, j * (size / 4096) * 512});
    // This last sample also stretches the file to the slice's full size, which copySlice checks.
    // The gaps between samples read as zeros.
    runs.append({sample, first + size - sample, size - sample});
    return runs;
}

QList<DeepScan::Run> DeepScan::ddRuns(const Run& run, bool sectorBlocks)
{
    // Whole megabytes, then whole sectors, then the bytes of a last part sector
    // (the end of a disk whose size is no whole number of sectors): dd's sync pads
    // a short last block, so no block may reach past the run.
    const qint64 bulk = sectorBlocks ? 0 : run.count / kMiB * kMiB;
    // A run of 1049700 bytes splits into 1048576, then 1024 in two sectors, then 100 bytes read as
    // a single block of 100.
    const qint64 sectors = (run.count - bulk) / 512 * 512;
    const qint64 rest = run.count - bulk - sectors;
    QList<Run> out;
    qint64 done = 0;
    for (const auto& [piece, block] : {std::pair{bulk, kMiB}, std::pair{sectors, qint64(512)}, std::pair{rest, rest}}) {
        if (piece <= 0)
            continue;
        // The first piece keeps the run's own seek, -1 included. Later pieces need a real one, or
        // they would overwrite the file from its start.
        out.append({piece, run.skip + done, done > 0 ? std::max<qint64>(run.seek, 0) + done : run.seek, block});
        done += piece;
    }
    return out;
}

QStringList DeepScan::ddArguments(const Run& run, const QString& slicePath) const
{
    QStringList arguments{QStringLiteral("if=") + device_, QStringLiteral("of=") + slicePath};
    if (run.block == 512) {
        // dd's own 512-byte blocks: an unreadable sector costs 512 zeros, no more.
        arguments << QStringLiteral("count=%1").arg(run.count / 512) << QStringLiteral("skip=%1").arg(run.skip / 512);
        // There is no notrunc here, so dd cuts the file at the seek offset. That loses nothing as
        // long as the pieces are copied in ascending order, as sliceRuns and ddRuns give them.
        if (run.seek >= 0)
            arguments << QStringLiteral("seek=%1").arg(run.seek / 512);
        arguments << QStringLiteral("conv=noerror,sync");
        return arguments;
    }
    // Offsets and counts in bytes, in blocks of a megabyte or of the whole run.
    arguments << (run.block == kMiB ? QStringLiteral("bs=1M") : QStringLiteral("bs=%1").arg(run.block))
              << QStringLiteral("count=%1").arg(run.count) << QStringLiteral("skip=%1").arg(run.skip)
              << QStringLiteral("iflag=count_bytes,skip_bytes");
    if (run.seek >= 0)
        arguments << QStringLiteral("seek=%1").arg(run.seek) << QStringLiteral("oflag=seek_bytes");
    // noerror goes on after a read error and sync fills the failed block with zeros, so the data
    // after it stays at its right place.
    arguments << QStringLiteral("conv=noerror,sync,notrunc");
    return arguments;
}

bool DeepScan::copySlice(const QString& slicePath, QString* error)
{
    QStringList last;
    QString ddOutput;
    // Whole megabytes first: a slice that reads without an error holds the bytes
    // 512-byte reads would give, with a fraction of the reads. One with a read
    // error is copied again sector by sector, so that only what cannot be read is lost.
    for (const bool sectorBlocks : {false, true}) {
        // Each pass starts with no file, so nothing left from an earlier copy can pass for data of
        // this one.
        QFile::remove(slicePath);
        ddOutput.clear();
        for (const Run& run : sliceRuns())
            for (const Run& piece : ddRuns(run, sectorBlocks)) {
                // This leaves only the inner loop; the runs still to come reach the same check at
                // once, so no further dd is started.
                if (stopping())
                    break;
                last = ddArguments(piece, slicePath);
                runDd(last, slicePath, &ddOutput);
            }
        // The second pass happens only after a read error in the first. A failure of another kind
        // goes straight to the size check.
        if (stopping() || !ddOutput.contains(QLatin1String("error reading")))
            break;
    }
    // A stop is not an error: scan() asks stopping() itself right after this call.
    if (stopping())
        return true;
    // Sectors that cannot be read do not fail the slice, as zeros stand in for them. A wrong size
    // means that dd did not start or could not write everything.
    if (fsutil::fileSize(slicePath).value_or(0) != quint64(sliceSize(currentBlock_))) {
        *error = QStringLiteral("Error during scan:\n%1\n\n%2").arg(last.join(QLatin1Char(' ')), ddOutput);
        return false;
    }
    return true;
}

void DeepScan::scan()
{
    blocksCount_ = sliceCount();
    // dd writes under this working name, and the file gets its slice name only once the copy is
    // complete.
    const QString slicePath = fsutil::join(scanFolder_, QStringLiteral("slice.dmg"));
    QString error;
    for (currentBlock_ = minBlock_; currentBlock_ < maxBlock_ && !stopping(); ++currentBlock_) {
        if (!copySlice(slicePath, &error))
            break;
        if (stopping())
            break;
        const QString name = sliceName(currentBlock_);
        const QString slice = fsutil::join(scanFolder_, name);
        const QString stale = fsutil::join(kestrovaFolder_, name);
        if (fsutil::exists(stale) && !fsutil::removeTree(stale)) {
            error = QStringLiteral("Error during scan:\nCannot write at %1").arg(stale);
            break;
        }
        // QFile::rename does not replace an existing file, so an old one has to go first.
        QFile::remove(slice);
        if (!QFile::rename(slicePath, slice)) {
            error = QStringLiteral("Error during scan:\nCannot write at %1").arg(slice);
            break;
        }
        {
            // The slice must be entered in both lists before the controller hears of it: reports
            // for an unknown name are dropped, and sliceProcessed ignores an unknown path.
            QMutexLocker lock(&mapLock_);
            mapSlices_.insert(name, currentBlock_);
        }
        {
            std::lock_guard lock(handshakeLock_);
            inProcess_.append(slice);
        }
        // If the controller is gone by the time the message arrives, the slice is treated as
        // processed, which removes its file and its entry.
        QMetaObject::invokeMethod(this, [this, slice] {
            if (ScanController* c = controller_)
                c->openSlice(slice);
            else
                sliceProcessed(slice);
        }, Qt::QueuedConnection);
        // The next copy starts once fewer than parallelSlices_ slices are in process, which also
        // limits how many slice files lie on the disk. With a value of 1, copying and processing
        // take turns.
        waitForSlices(parallelSlices_ - 1);
    }
    QFile::remove(slicePath);
    // The scan is over only when the last slices have been processed, since their pictures still
    // belong in the map. A stop ends this wait early.
    waitForSlices(0);
    if (!error.isEmpty())
        setScanError(error);
    const bool completed = !stopping() && error.isEmpty();
    // Queued after the openSlice messages, so it also runs after them. The join comes before
    // deepScanning_ is cleared, so a new scan cannot start over a live thread.
    QMetaObject::invokeMethod(this, [this, completed] {
        // The thread has nothing left to do but return.
        if (thread_.joinable())
            thread_.join();
        deepScanning_ = false;
        if (ScanController* c = controller_) {
            if (completed) {
                c->playCompleteSound();
                c->setupDeepScanContinuation();
            } else {
                // Reached after a stop as well as after an error; scanError() is empty unless an
                // error was met.
                c->abortedDeepScan();
            }
        }
        // Sent even without a controller, since waitUntilFinished relies on it to leave its loop.
        emit scanFinished();
    }, Qt::QueuedConnection);
}

void DeepScan::reportMediaToDeepScan(const QString& media, const QString& slice, bool, float location)
{
    QMutexLocker lock(&mapLock_);
    const auto it = mapSlices_.constFind(slice);
    if (location >= 100 || it == mapSlices_.constEnd())
        return;
    // The map places every picture in units of a whole slice; the shorter last
    // slice fills only its own part of them.
    const double share = double(sliceSize(it.value())) / double(blockSize_);
    // In a last slice half as long as the others, a picture at 50 percent is entered at 25.
    diskMap_.append(DiskMapEntry{media, it.value(), float(location * share)});
}

QList<DiskMapEntry> DeepScan::diskMap() const
{
    QMutexLocker lock(&mapLock_);
    // The sort works on a copy, so the lock is held only briefly and the stored order stays as
    // reported. It must be stable, because the comparison looks at the slice number alone.
    QList<DiskMapEntry> map = diskMap_;
    // In slice order, whichever slice finished first; a slice's pictures as they came.
    std::stable_sort(map.begin(), map.end(), [](const DiskMapEntry& a, const DiskMapEntry& b) { return a.slice < b.slice; });
    return map;
}

QString DeepScan::sectorSiftReport()
{
    // Built once and then kept until startScan resets it, so ask for it only when the scan has
    // ended; an earlier call would fix a half-filled map.
    if (report_)
        return *report_;
    const QList<DiskMapEntry> map = diskMap();
    QStringList labels;  // in the order first met
    QHash<QString, int> counts;
    for (const DiskMapEntry& e : map) {
        if (!counts.contains(e.label))
            labels.append(e.label);
        ++counts[e.label];
    }
    QString primary;
    int best = 0;
    for (const QString& label : labels) {
        // "no media" can never be the primary type, however common it is. In a tie the label met
        // first stays.
        if (label != kNoMedia && counts[label] > best) {
            best = counts[label];
            primary = label;
        }
    }
    const int total = int(map.size());
    const int noMedia = counts.value(kNoMedia);
    const int withMedia = total - noMedia;
    // The share of the primary type among pictures that show media, cut to a whole percent: 5 of 7
    // gives 71. Without such pictures it is 0.
    const int dominance = withMedia > 0 ? best * 100 / withMedia : 0;
    const int types = int(labels.size()) - (counts.contains(kNoMedia) ? 1 : 0);
    ScanReport r;
    r.disk = device_;
    r.size = deviceSize_;
    r.readableSize = readableDataSize(deviceSize_);
    r.sliceSize = blockSize_;
    // The slices of the chosen range, which may be fewer than the disk has.
    r.slices = maxBlock_ - minBlock_;
    r.totalResults = total;
    r.noMedia = noMedia;
    r.mediaTypes = types;
    r.primaryType = primary;
    r.dominance = dominance;
    // This list keeps "no media", unlike the number of media types above, and the counts follow in
    // the same order.
    r.allTypes = labels;
    for (const QString& label : labels)
        r.counts.append(counts[label]);
    report_ = r.toText();
    return *report_;
}

QString DeepScan::reportLine(const QString& report, int index)
{
    const QStringList lines = report.split(QLatin1Char('\n'));
    if (index < 0 || index >= lines.size())
        return {};
    const QString& line = lines[index];
    // The split is at the first ": ", so a value may hold another one. A line without it, or an
    // index out of range, gives an empty text.
    const qsizetype colon = line.indexOf(QLatin1String(": "));
    return colon < 0 ? QString() : line.mid(colon + 2);
}

qint64 DeepScan::totalSizeForRanges(const QList<QStringList>& ranges) const
{
    qint64 total = 0;
    for (const QStringList& clip : ranges) {
        // Starts afresh for each clip, so a range that two clips share is counted in both.
        QString previous;
        for (const QString& r : clip) {
            // A range repeated right after itself is one range of the disk.
            if (r == previous)
                continue;
            previous = r;
            // Text that is no range adds nothing. The slice size and disk size of the current
            // session are used, so the ranges must belong to that disk.
            if (const auto range = clips::parseRange(r))
                total += clips::rangeBytes(*range, blockSize_, deviceSize_).second;
        }
    }
    return total;
}
