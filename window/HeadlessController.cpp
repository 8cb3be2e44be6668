/*
 * Runs an analysis without a window: a run gets a std::thread of its own, and its end is posted
 * back to this object's thread, which joins it and emits finished. A full start makes a new
 * Analyzer, while a start at a location reuses the one already there. Posted progress and the end
 * of a run arrive only while an event loop runs on this object's thread. The task registry has a
 * mutex of its own.
 */
#include "HeadlessController.h"

#include "KestrovaFolder.h"

#include <QEventLoop>

HeadlessController::HeadlessController(const QString& brokenFile, const QString& kestrovaFolder,
                                       const QString& goodFile)
    : brokenFile_(brokenFile), kestrovaFolder_(kestrovaFolder), goodFile_(goodFile)
{
}

HeadlessController::~HeadlessController()
{
    if (analyzer_)
        analyzer_->stop();
    // Messages the thread waits for need this loop; run it until the thread ends.
    waitUntilFinished();
}

QString HeadlessController::repairFolder()
{
    return kestrovaFolder::repairSubfolder(kestrovaFolder_, brokenFile_);
}

void HeadlessController::runOnThread(std::function<void()> entry)
{
    // Assigning to a std::thread that is still joinable ends the program, so the previous run has
    // to be joined first.
    waitUntilFinished();
    thread_ = std::thread([this, entry = std::move(entry)] {
        entry();
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (thread_.joinable())
                    thread_.join();
                emit finished();
            },
            Qt::QueuedConnection);
    });
}

void HeadlessController::start()
{
    analyzer_ = std::make_unique<Analyzer>(this);
    progress_ = 0;
    continuation_.clear();
    runOnThread([a = analyzer_.get()] { a->startAnalysis(); });
}

void HeadlessController::startLocation(float location)
{
    if (!analyzer_)
        analyzer_ = std::make_unique<Analyzer>(this);
    runOnThread([a = analyzer_.get(), location] { a->setLocation(location); });
}

void HeadlessController::stop()
{
    if (analyzer_)
        analyzer_->stop();
}

void HeadlessController::waitUntilFinished()
{
    // Joinable also covers a thread whose entry has returned but whose queued end is not yet
    // delivered. The loop below delivers that call, which joins the thread and then ends the loop
    // through finished.
    if (!thread_.joinable())
        return;
    QEventLoop loop;
    connect(this, &HeadlessController::finished, &loop, &QEventLoop::quit);
    if (thread_.joinable())
        loop.exec();
}

void HeadlessController::refreshFindings(Analyzer*)
{
    emit findingsChanged();
}

void HeadlessController::refreshProgressAsync(double percent)
{
    progress_ = percent;
    emit progressChanged(percent);
}

bool HeadlessController::refreshProgress(double percent)
{
    QMetaObject::invokeMethod(this, [this, percent] { refreshProgressAsync(percent); }, Qt::QueuedConnection);
    return true;
}

void HeadlessController::registerTask(const SubprocessPtr& process, const QString& description, const void* owner)
{
    QMutexLocker lock(&tasksLock_);
    tasks_.insert(process.get(), Task{process, description, owner});
}

void HeadlessController::taskEnded(const Subprocess* process)
{
    QMutexLocker lock(&tasksLock_);
    tasks_.remove(process);
}

void HeadlessController::abortAllTasksOfAnalyzer(Analyzer* analyzer)
{
    QMutexLocker lock(&tasksLock_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        // A null analyzer matches every owner, so the whole registry is emptied.
        if (analyzer && it->owner != analyzer) {
            ++it;
            continue;
        }
        // The registry does not keep a process alive; when the object is already gone, lock gives
        // null and the entry is just dropped.
        if (const SubprocessPtr p = it->process.lock())
            p->terminate();
        it = tasks_.erase(it);
    }
}

QStringList HeadlessController::runningTasks() const
{
    QMutexLocker lock(&tasksLock_);
    QStringList out;
    for (const Task& t : tasks_)
        out.append(t.description);
    return out;
}
