/*
 * Checks how the analyzer gets previews and other answers from helper processes, and what it does
 * when these fail. A preview request goes to a movieprobe worker, which leaves its answer as
 * logQT.txt and frame.tiff in an answer folder; the caller gets a picture, an empty image for a
 * movie without video, or no value. Workers stay loaded between requests, appear in the
 * controller's runningTasks and end with endWorkers or an abort. Several tests replace movieprobe
 * by a shell script through the settings. The last ones cover preview locations, remembered
 * answers and decoder runs side by side.
 */
#include "tests/engine/EngineFixture.h"

#include "engine/SafePreview.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Resources.h"
#include "tests/common/MediaFixtures.h"

#include <QElapsedTimer>
#include <QSet>
#include <QThread>
#include <algorithm>
#include <future>
#include <csignal>

namespace {

// A missing file reads as empty, which the tests rely on when they turn a process number into an
// integer: no file gives 0.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

fixtures::Rgb colourAt(const QImage& image, int x, int y)
{
    const QRgb c = image.pixel(x, y);
    return {qRed(c), qGreen(c), qBlue(c)};
}

class SafePreview : public EngineTest {
protected:
    // The setting outlives a test, so it is removed here; otherwise the next test would run this
    // one's script in place of movieprobe.
    void TearDown() override { defaults::remove(DefaultsKey::MovieprobePath); }

    // A stand-in for movieprobe, chosen in the settings: a shell script serving
    // requests as movieprobe --serve does, each run by `body` with the request's
    // command line as $1 $2 $3, in a shell of its own.
    void useStandIn(const QString& body)
    {
        const QString script = path(QStringLiteral("standin.sh"));
        // A request is a folder and its arguments, each ended by a null byte, with an empty
        // argument closing the list; the reply is a line with the exit status. The body runs in a
        // subshell, so an exec or cd in it leaves the serving loop intact. Its input and output
        // are /dev/null, so it can neither eat the next request nor disturb the reply.
        const QString serve = QStringLiteral(
            "#!/bin/bash\n"
            "[ \"$*\" = --serve ] || exit 2\n"
            "while IFS= read -r -d '' dir; do\n"
            "  args=()\n"
            "  while IFS= read -r -d '' a && [ -n \"$a\" ]; do args+=(\"$a\"); done\n"
            "  (cd \"$dir\" && set -- \"${args[@]}\" && {\n%1\n}) </dev/null >/dev/null 2>&1\n"
            "  echo $?\n"
            "done\n").arg(body);
        ASSERT_TRUE(writeTestFile(script, serve.toUtf8()));
        QFile::setPermissions(script, QFile::permissions(script) | QFileDevice::ExeOwner);
        defaults::setObject(DefaultsKey::MovieprobePath, script);
    }

    // Lies directly in the test's folder, so a script can leave notes beside it through "$2/.."
    // without adding to the answers.
    QString answerFolder()
    {
        const QString folder = path(QStringLiteral("answers"));
        QDir().mkpath(folder);
        return folder;
    }
};

}  // namespace

// The three outcomes must stay distinct: a movie with sound alone opens and gives an empty image,
// while text or a missing file gives no value.
TEST_F(SafePreview, PictureEmptyImageOrNilFromMovieprobe)
{
    ASSERT_TRUE(fixtures::redFirstPicture(path("picture.mov")));
    ASSERT_TRUE(fixtures::soundOnly(path("sound.m4a")));
    ASSERT_TRUE(writeTestFile(path("text.mov"), QByteArray(4000, 't')));
    enum Answer { Picture, Empty, Nil };
    const std::pair<const char*, Answer> cases[] = {
        {"picture.mov", Picture}, {"sound.m4a", Empty}, {"text.mov", Nil}, {"missing.mov", Nil}};
    // Shared by the cases, so the files that must give no value run where picture.mov was answered
    // before.
    const QString folder = answerFolder();
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        const std::optional<QImage> preview = Analyzer::getPreviewSafely(path(QString::fromLatin1(name)), folder);
        ASSERT_EQ(preview.has_value(), answer != Nil);
        // Opening doesn't depend on a picture: this is true for the sound-only movie as well.
        EXPECT_EQ(Analyzer::canSafelyOpen(path(QString::fromLatin1(name)), folder), answer != Nil);
        if (answer == Empty) {
            EXPECT_EQ(preview->size(), QSize(0, 0));
        }
        if (answer == Picture) {
            ASSERT_EQ(preview->size(), QSize(64, 48));
            EXPECT_TRUE(fixtures::near(colourAt(*preview, 32, 24), fixtures::kRed));
        }
    }
}

TEST_F(SafePreview, InstanceUsesTheRepairFolderAndRegistersTheChild)
{
    ASSERT_TRUE(fixtures::soundOnly(path("sound.m4a")));
    Analyzer& a = analyzerFor(path("sound.m4a"));
    // This overload takes no folder; the answer ends up in the repair folder, as the log read
    // below shows.
    const std::optional<QImage> preview = a.getPreviewSafely(path("sound.m4a"));
    ASSERT_TRUE(preview);
    EXPECT_EQ(readAll(fsutil::join(controller_->repairFolder(), QStringLiteral("logQT.txt"))), "NO VIDEO");

    // A stop of the analyzer ends the wait at once: the child is the window's task.
    // (The worker stays loaded in between: the request, not the task, tells
    // when the stand-in runs.)
    useStandIn(QStringLiteral("touch \"$2/../started\"; exec sleep 30"));
    QElapsedTimer clock;
    clock.start();
    // The call blocks until the child answers, so it runs in a thread of its own while the test
    // waits for the start and then aborts.
    auto waiting = std::async(std::launch::async, [&] { return a.getPreviewSafely(path("sound.m4a")); });
    // The script creates this file first. Aborting before it exists could end the worker without a
    // request in progress; the 5 s keep the loop from running for ever.
    while (!QFile::exists(fsutil::join(controller_->repairFolder(), QStringLiteral("../started"))) &&
           clock.elapsed() < 5000)
        QThread::msleep(10);
    EXPECT_EQ(controller_->runningTasks(), QStringList{QStringLiteral("movieprobe")});
    controller_->abortAllTasksOfAnalyzer(&a);
    EXPECT_FALSE(waiting.get());
    // The script would sleep for 30 s, so returning this early shows that the abort ended the
    // wait.
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_TRUE(controller_->runningTasks().isEmpty());
}

// Three ways to lose a worker: killed from outside, hanging past the time limit, and crashing. In
// each one the request gives no value, and the next request must succeed in a new process.
TEST_F(SafePreview, WorkerThatDiesHangsOrCrashesAnswersNilAndIsReplaced)
{
    ASSERT_TRUE(fixtures::redFirstPicture(path("picture.mov")));
    for (const char* name : {"killed.mov", "hangs.mov", "crashes.mov"})
        ASSERT_TRUE(writeTestFile(path(QString::fromLatin1(name)), "x"));
    Analyzer& a = analyzerFor(path("picture.mov"));
    // Each run notes its worker's process; the real movieprobe answers the
    // ordinary movies. $$ is the serving shell, the worker itself.
    const QString pids = path("pids.txt");
    // The file name in the request selects the behaviour. Since $$ names the serving shell even
    // inside the subshell, the SEGV hits the worker itself and not just the run.
    useStandIn(QStringLiteral("echo $$ >> '%1'\n"
                              "case \"$1\" in\n"
                              "*killed.mov) echo $$ > '%2'; exec sleep 15 ;;\n"
                              "*hangs.mov) exec sleep 25 ;;\n"
                              "*crashes.mov) kill -SEGV $$ ;;\n"
                              "*) exec '%3' \"$@\" ;;\n"
                              "esac")
                   .arg(pids, path("killme.pid"), resources::toolPath(QStringLiteral("movieprobe"))));
    // Line `run` of the notes is the process that served that request; value() gives an empty
    // array if there is no such line.
    auto workerOfRun = [&](int run) { return readAll(pids).split('\n').value(run); };
    auto picture = [&] {
        const std::optional<QImage> preview = a.getPreviewSafely(path("picture.mov"));
        return preview && preview->size() == QSize(64, 48) &&
            fixtures::near(colourAt(*preview, 32, 24), fixtures::kRed);
    };
    ASSERT_TRUE(picture());
    ASSERT_TRUE(picture());
    EXPECT_EQ(workerOfRun(0), workerOfRun(1)) << "the worker stays loaded between requests";

    int run = 2;
    for (const char* name : {"killed.mov", "hangs.mov", "crashes.mov"}) {
        SCOPED_TRACE(name);
        // The file's appearance is the signal that the request has begun, so an old one must be
        // gone first.
        QFile::remove(path("killme.pid"));
        auto waiting = std::async(std::launch::async, [&] { return a.getPreviewSafely(path(QString::fromLatin1(name))); });
        if (std::string(name) == "killed.mov") {  // killed in the middle of its request
            QElapsedTimer clock;
            clock.start();
            while (!QFile::exists(path("killme.pid")) && clock.elapsed() < 5000)
                QThread::msleep(10);
            const qint64 pid = readAll(path("killme.pid")).trimmed().toLongLong();
            // Must be fatal: kill with process number 0 would signal the whole process group, the
            // test included.
            ASSERT_GT(pid, 0);
            ::kill(pid_t(pid), SIGKILL);
        }
        EXPECT_FALSE(waiting.get());
        // Read after get() has returned, when the failed run has already written its line.
        const QByteArray failed = workerOfRun(run);
        EXPECT_TRUE(picture()) << "the next request succeeds";
        EXPECT_NE(workerOfRun(run + 1), failed) << "by a new worker";
        // Exactly one worker is registered: the replacement is listed and the lost one is not.
        EXPECT_EQ(controller_->runningTasks(), QStringList{QStringLiteral("movieprobe")});
        run += 2;
    }
    a.endWorkers();
    EXPECT_TRUE(controller_->runningTasks().isEmpty());
}

// The child's view is written to seen.txt: three arguments, USER set to nobody, LOGNAME unset, and
// a core file limit of 0.
TEST_F(SafePreview, ChildGetsItsArgumentsEnvironmentAndNoStaleAnswers)
{
    const QString folder = answerFolder();
    // An earlier run's answer and picture, which this run must not take for its own.
    ASSERT_TRUE(writeTestFile(fsutil::join(folder, QStringLiteral("logQT.txt")), "OK"));
    // A valid picture next to a log saying OK: if these were left in place, the call would return
    // this red frame instead of no value.
    ASSERT_TRUE(fixtures::ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("color=c=red:s=8x8:d=0.04"), QStringLiteral("-frames:v"),
                                  QStringLiteral("1"), fsutil::join(folder, QStringLiteral("frame.tiff"))}));
    ASSERT_TRUE(writeTestFile(fsutil::join(folder, QStringLiteral("refQT.mov")), "old"));
    // The listing comes last and goes to a file outside the folder. The expected text ends before
    // it, so the folder must be empty when the child starts.
    useStandIn(QStringLiteral("{ echo \"$#|$1|$2|$3\"; echo \"USER=$USER\"; echo \"LOGNAME=${LOGNAME-none}\"; "
                              "ulimit -c; ls \"$2\"; } > \"$2/../seen.txt\""));
    EXPECT_FALSE(Analyzer::getPreviewSafely(path("clip.mov"), folder));
    EXPECT_EQ(readAll(path("seen.txt")),
              ("3|" + path("clip.mov") + "|" + folder + "|0\nUSER=nobody\nLOGNAME=none\n0\n").toUtf8());
}

TEST_F(SafePreview, AnswerIsReadFromTheLogAndThePicture)
{
    const QString folder = answerFolder();
    const QString picture = path("picture.tiff");
    // A picture of another writer: ffmpeg's uncompressed TIFF, in several strips.
    ASSERT_TRUE(fixtures::ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("color=c=blue:s=200x150:d=0.04"), QStringLiteral("-frames:v"),
                                  QStringLiteral("1"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
                                  QStringLiteral("-compression_algo"), QStringLiteral("raw"), picture}));
    // The first 200 bytes keep the start of the TIFF but cannot hold 200 x 150 pixels of three
    // bytes.
    ASSERT_TRUE(writeTestFile(path("cut.tiff"), readAll(picture).left(200)));
    // Pairs what the log says with the picture beside it. A picture counts only if the log says
    // OK, and OK counts only if the picture can be read; NO VIDEO alone gives the empty image.
    struct Case {
        const char* outcome;
        const char* frame;  // copied to frame.tiff
        std::optional<QSize> answer;
    };
    const Case cases[] = {
        {"OK", "picture.tiff", QSize(200, 150)},
        {"OK", "cut.tiff", std::nullopt},
        {"OK", nullptr, std::nullopt},
        {"NO VIDEO", nullptr, QSize(0, 0)},
        {"NO MOVIE", "picture.tiff", std::nullopt},
        {"", "picture.tiff", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.outcome) + " " + (c.frame ? c.frame : "-"));
        QString body = QStringLiteral("printf '%1' > \"$2/logQT.txt\"").arg(QString::fromLatin1(c.outcome));
        if (c.frame)
            body += QStringLiteral("\ncp '%1' \"$2/frame.tiff\"").arg(path(QString::fromLatin1(c.frame)));
        useStandIn(body);
        const std::optional<QImage> preview = Analyzer::getPreviewSafely(path("clip.mov"), folder);
        ASSERT_EQ(preview.has_value(), c.answer.has_value());
        // Without a value there is nothing to dereference below.
        if (!preview)
            continue;
        EXPECT_EQ(preview->size(), *c.answer);
        // The empty image of NO VIDEO has no pixel to look at. The last pixel is taken because a
        // reader that stopped after the first strip would still get the size right.
        if (!preview->isNull()) {  // the last strip too
            EXPECT_TRUE(fixtures::near(colourAt(*preview, 199, 149), fixtures::kBlue));
        }
    }
}

// The script reports OK before it hangs, so a log already written must not end the wait early.
TEST_F(SafePreview, MovieprobeThatNeverEndsIsTerminatedAtTheLimit)
{
    useStandIn(QStringLiteral("printf 'OK' > \"$2/logQT.txt\"\nexec sleep 60"));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(Analyzer::getPreviewSafely(path("clip.mov"), answerFolder()));
    // The bounds enclose a limit of about 20 s with room for timer error below and for ending the
    // process above.
    EXPECT_GE(clock.elapsed(), 19500);
    EXPECT_LT(clock.elapsed(), 25000);
}

// Prints how long a full HD preview takes; only success and size are asserted, as the time depends
// on the machine.
TEST_F(SafePreview, FullHdPreviewTiming)
{
    const QString movie = path("fullhd.mov");
    ASSERT_TRUE(fixtures::ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("testsrc2=s=1920x1080:r=25"), QStringLiteral("-frames:v"),
                                  QStringLiteral("4"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                                  QStringLiteral("-preset"), QStringLiteral("ultrafast"), QStringLiteral("-pix_fmt"),
                                  QStringLiteral("yuv420p"), movie}));
    const QString folder = answerFolder();
    QList<qint64> times;
    for (int run = 0; run < 10; ++run) {
        QElapsedTimer clock;
        clock.start();
        const std::optional<QImage> preview = Analyzer::getPreviewSafely(movie, folder);
        times << clock.elapsed();
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->size(), QSize(1920, 1080));
    }
    // Sorting puts the extremes at the ends, and the median of ten is the mean of the fifth and
    // sixth values, indices 4 and 5.
    std::sort(times.begin(), times.end());
    // A figure to read, not a limit: the suite asserts no timings.
    std::printf("getPreviewSafely 1920x1080 H.264, median of 10: %lld ms (min %lld, max %lld)\n",
                (times[4] + times[5]) / 2, times.first(), times.last());
}

// Covers three rules: with an empty map the location comes back unchanged, a location that has
// media is kept, and one without media is replaced by one drawn from those that have.
TEST_F(SafePreview, ConfirmPreviewLocation)
{
    Analyzer& a = analyzerFor(makeFile(QStringLiteral("clip.mov"), 1000));
    EXPECT_EQ(a.confirmPreviewLocation(42.5f), 42.5f);  // an empty file map
    a.addToMap(QStringLiteral("Media: H264"), QStringLiteral("x"), QImage(), 25, 1);
    a.addToMap(QStringLiteral("Media: H264"), QStringLiteral("x"), QImage(), 75, 1);
    EXPECT_EQ(a.confirmPreviewLocation(75), 75.f);
    QSet<float> drawn;
    // The choice is random, so it is repeated until both locations have almost certainly come up:
    // if they are equally likely, 64 draws miss one of them with a chance of 1 in 2^63.
    for (int i = 0; i < 64; ++i)
        drawn.insert(a.confirmPreviewLocation(50));
    EXPECT_EQ(drawn, (QSet<float>{25.f, 75.f}));
}

TEST_F(SafePreview, ProbeAnswersAreRememberedWithinOneDiagnostic)
{
    Analyzer& a = analyzerFor(makeFile(QStringLiteral("clip.mov"), 1000));
    int asked = 0;
    // Builds a probe that counts its calls, so the test can tell a remembered answer from a new
    // one that happens to be equal.
    auto answer = [&](std::optional<int> value) {
        return [&asked, value]() -> std::optional<int> {
            ++asked;
            return value;
        };
    };
    EXPECT_EQ(a.rememberedAnswer("frame A", answer(3599)), 3599);
    // The probe offers 7, but 3599 is already stored under this name, so it isn't called and the
    // count stays as it was.
    EXPECT_EQ(a.rememberedAnswer("frame A", answer(7)), 3599);
    EXPECT_EQ(a.rememberedAnswer("frame B", answer(500)), 500);
    EXPECT_EQ(asked, 2);
    // A probe that passed its limit answers -1 and is asked again.
    EXPECT_EQ(a.rememberedAnswer("frame C", answer(std::nullopt)), -1);
    // The failure wasn't stored, so this probe does run; with it the calls for C bring the count
    // from 2 to 4.
    EXPECT_EQ(a.rememberedAnswer("frame C", answer(1320)), 1320);
    EXPECT_EQ(asked, 4);
    a.endWorkers();  // the diagnostic is over
    // Ending the workers also forgets the answers: the same name now takes the new value.
    EXPECT_EQ(a.rememberedAnswer("frame A", answer(7)), 7);
    EXPECT_EQ(asked, 5);
}

TEST_F(SafePreview, ToolRunsSideBySideAnswerAsRunsInTurn)
{
    // Three frames of different sizes, each in a folder of its own: decoded at once
    // in three ldecod workers, each trace is its own frame's (its last macroblock),
    // as when they are decoded one after the other in the tool's one worker.
    Analyzer& a = analyzerFor(makeFile(QStringLiteral("clip.mov"), 1000));
    // The second number is the index of the last macroblock of 16 x 16 pixels: 1280x720 is 80 x 45
    // = 3600 blocks, counted from 0 to 3599.
    const QList<std::pair<QString, int>> sizes = {{QStringLiteral("1280x720"), 3599},
                                                  {QStringLiteral("640x480"), 1199},
                                                  {QStringLiteral("320x240"), 299}};
    QList<ParserHost::ToolRequest> requests;
    for (const auto& [size, lastMb] : sizes) {
        const QString folder = path(size);
        QDir().mkpath(folder);
        QString error;
        const QStringList ffmpeg = {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                    QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                    QStringLiteral("testsrc2=size=%1").arg(size), QStringLiteral("-frames:v"),
                                    QStringLiteral("1"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                                    QStringLiteral("-f"), QStringLiteral("h264"),
                                    fsutil::join(folder, QStringLiteral("frame.264"))};
        // Starts as a failure, so a status that was never filled in can't pass for success.
        int status = -1;
        ASSERT_TRUE(Subprocess::captureOutput(QStringLiteral("ffmpeg"), ffmpeg, 60000, &status)) << size.toStdString();
        ASSERT_EQ(status, 0);
        // The input name is relative and the decoder writes trace_dec.txt to its working
        // directory, so each request needs a folder of its own to keep the traces apart.
        requests.append({{QStringLiteral("-i"), QStringLiteral("frame.264"), QStringLiteral("-o"),
                          QStringLiteral("/dev/null")},
                         folder});
    }
    auto traces = [&] {
        QList<int> out;
        for (const ParserHost::ToolRequest& r : requests) {
            const QByteArray trace = readAll(fsutil::join(r.workingDirectory, QStringLiteral("trace_dec.txt")));
            // The number after the last "MB " must run to the end of the trace; anything that
            // isn't a number gives 0 and fails the comparison.
            out << trace.mid(trace.lastIndexOf("MB ") + 3).trimmed().toInt();
            // Removed once read, so that the second round can't pass on the traces of the first.
            QFile::remove(fsutil::join(r.workingDirectory, QStringLiteral("trace_dec.txt")));
        }
        return out;
    };
    const QList<ToolWorker::Outcome> together = a.runTools(QStringLiteral("ldecod"), requests, 20000);
    EXPECT_EQ(together, QList<ToolWorker::Outcome>(3, ToolWorker::Outcome::Answered));
    const QList<int> side = traces();
    // As many workers side by side as the cores allow, up to one a request; each
    // named after its rank.
    QStringList expected = {QStringLiteral("ldecod"), QStringLiteral("ldecod 2"), QStringLiteral("ldecod 3")};
    // With two cores, for instance, two workers share the three requests and only the first two
    // names are expected.
    expected = expected.mid(0, std::clamp(QThread::idealThreadCount(), 1, 3));
    QStringList workers = controller_->runningTasks();
    // Sorted because the order in which the controller lists its tasks is not part of the test.
    workers.sort();
    EXPECT_EQ(workers, expected);
    for (const ParserHost::ToolRequest& r : requests)
        EXPECT_EQ(a.runTool(QStringLiteral("ldecod"), r.arguments, r.workingDirectory, 20000),
                  ToolWorker::Outcome::Answered);
    // Calling traces() again reads the files written by the runs in turn.
    EXPECT_EQ(side, traces());
    // Equal results alone could both be wrong, so they are also compared with the block counts
    // worked out from the frame sizes.
    EXPECT_EQ(side, (QList<int>{3599, 1199, 299}));
    a.endWorkers();
    EXPECT_TRUE(controller_->runningTasks().isEmpty());
}
