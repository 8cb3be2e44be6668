/*
 * Runs the analyzer's container test on small movies and compares the finding, its page and the
 * log with what each file should give. Further cases run it without tools and with a scripted tool
 * that makes the progress bar predictable. The clips are made once and shared by the suite, while
 * each case gets its own analyzer and repair folder. The folder has to be prepared, and the file
 * size set where it matters, before performContainerTest is called.
 */
#include "tests/common/AnalyzerStage.h"
#include "tests/common/MediaFixtures.h"
#include "tests/engine/EngineFixture.h"

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Subprocess.h"

#include <QElapsedTimer>
#include <atomic>
#include <random>
#include <thread>

namespace {

// A file that cannot be read gives an empty array, in which the searches of the callers find
// nothing.
QByteArray contentOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Movies of a few frames, made once for all cases by ffmpeg.
class Clips {
public:
    // Makes one clip for each container type, then derives the damaged ones from the MP4 by
    // cutting and joining. Failures are collected in ok_, since a constructor cannot return one;
    // the test that needs the clips asserts it first.
    Clips()
    {
        for (const char* type : {"mp4", "avi", "flv", "mkv", "asf"}) {
            QStringList args{"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10", "-frames:v", "5"};
            if (QLatin1String(type) == QLatin1String("mp4"))
                args << "-c:v" << "libx264";
            args << path(QStringLiteral("clip.") + QLatin1String(type));
            // After a first failure ffmpeg is not called again, because && stops at a false ok_.
            ok_ = ok_ && fixtures::ffmpeg(args);
        }
        // The same movie with its index cut off, without its head, and twice.
        const QByteArray mp4 = contentOf(path(QStringLiteral("clip.mp4")));
        // A box starts with its four-byte size, ahead of the type name, hence the 4. A name that
        // is missing gives -1 - 4 = -5 and fails the check below.
        const qsizetype moov = mp4.indexOf("moov") - 4, mdat = mp4.indexOf("mdat") - 4;
        ok_ = ok_ && moov > 0 && mdat > 0;
        // ffmpeg by default writes the index, "moov", after the media data. Cutting there keeps
        // the media without its index, while starting at "mdat" drops the head but keeps the
        // index.
        writeTestFile(path(QStringLiteral("cut.mp4")), mp4.left(moov));
        writeTestFile(path(QStringLiteral("headless.mov")), mp4.mid(mdat));
        writeTestFile(path(QStringLiteral("twice.mp4")), mp4 + mp4);
        // The length 17 is given because the literal contains zero bytes, at the first of which
        // QByteArray would otherwise stop.
        writeTestFile(path(QStringLiteral("riffflv.bin")), QByteArray("RIFF\0\0\0\0FLV\x01\x05\0\0\0\x09", 17) +
                                                               QByteArray(4000, '\x11'));
        // The generator has a fixed seed, so the noise is the same bytes on each run and the
        // expected result cannot change by chance.
        QByteArray noise(65536, Qt::Uninitialized);
        std::mt19937 gen(5);
        for (char& c : noise)
            c = char(gen());
        writeTestFile(path(QStringLiteral("noise.bin")), noise);
    }
    bool ok() const { return ok_; }
    QString path(const QString& name) const { return QDir(dir_.path()).filePath(name); }

private:
    QTemporaryDir dir_;
    bool ok_ = true;
};

class ContainerFixture : public EngineTest {
protected:
    // Made once for the suite, since each clip costs an ffmpeg run. The cases only read the files.
    static void SetUpTestSuite() { clips_ = new Clips; }
    static void TearDownTestSuite()
    {
        delete clips_;
        clips_ = nullptr;
    }
    static Clips* clips_;
};
Clips* ContainerFixture::clips_ = nullptr;

}  // namespace

using Container = ContainerFixture;

TEST_F(Container, HeadAndMovieHeadersGiveTheFinding)
{
    // Checked first, so that a missing encoder shows up as such and not as ten wrong findings.
    ASSERT_TRUE(clips_->ok()) << "ffmpeg could not make the clips";
    struct Case {
        const char* file;
        QString name;
        QStringList pieces;  // of the page, in order
    };
    const QString incomplete = QStringLiteral("Incomplete movie structure");
    const Case cases[] = {
        {"clip.mp4", QStringLiteral("QuickTime structure found"), {"StartsLikeQT", "OneQTStructure"}},
        {"cut.mp4", incomplete, {"StartsLikeQT", "NoQTStructure"}},
        {"headless.mov", QStringLiteral("QuickTime structure found"), {"LostFork", "OneQTStructure"}},
        {"twice.mp4", QStringLiteral("Multiple QuickTime structures found"), {"StartsLikeQT", "SeveralQTStructures"}},
        {"clip.avi", QStringLiteral("AVI structure found"), {"StartsLikeAVI"}},
        {"clip.flv", QStringLiteral("FLV structure found"), {"StartsLikeFLV"}},
        {"clip.mkv", QStringLiteral("Matroska structure found"), {"StartsLikeMatroska"}},
        {"clip.asf", QStringLiteral("WMV/ASF structure found"), {"StartsLikeWMV"}},
        {"riffflv.bin", QStringLiteral("FLV structure found"), {"StartsLikeAVI", "StartsLikeFLV"}},
        {"noise.bin", incomplete, {"NoQTStructure"}},
    };
    for (const Case& c : cases) {
        const QString file = clips_->path(QString::fromLatin1(c.file));
        Analyzer& a = analyzerFor(file);
        a.prepareRepairFolder();
        AnalyzerStage(a).fileSize(fsutil::fileSize(file).value_or(0));
        const QString tmp = fsutil::join(controller_->repairFolder(), QStringLiteral("tmp"));
        // One leftover whose name starts like the tool's own files and one that does not. The test
        // must clear away the first and leave the second.
        writeTestFile(fsutil::join(tmp, QStringLiteral("effStale")), "old");
        writeTestFile(fsutil::join(tmp, QStringLiteral("keep")), "mine");

        EXPECT_TRUE(a.performContainerTest());
        // The progress layer must be back at 0, where the next stage starts.
        EXPECT_EQ(a.progressLayer(), 0);
        const RecordList findings = a.findings();
        // One finding even where two heads match: "riffflv.bin" lists both pieces on its page but
        // is named after the FLV.
        ASSERT_EQ(findings.size(), 1) << c.file;
        EXPECT_EQ(findings[0].string(FindingNameKey), c.name) << c.file;
        EXPECT_EQ(findings[0].string(FindingTemplateKey), corpusPage(a, c.pieces)) << c.file;
        EXPECT_FLOAT_EQ(findings[0].value(FindingRelevanceKey).toFloat(), 3.0f);
        // Both reports are in the log, the second after the first.
        const QByteArray log = contentOf(fsutil::join(controller_->repairFolder(), QStringLiteral("logc.txt")));
        EXPECT_LT(log.indexOf("box chain from the start:"), log.indexOf("movie headers found:")) << c.file;
        EXPECT_FALSE(QFile::exists(fsutil::join(tmp, QStringLiteral("effStale"))));
        EXPECT_TRUE(QFile::exists(fsutil::join(tmp, QStringLiteral("keep"))));
    }
}

// An empty tools folder stands for missing tools. The stage still answers true, so the analysis
// can go on, but it must not claim an incomplete movie.
TEST_F(Container, MissingToolsGiveNoFinding)
{
    QTemporaryDir empty;
    qputenv("KESTROVA_LIBEXEC_DIR", empty.path().toUtf8());
    Analyzer& a = analyzerFor(clips_->path(QStringLiteral("cut.mp4")));
    a.prepareRepairFolder();
    EXPECT_TRUE(a.performContainerTest());
    // Unset at once, or later cases would look for their tools in a folder that is gone.
    qunsetenv("KESTROVA_LIBEXEC_DIR");
    EXPECT_TRUE(a.findings().isEmpty());
    EXPECT_EQ(a.progressLayer(), 0);
}

// The bar while the first tool runs follows the new entries of "tmp" and the
// scan position it traces. Each case runs on its own analysis thread, at once.
TEST_F(Container, ProgressFollowsTheFirstToolsFiles)
{
    QTemporaryDir tools;
    // The script starts its first argument, the damaged file, as a shell script and hands it the
    // same arguments again. That is why "$2" in a case is the second argument of the tool call.
    const QString fake = QDir(tools.path()).filePath(QStringLiteral("checkContainer"));
    // The damaged file of each case is the script of what "the tool" does.
    writeTestFile(fake, "#!/bin/sh\nexec /bin/sh \"$1\" \"$@\"\n");
    // Without the execute permission the script could not be started as a tool.
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("KESTROVA_LIBEXEC_DIR", tools.path().toUtf8());

    struct Case {
        QByteArray script;  // $2 is the "tmp" folder
        quint64 fileSize;
        double shown;  // overall percent while the tool runs (layer 0 spans 0..100); -1: none
    };
    // Keeps the tool alive past a one-second check, so that its files are seen while it runs.
    const QByteArray wait = "sleep 1.5\n";
    // The shown values are shares of the first tool's range, 0 to 84: 3 % of it is 2.52. In the
    // third case the position 5e9 in a file of 1e10 bytes is one half, giving 15 + 65 x 0.5 = 47.5
    // % and so 39.9. Twelve entries fill the range.
    const Case cases[] = {
        {wait, 100, 0.84},                                       // no entry: 1 % of (0, 84)
        {"touch \"$2/eff1\"\n" + wait, 100, 2.52},               // one: 3 %
        {"touch \"$2/eff1\"\nprintf '0:\\n5000000000: moov\\n' > \"$2/eff2\"\n" + wait, 10000000000ULL,
         84 * (15 + 65 * 0.5) / 100},                            // a position past 32 bits
        {"touch \"$2/eff1\"\necho none > \"$2/eff2\"\n" + wait, 100, -1},  // no number: the bar stays
        {"for i in 1 2 3 4 5 6 7 8 9 10 11 12; do touch \"$2/eff$i\"; done\n" + wait, 100, 84},
    };
    // The analyzer holds a pointer to the window, so the window is declared first and destroyed
    // after it.
    struct Run {
        std::unique_ptr<HeadlessController> window;
        std::unique_ptr<Analyzer> analyzer;
        QList<double> shown;
        std::thread thread;
    };
    // Sized once and not grown afterwards, because the callbacks and threads keep references to
    // its elements.
    std::vector<Run> runs(std::size(cases));
    std::atomic<int> running{int(std::size(cases))};
    for (size_t i = 0; i < runs.size(); ++i) {
        const QString file = path(QStringLiteral("case%1.sh").arg(i));
        writeTestFile(file, cases[i].script);
        Run& r = runs[i];
        r.window = std::make_unique<HeadlessController>(file, kestrova_.path());
        r.analyzer = std::make_unique<Analyzer>(r.window.get());
        r.analyzer->prepareRepairFolder();
        AnalyzerStage(*r.analyzer).fileSize(cases[i].fileSize);
        QObject::connect(r.window.get(), &HeadlessController::progressChanged, [&r](double p) { r.shown.append(p); });
        r.thread = std::thread([&r, &running] {
            AnalyzerStage(*r.analyzer).running();
            r.analyzer->setProgressLayer(0, 100);
            r.analyzer->performContainerTest();
            --running;
        });
    }
    QElapsedTimer clock;
    clock.start();
    // The main thread has to keep handling events while the stages run. The limit of 20 seconds
    // ends this loop, but the joins below still wait for each thread.
    while (running > 0 && clock.elapsed() < 20000)
        processEvents();
    for (Run& r : runs)
        r.thread.join();
    // Progress sent shortly before the last thread ended may still be waiting in the queue.
    processEvents();
    qunsetenv("KESTROVA_LIBEXEC_DIR");

    for (size_t i = 0; i < runs.size(); ++i) {
        const QList<double>& shown = runs[i].shown;
        // Two ranges set before the tool (0 each), 84 after it: the start of the
        // second tool's range.
        ASSERT_GE(shown.size(), 3) << i;
        EXPECT_EQ(shown.mid(0, 2), (QList<double>{0, 0})) << i;
        EXPECT_DOUBLE_EQ(shown.last(), 84) << i;
        // Leaves out the two values before the tool and the one after it: {0, 0, 2.52, 84} becomes
        // {2.52}.
        const QList<double> during = shown.mid(2, shown.size() - 3);
        if (cases[i].shown < 0) {
            EXPECT_TRUE(during.isEmpty()) << i;
            continue;
        }
        ASSERT_FALSE(during.isEmpty()) << i;
        for (double p : during)
            EXPECT_NEAR(p, cases[i].shown, 1e-9) << i;
    }
    const QString trace = fsutil::join(runs[2].window->repairFolder(), QStringLiteral("tmp/eff2progress"));
    EXPECT_EQ(contentOf(trace), QByteArray("5000000000"));
}
