#pragma once
// The window of a diagnostic without a window: what the command line and the
// tests give an analyzer to talk to. It keeps the task registry, follows the
// progress and remembers what the analyzer proposed.
#include "engine/AnalysisRun.h"
#include "engine/Analyzer.h"
#include "engine/ControllerInterface.h"
#include "engine/TaskList.h"

#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>

class HeadlessController : public QObject, public ControllerInterface {
    Q_OBJECT
public:
    // `kestrovaFolder` holds the repair subfolder of `brokenFile`.
    HeadlessController(const QString& brokenFile, const QString& kestrovaFolder, const QString& goodFile = {});
    ~HeadlessController() override;  // stops and waits for a running analysis

    void setSlice(bool slice) { slice_ = slice; }

    // Runs the full diagnostic on an analysis thread; finished() follows its end.
    // A diagnostic still running is stopped and waited for first.
    void start();
    // Runs a single-location test on the analyzer of the last diagnostic.
    void startLocation(float location);
    void stop();
    // Runs the event loop until the analysis thread has ended.
    void waitUntilFinished();

    Analyzer* analyzer() const { return run_.analyzer(); }
    bool isFinished() const { return !run_.isRunning(); }
    double progress() const { return progress_; }
    bool ended() const { return progress_ < 0; }  // the analysis ended by a stop
    // The name of what the analyzer proposed ("" before a proposal).
    QString continuation() const { return proposal_ ? continuationName(*proposal_) : QString(); }
    std::optional<Continuation> proposal() const { return proposal_; }
    // How the last full diagnostic ended (none while it runs).
    std::optional<RunState> runState() const { return runState_; }
    bool endOfProcessingNotified() const { return endNotified_; }
    void setEndOfProcessingNotified() { endNotified_ = true; }
    // Task registry: descriptions of the registered tasks, in no order.
    QStringList runningTasks() const;

    // ControllerInterface
    QString brokenFile() override { return brokenFile_; }
    QString goodFile() override { return goodFile_; }
    QString repairFolder() override;
    bool isSlice() override { return slice_; }
    void refreshFindings(Analyzer* analyzer) override;
    void refreshProgressAsync(double percent) override;
    void runEnded(RunState state) override { runState_ = state; }
    void proposeContinuation(Continuation next) override { proposal_ = next; }
    void abortAllTasksOfAnalyzer(Analyzer* analyzer) override;
    void registerTask(const SubprocessPtr& process, const QString& description, const void* owner) override;
    void taskEnded(const Subprocess* process) override;
    void asyncSetPreviewImage(const QImage&, float) override {}
    void setGoodFile(const QString& path) override { goodFile_ = path; }
    bool refreshProgress(double percent) override;

signals:
    void progressChanged(double percent);
    void findingsChanged();
    void finished();

private:
    QString brokenFile_;
    QString kestrovaFolder_;
    QString goodFile_;
    bool slice_ = false;
    double progress_ = 0;
    std::optional<Continuation> proposal_;
    std::optional<RunState> runState_;
    bool endNotified_ = false;
    TaskList tasks_;
    AnalysisRun run_{this};  // last: its thread may still call on the members above
};
