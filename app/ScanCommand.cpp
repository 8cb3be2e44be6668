/*
 * Runs a disk scan without windows: the arguments, folder, disk and free space are accepted or
 * refused, then the engine scans and the result is printed as text or JSON. The engine calls back
 * into a controller, which starts a headless diagnostic for each slice and tells the engine when
 * it has finished. Ctrl-C only sets a flag, which the controller passes on when asked whether to
 * continue and which a timer turns into a stop of the running diagnostics. The controller must
 * have its scan folder before the scan starts.
 */
#include "app/ScanCommand.h"

#include "app/HeadlessApplication.h"
#include "diskscan/DeepScan.h"
#include "diskscan/ScanChecks.h"
#include "engine/HeadlessController.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/KestrovaFolder.h"

#include <QDir>
#include <QHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <utility>

namespace {

// 130 is 128 plus 2, the number of SIGINT: the status a shell reports for a program ended by
// Ctrl-C.
enum Status { Completed = 0, Ended = 1, Refused = 2, Stopped = 130 };

const char* kUsage =
    "usage: kestrova scan [--folder DIR] [--resolution 0..3] [-j N] [--json] DISK\n"
    "  Scans a damaged disk slice by slice: a whole-disk device (/dev/sdX), a mounted\n"
    "  volume or a disk image (.img, .dmg, .iso, .bin).\n"
    "  --folder DIR      the Kestrova Folder (default: the KestrovaFolder setting,\n"
    "                    else ~/.local/share/Kestrova)\n"
    "  --resolution N    0 (finest, the default) to 3 (coarsest)\n"
    "  -j N              diagnose N slices at a time (default: the number of cores)\n"
    "  --json            print the report and the disk map as JSON on standard output\n";

std::atomic<bool> interrupted{false};

// The first Ctrl-C lets the scan wind down and still print its report. exchange answers the
// earlier value, so a second Ctrl-C finds true and leaves at once, through _Exit because exit
// handlers and static destructors must not run inside a signal handler.
void onInterrupt(int)
{
    if (interrupted.exchange(true))
        std::_Exit(Stopped);
}

void printErr(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stderr);
}

// The text goes to standard error in both modes. With --json an object with the key "refused" goes
// to standard output as well, so a program reading it gets an answer there too.
int refuse(const Refusal& refusal, bool json)
{
    printErr(QStringLiteral("%1\n%2\n").arg(refusal.title, refusal.message));
    if (json) {
        const QJsonObject o{{QStringLiteral("refused"), refusal.title}, {QStringLiteral("message"), refusal.message}};
        std::fputs(QJsonDocument(o).toJson(QJsonDocument::Indented).constData(), stdout);
    }
    return Refused;
}

// The scan window of the command line: slices are diagnosed by headless windows.
class CommandScanController : public QObject, public ScanController {
public:
    CommandScanController(DeepScan& engine, const QString& kestrovaFolder)
        : engine_(engine), kestrovaFolder_(kestrovaFolder)
    {
    }
    // The map is emptied before the deletions begin, so a `finished` emitted during them would
    // find no entry and schedule no second deletion.
    ~CommandScanController() override
    {
        // Slices still diagnosed after a stop end here, their children with them.
        qDeleteAll(std::exchange(slices_, {}));
    }
    void setScanFolder(const QString& folder) { scanFolder_ = folder; }

    QString repairFolder() override { return scanFolder_; }
    bool continueDeepScan() override { return !interrupted.load(); }
    void refreshProgressAsync(double) override {}
    void playCompleteSound() override {}
    // The only place where completed_ turns true. An abort sets it back to false, and a scan that
    // reaches neither call counts as not completed.
    void setupDeepScanContinuation() override { completed_ = true; }
    void abortedDeepScan() override { completed_ = false; }
    void registerTask(const SubprocessPtr& p, const QString&, const void*) override
    {
        // The lock lets processes be registered and ended on other threads than the one that stops
        // them. The list holds weak pointers, so it does not keep a finished process alive.
        std::lock_guard lock(tasksLock_);
        tasks_.push_back(p);
    }
    void taskEnded(const Subprocess* p) override
    {
        std::lock_guard lock(tasksLock_);
        // Entries whose process is already gone are dropped along with this one, so the list does
        // not fill up with dead entries.
        std::erase_if(tasks_, [p](const std::weak_ptr<Subprocess>& w) { return w.lock().get() == p || w.expired(); });
    }

    void openSlice(const QString& path) override
    {
        auto* slice = new HeadlessController(path, kestrovaFolder_);
        slices_.insert(path, slice);
        slice->setSlice(true);
        const QString name = fsutil::lastPathComponent(path);
        // However the diagnostic ends, the scan hears of it.
        connect(slice, &HeadlessController::finished, this, [this, path, name] {
            // The pictures are looked for in a folder named after the slice: for a slice named
            // "s1", "s1/images" in the Kestrova Folder.
            const QString images = QDir(kestrovaFolder_).filePath(name + QStringLiteral("/images"));
            for (const QFileInfo& f : QDir(images).entryInfoList({QStringLiteral("Kestrova-*.jpg")}, QDir::Files,
                                                                QDir::Name))
                pictures_.append(f.absoluteFilePath());
            // Destroyed from the event loop, after the signal's other receivers.
            if (HeadlessController* done = slices_.take(path))
                done->deleteLater();
            // Told last: should the engine open the next slice from within this call, this one is
            // already out of slices_ and its pictures are listed.
            engine_.sliceProcessed(path);
        });
        // Started only after the entry and the connection are in place, so even a `finished`
        // emitted during start() is handled.
        slice->start();
    }

    // Stops the slices under diagnosis and the registered processes that still exist. While the
    // flag is set the timer calls this again and again, which also reaches a process registered
    // after the first call.
    void stopSlice()
    {
        for (HeadlessController* slice : std::as_const(slices_))
            slice->stop();
        std::lock_guard lock(tasksLock_);
        for (const auto& w : tasks_)
            if (const auto p = w.lock())
                p->terminate();
    }

    bool completed() const { return completed_; }
    // Sorted because slices diagnosed at the same time can finish in any order, and the output
    // should not depend on it.
    QStringList pictures() const
    {
        QStringList sorted = pictures_;
        sorted.sort();
        return sorted;
    }

private:
    DeepScan& engine_;
    QString kestrovaFolder_;
    QString scanFolder_;
    QHash<QString, HeadlessController*> slices_;  // by slice file
    QStringList pictures_;
    bool completed_ = false;
    std::mutex tasksLock_;
    std::vector<std::weak_ptr<Subprocess>> tasks_;
};

// The location takes at least six characters, so the columns line up: 7.5 prints as "  7.50%" and
// 100 as "100.00%".
QString mapLine(const DiskMapEntry& e)
{
    return QStringLiteral("%1  %2%  %3").arg(DeepScan::sliceName(e.slice)).arg(e.location, 6, 'f', 2).arg(e.label);
}

}  // namespace

const char* scanUsage()
{
    return kUsage;
}

int runScanCommand(const QList<QByteArray>& arguments, const std::function<void()>& ready)
{
    QString folder;
    QString disk;
    int resolution = 0;
    // A slice's diagnostic keeps about one core busy.
    int parallel = std::clamp(QThread::idealThreadCount(), 1, 64);
    bool json = false;
    // An option that lacks its value falls through to the usage error, and so does a second DISK.
    // A disk whose name begins with a dash has to be given with a path before it, as in
    // ./-disk.img.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QByteArray& a = arguments[i];
        if (a == "--json") {
            json = true;
        } else if ((a == "--folder" || a == "--resolution" || a == "-j") && i + 1 < arguments.size()) {
            const QString value = QFile::decodeName(arguments[++i]);
            if (a == "--folder") {
                folder = value;
            } else if (a == "-j") {
                bool ok = false;
                parallel = value.toInt(&ok);
                if (!ok || parallel < 1 || parallel > 64) {
                    std::fputs(kUsage, stderr);
                    return Refused;
                }
            } else {
                // toInt answers 0 for text that is not a number, and 0 is a valid resolution: only
                // `ok` tells the two apart.
                bool ok = false;
                resolution = value.toInt(&ok);
                if (!ok || resolution < 0 || resolution > 3) {
                    std::fputs(kUsage, stderr);
                    return Refused;
                }
            }
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return Completed;
        } else if (a.startsWith('-') || !disk.isEmpty()) {
            std::fputs(kUsage, stderr);
            return Refused;
        } else {
            disk = QFileInfo(QFile::decodeName(a)).absoluteFilePath();
        }
    }
    if (disk.isEmpty()) {
        std::fputs(kUsage, stderr);
        return Refused;
    }
    if (ready)
        ready();

    // The answer holds either a Refusal or the folder's path. `folder` is still empty here when
    // --folder was not given.
    const auto resolved = kestrovaFolder::resolve(folder);
    if (const Refusal* r = std::get_if<Refusal>(&resolved))
        return refuse(*r, json);
    const QString kestrova = std::get<QString>(resolved);
    if (const auto r = kestrovaFolder::checkFreeSpace(kestrova))
        return refuse(*r, json);
    // Checked with the path alone, before the engine is given the disk; the check is repeated
    // below with the device the engine reports for it.
    if (const auto exposed = scanchecks::exposure(kestrova, disk))
        return refuse(*exposed, json);

    // Declared before the controller, which keeps a reference to it: locals are destroyed in
    // reverse order, so the controller and its slices end while the engine still exists.
    DeepScan engine;
    // The scan folder is made only once the disk is accepted.
    CommandScanController controller(engine, kestrova);
    Refusal why;
    if (!engine.configureScanWithFolder(disk, &controller, &why))
        return refuse(why, json);
    if (const auto exposed = scanchecks::exposure(kestrova, disk, engine.device()))
        return refuse(*exposed, json);
    Refusal folderWhy;
    const QString scanFolder = kestrovaFolder::repairSubfolder(kestrova, disk, &folderWhy);
    if (scanFolder.isEmpty())
        return refuse(folderWhy, json);
    controller.setScanFolder(scanFolder);

    int slices = 0;
    const QString label = engine.scanResolutionForIndex(resolution, &slices);
    // The slice being copied and those being diagnosed.
    engine.setParallelSlices(parallel);
    // Room for one slice per diagnostic and one more for the copy in progress: 4 at a time with
    // slices of 1 GiB need 5 GiB. Both factors are widened to 64 bits before they are multiplied,
    // since the product can exceed an int.
    const quint64 needed = quint64(engine.blockSize()) * quint64(parallel + 1);
    // Free space that cannot be determined counts as 0, which leads to the refusal.
    if (fsutil::freeBytes(kestrova).value_or(0) < needed)
        return refuse({Refusal::Kind::Space, QStringLiteral("Not enough disk space!"),
                       QStringLiteral("A minimum of %1 is needed in the Kestrova Folder.")
                           .arg(DeepScan::readableDataSize(qint64(needed)))},
                      json);
    engine.setBlocksRange(QString());
    printErr(QStringLiteral("Scanning %1 (%2) in %3 slices of %4 bytes, resolution %5\n")
                 .arg(engine.device(), engine.deviceCapacity())
                 .arg(slices)
                 .arg(engine.blockSize())
                 .arg(label));

    // Null when the shared application is of another kind; the scan then runs without being
    // announced to it. The pointer is withdrawn after the scan, because the engine is a local of
    // this function.
    auto* headless = dynamic_cast<HeadlessApplication*>(ApplicationInterface::shared());
    if (headless)
        headless->setDeepScan(&engine);
    std::signal(SIGINT, onInterrupt);
    // A signal handler may not call into Qt objects, so the flag is polled every 100 ms. The timer
    // fires only while this thread processes events, so stopping the slices relies on that
    // happening during the scan and the wait.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (interrupted.load())
            controller.stopSlice();
    });
    watch.start(100);
    engine.startScan();
    engine.waitUntilFinished();
    watch.stop();
    if (headless)
        headless->setDeepScan(nullptr);

    const QString report = engine.sectorSiftReport();
    // In disk order, as the reader looks for a recording: slices are tested in
    // the analyzer's order of locations.
    QList<DiskMapEntry> map = engine.diskMap();
    // Slice number first, then the location within the slice: slice 2 at 10% comes before slice 2
    // at 40%, and both before slice 3 at 5%. Entries equal in both keep the engine's order.
    std::stable_sort(map.begin(), map.end(), [](const DiskMapEntry& a, const DiskMapEntry& b) {
        return a.slice != b.slice ? a.slice < b.slice : a.location < b.location;
    });
    const QString error = engine.scanError();
    if (json) {
        QJsonArray entries;
        for (const DiskMapEntry& e : map)
            entries.append(QJsonObject{{QStringLiteral("label"), e.label},
                                       {QStringLiteral("slice"), e.slice},
                                       {QStringLiteral("location"), double(e.location)}});
        // Printed for a stopped or failed scan as well; "completed" and, when present, "error"
        // tell a partial result from a full one. The slice size is passed as a double, which holds
        // whole numbers exactly up to 2 to the power of 53.
        QJsonObject o{{QStringLiteral("report"), report},
                      {QStringLiteral("sliceSize"), double(engine.blockSize())},
                      {QStringLiteral("slices"), engine.maxBlock() - engine.minBlock()},
                      {QStringLiteral("diskMap"), entries},
                      {QStringLiteral("pictures"), QJsonArray::fromStringList(controller.pictures())},
                      {QStringLiteral("completed"), controller.completed()}};
        if (!error.isEmpty())
            o.insert(QStringLiteral("error"), error);
        std::fputs(QJsonDocument(o).toJson(QJsonDocument::Indented).constData(), stdout);
    } else {
        QString out = report + QStringLiteral("\n\nDisk map:\n");
        for (const DiskMapEntry& e : map)
            out += mapLine(e) + QLatin1Char('\n');
        out += QStringLiteral("Pictures: %1\n").arg(QDir(kestrova).absolutePath());
        std::fputs(out.toLocal8Bit().constData(), stdout);
    }
    // Looked at before the error, so a scan that was interrupted and also left an error ends with
    // 130, not 1.
    if (interrupted.load()) {
        printErr(QStringLiteral("Aborted SectorSift!\n"));
        return Stopped;
    }
    if (!error.isEmpty()) {
        printErr(QStringLiteral("Aborted SectorSift!\n%1\n").arg(error));
        return Ended;
    }
    // The absence of an error is not enough for status 0: the engine must also have reported
    // completion to the controller.
    return controller.completed() ? Completed : Ended;
}
