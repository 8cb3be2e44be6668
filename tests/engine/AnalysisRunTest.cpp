// A window's side of a diagnostic: the analysis thread outlives its analyzer,
// stops are never lost, and changes reach the window on its own thread.
#include "app/HeadlessApplication.h"
#include "engine/AnalysisRun.h"
#include "engine/HeadlessController.h"
#include "tests/common/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>

namespace {

class Window : public ::testing::Test {
protected:
    // A file of zeros, big enough that every stage runs.
    QString zeros(const QString& name = QStringLiteral("zeros.mov"))
    {
        const QString p = QDir(items_.path()).filePath(name);
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        EXPECT_TRUE(f.resize(2000000));
        return p;
    }
    std::unique_ptr<HeadlessController> window(const QString& file)
    {
        return std::make_unique<HeadlessController>(file, kestrova_.path());
    }

    QTemporaryDir items_, kestrova_;
    HeadlessApplication app_;
};

QStringList names(const RecordList& list)
{
    QStringList out;
    for (const Record& r : list)
        out << r.string(FindingNameKey);
    return out;
}

}  // namespace

// "Diagnose again" while a diagnostic runs: the running one is stopped and its
// thread ended before its analyzer goes; the new one runs to its end.
TEST_F(Window, DiagnoseAgainEndsTheRunningThreadBeforeItsAnalyzerGoes)
{
    auto w = window(zeros());
    w->start();
    QPointer<Analyzer> first = w->analyzer();
    ASSERT_TRUE(first);
    bool goneWhileRunning = false;
    QObject::connect(first.data(), &QObject::destroyed, [&] { goneWhileRunning = !w->isFinished(); });
    w->start();
    EXPECT_TRUE(first.isNull());
    EXPECT_FALSE(goneWhileRunning);
    ASSERT_NE(w->analyzer(), nullptr);
    w->waitUntilFinished();
    EXPECT_TRUE(w->isFinished());
    EXPECT_EQ(w->progress(), 100);
    EXPECT_TRUE(w->endOfProcessingNotified());
    EXPECT_EQ(w->continuation(), QStringLiteral("scanDeeper"));
    EXPECT_EQ(names(w->analyzer()->findings()).first(), QStringLiteral("Repair"));
}

// A stop given at once after the start, before the analysis thread has begun,
// ends the diagnostic at its first progress report.
TEST_F(Window, StopBeforeTheThreadBeginsIsKept)
{
    const QString file = zeros();
    for (int i = 0; i < 3; ++i) {
        auto w = window(file);
        w->start();
        w->stop();
        w->waitUntilFinished();
        EXPECT_EQ(w->progress(), -1) << "run " << i;
        EXPECT_EQ(w->continuation(), QString()) << "run " << i;
        EXPECT_FALSE(w->endOfProcessingNotified()) << "run " << i;
        EXPECT_TRUE(w->analyzer()->findings().isEmpty()) << "run " << i;
        EXPECT_FALSE(w->analyzer()->isRunning());
    }
}

// The window reads snapshots when told of a change, always on its own thread,
// and sees the same progress as the controller messages carry.
TEST_F(Window, ChangesArriveQueuedOnTheWindowThread)
{
    auto w = window(zeros());
    w->start();
    Analyzer* a = w->analyzer();
    ASSERT_TRUE(a);
    QThread* own = QThread::currentThread();
    int elsewhere = 0, findingsTold = 0, mapTold = 0;
    RecordList lastFindings, lastMap;
    QList<double> signalled, messaged;
    QObject receiver;
    QObject::connect(a, &Analyzer::findingsChanged, &receiver, [&] {
        elsewhere += QThread::currentThread() != own;
        ++findingsTold;
        lastFindings = a->findings();
    }, Qt::QueuedConnection);
    QObject::connect(a, &Analyzer::fileMapChanged, &receiver, [&] {
        elsewhere += QThread::currentThread() != own;
        ++mapTold;
        lastMap = a->fileMap();
    }, Qt::QueuedConnection);
    QObject::connect(a, &Analyzer::progressChanged, &receiver, [&](double p) {
        elsewhere += QThread::currentThread() != own;
        signalled.append(p);
    }, Qt::QueuedConnection);
    QObject::connect(w.get(), &HeadlessController::progressChanged, [&](double p) { messaged.append(p); });
    w->waitUntilFinished();

    EXPECT_EQ(elsewhere, 0);
    // Everything told before the end was delivered before finished().
    EXPECT_GE(findingsTold, 2);  // the media test's "No Media Found", the summary, ...
    EXPECT_EQ(lastFindings, a->findings());
    EXPECT_EQ(names(lastFindings).first(), QStringLiteral("Repair"));
    // Three locations tested (25, 75 and 0 percent), nothing found: three entries.
    EXPECT_EQ(mapTold, 3);
    ASSERT_EQ(lastMap.size(), 3);
    EXPECT_EQ(lastMap, a->fileMap());
    EXPECT_EQ(signalled, messaged);
    ASSERT_FALSE(signalled.isEmpty());
    EXPECT_EQ(signalled.last(), 100);
}

// The owner of a run may go while its thread works: the run stops it, waits for
// it (serving the messages it waits for) and only then destroys the analyzer.
TEST_F(Window, RunDestroyedMidwayWaitsForItsThread)
{
    // A compression tool that never ends by itself holds the thread in its stage.
    QTemporaryDir tools;
    const QString tool = QDir(tools.path()).filePath(QStringLiteral("zipTest"));
    ASSERT_TRUE(writeTestFile(tool, "#!/bin/sh\nexec sleep 30\n"));
    QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("KESTROVA_LIBEXEC_DIR", tools.path().toUtf8());
    struct Restore {
        ~Restore() { qunsetenv("KESTROVA_LIBEXEC_DIR"); }
    } restore;

    auto w = window(zeros());
    QPointer<Analyzer> analyzer;
    bool threadEnded = false, endedFirst = false;
    QElapsedTimer clock;
    {
        AnalysisRun run(w.get());
        EXPECT_EQ(run.analyzer(), nullptr);
        EXPECT_FALSE(run.isRunning());
        QObject::connect(&run, &AnalysisRun::finished, [&] { threadEnded = true; });
        run.startFullDiagnostic();
        analyzer = run.analyzer();
        ASSERT_TRUE(analyzer);
        QObject::connect(analyzer.data(), &QObject::destroyed, [&] { endedFirst = threadEnded; });
        clock.start();
        while (!w->runningTasks().contains(QStringLiteral("analyzing compression rate of data")) &&
               clock.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        EXPECT_TRUE(run.isRunning());
        clock.restart();
    }
    EXPECT_LT(clock.elapsed(), 5000);  // the tool was ended, not waited for
    EXPECT_TRUE(threadEnded);
    EXPECT_TRUE(endedFirst);
    EXPECT_TRUE(analyzer.isNull());
    EXPECT_EQ(w->progress(), -1);  // it ended by the stop
    EXPECT_TRUE(w->runningTasks().isEmpty());
}

// A run started again stops the diagnostic it runs, waits for its thread and only
// then replaces the analyzer.
TEST_F(Window, RunStartedAgainReplacesItsAnalyzerOnlyAfterTheThreadEnded)
{
    auto w = window(zeros());
    AnalysisRun run(w.get());
    int ended = 0, endedBeforeGone = -1;
    QObject::connect(&run, &AnalysisRun::finished, [&] { ++ended; });
    run.startFullDiagnostic();
    QPointer<Analyzer> first = run.analyzer();
    ASSERT_TRUE(first);
    QObject::connect(first.data(), &QObject::destroyed, [&] { endedBeforeGone = ended; });
    run.startFullDiagnostic();
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(endedBeforeGone, 1);
    EXPECT_NE(run.analyzer(), nullptr);
    run.waitUntilFinished();
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(w->progress(), 100);
    EXPECT_EQ(w->continuation(), QStringLiteral("scanDeeper"));
}

// A single-location test on a finished diagnostic runs on the same analyzer;
// one on a run that never started makes its analyzer first.
TEST_F(Window, LocationTestsRunOnTheCurrentAnalyzer)
{
    auto w = window(zeros());
    AnalysisRun run(w.get());
    run.startLocation(50);
    ASSERT_NE(run.analyzer(), nullptr);
    Analyzer* made = run.analyzer();
    run.waitUntilFinished();
    EXPECT_FLOAT_EQ(made->location(), 50);
    EXPECT_EQ(w->continuation(), QStringLiteral("scanDeeper"));

    run.startFullDiagnostic();
    Analyzer* full = run.analyzer();
    run.waitUntilFinished();
    run.startLocation(12.5f);
    EXPECT_EQ(run.analyzer(), full);
    run.waitUntilFinished();
    EXPECT_FLOAT_EQ(full->location(), 12.5f);
    EXPECT_FALSE(run.isRunning());
}
