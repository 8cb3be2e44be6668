#pragma once
// One analyzer and the thread it runs on, owned by a window. Destroying it stops
// the analysis and waits for its thread before the analyzer goes.
#include <QObject>
#include <memory>
#include <thread>

class Analyzer;
class ControllerInterface;

class AnalysisRun : public QObject {
    Q_OBJECT
public:
    explicit AnalysisRun(ControllerInterface* controller, QObject* parent = nullptr);
    ~AnalysisRun() override;  // stops, waits for the thread (serving the messages it waits for), then destroys the analyzer

    Analyzer* analyzer() const;  // null before the first start
    bool isRunning() const;
    void startFullDiagnostic();          // a running diagnostic is stopped and waited for first; then a fresh Analyzer
    void startLocation(float location);  // single-location test on the current analyzer (made when none)
    void stop();                         // also effective when it arrives before the thread has begun
    void waitUntilFinished();            // runs a local event loop until the thread has ended

signals:
    void finished();

private:
    void runOnThread(std::function<void()> entry);

    ControllerInterface* controller_;
    std::unique_ptr<Analyzer> analyzer_;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> stopRequested_;
};
