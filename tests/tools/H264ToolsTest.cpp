// The H.264 probes, run as the parser runs them: the parameter-set dumper on
// "avc.264", read through the parser's line filter, and the decoder probe on a
// "frame.264" of parameter sets and one frame, judged by its "trace_dec.txt".
#include "platform/bitstream/H264Syntax.h"
#include "platform/foundation/Resources.h"
#include "platform/foundation/Subprocess.h"
#include "platform/foundation/ToolWorker.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <iostream>

namespace {

// The parser kills a probe after 21 polls of 0.1 s.
constexpr int kProbeLimitMs = 2100;

// The defaults describe a probe that never started. One that ran over the limit keeps them too,
// apart from `elapsedMs`, so `finished` has to be checked before the exit code or the output means
// anything.
struct Probe {
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    qint64 elapsedMs = 0;
    QByteArray output;
};

// Runs one tool to its end or to the limit, with `folder` as working directory so that relative
// file names in the arguments, and files the tool leaves, stay in the test's folder. Standard
// output is captured and standard error is dropped.
Probe runProbe(const QString& tool, const QStringList& arguments, const QString& folder)
{
    SubprocessSpec launch;
    launch.program = resources::toolPath(tool);
    launch.arguments = arguments;
    launch.workingDirectory = folder;
    launch.standardOutput = StreamTarget::capture();
    launch.standardError = StreamTarget::null();
    Probe probe;
    QElapsedTimer clock;
    clock.start();
    SubprocessPtr p = Subprocess::start(launch);
    if (!p)
        return probe;
    probe.finished = p->waitForFinished(kProbeLimitMs);
    // Read before the kill below, so the wait for a killed child is not counted.
    probe.elapsedMs = clock.elapsed();
    if (!probe.finished) {
        // The second wait gives the killed child up to a second to go away before the caller
        // writes the next input into the same folder. Its output is not read.
        p->kill();
        p->waitForFinished(1000);
        return probe;
    }
    probe.crashed = p->crashed();
    probe.exitCode = p->exitCode();
    probe.output = p->readAllStandardOutput();
    return probe;
}

// The spaces in the tables only group the digits: "00000001 68ce3c80" becomes eight bytes.
QByteArray fromHex(const char* hex) { return QByteArray::fromHex(QByteArray(hex).replace(' ', "")); }

QByteArray annexB(const h264::Bytes& nal)
{
    // The explicit length is needed: the start code begins with a zero byte, so a conversion from
    // a plain C string would stop at once and give nothing.
    return QByteArray("\0\0\0\1", 4) + QByteArray(reinterpret_cast<const char*>(nal.data()), qsizetype(nal.size()));
}

// One ffmpeg-encoded picture: its parameter sets (Annex B, ending with a start
// code, as the decoding profiles are laid out) and its slice NAL unit.
struct Picture {
    QByteArray parameterSets;
    // Kept without a start code. `parameterSets` already ends with one, so `parameterSets + slice`
    // is a complete Annex B stream, and the sets of one picture can be put before the slice of
    // another.
    QByteArray slice;
    bool valid() const { return !parameterSets.isEmpty() && !slice.isEmpty(); }
};

// Encodes a single frame of ffmpeg's test pattern and takes its NAL units apart. Size and profile
// are part of the file name, so the clips of one test lie side by side. Any failure gives a
// picture whose `valid()` is false, which the tests assert on.
Picture encodePicture(const QString& folder, const QString& size, const QString& profile)
{
    const QString path = QDir(folder).filePath(QStringLiteral("clip-%1-%2.264").arg(size, profile));
    Picture picture;
    if (!fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25", "-frames:v", "1", "-c:v",
                           "libx264", "-profile:v", profile, "-threads", "1", "-pix_fmt", "yuv420p", "-f", "h264",
                           path}))
        return picture;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return picture;
    const QByteArray data = f.readAll();
    QByteArray sps, pps;
    // Type 7 is a sequence parameter set, 8 a picture parameter set and 5 a slice of an IDR
    // picture; units of other types are dropped. A repeated set replaces the earlier one, while
    // only the first slice is kept, so the macroblock numbers expected below rely on the frame
    // being one slice.
    for (const h264::Bytes& nal : h264::splitAnnexB(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()))) {
        const int type = h264::nalType(nal);
        if (type == 7)
            sps = annexB(nal);
        else if (type == 8)
            pps = annexB(nal);
        else if (type == 5 && picture.slice.isEmpty())
            picture.slice = QByteArray(reinterpret_cast<const char*>(nal.data()), qsizetype(nal.size()));
    }
    // With either set missing the field stays empty and the picture counts as invalid.
    if (!sps.isEmpty() && !pps.isEmpty())
        picture.parameterSets = sps + pps + QByteArray("\0\0\0\1", 4);
    return picture;
}

// What the parser reads from the dumper: the kept lines, the width after the
// last "(" of line 1 and the height after the last ": " of line 2.
struct Dimensions {
    QStringList lines;
    // Both stay -1 when fewer than two lines were kept. A kept line without a number in the
    // expected place gives 0 instead.
    int width = -1, height = -1;
};

Dimensions readDump(const QByteArray& output)
{
    // The colon belongs to the pattern: a line that says "height" without one is not kept, unless
    // another of the words is in it. This matters because the lines are then read by position.
    static const QRegularExpression kept(QStringLiteral("(width|height:|tick|time)"));
    Dimensions d;
    for (const QString& line : QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts))
        if (kept.match(line).hasMatch())
            d.lines << line;
    if (d.lines.size() > 1) {
        // Takes the digits up to the first other character, so a line ending in "(1920)" gives
        // 1920. Without a "(" the search returns -1, and adding 1 makes the reading start at the
        // beginning of the line.
        d.width = d.lines[0].mid(d.lines[0].lastIndexOf('(') + 1).section(QRegularExpression("\\D"), 0, 0).toInt();
        // The last ": " counts because the line may hold more than one number: for a cropped clip
        // it names the coded height as well as the display height.
        d.height = d.lines[1].mid(d.lines[1].lastIndexOf(QStringLiteral(": ")) + 2)
                       .section(QRegularExpression("\\D"), 0, 0)
                       .toInt();
    }
    return d;
}

// The trace as the parser reads it: the number after the last "MB ", or -1
// when there is no trace.
int readTrace(const QString& folder)
{
    QFile f(QDir(folder).filePath(QStringLiteral("trace_dec.txt")));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    // An empty trace file counts as no trace, the same as a missing one.
    if (text.isEmpty())
        return -1;
    const qsizetype at = text.lastIndexOf("MB ");
    // For "MB 1320\n" this leaves "1320\n", and the four digits give 1320. Without any "MB " the
    // text is read from its start, and text that does not begin with a digit gives 0, not -1.
    const QByteArray last = at < 0 ? text : text.mid(at + 3);
    int digits = 0;
    // The length test comes first so that the index stays in range. The cast is needed because
    // `std::isdigit` is undefined for negative values, which a plain char can hold.
    while (digits < last.size() && std::isdigit(uchar(last[digits])))
        ++digits;
    return last.left(digits).toInt();
}

// Each test has a temporary folder of its own, but all probes within one test share it: the input
// files are written again under the same names, and a `trace_dec.txt` can still be there when the
// next decoder starts.
class H264Tools : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a folder.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString folder() const { return dir_.path(); }

    Probe dump(const QByteArray& bytes)
    {
        EXPECT_TRUE(writeTestFile(QDir(folder()).filePath(QStringLiteral("avc.264")), bytes));
        return runProbe(QStringLiteral("h264DumpConfig"), {QStringLiteral("avc.264")}, folder());
    }
    // The decoded picture goes to /dev/null; the result that counts is the trace in the working
    // directory, which `readTrace(folder())` picks up afterwards. It must be read before the next
    // decode.
    Probe decode(const QByteArray& bytes)
    {
        EXPECT_TRUE(writeTestFile(QDir(folder()).filePath(QStringLiteral("frame.264")), bytes));
        return runProbe(QStringLiteral("ldecod"),
                        {QStringLiteral("-i"), QStringLiteral("frame.264"), QStringLiteral("-o"), QStringLiteral("/dev/null")},
                        folder());
    }

private:
    QTemporaryDir dir_;
};

TEST_F(H264Tools, DumperPrintsTheDisplaySizeOfEncodedClips)
{
    struct Case {
        const char* size;
        const char* profile;
        // H.264 codes whole macroblocks of 16 lines, so 1080 lines need 68 rows, which is 1088
        // coded lines. 720, 480 and 768 are multiples of 16 and stay as they are.
        int width, height, codedHeight;
    };
    const Case cases[] = {
        {"1920x1080", "high", 1920, 1080, 1088},  // 1088 lines cropped to 1080
        {"1920x1080", "baseline", 1920, 1080, 1088},
        {"1280x720", "main", 1280, 720, 720},
        {"640x480", "baseline", 640, 480, 480},
        {"640x480", "high", 640, 480, 480},
        {"1366x768", "main", 1366, 768, 768},  // 1376 columns cropped to 1366
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + c.profile);
        const Picture picture = encodePicture(folder(), c.size, c.profile);
        ASSERT_TRUE(picture.valid());
        const Probe probe = dump(picture.parameterSets);
        ASSERT_TRUE(probe.finished);
        EXPECT_EQ(probe.exitCode, 0);
        const Dimensions d = readDump(probe.output);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        ASSERT_EQ(d.lines.size(), 4) << probe.output.constData();
        EXPECT_TRUE(d.lines[1].contains(QString::number(c.codedHeight)));
        // ffmpeg writes 25 frames per second as a tick of 1 on a time scale of 50.
        EXPECT_TRUE(d.lines[2].contains("tick") && d.lines[2].endsWith(": 1")) << d.lines[2].toStdString();
        // H.264 counts two ticks to a frame, hence 50 / (2 * 1) = 25 frames per second.
        EXPECT_TRUE(d.lines[3].contains("time") && d.lines[3].endsWith(": 50")) << d.lines[3].toStdString();
        // The time is only printed; the limit itself is enforced through `finished`.
        std::cout << "[ measured ] h264DumpConfig " << c.size << ": " << probe.elapsedMs << " ms\n";
    }
}

TEST_F(H264Tools, DumperReadsCameraParameterSets)
{
    struct Case {
        const char* name;
        const char* bytes;
        // `lines` is what the parser's filter keeps: four with timing in the sequence set, two
        // (width and height) without.
        int width, height, lines;
    };
    const Case cases[] = {
        {"1080 main, timing", "00000001 274d0028 9a6280f0 044fcb80 8800001f 48000753 07430005 b8e00019 bfd5de5c "
                              "686000b7 1c000337 fabbcb87 c2211458 01000000 0128ee3c 80000000 01",
         1920, 1080, 4},
        {"960 main", "00000001 274d0028 9a660280 3cd80880 0001f480 00753074 30005b8e 00019bfd dde5c686 000b71c0 "
                     "00337fbb bcb87c22 11458000 01000000 0128ee3c 80000000 01",
         1280, 960, 4},
        {"576 baseline, no timing", "00000001 6742001e a680b412 64010000 000168ce 38800000 0001", 720, 576, 2},
        {"1088 uncropped", "00000001 6742e032 da01e008 9a6e0202 0c040100 00000168 ce3c8000 000001", 1920, 1088, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Probe probe = dump(fromHex(c.bytes));
        ASSERT_TRUE(probe.finished);
        EXPECT_EQ(probe.exitCode, 0);
        const Dimensions d = readDump(probe.output);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.lines.size(), c.lines);
    }
}

// The exit codes are part of the contract: 1 for a file that is missing or holds no usable stream,
// 2 for a call without an argument. A refused stream must also print none of the lines the parser
// would keep, or a size could be read from it.
TEST_F(H264Tools, DumperRefusesHostileInput)
{
    const QByteArray sps = fromHex("00000001 274d0028 9a660280 3cd80880 0001f480");
    QByteArray garbage(4096, 0);
    // A fixed pattern, so that every run sees the same bytes: it begins 13, 151 and repeats after
    // 251 bytes, with values from 0 to 250.
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = char((i * 7919 + 13) % 251);
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"empty", {}},
        {"garbage", garbage},
        {"truncated sequence set", sps.left(9)},
        {"picture set only", fromHex("00000001 68ce3c80")},
        {"start codes only", fromHex("00000001 00000001 00000001")},
        // A reference-frame count whose exp-Golomb code has more than 31 leading zeros.
        {"absurd count", fromHex("00000001 6742001e f0000003 00000300 00030080")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Probe probe = dump(c.bytes);
        // Ending within the limit is part of the check: a huge count read from the stream must not
        // keep the dumper looping.
        ASSERT_TRUE(probe.finished);
        EXPECT_FALSE(probe.crashed);
        EXPECT_EQ(probe.exitCode, 1);
        EXPECT_EQ(readDump(probe.output).lines.size(), 0);
    }
    const Probe missing = runProbe(QStringLiteral("h264DumpConfig"), {QStringLiteral("absent.264")}, folder());
    EXPECT_EQ(missing.exitCode, 1);
    const Probe noArgument = runProbe(QStringLiteral("h264DumpConfig"), {}, folder());
    EXPECT_EQ(noArgument.exitCode, 2);
}

TEST_F(H264Tools, DecoderTracesTheLastMacroblockOfAnIntactFrame)
{
    const struct {
        const char* size;
        const char* profile;
        // Macroblocks are numbered from 0, so the last one is columns times rows minus 1. For
        // 1920x1080 that is 120 * 68 - 1 = 8159, counted on the 1088 coded lines.
        int lastMacroblock;
    } cases[] = {
        {"1920x1080", "high", 120 * 68 - 1},
        {"1280x720", "main", 80 * 45 - 1},
        {"640x480", "baseline", 40 * 30 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Picture picture = encodePicture(folder(), c.size, c.profile);
        ASSERT_TRUE(picture.valid());
        const Probe probe = decode(picture.parameterSets + picture.slice);
        ASSERT_TRUE(probe.finished);
        EXPECT_EQ(probe.exitCode, 0);
        // The three expected numbers differ, so a trace left by the case before would not pass.
        EXPECT_EQ(readTrace(folder()), c.lastMacroblock);
        std::cout << "[ measured ] ldecod " << c.size << ": " << probe.elapsedMs << " ms\n";
    }
}

// A frame answers with its own last macroblock under parameter sets of its width
// and another height: shorter frames end early, taller ones run on past the set.
TEST_F(H264Tools, DecoderTracesWhereAFrameOfTheSetsWidthEnds)
{
    const Picture p720 = encodePicture(folder(), QStringLiteral("1280x720"), QStringLiteral("main"));
    const Picture p960 = encodePicture(folder(), QStringLiteral("1280x960"), QStringLiteral("main"));
    ASSERT_TRUE(p720.valid() && p960.valid());
    const struct {
        const char* name;
        QByteArray bytes;
        // The number belongs to the slice, not to the sets: 720 lines end at 80 * 45 - 1 = 3599
        // although the 960-line sets allow for 4799, and the other way round. Both sizes are 80
        // macroblocks wide, which keeps the rows aligned.
        int lastMacroblock;
    } cases[] = {
        {"720 lines under 960-line sets", p960.parameterSets + p720.slice, 80 * 45 - 1},
        {"960 lines under 720-line sets", p720.parameterSets + p960.slice, 80 * 60 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Probe probe = decode(c.bytes);
        ASSERT_TRUE(probe.finished);
        EXPECT_EQ(probe.exitCode, 0);
        EXPECT_EQ(readTrace(folder()), c.lastMacroblock);
    }
}

TEST_F(H264Tools, DecoderStopsEarlyOnDamagedOrMismatchedFrames)
{
    const Picture picture = encodePicture(folder(), QStringLiteral("1280x720"), QStringLiteral("main"));
    ASSERT_TRUE(picture.valid());

    // Half a frame: the decoder runs out of data part-way through the picture.
    Probe probe = decode(picture.parameterSets + picture.slice.left(picture.slice.size() / 2));
    ASSERT_TRUE(probe.finished);
    const int half = readTrace(folder());
    // Both bounds are strict: decoding must have begun, yet not have reached 3599, the last
    // macroblock of a 1280x720 frame.
    EXPECT_GT(half, 0);
    EXPECT_LT(half, 3599);

    // Parameter sets of another camera at the same size: the caller counts more
    // than 500 macroblocks as a fit, and this one must not fit.
    const QByteArray flip5 = fromHex("00000001 274d0028 f402802d c8010000 000128ee 3a800000 0001");
    probe = decode(flip5 + picture.slice);
    ASSERT_TRUE(probe.finished);
    // No trace at all, read as -1, passes here too.
    EXPECT_LT(readTrace(folder()), 500);

    // Garbage leaves no trace, and a trace of an earlier run does not survive.
    ASSERT_TRUE(writeTestFile(QDir(folder()).filePath(QStringLiteral("trace_dec.txt")), "MB 1320\n"));
    QByteArray garbage(20000, 0);
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = char((i * 7919 + 13) % 251);
    // The four inputs are noise, an empty file, sets without a slice, and a slice with neither
    // start code nor sets. The first run meets the planted "MB 1320" and has to get rid of it.
    for (const QByteArray& bytes : {garbage, QByteArray(), picture.parameterSets, picture.slice}) {
        probe = decode(bytes);
        ASSERT_TRUE(probe.finished);
        EXPECT_FALSE(probe.crashed);
        EXPECT_NE(probe.exitCode, 0);
        EXPECT_EQ(readTrace(folder()), -1);
    }
}

}  // namespace

namespace {

// The parser's decoder probes go to one "ldecod --serve" per diagnostic: each of
// its answers must be the one a run of its own gives, whatever ran before it.
TEST_F(H264Tools, ServedDecoderAnswersAsRunsOfItsOwn)
{
    const Picture p720 = encodePicture(folder(), QStringLiteral("1280x720"), QStringLiteral("main"));
    const Picture p960 = encodePicture(folder(), QStringLiteral("1280x960"), QStringLiteral("main"));
    ASSERT_TRUE(p720.valid() && p960.valid());
    const QByteArray flip5 = fromHex("00000001 274d0028 f402802d c8010000 000128ee 3a800000 0001");
    const QList<QByteArray> streams = {
        p720.parameterSets + p720.slice,
        p720.parameterSets + p720.slice.left(p720.slice.size() / 2),  // a slice that fails
        flip5 + p720.slice,
        p720.parameterSets + p960.slice,
        QByteArray(5000, '\x5a'),  // no trace
        p720.parameterSets + p720.slice,
    };
    QList<std::pair<int, int>> alone;  // exit status, trace
    for (const QByteArray& stream : streams) {
        const Probe probe = decode(stream);
        ASSERT_TRUE(probe.finished);
        // The trace is read right after its run, since all streams decode in the same folder.
        alone.append({probe.exitCode, readTrace(folder())});
    }
    // Pins two of the recorded results to known values. Otherwise a decoder failing alike in both
    // ways of running would pass the comparison below.
    EXPECT_EQ(alone[0].second, 3599);
    EXPECT_EQ(alone[4].second, -1);

    SubprocessSpec launch;
    launch.program = resources::toolPath(QStringLiteral("ldecod"));
    // The launch has no working directory; each request names the folder instead.
    launch.arguments = {QStringLiteral("--serve")};
    ToolWorker worker(launch, QStringLiteral("ldecod"), nullptr, nullptr);
    const QStringList command = {QStringLiteral("-i"), QStringLiteral("frame.264"), QStringLiteral("-o"),
                                 QStringLiteral("/dev/null")};
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = 0; k < int(streams.size()); ++k) {
            // With six streams the second pass runs 5, 4, down to 0, so a stream gets a different
            // predecessor. Stream 4, which leaves no trace, follows 3 in the first pass and 5 in
            // the second, and must not show the trace of either.
            const int i = pass == 0 ? k : int(streams.size()) - 1 - k;  // and in the other order
            SCOPED_TRACE(testing::Message() << "pass " << pass << ", stream " << i);
            ASSERT_TRUE(writeTestFile(QDir(folder()).filePath(QStringLiteral("frame.264")), streams[i]));
            int status = -1;
            // Fatal unless the worker answered within the limit, since `status` is compared only
            // for an answer.
            ASSERT_EQ(worker.request(folder(), command, kProbeLimitMs, {}, &status), ToolWorker::Outcome::Answered);
            EXPECT_EQ(status, alone[i].first);
            EXPECT_EQ(readTrace(folder()), alone[i].second);
        }
    }
    // All twelve requests must have gone to one process. A worker that restarted between them
    // would give independent answers without proving anything about state carried over.
    EXPECT_EQ(worker.started(), 1);
}

}  // namespace
