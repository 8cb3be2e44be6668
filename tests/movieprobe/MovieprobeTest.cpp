/*
 * Runs the movieprobe program on media made on the spot and judges it by its exit status, its
 * printed text and the files it leaves in an answer folder. The fixture keeps input and answers in
 * separate temporary folders; cases within a test share the answer folder, so they clear it or
 * plant stale files before a run. The XDCAM metadata functions are also called directly, without a
 * process. Further tests send requests to `--serve` workers, started by exec or forked from a
 * shared server, and check their files, process ids and parents.
 */
#include "movieprobe/Probe.h"
#include "platform/foundation/ForkServer.h"
#include "platform/foundation/ToolWorker.h"
#include "platform/movie/Movie.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using fixtures::Rgb;

// Hands the file to movieprobe with `folder` for its answer; answers its output.
QString probe(const QStringList& arguments, int* status)
{
    // A run gets 60 seconds. One that gives no output object answers a text that no expectation
    // holds, so it cannot pass for a run that printed nothing.
    const auto out = Subprocess::captureOutput(QStringLiteral(MOVIEPROBE_PROGRAM), arguments, 60000, status);
    return out ? QString::fromUtf8(*out) : QStringLiteral("<did not run>");
}

// A missing file and an empty one both read as empty bytes. Where the difference matters, the
// tests ask QFile::exists as well.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray randomBytes(int n)
{
    // The fixed seed gives the same bytes on each run, so a failure on random.bin can be repeated.
    std::mt19937 random(7);
    QByteArray b(n, '\0');
    for (char& c : b)
        c = char(random());
    return b;
}

// A header the movie framework cannot open: the movie follows 32 bytes of junk.
QByteArray damagedHead(const QByteArray& movie)
{
    return QByteArray(32, '\xff') + movie;
}

// The two attributes under test vary while formatFps stays at 25p. The tests append the document
// after the movie's bytes, or scan it alone as a file's tail.
QByteArray xdcamMetadata(const char* codec, const char* fps)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NonRealTimeMeta><VideoFormat>"
                      "<VideoFrame videoCodec=\"") +
        codec + "\" captureFps=\"" + fps + "\" formatFps=\"25p\" /></VideoFormat></NonRealTimeMeta>\n";
}

// Both folders are new for each test and vanish with it. They are kept apart because some tests
// assert that the answer folder is empty, which media files in it would break.
class Movieprobe : public ::testing::Test {
protected:
    QString path(const QString& name) const { return QDir(media_.path()).filePath(name); }
    QString out(const QString& name) const { return QDir(folder_.path()).filePath(name); }

    QTemporaryDir media_;
    QTemporaryDir folder_;
};

}  // namespace

TEST_F(Movieprobe, OutcomeOfEachKindOfFile)
{
    ASSERT_TRUE(fixtures::redFirstPicture(path("picture.mp4")));
    ASSERT_TRUE(fixtures::soundOnly(path("sound.m4a")));
    ASSERT_TRUE(writeTestFile(path("random.bin"), randomBytes(65536)));
    ASSERT_TRUE(writeTestFile(path("empty.mov"), {}));
    // Opens only without its head, and its metadata names no XDCAM EX format.
    ASSERT_TRUE(writeTestFile(path("other.mp4"), damagedHead(readFile(path("sound.m4a"))) +
                                                     xdcamMetadata("MPEG2HD25_1440_1080", "25p")));

    struct Case {
        const char* file;
        const char* outcome;
        const char* printed;
        // Without a value, no frame.tiff may exist after the run.
        std::optional<Rgb> firstPixel;
    };
    const Case cases[] = {
        {"picture.mp4", "OK", "", fixtures::kRed},
        {"sound.m4a", "NO VIDEO", "Could not extract image\n", std::nullopt},
        {"other.mp4", "NO VIDEO", "Could not extract image\n", std::nullopt},
        {"random.bin", "NO MOVIE", "Could not open movie\n", std::nullopt},
        {"empty.mov", "NO MOVIE", "Could not open movie\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // What an earlier run left must not survive into this one.
        QFile::remove(out(QStringLiteral("frame.tiff")));
        // None of these files gets a repaired header, so the planted refQT.mov must be gone
        // afterwards even when the movie opens normally.
        ASSERT_TRUE(writeTestFile(out(QStringLiteral("refQT.mov")), "stale"));
        int status = 0;
        const QString printed = probe({path(QString::fromLatin1(c.file)), folder_.path(), QStringLiteral("0")}, &status);
        // The status is 1 for a success as well as for the failures. The outcome has to be read
        // from logQT.txt.
        EXPECT_EQ(status, 1);
        EXPECT_EQ(printed, QString::fromLatin1(c.printed));
        // The log is compared byte for byte: the bare outcome, with no line end after it.
        EXPECT_EQ(readFile(out(QStringLiteral("logQT.txt"))), QByteArray(c.outcome));
        EXPECT_FALSE(QFile::exists(out(QStringLiteral("refQT.mov"))));
        EXPECT_EQ(QFile::exists(out(QStringLiteral("frame.tiff"))), c.firstPixel.has_value());
        if (c.firstPixel) {
            EXPECT_EQ(fixtures::videoStreamFacts(out(QStringLiteral("frame.tiff"))),
                      QStringLiteral("codec_tag_string=[0][0][0][0]\nwidth=64\nheight=48"));
            // The point (32, 24) is the middle of the 64 x 48 picture, away from its edges.
            const auto pixel = fixtures::pixelOf(out(QStringLiteral("frame.tiff")), 32, 24);
            ASSERT_TRUE(pixel);
            EXPECT_TRUE(fixtures::near(*pixel, *c.firstPixel)) << (*pixel)[0] << "," << (*pixel)[1] << "," << (*pixel)[2];
        }
    }
}

TEST_F(Movieprobe, OtherArgumentCountsPrintTheUsageAndWriteNothing)
{
    const QString usage = QStringLiteral(
        "movieprobe\n\nRequires 2 arguments\n#1 path of file to try to open\n"
        "#2 path of folder where log and picture files are written\n#3 command\n");
    // A run takes three arguments. Two and four, one on either side of that, both get the usage
    // text.
    for (const QStringList& arguments : {QStringList{path("a.mov"), folder_.path()},
                                         QStringList{path("a.mov"), folder_.path(), QStringLiteral("0"), QStringLiteral("x")}}) {
        int status = 0;
        EXPECT_EQ(probe(arguments, &status), usage);
        EXPECT_EQ(status, 1);
        // Hidden entries are included so that a leftover dot file would count as something
        // written. Nothing else in this test may put files in the folder.
        EXPECT_TRUE(QDir(folder_.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }
}

TEST_F(Movieprobe, RepairsTheHeaderOfAnXdcamExRecording)
{
    // MPEG-2 at 1920 x 1080, red for its first second (which the repair drops), then blue.
    ASSERT_TRUE(fixtures::redThenBlue(path("clip.mov"), QStringLiteral("1920x1080"), 1.0, 0.4,
                                      {QStringLiteral("-c:v"), QStringLiteral("mpeg2video"), QStringLiteral("-q:v"),
                                       QStringLiteral("20"), QStringLiteral("-g"), QStringLiteral("12"),
                                       QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-f"),
                                       QStringLiteral("mov")}));
    QByteArray movie = readFile(path("clip.mov"));
    // ffmpeg already names it as XDCAM EX; a plain MPEG-2 code shows the repair's own.
    const qsizetype code = movie.indexOf("xdve");
    // indexOf answers -1 when the code is absent. Stopping here keeps the replacement below from
    // being made at a wrong place.
    ASSERT_GT(code, 0);
    // Four bytes replace four, so no box size or offset in the movie shifts.
    movie.replace(code, 4, "m2v1");
    ASSERT_TRUE(writeTestFile(path("damaged.mp4"),
                              damagedHead(movie) + xdcamMetadata("MPEG2HD35_1920_1080_MP@HL", "25p")));

    int status = 0;
    EXPECT_EQ(probe({path("damaged.mp4"), folder_.path(), QStringLiteral("0")}, &status), QString());
    EXPECT_EQ(readFile(out(QStringLiteral("logQT.txt"))), QByteArray("OK"));
    // The damaged file says m2v1, so xdve here can have come from nowhere but the metadata: 1920 x
    // 1080 at 25.
    EXPECT_EQ(fixtures::videoStreamFacts(out(QStringLiteral("refQT.mov"))),
              QStringLiteral("codec_tag_string=xdve\nwidth=1920\nheight=1080"));
    // The picture comes from the damaged file's data through the repaired header.
    const auto pixel = fixtures::pixelOf(out(QStringLiteral("frame.tiff")), 960, 540);
    ASSERT_TRUE(pixel);
    EXPECT_TRUE(fixtures::near(*pixel, fixtures::kBlue)) << (*pixel)[0] << "," << (*pixel)[1] << "," << (*pixel)[2];
}

TEST(XdcamMetadata, CodecByVideoCodecAndCaptureRate)
{
    struct Case {
        const char* videoCodec;
        const char* fps;
        const char* code;  // null: none
    };
    // The text after the picture size and the letter after the rate do not change the answer: 25i
    // gives xdve here, as 25p does in the repair test. The last three rows have no format: a rate
    // unknown at 1080 lines, another codec family, and a name without its height.
    const Case cases[] = {
        {"MPEG2HD35_1280_720_MP@HL", "24p", "xdv4"}, {"MPEG2HD35_1280_720", "25", "xdv5"},
        {"MPEG2HD35_1280_720", "29.97p", "xdv1"},    {"MPEG2HD35_1280_720", "50p", "xdva"},
        {"MPEG2HD35_1280_720", "59.94p", "xdv9"},    {"MPEG2HD35_1920_1080_MP@HL", "24p", "xdvd"},
        {"MPEG2HD35_1920_1080", "25i", "xdve"},      {"MPEG2HD35_1920_1080", "29.97i", "xdvf"},
        {"MPEG2HD35_1920_1080", "50", "xdvc"},       {"MPEG2HD35_1920_1080", "59.94i", "xdvb"},
        {"MPEG2HD35_1920_1080", "23.98p", nullptr},  {"MPEG2HD25_1440_1080", "25", nullptr},
        {"MPEG2HD35_1920", "25", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.videoCodec) + " " + c.fps);
        const auto format = movieprobe::xdcamFormatFor(c.videoCodec, c.fps);
        ASSERT_EQ(format.has_value(), c.code != nullptr);
        // A row without a code ends here, since there is no format to look into.
        if (!format)
            continue;
        EXPECT_EQ(movie::fourccText(format->codec), c.code);
        // The expected size is read off the codec name. The rows that get this far are either 1280
        // x 720 or 1920 x 1080, so finding "1280" decides it.
        const bool hd720 = std::string_view(c.videoCodec).find("1280") != std::string_view::npos;
        EXPECT_EQ(format->width, hd720 ? 1280 : 1920);
        EXPECT_EQ(format->height, hd720 ? 720 : 1080);
    }
}

TEST(XdcamMetadata, ScanStopsAtTheFirstUnusableDocumentAndStaysInBounds)
{
    // By the table above, `good` stands for xdve and `other` for xdva, while `unknown` is a
    // complete document whose codec has no format.
    const std::string good = xdcamMetadata("MPEG2HD35_1920_1080", "25").toStdString();
    const std::string other = xdcamMetadata("MPEG2HD35_1280_720", "50").toStdString();
    const std::string unknown = xdcamMetadata("DVCAM", "25").toStdString();
    struct Case {
        std::string tail;
        std::vector<const char*> codes;
    };
    // Bytes before a document are skipped and two usable documents are both reported in order, but
    // an unusable one ends the scan: in `unknown + good` the good one is not reached. The
    // remaining tails break off inside a value, after a name or within the opening mark itself,
    // where a reader that looks ahead unchecked would run past the end.
    const Case cases[] = {
        {"junk" + good, {"xdve"}},
        {good + other, {"xdve", "xdva"}},
        {unknown + good, {}},
        {"<?xml videoCodec=\"MPEG2HD35_1920_1080\" captureFps=\"25\"", {}},  // the last value never ends
        {"<?xml captureFps=\"25\" videoCodec", {}},                          // a name at the very end
        {"<?xm", {}},
        {"<?x", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        const auto found = movieprobe::scanXdcamMetadata(c.tail);
        // The sizes must agree before the loop, which indexes both lists with the same i.
        ASSERT_EQ(found.size(), c.codes.size());
        for (std::size_t i = 0; i < found.size(); ++i)
            EXPECT_EQ(movie::fourccText(found[i].codec), c.codes[i]);
    }
}

TEST(XdcamMetadata, RepairedSampleDescription)
{
    const auto format = movieprobe::xdcamFormatFor("MPEG2HD35_1280_720", "25");
    ASSERT_TRUE(format);
    const movie::SampleDescription d(movieprobe::xdcamSampleDescription(*format));
    // A video sample description without extensions takes 86 bytes: 16 that all descriptions share
    // and 70 for video. The line below checks that the size field stored in the record says the
    // same.
    EXPECT_EQ(d.bytes().size(), 86u);
    EXPECT_EQ(d.size(), 86u);
    EXPECT_EQ(movie::fourccText(d.codecType()), "xdv5");
    EXPECT_EQ(d.dataReferenceIndex(), 1);
    EXPECT_EQ(movie::fourccText(d.vendor()), "appl");
    EXPECT_EQ(d.temporalQuality(), 512u);
    EXPECT_EQ(d.spatialQuality(), 512u);
    EXPECT_EQ(d.width(), 1280);
    EXPECT_EQ(d.height(), 720);
    EXPECT_EQ(d.horizontalResolution(), 72.0);
    EXPECT_EQ(d.verticalResolution(), 72.0);
    EXPECT_EQ(d.frameCount(), 1);
    EXPECT_EQ(d.compressorName(), "XDCAM EX");
    // The compressor name is a 32-byte field from offset 50: a length byte, then the text. "XDCAM
    // EX" fills offsets 51 to 58, which leaves 59 to 81, 23 bytes, to be padded with spaces. The
    // depth follows at 82.
    EXPECT_EQ(std::string(d.bytes().begin() + 59, d.bytes().begin() + 82), std::string(23, ' '));
    EXPECT_EQ(d.depth(), 24);
    // -1 means that the description carries no colour table.
    EXPECT_EQ(d.colorTableId(), -1);
}

// The folder may hold links, FIFOs or folders at the names of the result files;
// the results are made afresh, nothing outside is written, nothing blocks, and
// without its picture there is no "OK".
TEST_F(Movieprobe, ResultFilesAreMadeAfreshAndOKNeedsThePicture)
{
    ASSERT_TRUE(fixtures::redFirstPicture(path("picture.mp4")));
    // The file lies outside the answer folder and is what the planted links point to. Its text
    // changes if a result is written through a link.
    const QString victim = path("victim");
    ASSERT_TRUE(writeTestFile(victim, "precious"));
    const QString fifo = path("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    enum Planted { Links, Fifos, PictureIsAFolder };
    struct Case {
        Planted planted;
        const char* outcome;
    };
    for (const Case& c : {Case{Links, "OK"}, Case{Fifos, "OK"}, Case{PictureIsAFolder, ""}}) {
        SCOPED_TRACE(int(c.planted));
        for (const char* name : {"logQT.txt", "frame.tiff", "refQT.mov"}) {
            const QString at = out(QString::fromLatin1(name));
            // remove() takes away the name itself, so a link goes and its target stays. A folder
            // left at the name needs the second call.
            QFile::remove(at);
            QDir(at).removeRecursively();
            if (c.planted == Links) {
                QFile::link(victim, at);
            } else if (c.planted == Fifos) {
                // Opening a FIFO for writing waits until somebody reads it, and nobody does here.
                // A program that opened the planted name would hang until the time limit of
                // probe().
                ASSERT_EQ(::mkfifo(QFile::encodeName(at).constData(), 0600), 0);
            }
        }
        if (c.planted == PictureIsAFolder) {
            QDir().mkdir(out(QStringLiteral("frame.tiff")));
            // A folder with a file in it cannot be removed by a plain unlink or rmdir, so the
            // picture has no place to go.
            ASSERT_TRUE(writeTestFile(out(QStringLiteral("frame.tiff/kept")), "x"));
        }
        int status = 0;
        probe({path("picture.mp4"), folder_.path(), QStringLiteral("0")}, &status);
        EXPECT_EQ(status, 1);
        // In the folder case the expected text is empty, which an absent log satisfies too. What
        // counts is that "OK" is not there.
        EXPECT_EQ(readFile(out(QStringLiteral("logQT.txt"))), QByteArray(c.outcome));
        EXPECT_EQ(readFile(victim), QByteArray("precious"));
        EXPECT_FALSE(QFileInfo(out(QStringLiteral("logQT.txt"))).isSymLink());
    }
    // This relies on the folder case being the last of the loop, because the clearing at the start
    // of a further case would delete the kept file.
    EXPECT_TRUE(QFile::exists(out(QStringLiteral("frame.tiff/kept"))));

    // A FIFO as the movie is no movie, at once.
    int status = 0;
    EXPECT_EQ(probe({fifo, folder_.path(), QStringLiteral("0")}, &status), QStringLiteral("Could not open movie\n"));
    EXPECT_EQ(readFile(out(QStringLiteral("logQT.txt"))), QByteArray("NO MOVIE"));
}

// "movieprobe --serve" leaves, request after request, the files that a run of its
// own leaves for the same command line; relative paths count from the request's
// folder, and what a run prints never passes for an answer.
TEST_F(Movieprobe, ServedRequestsLeaveWhatRunsOfTheirOwnLeave)
{
    ASSERT_TRUE(fixtures::redFirstPicture(path("picture.mp4")));
    ASSERT_TRUE(fixtures::soundOnly(path("sound.m4a")));
    ASSERT_TRUE(writeTestFile(path("random.bin"), randomBytes(65536)));
    // The order puts a failure after a success and a success after failures, so that a worker
    // which carried a picture or an outcome over to its next request would be caught.
    const char* const movies[] = {"picture.mp4", "random.bin", "sound.m4a", "picture.mp4"};
    auto results = [&] {
        // A picture that was not written reads as empty bytes, so comparing the lists also
        // compares whether there is a picture at all.
        return QList<QByteArray>{readFile(out(QStringLiteral("logQT.txt"))), readFile(out(QStringLiteral("frame.tiff")))};
    };
    // The picture has to go because a run without one might otherwise be credited with the
    // previous picture.
    auto clear = [&] { QFile::remove(out(QStringLiteral("frame.tiff"))); };
    QList<QList<QByteArray>> alone;
    for (const char* movie : movies) {
        clear();
        int status = 0;
        probe({path(QString::fromLatin1(movie)), folder_.path(), QStringLiteral("0")}, &status);
        alone.append(results());
    }
    // Without these two checks the comparisons below could pass on empty results from both sides.
    ASSERT_EQ(alone[0][0], "OK");
    ASSERT_FALSE(alone[0][1].isEmpty());

    SubprocessSpec launch;
    launch.program = QStringLiteral(MOVIEPROBE_PROGRAM);
    launch.arguments = {QStringLiteral("--serve")};
    // Started by an exec of its own, and forked by the fork server.
    for (const QStringList& forkServer : {QStringList{}, QStringList{QStringLiteral("--fork-server")}}) {
        SCOPED_TRACE(forkServer.isEmpty() ? "exec" : "forked");
        // An empty list means no fork server, so the worker is started by exec. The worker lives
        // for one round of the outer loop, so the two ways of starting never share a process.
        ToolWorker worker(launch, QStringLiteral("movieprobe"), nullptr, nullptr, forkServer);
        for (int i = 0; i < int(std::size(movies)); ++i) {
            SCOPED_TRACE(movies[i]);
            clear();
            int status = 0;
            // The movie is named relative to the request's folder here, while the runs alone were
            // given its full path. Equal results show that both led to the same file.
            ASSERT_EQ(worker.request(media_.path(),
                                     {QString::fromLatin1(movies[i]), folder_.path(), QStringLiteral("0")}, 20000, {},
                                     &status),
                      ToolWorker::Outcome::Answered);
            EXPECT_EQ(status, 1);
            EXPECT_EQ(results(), alone[i]);
        }
        // Two arguments are still no request: the usage is printed, nothing written.
        clear();
        // The log of the last request must be removed as well, or the folder could not be found
        // empty below.
        QFile::remove(out(QStringLiteral("logQT.txt")));
        int status = 0;
        EXPECT_EQ(worker.request(media_.path(), {QStringLiteral("picture.mp4"), folder_.path()}, 20000, {}, &status),
                  ToolWorker::Outcome::Answered);
        EXPECT_TRUE(QDir(folder_.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        // One process has answered all five requests: the four movies and the one that got the
        // usage.
        EXPECT_EQ(worker.started(), 1);
    }
}

TEST_F(Movieprobe, ForkedWorkersAreOurChildrenReplacedWhenKilledAndStartedAfreshWithoutTheirServer)
{
    ASSERT_TRUE(fixtures::redFirstPicture(path("picture.mp4")));
    SubprocessSpec launch;
    launch.program = QStringLiteral(MOVIEPROBE_PROGRAM);
    launch.arguments = {QStringLiteral("--serve")};
    const QStringList fork{QStringLiteral("--fork-server")};
    auto request = [&](ToolWorker& worker) {
        // With the old log gone, an "OK" read afterwards can only stem from this request.
        QFile::remove(out(QStringLiteral("logQT.txt")));
        return worker.request(media_.path(), {QStringLiteral("picture.mp4"), folder_.path(), QStringLiteral("0")},
                              20000);
    };
    auto answers = [&](ToolWorker& worker) {
        return request(worker) == ToolWorker::Outcome::Answered && readFile(out(QStringLiteral("logQT.txt"))) == "OK";
    };
    auto parentOf = [](qint64 pid) {
        // The command name in /proc/<pid>/stat stands in parentheses and may itself hold spaces or
        // a closing one, so fields are split after the last ')'. From "12 (a b) S 7 ..." remain
        // "S" and "7", and index 1 is the parent. For a process that is gone the file reads as
        // empty, one field results and the answer is -1.
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 1 ? fields[1].toLongLong() : -1;
    };
    auto commandOf = [](qint64 pid) {
        // The arguments are separated and ended by zero bytes, which become spaces, the last one
        // trimmed. A forked worker still shows its server's command line, so the ending tells it
        // from one started by exec.
        return readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).replace('\0', ' ').trimmed();
    };

    // Declared outside the block so that the first server's pid can still be compared after its
    // workers are gone.
    SubprocessPtr firstServer;
    {
        ToolWorker a(launch, QStringLiteral("movieprobe"), nullptr, nullptr, fork);
        ToolWorker b(launch, QStringLiteral("movieprobe"), nullptr, nullptr, fork);
        ASSERT_TRUE(answers(a));
        ASSERT_TRUE(answers(b));
        // Two processes of their own, both children of ours, copies of the one server.
        const SubprocessPtr childA = a.child();
        const SubprocessPtr childB = b.child();
        ASSERT_TRUE(childA && childB);
        EXPECT_NE(childA->pid(), childB->pid());
        for (const SubprocessPtr& child : {childA, childB}) {
            // The parent is the test process and not the server that made the copy. A process can
            // wait for its own children only, so the worker's end would otherwise go unseen here.
            EXPECT_EQ(parentOf(child->pid()), qint64(::getpid()));
            EXPECT_TRUE(commandOf(child->pid()).endsWith("--fork-server")) << commandOf(child->pid()).constData();
        }
        firstServer = ForkServer::shared(a.launch(), fork)->server();
        ASSERT_TRUE(firstServer);
        EXPECT_TRUE(firstServer->isRunning());
        EXPECT_NE(firstServer->pid(), childA->pid());

        // Killed in the middle of a request: stopped, so that the request waits, then killed.
        ::kill(pid_t(childA->pid()), SIGSTOP);
        // The 300 ms let the request reach the stopped worker and wait there before the kill,
        // which works on a stopped process too. The pid is copied so that the thread does not
        // depend on the child object.
        std::thread killer([pid = childA->pid()] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(pid_t(pid), SIGKILL);
        });
        // The loss is reported to the caller and the request is not repeated behind its back. The
        // next request is what starts a new process, the second one counted below.
        EXPECT_EQ(request(a), ToolWorker::Outcome::Failed);
        killer.join();
        ASSERT_TRUE(answers(a));
        EXPECT_EQ(a.started(), 2);
        EXPECT_NE(a.child()->pid(), childA->pid());
        EXPECT_TRUE(commandOf(a.child()->pid()).endsWith("--fork-server"));

        // The server gone, a worker still starts, the usual way.
        firstServer->kill();
        // The server must really have ended before the next worker is made, or that worker might
        // still be forked from it.
        ASSERT_TRUE(firstServer->waitForFinished(5000));
        ToolWorker c(launch, QStringLiteral("movieprobe"), nullptr, nullptr, fork);
        ASSERT_TRUE(answers(c));
        // The ending "--serve" shows that this worker was started by exec, although it was given
        // the fork server's arguments like the others.
        EXPECT_TRUE(commandOf(c.child()->pid()).endsWith("--serve")) << commandOf(c.child()->pid()).constData();
        EXPECT_EQ(parentOf(c.child()->pid()), qint64(::getpid()));
    }

    // Once its holders are gone a new server serves, and it leaves with its last holder.
    SubprocessPtr secondServer;
    {
        ToolWorker d(launch, QStringLiteral("movieprobe"), nullptr, nullptr, fork);
        ASSERT_TRUE(answers(d));
        EXPECT_TRUE(commandOf(d.child()->pid()).endsWith("--fork-server"));
        // This keeps hold of the server's process object, not of the fork server itself, so it
        // does not count as a holder that keeps the server running.
        secondServer = ForkServer::shared(d.launch(), fork)->server();
        ASSERT_TRUE(secondServer);
        EXPECT_NE(secondServer->pid(), firstServer->pid());
    }
    // There is no wait before this check: the server must already have ended when the destruction
    // of its last worker returns.
    EXPECT_FALSE(secondServer->isRunning());
}

TEST_F(Movieprobe, KeyFramesOnlyGiveTheFirstAtOnceThoughTheStreamDeclaresReordering)
{
    // A preview movie as the parsers write it: the key frames of a High profile
    // stream with B-frames (its parameter sets declare a reordering delay), red
    // first, then blue. Each packet's picture is drained out at once: the first
    // one is the answer.
    ASSERT_TRUE(fixtures::redThenBlue(path("recording.mov"), QStringLiteral("64x48"), 0.08, 0.4,
                                      {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-profile:v"),
                                       QStringLiteral("high"), QStringLiteral("-bf"), QStringLiteral("3"),
                                       QStringLiteral("-g"), QStringLiteral("3"), QStringLiteral("-pix_fmt"),
                                       QStringLiteral("yuv420p")}));
    // The filter drops the packets that are not key frames while the stream is copied unchanged,
    // so the parameter sets go on declaring a delay for B-frames that are no longer there.
    ASSERT_TRUE(fixtures::ffmpeg({QStringLiteral("-i"), path("recording.mov"), QStringLiteral("-c"),
                                  QStringLiteral("copy"), QStringLiteral("-bsf:v"),
                                  QStringLiteral("noise=drop=not(key)"), path("keys.mov")}));
    int status = 0;
    probe({path("keys.mov"), folder_.path(), QStringLiteral("0")}, &status);
    EXPECT_EQ(readFile(out(QStringLiteral("logQT.txt"))), QByteArray("OK"));
    const auto pixel = fixtures::pixelOf(out(QStringLiteral("frame.tiff")), 32, 24);
    ASSERT_TRUE(pixel);
    // A decoder that honoured the declared delay would hold the first picture back while it takes
    // in later packets. Blue here would mean that a later picture was taken for the first.
    EXPECT_TRUE(fixtures::near(*pixel, fixtures::kRed)) << (*pixel)[0] << "," << (*pixel)[1] << "," << (*pixel)[2];
}
