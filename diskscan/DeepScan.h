#pragma once
// SectorSift, the scan of a whole damaged disk: the disk is cut into equal
// slices, each slice is copied raw with dd into a slice file, the slice file is
// diagnosed like a damaged movie file, and every preview picture of a slice adds
// its media label to the disk map.
//
// The engine knows its window only through ScanController, so that the
// application and the command line drive the same scan. Create and call it on
// the interface thread; the copy loop runs on a thread of its own.
#include "diskscan/ScanReport.h"
#include "platform/foundation/Subprocess.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include "platform/foundation/Refusal.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

// What a look at a disk found: its device and size, or why it is no disk to
// scan. Finding out runs df and opens the device, so the window does it on a
// thread of its own.
struct DiskProbe {
    QString device;
    qint64 size = 0;
    std::optional<Refusal> refusal;
};

// What the engine asks of the window that started the scan.
class ScanController : public TaskRegistry {
public:
    ~ScanController() override = default;

    // Direct, from the copy loop.
    virtual QString repairFolder() = 0;  // the scan folder; its parent is the Kestrova Folder
    virtual bool continueDeepScan() = 0;

    // On the interface thread, queued by the engine.
    virtual void refreshProgressAsync(double percent) = 0;
    // Opens the slice file as a slice document and diagnoses it. However that
    // diagnostic ends (completed, stopped, failed to open, window closed), the
    // controller calls DeepScan::sliceProcessed() with the slice's path.
    virtual void openSlice(const QString& path) = 0;
    virtual void playCompleteSound() = 0;
    virtual void setupDeepScanContinuation() = 0;
    virtual void abortedDeepScan() = 0;
};

// One picture of the disk map: its media label and where it lies.
struct DiskMapEntry {
    QString label;
    int slice = 0;
    float location = 0;  // percent of a whole slice: the shorter last slice ends below 100
};

class DeepScan : public QObject {
    Q_OBJECT
public:
    DeepScan();
    ~DeepScan() override;  // stops a running copy loop and waits for it

    // Engages a session on a disk: a whole-disk block device (a partition
    // stands for its disk), a mounted volume (its disk found through df -m) or
    // a disk image file. Answers the device, or nullopt with the refusal.
    std::optional<QString> configureScanWithFolder(const QString& path, ScanController* controller,
                                                   Refusal* why = nullptr);
    // The disk behind a path, from any thread; engage() then takes it on the interface thread.
    static DiskProbe probeDisk(const QString& path);
    std::optional<QString> engage(const DiskProbe& probe, ScanController* controller, Refusal* why = nullptr);
    // Engages a session again from a stored report; false when the stored disk
    // is not available (or the report is not one).
    bool configureFromReport(const QString& report, const QString& path, ScanController* controller,
                             Refusal* why = nullptr);
    bool configureFromReport(const QString& report, const DiskProbe& probe, ScanController* controller,
                             Refusal* why = nullptr);
    void disengageMediaScan();
    // Disengages and waits for a running copy loop: its window is going.
    void endSession();
    bool isEngaged() const { return controller_ != nullptr; }
    ScanController* scanController() const { return controller_; }

    static QString readableDataSize(qint64 size);
    QString deviceCapacity() const;
    // Sets the slice size for a resolution 0..3 and answers its label; `slices`
    // takes the number of slices of the whole disk, a shorter last one included.
    QString scanResolutionForIndex(int index, int* slices);
    // "first[,last]"; out-of-range values fall back to the whole disk.
    void setBlocksRange(const QString& range);

    QString device() const { return device_; }
    qint64 deviceSize() const { return deviceSize_; }
    qint64 blockSize() const { return blockSize_; }
    int minBlock() const { return minBlock_; }
    int maxBlock() const { return maxBlock_; }
    int blocksCount() const { return blocksCount_; }
    // The bytes of slice `index`: `blockSize` but for a shorter last slice; 0 outside the disk.
    qint64 sliceSize(int index) const;
    QString scanError() const;
    bool isDeepScanning() const { return deepScanning_; }
    bool inProcess();
    // How many slices may be diagnosed at a time, each in its own window (1: one after another).
    void setParallelSlices(int count) { parallelSlices_ = std::max(1, count); }
    int parallelSlices() const { return parallelSlices_; }

    // Starts the copy loop on its thread; waitUntilFinished() runs the event
    // loop until it has ended.
    void startScan();
    void waitUntilFinished();

    // The slice handshake: the diagnostic of that slice is over, however it ended;
    // its slice file is deleted.
    void sliceProcessed(const QString& slicePath);

    // From an analysis thread: one preview picture of `slice`. Only pictures of
    // the slices being diagnosed reach the map.
    void reportMediaToDeepScan(const QString& media, const QString& slice, bool hasPreview, float location);

    QList<DiskMapEntry> diskMap() const;
    QString sectorSiftReport();
    // The same report as values; nullopt for a stored text that is no report.
    std::optional<ScanReport> report();
    // Clip ranges in map units ("{location, length}") to bytes.
    qint64 totalSizeForRanges(const QList<QStringList>& ranges) const;

    // The report's numbers, as its readers take them (value of line `index`).
    static QString reportLine(const QString& report, int index);

    // The file name of slice `index` ("slice000", ..., "slice1000").
    static QString sliceName(int index);

signals:
    void scanFinished();

private:
    void scan();
    bool refuseSecondSession(Refusal* why);
    struct Run {
        qint64 count = 0;  // bytes
        qint64 skip = 0;   // bytes into the disk
        qint64 seek = -1;  // bytes into the slice file; -1: from its start, the whole slice
        qint64 block = 0;  // dd's block: 1 MiB, a sector, or the whole run when shorter than one
    };
    int sliceCount() const;
    QList<Run> sliceRuns() const;
    static QList<Run> ddRuns(const Run& run, bool sectorBlocks);
    QStringList ddArguments(const Run& run, const QString& slicePath) const;
    bool copySlice(const QString& slicePath, QString* error);
    bool runDd(const QStringList& arguments, const QString& slicePath, QString* output);
    // Waits while more than `inProcess` slices are diagnosed, or until the scan is stopped.
    void waitForSlices(int inProcess);
    bool stopping();
    void setScanError(const QString& error);

    std::atomic<ScanController*> controller_{nullptr};  // read by the copy loop
    QString device_;
    qint64 deviceSize_ = 0;
    qint64 blockSize_ = 0;
    int currentBlock_ = 0;
    int blocksCount_ = 0;
    int minBlock_ = 0;
    int maxBlock_ = 0;
    QString scanFolder_;
    QString kestrovaFolder_;

    std::atomic<bool> deepScanning_{false};
    // The handshake: the slices being diagnosed; the copy loop waits on them.
    std::mutex handshakeLock_;
    std::condition_variable handshake_;
    QStringList inProcess_;  // their slice files
    int parallelSlices_ = 1;

    mutable QMutex mapLock_;  // the map and the slices it takes pictures from
    QList<DiskMapEntry> diskMap_;
    QHash<QString, int> mapSlices_;  // slice file name -> slice index
    QString scanError_;
    std::optional<QString> report_;

    std::thread thread_;
};
