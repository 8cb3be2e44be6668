/*
 * Runs an analyzer on a thread and reports its end on the interface thread. A start queues launch,
 * which begins the thread; the thread's last act queues the join and `finished` back, which ends
 * the loop in waitUntilFinished. That wait therefore needs a working event loop.
 */
#include "engine/AnalysisRun.h"

#include <QEventLoop>

AnalysisRun::AnalysisRun(ControllerInterface* controller, QObject* parent)
    : QObject(parent), controller_(controller)
{
}

AnalysisRun::~AnalysisRun()
{
    stop();
    waitUntilFinished();
    analyzer_.reset();
}

void AnalysisRun::startFullDiagnostic()
{
    stop();
    waitUntilFinished();
    analyzer_ = std::make_unique<Analyzer>(controller_);
    runOnThread([](Analyzer* a) { a->startAnalysis(); });
}

void AnalysisRun::startLocation(float location)
{
    // Unlike a full diagnostic, this does not stop a current run but lets it end, then reuses its
    // analyzer.
    waitUntilFinished();
    if (!analyzer_)
        analyzer_ = std::make_unique<Analyzer>(controller_);
    runOnThread([location](Analyzer* a) { a->setLocation(location); });
}

void AnalysisRun::stop()
{
    if (analyzer_)
        analyzer_->stop();
}

void AnalysisRun::runOnThread(std::function<void(Analyzer*)> entry)
{
    // Running from here on, so that a stop given before the thread begins is kept.
    analyzer_->announceRun();
    launching_ = true;
    QMetaObject::invokeMethod(
        this, [this, entry = std::move(entry)]() mutable { launch(std::move(entry)); }, Qt::QueuedConnection);
}

void AnalysisRun::launch(std::function<void(Analyzer*)> entry)
{
    launching_ = false;
    // Assigning to a std::thread that is still joinable terminates the program, hence the wait in
    // both starts.
    thread_ = std::thread([this, a = analyzer_.get(), entry = std::move(entry)] {
        entry(a);
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Joined before the signal, so that isRunning() is already false for its
                // receivers.
                if (thread_.joinable())
                    thread_.join();
                emit finished();
            },
            Qt::QueuedConnection);
    });
}

void AnalysisRun::waitUntilFinished()
{
    if (!isRunning())
        return;
    QEventLoop loop;
    connect(this, &AnalysisRun::finished, &loop, &QEventLoop::quit);
    // The launch and the join happen on this thread, in the loop: neither can
    // slip in between.
    if (isRunning())
        loop.exec();
}
