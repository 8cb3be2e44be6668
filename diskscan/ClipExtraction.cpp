/*
 * Copies clips off a disk one at a time, running dd on a worker thread for each range and renaming
 * the joined result once it is complete. The queue and the running clip's name belong to the
 * interface thread; the worker reports back through queued calls, the last of which clears
 * running_ and starts the next clip. Only the dd process and the two atomic flags are shared
 * between the threads, and ddLock_ guards the process so that a cancel cannot miss one about to
 * start.
 */
#include "diskscan/ClipExtraction.h"

#include "diskscan/Clips.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <unistd.h>

// The host is kept as a plain pointer and called from the worker too, so it must outlive this
// object.
ClipExtraction::ClipExtraction(ClipExtractionHost* host, const QString& device, qint64 blockSize,
                               const QString& scanFolder, qint64 diskSize)
    : host_(host), device_(device), blockSize_(blockSize), scanFolder_(scanFolder), diskSize_(diskSize)
{
}

// The worker has to be joined before thread_ is destroyed, as destroying a joinable std::thread
// ends the program. The worker's closing call, if still queued, is discarded by Qt along with this
// object, so the host does not hear of that extraction's end.
ClipExtraction::~ClipExtraction()
{
    queue_.clear();
    cancelExtractClips();
}

QString ClipExtraction::clipPath(const QString& name) const
{
    return clips::isValidClipName(name) ? fsutil::join(scanFolder_, name) : QString();
}

std::pair<qint64, qint64> ClipExtraction::sectors(std::pair<qint64, qint64> units) const
{
    // Both ends on the sector at or before them: the pieces of a clip tile the
    // disk whatever their size (an eighth of a short last slice is less than one).
    const auto [start, length] = clips::rangeBytes(units, blockSize_, diskSize_);
    // Bytes 1000 to 2000 give first sector 1 and count 3 - 1 = 2; the next range, 2000 to 3000,
    // starts at sector 3, with no gap or overlap. Rounding the length by itself would give 1 and
    // lose sector 2. A range within one sector can give a count of 0.
    return {start / 512, (start + length) / 512 - start / 512};
}

qint64 ClipExtraction::clipSize(const QStringList& ranges) const
{
    qint64 total = 0;
    QString previous;
    for (const QString& r : ranges) {
        const auto range = clips::parseRange(r);
        // Only a repeat directly after its twin is dropped: a, a, b counts two ranges, a, b, a
        // three. extractFiles skips repeats by the same rule, and the two must agree, because this
        // total is compared with the size of the finished file.
        if (!range || r == previous)
            continue;
        previous = r;
        total += sectors(*range).second * 512;
    }
    return total;
}

bool ClipExtraction::isQueuedOrRunning(const QString& name) const
{
    // running_ stays true until the worker's closing call has been handled, so a clip just copied
    // still counts as running for that moment.
    if (running_ && runningName_ == name)
        return true;
    return std::any_of(queue_.begin(), queue_.end(), [&](const Clip& c) { return c.name == name; });
}

bool ClipExtraction::addClipToExtractQueue(const QString& name, const QStringList& ranges)
{
    if (clipPath(name).isEmpty())
        return false;
    // A repeated request succeeds but changes nothing: the ranges first queued are kept.
    if (isQueuedOrRunning(name))
        return true;
    queue_.append(Clip{name, ranges});
    host_->refreshClipProgress(name, 0);
    if (!running_)
        dequeueExtract();
    return true;
}

void ClipExtraction::dequeueExtract()
{
    // The previous worker posts its closing call as its last act, so this wait is short. Assigning
    // a new thread to one still joinable would end the program.
    if (thread_.joinable())
        thread_.join();
    while (!queue_.isEmpty()) {
        // The newest clip goes first: if B and then C are queued while A runs, C follows A and B
        // comes last.
        Clip clip = queue_.takeLast();
        if (clip.ranges.isEmpty()) {
            // Nothing to extract: the clip is idle again, the queue waits for the next start.
            host_->refreshClipProgress(clip.name, -1);
            break;
        }
        running_ = true;
        // An earlier cancel must not stop this clip, so the flag is cleared before the worker can
        // read it. The name is likewise copied before the clip is moved into the thread.
        cancelled_ = false;
        runningName_ = clip.name;
        thread_ = std::thread([this, clip = std::move(clip)] { extractFiles(clip); });
        return;
    }
    emit idle();
}

void ClipExtraction::cancelExtractClips()
{
    // The flag is set before the lock is taken, and copyRange tests it under the same lock before
    // it starts dd. So either dd_ is visible here and is terminated, or the copy sees the flag and
    // starts nothing.
    cancelled_ = true;
    {
        std::lock_guard lock(ddLock_);
        if (dd_)
            dd_->terminate();
    }
    // This blocks the interface thread, which works only because the worker posts its calls to it
    // without waiting for them.
    if (thread_.joinable())
        thread_.join();
}

void ClipExtraction::waitUntilIdle()
{
    // With nothing to wait for, no idle signal would come to end the loop.
    if (!running_ && queue_.isEmpty())
        return;
    QEventLoop loop;
    connect(this, &ClipExtraction::idle, &loop, &QEventLoop::quit);
    loop.exec();
}

bool ClipExtraction::copyRange(qint64 start, qint64 length, const QString& target, qint64 total, const QString& name)
{
    SubprocessSpec launch;
    launch.program = QStringLiteral("dd");
    // Appended to what the clip's earlier ranges wrote; unreadable blocks come out as zeros.
    launch.arguments = {QStringLiteral("if=") + device_, QStringLiteral("of=") + target,
                      QStringLiteral("count=%1").arg(length / 512), QStringLiteral("skip=%1").arg(start / 512),
                      QStringLiteral("oflag=append"), QStringLiteral("conv=notrunc,noerror,sync")};
    launch.standardError = StreamTarget::capture();
    {
        std::lock_guard lock(ddLock_);
        if (cancelled_)
            return false;
        dd_ = Subprocess::start(launch);
        if (!dd_)
            return false;
        host_->registerTask(dd_, QStringLiteral("extracting clips"), this);
    }
    // Waiting on a copy of the pointer leaves the lock free, so that cancelExtractClips can take
    // it and terminate dd.
    const SubprocessPtr dd = dd_;
    const auto report = [&] {
        // The target also holds the earlier ranges, so this is the share of the whole clip: 30 MB
        // of 120 MB gives 25. The lower bound of 1 avoids a division by zero.
        const double done = double(fsutil::fileSize(target).value_or(0)) * 100.0 / double(std::max<qint64>(1, total));
        QMetaObject::invokeMethod(this, [this, name, done] {
            // Held to 1 at least, a running clip never shows the 0 of a queued one or the -1 of an
            // idle one.
            host_->refreshClipProgress(name, std::clamp(done, 1.0, 100.0));
        }, Qt::QueuedConnection);
    };
    while (!dd->waitForFinished(100))
        report();
    // A range copied in less than a tick is progress too.
    report();
    host_->taskEnded(dd.get());
    std::lock_guard lock(ddLock_);
    dd_.reset();
    // A cancel that arrives after dd has finished still makes the copy fail.
    return !cancelled_ && dd->exitCode() == 0;
}

void ClipExtraction::extractFiles(Clip clip)
{
    std::optional<Refusal> refusal;
    bool completed = false;
    const QString path = clipPath(clip.name);
    const qint64 expected = clipSize(clip.ranges);
    if (!QFileInfo::exists(device_)) {
        refusal = Refusal{Refusal::Kind::Unreadable, QStringLiteral("Disk not found!"),
                          QStringLiteral("Clips cannot be extracted from the disk because it is not found here:\n%1")
                              .arg(device_)};
    } else if (fsutil::fileSize(path) == std::optional<quint64>(quint64(expected))) {
        // Size alone decides whether the clip is already there; a file of any other size is
        // extracted again and replaced.
        completed = true;  // extracted by an earlier run
    } else {
        if (const auto found = fsutil::fileSize(path))
            qCInfo(kestrovaLog, "Extracted size mismatch: should be %lf but finds %lf", double(expected), double(*found));
        const QString tmp = fsutil::join(scanFolder_, QStringLiteral("tmp"));
        if (!fsutil::isRealDirectory(tmp)) {
            fsutil::removeTree(tmp);
            QDir().mkpath(tmp);
        }
        const QString target = fsutil::join(tmp, QStringLiteral("extracting"));
        // dd appends, so what a cancelled run left here would end up in front of this clip's data.
        QFile::remove(target);
        // The file is only created here; dd opens it again by its name.
        const int fd = fsutil::createFresh(target);
        if (fd >= 0)
            ::close(fd);
        bool ok = fd >= 0;
        QString previous;
        for (const QString& r : clip.ranges) {
            const auto range = clips::parseRange(r);
            if (!ok || !range)
                break;
            if (r == previous)  // the same range of the disk once
                continue;
            previous = r;
            const auto [first, count] = sectors(*range);
            ok = copyRange(first * 512, count * 512, target, expected, clip.name);
        }
        // The clip's own name is given only after the ranges are copied, so a cancelled copy stays
        // under the temporary name until the next extraction removes it.
        if (ok && !cancelled_) {
            ::rename(QFile::encodeName(target).constData(), QFile::encodeName(path).constData());
            completed = true;
        }
    }
    // This runs on the interface thread. running_ is still true while the repair is launched, so a
    // clip added from there only joins the queue, which dequeueExtract then serves.
    QMetaObject::invokeMethod(this, [this, clip, path, completed, refusal] {
        host_->refreshClipProgress(clip.name, -1);
        if (completed)
            host_->tryToLaunchRepair(path);
        running_ = false;
        host_->extractionEnded(completed, refusal);
        dequeueExtract();
    }, Qt::QueuedConnection);
}
