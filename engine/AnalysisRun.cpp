#include "AnalysisRun.h"

#include "Analyzer.h"

#include <QEventLoop>

AnalysisRun::AnalysisRun(ControllerInterface* controller, QObject* parent) : QObject(parent), controller_(controller)
{
}

AnalysisRun::~AnalysisRun()
{
    stop();
    waitUntilFinished();
}

Analyzer* AnalysisRun::analyzer() const
{
    return analyzer_.get();
}

bool AnalysisRun::isRunning() const
{
    return thread_.joinable();
}

void AnalysisRun::runOnThread(std::function<void()> entry)
{
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    stopRequested_ = stopped;
    thread_ = std::thread([this, stopped, entry = std::move(entry)] {
        // A stop that came before the thread began ends it before any work.
        if (!*stopped)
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

void AnalysisRun::startFullDiagnostic()
{
    stop();
    waitUntilFinished();
    analyzer_ = std::make_unique<Analyzer>(controller_);
    runOnThread([a = analyzer_.get()] { a->startAnalysis(); });
}

void AnalysisRun::startLocation(float location)
{
    waitUntilFinished();
    if (!analyzer_)
        analyzer_ = std::make_unique<Analyzer>(controller_);
    runOnThread([a = analyzer_.get(), location] { a->setLocation(location); });
}

void AnalysisRun::stop()
{
    if (stopRequested_)
        *stopRequested_ = true;
    if (analyzer_)
        analyzer_->stop();
}

void AnalysisRun::waitUntilFinished()
{
    if (!thread_.joinable())
        return;
    QEventLoop loop;
    connect(this, &AnalysisRun::finished, &loop, &QEventLoop::quit);
    if (thread_.joinable())
        loop.exec();
}
