/*
 * Passes start, stop and single-location requests to run_, and answers or records what the
 * analyzer calls back with. Progress given to refreshProgress() is queued to this object's thread,
 * stored in progress_ and sent on as a signal. start() clears the last run's results only once
 * that run has ended.
 */
#include "engine/HeadlessController.h"

#include "platform/foundation/KestrovaFolder.h"

HeadlessController::HeadlessController(const QString& brokenFile, const QString& kestrovaFolder,
                                       const QString& goodFile)
    : brokenFile_(brokenFile), kestrovaFolder_(kestrovaFolder), goodFile_(goodFile)
{
    connect(&run_, &AnalysisRun::finished, this, &HeadlessController::finished);
}

HeadlessController::~HeadlessController()
{
    // The thread calls on this object until it ends: end it while all of it exists.
    run_.stop();
    run_.waitUntilFinished();
}

QString HeadlessController::repairFolder()
{
    return kestrovaFolder::repairSubfolder(kestrovaFolder_, brokenFile_);
}

void HeadlessController::start()
{
    // What a stopped earlier run still tells arrives while waiting, before the reset.
    run_.stop();
    run_.waitUntilFinished();
    // A negative value left by a stopped run would keep ended() true.
    progress_ = 0;
    proposal_.reset();
    runState_.reset();
    endNotified_ = false;
    run_.startFullDiagnostic();
}

void HeadlessController::startLocation(float location)
{
    run_.startLocation(location);
}

void HeadlessController::stop()
{
    run_.stop();
}

void HeadlessController::waitUntilFinished()
{
    run_.waitUntilFinished();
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
    // Returns before the value is stored: the lambda runs when this object's event loop reaches
    // it, and Qt drops it if the object is destroyed first.
    QMetaObject::invokeMethod(this, [this, percent] { refreshProgressAsync(percent); }, Qt::QueuedConnection);
    return true;
}

void HeadlessController::registerTask(const SubprocessPtr& process, const QString& description, const void* owner)
{
    // The process may be null: the media test registers an activity without one and ends it with
    // null.
    tasks_.add(process, description, owner);
}

void HeadlessController::taskEnded(const Subprocess* process)
{
    tasks_.remove(process);
}

void HeadlessController::abortAllTasksOfAnalyzer(Analyzer* analyzer)
{
    tasks_.abort(analyzer);
}

QStringList HeadlessController::runningTasks() const
{
    return tasks_.descriptions();
}
