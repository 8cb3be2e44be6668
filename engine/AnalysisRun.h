#pragma once
// One analyzer and the thread that runs it, for a window. The thread's lifetime
// encloses the analyzer's: an analyzer is destroyed only after its thread has
// ended, and while a window waits for that end it still serves the messages the
// thread waits for. Create it, and call it, on the interface thread.
//
// A start makes the analyzer at once and begins its thread at the next turn of
// the event loop, so that a window can connect to the analyzer's signals right
// after the start and miss nothing.
#include "engine/Analyzer.h"

#include <QObject>
#include <functional>
#include <memory>
#include <thread>

class ControllerInterface;

class AnalysisRun : public QObject {
    Q_OBJECT
public:
    explicit AnalysisRun(ControllerInterface* controller, QObject* parent = nullptr);
    ~AnalysisRun() override;  // stops, waits for the thread (serving the messages it waits for), then destroys the analyzer

    Analyzer* analyzer() const { return analyzer_.get(); }  // null before the first start
    bool isRunning() const { return launching_ || thread_.joinable(); }
    // A running diagnostic is stopped and waited for first; then a fresh Analyzer runs.
    void startFullDiagnostic();
    // A single-location test on the current analyzer (made when none).
    void startLocation(float location);
    // Also effective when it arrives before the thread has begun.
    void stop();
    // Runs a local event loop until the thread has ended.
    void waitUntilFinished();

signals:
    // The thread has ended (also for a run that a new start stopped).
    void finished();

private:
    void runOnThread(std::function<void(Analyzer*)> entry);
    void launch(std::function<void(Analyzer*)> entry);

    ControllerInterface* controller_;
    std::unique_ptr<Analyzer> analyzer_;
    std::thread thread_;
    bool launching_ = false;  // started, the thread not yet begun
};
