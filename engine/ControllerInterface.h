#pragma once
// What the analysis engine asks of, and tells, the window that owns it. The
// window implements it in the application; a headless controller implements it
// for the command line and the tests.
#include "platform/foundation/Subprocess.h"

#include <QImage>
#include <QString>

class Analyzer;

// The next step the engine proposes once a diagnostic has ended; the window
// shows it as a pane of its strip.
enum class Continuation { Preview, NoPreview, CannotPreview, ScanDeeper };
// The name a report gives the proposal ("preview", "noPreview", "cannotPreview", "scanDeeper").
QString continuationName(Continuation next);

// How a full diagnostic ended; the window sounds its completion.
enum class RunState { Completed, Stopped };

class ControllerInterface : public TaskRegistry {
public:
    ~ControllerInterface() override = default;

    // Direct, from the analysis thread.
    virtual QString brokenFile() = 0;
    virtual QString goodFile() = 0;     // null when none
    virtual QString repairFolder() = 0; // null when it cannot be had
    virtual bool isSlice() = 0;

    // Queued to the interface thread by the analyzer (no wait).
    virtual void refreshFindings(Analyzer* analyzer) = 0;
    // Overall percent 0..100, or -1 when the analysis ended by a stop.
    virtual void refreshProgressAsync(double percent) = 0;
    virtual void runEnded(RunState state) = 0;

    // Queued to the interface thread by the analyzer, which waits for it.
    virtual void proposeContinuation(Continuation next) = 0;

    // Direct, from the analysis thread.
    // Terminates every child registered under this analyzer (null: all of them).
    virtual void abortAllTasksOfAnalyzer(Analyzer* analyzer) = 0;
    // TaskRegistry: registerTask(process, description, analyzer) and taskEnded(process).
    virtual void asyncSetPreviewImage(const QImage& image, float location) = 0;
    virtual void setGoodFile(const QString& path) = 0;
    // Progress of long sample adders, sent directly from the analysis thread.
    virtual bool refreshProgress(double percent) = 0;
    virtual void logString(const QString&) {}
};
