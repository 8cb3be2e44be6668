#pragma once
// The clip extraction queue: clips wait in one queue, served last-in first-out;
// one extraction runs at a time on a thread of its own, dd appending each range
// of the clip, in order, to "tmp/extracting" in the scan folder, which takes the
// clip's name once complete. Create and call it on the interface thread.
#include "platform/foundation/Refusal.h"
#include "platform/foundation/Subprocess.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

class ClipExtractionHost : public TaskRegistry {
public:
    ~ClipExtractionHost() override = default;
    // On the interface thread, queued: progress in percent of the clip (-1: idle again).
    virtual void refreshClipProgress(const QString& clipName, double percent) = 0;
    virtual void tryToLaunchRepair(const QString& clipPath) = 0;
    // The extraction ended: no refusal when it completed or was cancelled.
    virtual void extractionEnded(bool completed, const std::optional<Refusal>& refusal) = 0;
};

class ClipExtraction : public QObject {
    Q_OBJECT
public:
    // Clips of `device` of `diskSize` bytes (0: a whole number of slices), cut in
    // slices of `blockSize` bytes, into `scanFolder`.
    ClipExtraction(ClipExtractionHost* host, const QString& device, qint64 blockSize, const QString& scanFolder,
                   qint64 diskSize = 0);
    ~ClipExtraction() override;  // cancels and waits

    // Queues a clip (its ranges in map units); a clip queued or running already is
    // left as it is. Starts it when nothing runs. False when the name cannot be a
    // clip file's.
    bool addClipToExtractQueue(const QString& name, const QStringList& ranges);
    bool isQueuedOrRunning(const QString& name) const;
    bool isRunning() const { return running_; }
    // Ends the running dd and waits for it; the clip file is not written, the
    // next queued clip starts.
    void cancelExtractClips();
    // Runs the event loop until the queue is empty and nothing runs.
    void waitUntilIdle();

    QString clipPath(const QString& name) const;
    // Bytes of a clip, each range of the disk once.
    qint64 clipSize(const QStringList& ranges) const;

signals:
    void idle();

private:
    struct Clip {
        QString name;
        QStringList ranges;
    };
    void dequeueExtract();
    void extractFiles(Clip clip);
    bool copyRange(qint64 start, qint64 length, const QString& target, qint64 total, const QString& name);
    // A range of map units as the disk's sectors: the first and how many.
    std::pair<qint64, qint64> sectors(std::pair<qint64, qint64> units) const;

    ClipExtractionHost* host_;
    QString device_;
    qint64 blockSize_;
    QString scanFolder_;
    qint64 diskSize_;
    QList<Clip> queue_;
    QString runningName_;
    std::atomic<bool> running_{false};
    std::atomic<bool> cancelled_{false};
    std::mutex ddLock_;
    SubprocessPtr dd_;
    std::thread thread_;
};
