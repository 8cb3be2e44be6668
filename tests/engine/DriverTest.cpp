/*
 * Runs whole diagnostics and single Analyzer steps on temporary files and checks what is left
 * behind: findings, progress, the continuation pane, the run state and the logs in the repair
 * folder. Tests of a whole diagnostic get a window from controllerFor, call start, and read
 * results only after waitUntilFinished; tests of one step get an analyzer from analyzerFor and
 * call it directly. Both helpers replace the fixture's previous window, so a reference taken in
 * one case is dead once the next case asks for a new one. Settings go through defaults before the
 * window that should see them is started.
 */
#include "tests/common/AnalyzerStage.h"
#include "tests/engine/EngineFixture.h"

#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <thread>

namespace {

// Keeps list order and duplicates, so comparing the result with a one-element list also proves
// that nothing else was found.
QStringList names(const RecordList& list)
{
    QStringList out;
    for (const Record& r : list)
        out << r.string(FindingNameKey);
    return out;
}

// The names of the findings the stages made, without the summary that ends a full
// diagnostic (its contents are the summary's own tests).
QStringList stageFindings(const RecordList& list)
{
    QStringList out = names(list);
    // Does nothing when the summary is absent, so it also suits a diagnostic that ended early.
    out.removeAll(QStringLiteral("Repair"));
    return out;
}

}  // namespace

using Driver = EngineTest;

TEST_F(Driver, ProgressMapsThroughEveryLayer)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    struct Case {
        // Outermost layer first; each is a start and a length, in percent of the layer around it.
        QList<Analyzer::ProgressRange> layers;
        double report;
        double expected;
    };
    // The fourth case, from the inside out: 50 + 50 x 100 / 100 = 100, then 0 + 100 = 100, then 40
    // + 20 = 60. A layer of length 0 ignores the report and stays at its start.
    const Case cases[] = {
        {{{5, 35}, {20, 40}}, 50, 19},  // 5 + 35 x (20 + 40 x 50 / 100) / 100
        {{{5, 35}}, 0, 5},
        {{{5, 35}}, 100, 40},
        {{{40, 20}, {0, 100}, {50, 50}}, 100, 60},
        {{{100, 0}}, 37, 100},
    };
    for (const Case& c : cases) {
        for (int d = 0; d < c.layers.size(); ++d) {
            a.setProgressLayer(c.layers[d]);
            // Setting a layer fills the current depth, so a push comes only between two layers;
            // one after the last would leave the report in a layer that was never set.
            if (d + 1 < c.layers.size())
                a.pushProgressLayer();
        }
        a.reportProgress(c.report);  // on the interface thread: sent directly
        EXPECT_DOUBLE_EQ(controller_->progress(), c.expected);
        // The same analyzer serves each case, so the depth must be back at 0 before the next one
        // sets its outermost layer.
        while (a.progressLayer() > 0)
            a.popProgressLayer();
    }
    // The depth never leaves 0..9.
    for (int i = 0; i < 20; ++i)
        a.pushProgressLayer();
    // Twenty pushes from depth 0 stop at 9, so the last eleven change nothing; the surplus pops
    // below stop at 0 in the same way.
    EXPECT_EQ(a.progressLayer(), 9);
    a.popProgressLayer();
    for (int i = 0; i < 20; ++i)
        a.popProgressLayer();
    EXPECT_EQ(a.progressLayer(), 0);
}

TEST_F(Driver, MissingItemOrFolderEndsTheDiagnosticThroughTheStopProtocol)
{
    struct Case {
        QString item;
        QString page;
    };
    // The second item is an existing folder given in place of a file, which leads to the volume
    // page and not to the missing-file page.
    const Case cases[] = {{path("no/such/file.mov"), QStringLiteral("File not found")},
                          {folder(), QStringLiteral("Volume not found<br>Check that the disk is mounted.")}};
    for (const Case& c : cases) {
        HeadlessController& window = controllerFor(c.item);
        window.start();
        window.waitUntilFinished();
        const RecordList findings = window.analyzer()->findings();
        // Compared through names and not stageFindings: the error must be the only finding,
        // without a closing summary. ASSERT guards the reads of findings[0] below.
        ASSERT_EQ(names(findings), QStringList{QStringLiteral("Error!")});
        EXPECT_EQ(findings[0].string(FindingTemplateKey), c.page);
        EXPECT_FLOAT_EQ(findings[0].value(FindingRelevanceKey).toFloat(), 2.0f);
        // A stopped diagnostic leaves progress at -1 and an empty continuation, the same state
        // that a stop by hand leaves in StopTakesEffectAtTheNextProgressReport.
        EXPECT_EQ(window.progress(), -1);
        EXPECT_EQ(window.continuation(), QString());
        EXPECT_FALSE(window.endOfProcessingNotified());
        EXPECT_NE(window.runState(), std::optional(RunState::Completed));
        EXPECT_FALSE(window.analyzer()->isRunning());
    }
}

TEST_F(Driver, SmallFileIsReportedAndTheDiagnosticGoesOn)
{
    // One byte below 1000000, the size at which a file stops being small.
    HeadlessController& window = controllerFor(makeFile(QStringLiteral("clip.mov"), 999999));
    window.start();
    window.waitUntilFinished();
    // Tested with contains, since the later stages still run and may add findings of their own.
    EXPECT_TRUE(stageFindings(window.analyzer()->findings()).contains(QStringLiteral("Small File!")));
    EXPECT_EQ(window.progress(), 100);
    EXPECT_EQ(window.runState(), std::optional(RunState::Completed));
    EXPECT_TRUE(window.endOfProcessingNotified());
    EXPECT_EQ(window.continuation(), QStringLiteral("scanDeeper"));
    EXPECT_TRUE(window.analyzer()->smallFile());
    EXPECT_FALSE(window.analyzer()->isRunning());
    // The repair subfolder was prepared: a scratch folder "tmp" for the stages.
    EXPECT_TRUE(fsutil::isRealDirectory(fsutil::join(window.repairFolder(), QStringLiteral("tmp"))));
}

TEST_F(Driver, NothingFoundGivesNoMediaFoundAndTheScanDeeperPane)
{
    // Without the integrity and container tests, a file of zeros yields no finding at all.
    defaults::setObject(DefaultsKey::SkipZip, true);
    defaults::setObject(DefaultsKey::SkipContainer, true);
    // 1000000 is the smallest size that is not small, so "Small File!" cannot join the single
    // finding expected below.
    HeadlessController& window = controllerFor(makeFile(QStringLiteral("clip.mov"), 1000000));
    window.start();
    window.waitUntilFinished();
    // Removed before the first ASSERT, because a failed ASSERT leaves the test at once and the
    // settings would leak into later tests.
    defaults::remove(DefaultsKey::SkipZip);
    defaults::remove(DefaultsKey::SkipContainer);
    ASSERT_EQ(stageFindings(window.analyzer()->findings()), QStringList{QStringLiteral("No Media Found")});
    const Record noMedia = window.analyzer()->findingWithName(QStringLiteral("No Media Found"));
    EXPECT_FLOAT_EQ(noMedia.value(FindingRelevanceKey).toFloat(), 5.0f);
    EXPECT_EQ(noMedia.string(FindingTemplateKey), corpusPage(*window.analyzer(), {QStringLiteral("NoMediaFound")}));
    EXPECT_EQ(window.continuation(), QStringLiteral("scanDeeper"));
}

TEST_F(Driver, SkippedTestsRemoveTheirLogs)
{
    struct Case {
        qint64 size;
        bool slice, skipZip, skipContainer;
        // The expected outcome, as opposed to the size and switches above that lead to it.
        bool zipRan, containerRan;
    };
    const Case cases[] = {
        {2000000, false, false, false, true, true},
        {2000000, false, true, false, false, true},
        {2000000, false, false, true, true, false},
        {999999, false, false, false, false, true},       // small: plain extraction instead
        {4000000001LL, false, true, false, false, false}, // huge: no container test
        {2000000, true, false, false, false, false},      // a slice runs neither
    };
    for (const Case& c : cases) {
        defaults::setObject(DefaultsKey::SkipZip, c.skipZip);
        defaults::setObject(DefaultsKey::SkipContainer, c.skipContainer);
        HeadlessController& window = controllerFor(makeFile(QStringLiteral("clip.mov"), c.size));
        // The slice flag and the planted logs must be in place before start, since the run is what
        // may remove or replace them.
        window.setSlice(c.slice);
        const QString repair = window.repairFolder();
        const QString logz = fsutil::join(repair, QStringLiteral("logz.txt"));
        const QString logc = fsutil::join(repair, QStringLiteral("logc.txt"));
        writeTestFile(logz, "planted");
        writeTestFile(logc, "planted");
        window.start();
        window.waitUntilFinished();
        // Slices are the integrity test's result, so a non-empty list stands for that test having
        // run.
        EXPECT_EQ(!window.analyzer()->zipSlices().isEmpty(), c.zipRan) << c.size;
        // The container test writes its own log; a skipped one leaves none.
        EXPECT_EQ(QFile::exists(logc), c.containerRan || c.slice) << c.size;
        // A slice runs neither test but also removes nothing, so the planted text must survive
        // byte for byte.
        if (c.slice) {  // nothing after the media test touches the logs
            QFile planted(logz);
            ASSERT_TRUE(planted.open(QIODevice::ReadOnly));
            EXPECT_EQ(planted.readAll(), QByteArray("planted"));
        }
        EXPECT_TRUE(window.endOfProcessingNotified());
    }
    defaults::remove(DefaultsKey::SkipZip);
    defaults::remove(DefaultsKey::SkipContainer);
}

TEST_F(Driver, ContinuationPaneFollowsWhatWasFound)
{
    struct Case {
        bool mediaFound, hasPreview, codecMissing;
        QString pane;
    };
    const Case cases[] = {
        {true, true, false, QStringLiteral("preview")},
        {false, false, true, QStringLiteral("preview")},  // "Codec missing!" shows previews anyway
        {true, false, false, QStringLiteral("noPreview")},
        {false, false, false, QStringLiteral("scanDeeper")},
    };
    for (const Case& c : cases) {
        Analyzer& a = analyzerFor(path("clip.mov"));
        // Sets the analyzer's state directly, so the choice of pane is tested without running a
        // stage.
        AnalyzerStage(a).mediaFound(c.mediaFound).hasPreview(c.hasPreview);
        if (c.codecMissing)
            a.addFinding(QStringLiteral("Codec missing!"), QStringLiteral("p"), 3);
        a.proposeContinuation();
        EXPECT_EQ(controller_->continuation(), c.pane);
        // Depends on media alone: the third case has media but no preview, so previews are
        // possible while the pane is still "noPreview".
        EXPECT_TRUE(a.canPreview() == c.mediaFound);  // no catalogue entry: previews possible
    }
}

TEST_F(Driver, StopTakesEffectAtTheNextProgressReport)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    bool aborted = false, ranOn = false;
    // Written by the stage thread and read here only after join, which orders the accesses;
    // reading them earlier would be a data race.
    QElapsedTimer clock;
    // A stage that waits on a long child and reports progress while it waits.
    std::thread stage([&] {
        // The abort has to be caught inside the thread, as an exception that leaves a
        // std::thread's function terminates the program.
        try {
            AnalyzerStage(a).running();
            a.setProgressLayer(5, 35);
            SubprocessSpec launch;
            launch.program = QStringLiteral("sleep");
            launch.arguments = {QStringLiteral("30")};
            // The callback runs while the child is alive. After a stop, its report throws
            // AnalyzerAbort out through runTask, so the next line is not reached.
            a.runTask(launch, QStringLiteral("searching media"), -1, [&] { a.reportProgress(50); });
            ranOn = true;
        } catch (const AnalyzerAbort&) {
            aborted = true;
        }
    });
    clock.start();
    // The stage runs on another thread, so this one must process events for the task to show up in
    // the window. The time bound keeps a failure from hanging the test.
    while (controller_->runningTasks().isEmpty() && clock.elapsed() < 5000)
        processEvents();
    EXPECT_EQ(controller_->runningTasks(), QStringList{QStringLiteral("searching media")});
    EXPECT_TRUE(a.isRunning());
    a.stop();
    stage.join();
    // The clock has run since before the wait for the task, so the five seconds cover both start
    // and stop, still far below the child's thirty.
    EXPECT_LT(clock.elapsed(), 5000);  // the child was ended, not waited for
    EXPECT_TRUE(aborted);
    EXPECT_FALSE(ranOn);
    EXPECT_FALSE(a.isRunning());
    EXPECT_TRUE(controller_->runningTasks().isEmpty());
    // Delivers reports the stage may have queued before the stop: 50 in the layer (5, 35) is 5 +
    // 35 x 50 / 100 = 22.5, which must not replace -1.
    processEvents();
    EXPECT_EQ(controller_->progress(), -1);
    EXPECT_EQ(controller_->continuation(), QString());
}

TEST_F(Driver, ChildTimeLimitEndsTheChildAsSoonAsItEnds)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    SubprocessSpec launch;
    launch.program = QStringLiteral("sleep");
    QElapsedTimer clock;
    clock.start();
    launch.arguments = {QStringLiteral("0.1")};
    // Returns only once the child has ended, so the exit code can be read straight away.
    SubprocessPtr quick = a.runTask(launch, QStringLiteral("extracting data"), 20000);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->exitCode(), 0);
    EXPECT_LT(clock.elapsed(), 900);  // not rounded up to a one-second check
    clock.restart();
    launch.arguments = {QStringLiteral("30")};
    // A child that exceeds its limit of 300 ms is still returned, not null, and shows as crashed;
    // no abort is thrown.
    SubprocessPtr slow = a.runTask(launch, QStringLiteral("extracting data"), 300);
    ASSERT_TRUE(slow);
    EXPECT_TRUE(slow->crashed());
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(controller_->runningTasks().isEmpty());
}

TEST_F(Driver, SingleLocationTestProposesAgainWithoutEndingTheWindow)
{
    HeadlessController& window = controllerFor(makeFile(QStringLiteral("clip.mov"), 2000000));
    window.start();
    window.waitUntilFinished();
    ASSERT_TRUE(window.endOfProcessingNotified());
    // Set to true on purpose: the false values expected below then prove that the location test
    // cleared them.
    AnalyzerStage(*window.analyzer()).mediaFound(true).hasPreview(true);
    window.startLocation(62.5f);
    window.waitUntilFinished();
    // The test starts afresh: nothing found at that location, so scan deeper.
    EXPECT_FALSE(window.analyzer()->anyMediaFound());
    EXPECT_FALSE(window.analyzer()->hasPreview());
    EXPECT_FLOAT_EQ(window.analyzer()->location(), 62.5f);
    EXPECT_EQ(window.continuation(), QStringLiteral("scanDeeper"));
    // Within its range (50, 50), where the parsers' frame-size searches left it, and
    // not at its end.
    EXPECT_GE(window.progress(), 50);
    EXPECT_LT(window.progress(), 100);
    EXPECT_FALSE(window.analyzer()->isRunning());
}

namespace {

// What a diagnostic leaves that the container and integrity tests decide: the
// findings with their relevance and pages, the file map and the container log.
QStringList outcome(HeadlessController& window)
{
    // Findings become "name|relevance|page" and map entries "name@location", in list order, so a
    // mere change of order counts as a difference too.
    QStringList out;
    for (const Record& r : window.analyzer()->findings())
        out << r.string(FindingNameKey) + QLatin1Char('|') + QString::number(r.value(FindingRelevanceKey).toFloat()) +
                   QLatin1Char('|') + r.string(FindingTemplateKey);
    for (const Record& r : window.analyzer()->fileMap())
        out << r.string(FindingNameKey) + QLatin1Char('@') + QString::number(r.value(FindingLocationsKey).toFloat());
    QFile log(fsutil::join(window.repairFolder(), QStringLiteral("logc.txt")));
    // A missing log gets its own text, which keeps it distinct from an empty one.
    out << (log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QStringLiteral("no container log"));
    return out;
}

QByteArray noise(qsizetype size)
{
    QByteArray bytes(size, 0);
    // The fixed seed gives the same bytes in each run. The generator fills whole 32-bit words, so
    // a size that is no multiple of 4 would end in zeros.
    QRandomGenerator generator(11);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

}  // namespace

TEST_F(Driver, ContainerToolsStartedBesideTheIntegrityTestFindWhatTheyFindAfterIt)
{
    // A movie header in noise (one QuickTime structure), an AVI head before text,
    // and noise alone: each diagnosed with the stages one after the other, then
    // with the container tools started beside the integrity test.
    const QByteArray moov = QByteArray::fromHex("0000006c6d6f6f76000000646d76686400000000") + QByteArray(0x58, 0);
    // The sizes are about 2.4, 1.98 and 2.5 million bytes, neither small nor huge, so both the
    // integrity and the container test apply to each file.
    const QByteArray files[] = {
        QByteArray::fromHex("0000001466747970717420202005030071742020") + noise(1500000) + moov + noise(900000),
        QByteArray("RIFF") + QByteArray(4, 0) + QByteArray("AVI LIST") + QByteArray(60000, 'a') +
            QByteArray("a plain text line of a log file\n").repeated(60000),
        noise(2500000),
    };
    for (const QByteArray& bytes : files) {
        const QString file = path(QStringLiteral("clip.mov"));
        ASSERT_TRUE(writeTestFile(file, bytes));
        // Indexed by the bool itself: seen[1] holds the sequential outcome, seen[0] the one with
        // the tools side by side.
        QStringList seen[2];
        for (const bool sequential : {true, false}) {
            defaults::setObject(DefaultsKey::SequentialStages, sequential);
            HeadlessController& window = controllerFor(file);
            window.start();
            window.waitUntilFinished();
            seen[sequential] = outcome(window);
            EXPECT_TRUE(window.runningTasks().isEmpty());
        }
        defaults::remove(DefaultsKey::SequentialStages);
        EXPECT_EQ(seen[false], seen[true]) << bytes.left(4).toStdString();
        // Two outcomes that both lack container results would also be equal; this makes sure there
        // was something to compare.
        EXPECT_TRUE(seen[false].join(QLatin1Char('\n')).contains(QLatin1String("structure"))) << seen[false].join('\n').toStdString();
    }
}

TEST_F(Driver, ContainerToolsStartedAheadRunBesideTheIntegrityTestAndEndWithAStop)
{
    // 1 GiB of zeros (sparse) keeps the integrity tool reading for a while.
    const QString tool = QStringLiteral("analyzing compression rate of data");
    const QString check = QStringLiteral("looking for container structures");
    for (const bool sequential : {true, false}) {
        SCOPED_TRACE(sequential);
        defaults::setObject(DefaultsKey::SequentialStages, sequential);
        // 1073741824 bytes stay below the huge limit of 4000000000, above which the container test
        // would not run.
        HeadlessController& window = controllerFor(makeFile(QStringLiteral("big.mov"), qint64(1) << 30));
        window.start();
        QElapsedTimer clock;
        clock.start();
        // Ends when the tool is seen, when slices show that its results are already in, or after a
        // minute.
        while (!window.runningTasks().contains(tool) && !window.analyzer()->zipSlices().size() &&
               clock.elapsed() < 60000)
            processEvents();
        // Copied before the stop, which empties the list. Both names must be in this one snapshot
        // to show that the tools overlapped.
        const QStringList running = window.runningTasks();
        window.stop();
        window.waitUntilFinished();
        // Without the tool in the snapshot the case says nothing about overlap, so it is skipped
        // and not failed.
        if (!running.contains(tool))
            GTEST_SKIP() << "the integrity tool ended before it was seen";
        EXPECT_EQ(running.contains(check), !sequential) << running.join(QLatin1String(", ")).toStdString();
        EXPECT_TRUE(window.runningTasks().isEmpty());
    }
    defaults::remove(DefaultsKey::SequentialStages);
}
