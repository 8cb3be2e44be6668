#include "parsers/H264Parser.h"
#include "parsers/PreviewJudgement.h"
#include "platform/movie/Movie.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/ParserTestHost.h"
#include "tests/common/TestSupport.h"
#include "tests/parsers/ScanTest.h"
#include "tests/parsers/WalkTest.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <cmath>
#include <gtest/gtest.h>


namespace {

// ---------------------------------------------------------------- bit-level rules

TEST(H264Bits, FirstMacroblockIsAnExpGolombCode)
{
    const struct {
        quint32 bits24;
        std::optional<int> mb;
    } cases[] = {
        {0x800000, 0},                    // 1
        {0x400000, 1},                    // 010
        {0x600000, 2},                    // 011
        {0x280000, 4},                    // 00101
        {quint32(2551) << 1, 2550},       // 11 zeros, the longest code taken
        {quint32(4096) >> 1, std::nullopt},  // 12 zeros
        {0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(H264Parser::firstMacroblock(c.bits24), c.mb) << std::hex << c.bits24;
}

TEST(H264Bits, MacroblockEstimateNamesAFrameSize)
{
    const struct {
        int estimate;
        std::optional<QSize> size;
    } cases[] = {
        {300, QSize(320, 240)},   {1199, QSize(640, 480)}, {1200, QSize(640, 480)}, {3600, QSize(1280, 720)},
        {4488, QSize(1440, 1080)}, {5099, QSize(1920, 1080)}, {5100, QSize(1920, 1080)}, {1620, QSize(854, 480)},
        {5101, std::nullopt},     {0, std::nullopt},         {3598, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(H264Parser::frameSizeForMacroblocks(c.estimate), c.size) << c.estimate;
}

TEST(H264Bits, TokenStringFromTheHeaderHistogram)
{
    using Counts = std::vector<std::pair<int, int>>;
    const struct {
        Counts counts;
        const char* tokens;
    } cases[] = {
        {{{0x61, 40}, {0x65, 4}}, "[97] [101] ![1] ![6] ![9] !composite"},
        {{{0x41, 40}, {0x65, 4}, {6, 4}, {9, 40}}, "[65] [101] ![1] [6] [9] !composite"},
        {{{0x21, 40}, {0x25, 4}, {12, 41}}, "[33] [37] ![1] ![6] ![9] composite"},
        {{{0x61, 40}, {0x65, 4}, {1, 13}}, "[97] [101] [1] ![6] ![9] !composite"},
        {{{0x61, 40}, {0x65, 4}, {1, 12}}, "[97] [101] ![1] ![6] ![9] !composite"},
        // With slices of type 1 before key frames the bar drops to 80 % of the key frames.
        {{{0x61, 40}, {0x65, 4}, {11, 1}, {1, 4}}, "[97] [101] [1] 1bkf ![6] ![9] !composite"},
        {{{0x61, 40}, {0x65, 4}, {6, 11}}, "[97] [101] ![1] [6] ![9] !composite"},
        {{{0x61, 40}, {0x65, 2}}, ""},  // too few key frames
        {{{0x61, 10}, {0x41, 10}, {0x65, 9}}, ""},  // no dominant pair
    };
    for (const auto& c : cases) {
        std::array<int, 256> h{};
        for (const auto& [slot, n] : c.counts)
            h[size_t(slot)] = n;
        EXPECT_EQ(H264Parser::tokenString(h), QString::fromLatin1(c.tokens)) << c.tokens;
    }
}

TEST(H264Bits, ToolOutputsAreRead)
{
    EXPECT_EQ(H264Parser::dumpedFrameSize("pic_width_in_mbs_minus1: 119 (1920)\nheight: 1088\n"), QSize(1920, 1080));
    EXPECT_EQ(H264Parser::dumpedFrameSize("width (1280)\nframe height: 720\ntick 1001\n"), QSize(1280, 720));
    EXPECT_EQ(H264Parser::dumpedFrameSize("width (1280)\n"), std::nullopt);
    EXPECT_EQ(H264Parser::lastMacroblockOfTrace("MB 0\nslice\nMB 17\n*** MB 1320 end\n"), 1320);
    EXPECT_EQ(H264Parser::lastMacroblockOfTrace("header only"), 0);
    EXPECT_EQ(H264Parser::lastMacroblockOfTrace(""), -1);
}

TEST(H264Bits, DecodingProfilesAreParameterSetsFFmpegReads)
{
    // Each profile is a length byte, then SPS and PPS as an Annex B stream ending
    // with the start code of the frame that follows. FFmpeg's header trace reads
    // them, one of each, in that order.
    QStringList names{QStringLiteral("GoPro"), QStringLiteral("Kodak"), QStringLiteral("Canon"),
                      QStringLiteral("Samsung"), QStringLiteral("Nikon")};
    for (int i = 0; i < 16; ++i)
        names << QStringLiteral("Flip %1").arg(i);
    for (int i = 0; i < 5; ++i)
        names << QStringLiteral("Mobile %1").arg(i);
    QTemporaryDir dir;
    const QByteArray startCode = QByteArray::fromHex("00000001");
    for (const QString& name : names) {
        SCOPED_TRACE(qPrintable(name));
        const QByteArray p = H264Parser::profile(name);
        ASSERT_GE(p.size(), 13);
        EXPECT_EQ(uchar(p[0]), p.size() - 1);
        const QByteArray stream = p.mid(1);
        EXPECT_TRUE(stream.startsWith(startCode));
        EXPECT_TRUE(stream.endsWith(startCode));
        const QString path = dir.filePath(QStringLiteral("profile.264"));
        ASSERT_TRUE(writeTestFile(path, stream));
        SubprocessSpec trace;
        trace.program = QStringLiteral("ffmpeg");
        trace.arguments = {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("verbose"),
                           QStringLiteral("-f"), QStringLiteral("h264"), QStringLiteral("-i"), path,
                           QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-bsf:v"),
                           QStringLiteral("trace_headers"), QStringLiteral("-f"), QStringLiteral("null"),
                           QStringLiteral("-")};
        trace.standardError = StreamTarget::capture();
        const SubprocessPtr run = Subprocess::run(trace, nullptr, {}, nullptr, 60000);
        ASSERT_TRUE(run);
        const QByteArray log = run->readAllStandardError();
        EXPECT_EQ(log.count("Sequence Parameter Set"), 1);
        EXPECT_EQ(log.count("Picture Parameter Set"), 1);
        EXPECT_LT(log.indexOf("Sequence Parameter Set"), log.indexOf("Picture Parameter Set"));
        EXPECT_TRUE(log.contains("pic_width_in_mbs_minus1"));
    }
}

// ---------------------------------------------------------------- the walk on made-up streams

// A length-prefixed NAL unit: header byte, the given bytes (by default a slice start:
// first_mb_in_slice 0, slice_type 7, pic_parameter_set_id 0, frame_num 0), then
// filler to `size`.
QByteArray nal(int header, int size, const QByteArray& start = QByteArray::fromHex("8880"))
{
    QByteArray unit(size, char(0x88));
    unit[0] = char(header);
    unit.replace(1, start.size(), start);
    QByteArray prefix(4, 0);
    qToBigEndian(quint32(size), prefix.data());
    return prefix + unit;
}

// A key frame of `idr` bytes and `slices` following slices of one picture kind.
QByteArray frame(int idr, int slices, int header = 0x65, int slice = 0x41)
{
    QByteArray f = nal(header, idr);
    for (int i = 0; i < slices; ++i)
        f += nal(slice, 500);
    return f;
}

const QByteArray kPreamble(4000, char(0x77));
const QByteArray kEnd = nal(0x0C, 100) + QByteArray(64, char(0x77));  // filler data: no slice

using parsertest::Walked;

class H264Walk : public parsertest::WalkTest<H264Parser> {
protected:
    H264Walk() : WalkTest(movie::fourcc("avc1")) {}
};

// A streaming hint sample of one packet entry that covers `payload`.
QByteArray hintPacket(const QByteArray& payload)
{
    QByteArray packet = QByteArray::fromHex("00010000" "00000000" "0000000000000000" "02ff001c" "00000000");
    QByteArray rest(4, 0);
    qToBigEndian(quint32(payload.size()), rest.data());
    return packet + rest + payload;
}

TEST_F(H264Walk, KeyFramesNeedEvidence)
{
    const QByteArray delimiter = QByteArray::fromHex("000000020910");
    const struct {
        const char* name;
        QByteArray stream;
        std::vector<std::uint32_t> samples;
    } cases[] = {
        {"four slices follow", kPreamble + frame(1000, 4) + kEnd, {1004 + 4 * 504}},
        {"three slices are not enough", kPreamble + frame(1000, 3) + kEnd, {}},
        {"the next key frame ends the frame", kPreamble + frame(1000, 4) + nal(0x65, 300) + kEnd,
         {1004 + 4 * 504}},
        {"a delimiter before: the key frame alone", kPreamble + delimiter + frame(1000, 1) + kEnd, {1004}},
        {"first slice far away: the sample ends there", kPreamble + frame(40100, 4) + kEnd, {40104}},
        {"four frames at most", kPreamble + frame(800, 4) + frame(801, 4) + frame(802, 4) + frame(803, 4) +
                                    frame(804, 4) + kEnd,
         {804 + 2016, 805 + 2016, 806 + 2016, 807 + 2016}},
        {"a key frame just under 512 KiB: it alone", kPreamble + frame(512 * 1024 - 1, 4) + kEnd, {512 * 1024 + 3}},
        // Over the length mask only the key frame is taken (its next picture follows).
        {"a key frame of 512 KiB is a large one", kPreamble + frame(512 * 1024, 4) + kEnd, {512 * 1024 + 4}},
        {"hint-track packets are stepped over", kPreamble + hintPacket(frame(1000, 4) + kEnd) + frame(1200, 4) + kEnd,
         {1204 + 4 * 504}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.stream).samples, c.samples);
    }

    // A window that opens on zeros holds no frames; one that is the whole file is
    // judged by its middle, past a wiped head.
    EXPECT_TRUE(walk(kPreamble + QByteArray(4000, 0) + frame(1000, 4) + kEnd, kPreamble.size()).samples.empty());
    EXPECT_EQ(walk(QByteArray(2000, 0) + frame(1000, 4) + kEnd + kPreamble, 0).samples,
              std::vector<std::uint32_t>{1004 + 4 * 504});
}

// 16-bit stereo PCM of a tone, little-endian: what sits between two pictures when
// every video frame is followed by its sound.
QByteArray pcm(int bytes)
{
    QByteArray sound(bytes, 0);
    for (int i = 0; i + 1 < bytes; i += 2)
        qToLittleEndian(qint16(3000 * std::sin(i / 37.0)), sound.data() + i);
    return sound;
}

// Slice starts after the header byte: first_mb_in_slice 0, slice_type 7 (I),
// pic_parameter_set_id 0 ("88 88"); the same with pic_parameter_set_id 2 ("88 60").
const QByteArray kOtherSet = QByteArray::fromHex("8860");

// What quiet sound holds by chance: a length of 65793 (00 01 01 01) before a
// non-reference slice header and the start of an intra slice, then digital silence.
// Taken for a picture, it would reach over the next pictures.
const QByteArray kQuietLookAlike = pcm(200) + QByteArray::fromHex("00010101" "01" "8880") + QByteArray(64, 0);

// A key frame of keyBytes, then `pictures` pictures, each after soundBytes of sound
// (led by `soundHead`). Each picture's frame_num, in the byte after the parameter
// set id, counts up as in a real stream; `alike` repeats one header, as DV's
// subcode blocks do.
QByteArray interleaved(int keyBytes, int pictures, int soundBytes,
                       const QByteArray& sliceStart = QByteArray::fromHex("8880"), bool alike = false,
                       const QByteArray& soundHead = {})
{
    QByteArray s = kPreamble + nal(0x65, keyBytes) + soundHead + pcm(soundBytes);
    for (int i = 0; i < pictures; ++i) {
        QByteArray start = sliceStart;
        start[start.size() - 1] = char(uchar(start.back()) | (alike ? 0 : i + 1));
        s += nal(0x41, 3000, start) + soundHead + pcm(soundBytes);
    }
    return s + kEnd;
}

TEST_F(H264Walk, PicturesPastUnconfirmedSoundAreEvidence)
{
    const struct {
        const char* name;
        QByteArray stream;
        std::vector<std::uint32_t> samples;
    } cases[] = {
        {"three pictures past the sound: the key frame alone", interleaved(1000, 3, 6400), {1004}},
        {"sound of 60000 bytes", interleaved(1000, 3, 60000), {1004}},
        {"slice look-alikes in quiet sound", interleaved(1000, 3, 20000, QByteArray::fromHex("8880"), false, kQuietLookAlike),
         {1004}},
        {"two pictures are not enough", interleaved(1000, 2, 6400), {}},
        {"sound longer than 64 KiB", interleaved(1000, 3, 70000), {}},
        {"slices of another parameter set", interleaved(1000, 3, 6400, kOtherSet), {}},
        {"three pictures with one header: repeating blocks", interleaved(1000, 3, 6400, QByteArray::fromHex("ffffffff"), true),
         {}},
        {"a key frame that is no intra slice", kPreamble + nal(0x65, 1000, QByteArray::fromHex("9a")) + pcm(6400) +
                                                   nal(0x41, 3000) + pcm(6400) + nal(0x41, 3000) + pcm(6400) +
                                                   nal(0x41, 3000) + pcm(6400) + kEnd,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.stream).samples, c.samples);
    }
}

TEST_F(H264Walk, KeyFramesOverTheLengthMaskNeedEvidenceOfTheirOwn)
{
    // Key frames of 512 KiB to 4 MiB (high-bitrate 1080p, 4K): the first slice of an
    // intra picture, nothing an encoder escapes inside, and the stream going on at
    // its end. Chance lengths in other data are as often large as small.
    constexpr int big = 600000;
    auto inside = [](QByteArray unit, const QByteArray& bytes) {
        unit.replace(unit.size() / 2, bytes.size(), bytes);
        return unit;
    };
    const QByteArray next = nal(0x41, 3000);
    // first_mb_in_slice 1, slice_type 7, pic_parameter_set_id 0: a second slice.
    const QByteArray secondSlice = QByteArray::fromHex("423f");
    // first_mb_in_slice 0, slice_type 7, pic_parameter_set_id 5.
    const QByteArray set5 = QByteArray::fromHex("8837");
    const struct {
        const char* name;
        QByteArray stream;
        std::vector<std::uint32_t> samples;
    } cases[] = {
        {"the next picture follows", kPreamble + nal(0x65, big) + next + kEnd, {big + 4}},
        {"an SEI and a delimiter, then the next picture",
         kPreamble + nal(0x65, big) + nal(0x06, 20) + nal(0x09, 2, QByteArray::fromHex("10")) + next + kEnd, {big + 4}},
        {"the other slices of its picture belong to it",
         kPreamble + nal(0x65, big) + nal(0x65, 2000, secondSlice) + next + kEnd, {big + 4 + 2004}},
        {"pictures past sound", interleaved(big, 3, 6400), {big + 4}},
        {"pictures past quiet sound with slice look-alikes",
         interleaved(big, 3, 20000, QByteArray::fromHex("8880"), false, kQuietLookAlike), {big + 4}},
        {"more than the 3,000,000 bytes of a sample buffer", kPreamble + nal(0x65, 3500000) + next + kEnd, {3500004}},
        {"just under 4 MiB", kPreamble + nal(0x65, (4 << 20) - 1) + next + kEnd, {(4 << 20) + 3}},
        {"4 MiB is no length", kPreamble + nal(0x65, 4 << 20) + next + kEnd, {}},
        {"nothing of the stream at its end", kPreamble + nal(0x65, big) + QByteArray(4000, char(0x77)), {}},
        {"a slice of another parameter set at its end", kPreamble + nal(0x65, big) + nal(0x41, 3000, kOtherSet) + kEnd,
         {}},
        {"a next picture that starts mid-picture", kPreamble + nal(0x65, big) + nal(0x41, 3000, secondSlice) + kEnd,
         {}},
        {"pictures past sound of another parameter set", interleaved(big, 3, 6400, kOtherSet), {}},
        {"a start code inside (MPEG data)", kPreamble + inside(nal(0x65, big), QByteArray::fromHex("000001b3")) + next + kEnd,
         {}},
        {"zeros inside (silence, padding)", kPreamble + inside(nal(0x65, big), QByteArray(16, 0)) + next + kEnd, {}},
        {"an escaped zero pair inside is NAL data", kPreamble + inside(nal(0x65, big), QByteArray::fromHex("00000301")) +
                                                       next + kEnd,
         {big + 4}},
        {"no intra slice", kPreamble + nal(0x65, big, QByteArray::fromHex("9a")) + next + kEnd, {}},
        // first_mb_in_slice 0, slice_type 2 (I), pic_parameter_set_id 0, then frame_num
        // bits 1110: a length inside a stream's own data, where pictures follow anyway.
        {"an intra slice whose frame_num is not an IDR picture's",
         kPreamble + nal(0x65, big, QByteArray::fromHex("bf08")) + next + kEnd, {}},
        {"not the picture's first slice", kPreamble + nal(0x65, big, secondSlice) + next + kEnd, {}},
        {"a parameter set id no encoder uses", kPreamble + nal(0x65, big, set5) + nal(0x41, 3000, set5) + kEnd, {}},
        {"cut by the end of the file", kPreamble + nal(0x65, big).left(big / 2), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.stream).samples, c.samples);
    }
}

TEST_F(H264Walk, ALongWalkLooksForAStop)
{
    // 3 MiB with nothing to find: the walk reports progress as it goes, and a stop
    // asked for meanwhile ends it there.
    const QString path = dir_.filePath(QStringLiteral("long.bin"));
    ASSERT_TRUE(writeTestFile(path, QByteArray(3 << 20, char(0x77))));
    for (const int stopAt : {-1, 2}) {
        SCOPED_TRACE(stopAt);
        parsertest::Host host;
        host.brokenPath = path;
        host.stopAtReport = stopAt;
        H264Parser parser(&host);
        H264Parser::WalkState state;
        state.fileLen = 3 << 20;
        if (stopAt < 0) {
            parser.walk(state, 0, state.fileLen);
            EXPECT_GE(host.progressReports, 3);  // one per mebibyte at least
        } else {
            EXPECT_THROW(parser.walk(state, 0, state.fileLen), parsertest::StopRequested);
            EXPECT_EQ(host.progressReports, stopAt + 1);
        }
    }
}

TEST(H264Bits, TheNextZeroByteIsFoundThroughTheCache)
{
    // Zeros on both sides of the cache's 16 KiB boundaries, and none in a long run:
    // the search answers what a byte-by-byte look does, and bytes past the end read
    // as zero.
    QByteArray bytes(100000, char(0x5A));
    for (const int at : {0, 16383, 16384, 16390, 40000, 65535})
        bytes[at] = 0;
    ByteReader reader(bytes.constData(), std::size_t(bytes.size()));
    auto byByte = [&](quint64 from, quint64 end) {
        for (quint64 a = from; a < end; ++a)
            if (a >= quint64(bytes.size()) || bytes[qsizetype(a)] == 0)
                return a;
        return end;
    };
    const std::pair<quint64, quint64> cases[] = {{0, 100}, {1, 100000}, {16383, 20000}, {16385, 16390},
                                                 {16391, 39999}, {16391, 100000}, {40001, 65535},
                                                 {65536, 100000}, {65536, 100010}, {99999, 99999}};
    for (const auto& [from, end] : cases) {
        reader.word(from > 20000 ? from - 20000 : 50000);  // the cache left anywhere
        EXPECT_EQ(reader.nextZeroByte(from, end), byByte(from, end)) << from << ".." << end;
    }
}

TEST_F(H264Walk, SliceStartsGiveTheFrameSize)
{
    // ue(v) of 2550: 11 zero bits, then 2551 in 12 bits.
    const QByteArray mb2550 = QByteArray::fromHex("0013ee");
    const QByteArray stream = kPreamble + nal(0x25, 1000) + nal(0x25, 500, QByteArray::fromHex("88")) +
                              nal(0x25, 500, mb2550) + nal(0x25, 500, mb2550) + nal(0x25, 500, mb2550) + kEnd;
    const Walked w = walk(stream);
    EXPECT_EQ(w.samples.size(), 1u);
    EXPECT_TRUE(w.sizeHint);
    EXPECT_EQ(w.size, QSize(1920, 1080));
    EXPECT_TRUE(w.events.contains(QStringLiteral("DimensionsItemKey:1920*1080")));
}

TEST_F(H264Walk, ParameterSetsInTheStreamDescribeTheSamples)
{
    const QByteArray sets = QByteArray::fromHex("0000000a" "6742001ea680b4126401" "00000004" "68ce3880");
    const Walked w = walk(kPreamble + sets + frame(1000, 4) + kEnd);
    EXPECT_EQ(w.samples.size(), 1u);
    EXPECT_EQ(w.described, QSize(720, 576));
    EXPECT_TRUE(w.events.contains(QStringLiteral("avcC Inside")));
}

TEST_F(H264Walk, TokensCharacteriseTheStream)
{
    QByteArray stream = kPreamble;
    for (int i = 0; i < 5; ++i)
        stream += frame(900 + i, 14, 0x65, 0x61);
    const Walked w = walk(stream + kEnd);
    EXPECT_TRUE(w.events.contains(QStringLiteral("TmpH264TokenItemKey:[97] [101] ![1] ![6] ![9] !composite")))
        << qPrintable(w.events.join(QLatin1Char('|')));
    EXPECT_TRUE(w.events.contains(QStringLiteral("30FPS")));
}

// ---------------------------------------------------------------- recordings

struct Recording {
    QString size;     // "1280x720"
    QString profile;  // libx264 profile
    int grain = 24;   // noise strength: a key frame must stay below 512 KiB
    int crf = 23;
};

class H264Scan : public parsertest::ScanTest {
protected:
    // A testsrc2 recording by libx264, its index at the end. The grain keeps the
    // picture's JPEG above the size that marks a failed decode.
    QString record(const Recording& r, const QString& name, int frames = 24)
    {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(fixtures::ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                      QStringLiteral("testsrc2=size=%1:rate=25").arg(r.size), QStringLiteral("-vf"),
                                      QStringLiteral("noise=alls=%1:allf=u").arg(r.grain), QStringLiteral("-frames:v"),
                                      QString::number(frames), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                                      QStringLiteral("-crf"), QString::number(r.crf), QStringLiteral("-profile:v"), r.profile, QStringLiteral("-g"), QStringLiteral("6"),
                                      QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), path}));
        return path;
    }
    // A card error: the first 64 KiB read as zeros.
    static QString zeroedHead(const QString& path)
    {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadWrite));
        f.write(QByteArray(65536, 0));
        return path;
    }

    QVariantMap scan(float location, QByteArray* description = nullptr)
    {
        return scanWith<H264Parser>(location, description);
    }
};

QStringList tokensOf(const QStringList& events)
{
    return events.filter(QStringLiteral("TmpH264TokenItemKey:"));
}

TEST_F(H264Scan, DamagedRecordingsAreFoundAndRebuiltWithTheGoodFile)
{
    // Key frames every 6 frames: 5 slices follow each, enough to accept it.
    const struct {
        Recording rec;
        int frames;
        bool zeroHead;
        float location;
    } cases[] = {
        {{QStringLiteral("1280x720"), QStringLiteral("high")}, 36, false, 25},
        {{QStringLiteral("1280x720"), QStringLiteral("baseline")}, 36, true, 37.5},
        {{QStringLiteral("640x480"), QStringLiteral("main")}, 36, false, 0},
        {{QStringLiteral("640x480"), QStringLiteral("high")}, 36, true, 37.5},
        {{QStringLiteral("1920x1080"), QStringLiteral("baseline"), 30, 32}, 14, false, 12.5},
        // Key frames of about 1 MB, over the length mask.
        {{QStringLiteral("1920x1080"), QStringLiteral("high"), 24, 18}, 14, false, 12.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qPrintable(c.rec.size + QLatin1Char(' ') + c.rec.profile));
        QString damaged = truncated(record(c.rec, QStringLiteral("damaged.mov"), c.frames));
        if (c.zeroHead)
            zeroedHead(damaged);
        const QString good = record(c.rec, QStringLiteral("good.mov"), 2);
        analyze(damaged, good);
        QByteArray used;
        const QVariantMap r = scan(c.location, &used);
        EXPECT_EQ(r.value(ParsedStatus).toInt(), int(MediaWithPreview));
        // The good file's own description, not a camera's that decodes the frames too.
        EXPECT_EQ(used, fixtures::firstVideoDescription(good));
        EXPECT_EQ(r.value(ParsedDescription).toString(), QStringLiteral("Media: H264"));
        const QStringList wh = c.rec.size.split(QLatin1Char('x'));
        EXPECT_EQ(r.value(ParsedSize).toSizeF(), QSizeF(wh[0].toInt(), wh[1].toInt()));
        const QImage image = r.value(ParsedImage).value<QImage>();
        EXPECT_EQ(image.size(), QSize(wh[0].toInt(), wh[1].toInt()));
        EXPECT_GT(greySpread(image), 30.0);  // the test pattern, not a flat grey or black
        // Its first bar is red.
        const QColor bar = image.pixelColor(image.width() / 12, image.height() / 2);
        EXPECT_TRUE(bar.red() > 170 && bar.green() < 90 && bar.blue() < 90) << qPrintable(bar.name());
        // The token pass needs three key frames in the window.
        if (c.frames >= 36) {
            EXPECT_EQ(tokensOf(events()).size(), 1) << qPrintable(events().join(QLatin1Char('|')));
        }
    }
}

TEST_F(H264Scan, WithoutAGoodFileTheStreamIsStillReported)
{
    const QString damaged = truncated(record({QStringLiteral("1280x720"), QStringLiteral("main")},
                                             QStringLiteral("damaged.mov"), 36));
    analyze(damaged);
    const QVariantMap r = scan(25);
    EXPECT_GE(r.value(ParsedStatus).toInt(), int(MediaFound));
    EXPECT_EQ(r.value(ParsedDescription).toString(), QStringLiteral("Media: H264"));
    // One token string per size tried, all alike.
    const QStringList tokens = tokensOf(events());
    ASSERT_FALSE(tokens.isEmpty());
    EXPECT_EQ(tokens.filter(tokens.first()).size(), tokens.size());
    EXPECT_TRUE(tokens.first().startsWith(QStringLiteral("TmpH264TokenItemKey:[")));
}

TEST_F(H264Scan, AFlatPreviewWithTheGoodFileIsNoMedia)
{
    // Frames the walk takes; only the picture that comes back differs.
    const Recording rec{QStringLiteral("640x480"), QStringLiteral("main")};
    const QString damaged = truncated(record(rec, QStringLiteral("damaged.mov"), 36));
    const QString good = record(rec, QStringLiteral("good.mov"), 2);
    QImage flat(640, 480, QImage::Format_RGB32);
    flat.fill(QColor(128, 128, 128));
    // A bright, smooth scene: its JPEG is far below the threshold, its grey levels spread.
    QImage smooth(640, 480, QImage::Format_RGB32);
    for (int y = 0; y < smooth.height(); ++y)
        for (int x = 0; x < smooth.width(); ++x)
            smooth.setPixel(x, y, qRgb(150 + x / 8, 170 + y / 8, 220));
    ASSERT_LT(preview::jpegLength(smooth), qint64(0.038 * 640 * 480 + 3600));
    // A grey picture with a faint ripple: below the threshold and flat.
    QImage faint = flat;
    for (int x = 0; x < faint.width(); x += 2)
        faint.setPixel(x, 240, qRgb(136, 136, 136));
    const struct {
        const char* name;
        QString good;
        std::optional<QImage> given;
        int status;
    } cases[] = {
        {"decoded, with the good file", good, std::nullopt, MediaWithPreview},
        {"flat, with the good file", good, flat, NoMedia},
        {"flat, without a good file", QString(), flat, MediaFound},
        {"faint, with the good file", good, faint, NoMedia},
        {"smooth, with the good file", good, smooth, MediaWithPreview},
        {"smooth, without a good file", QString(), smooth, MediaWithPreview},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        analyze(damaged, c.good);
        // One size to try: the picture is judged against the threshold of 640 x 480.
        host_->frameSizes = {{640, 480}, {0, 0}};
        if (c.given) {
            host_->previews = parsertest::Host::Previews::Given;
            host_->givenPreview = *c.given;
        }
        EXPECT_EQ(scan(25).value(ParsedStatus).toInt(), c.status);
        // The walk made a movie and its picture was judged.
        EXPECT_FALSE(host_->previewsAsked.isEmpty());
    }
}

TEST_F(H264Scan, APreviewIsDescribedAtTheSizeTheStreamDeclares)
{
    // The stream's parameter sets (720 x 576) and its key frames, in a file whose
    // header looks like a phone's: after the walk, the phone's reference movie
    // (640 x 480) describes the frames.
    const QByteArray sets = QByteArray::fromHex("0000000a" "6742001ea680b4126401" "00000004" "68ce3880");
    QByteArray head = kPreamble;
    head.replace(8, 4, "qt  ");
    head.replace(32, 8, QByteArray("mdat") + QByteArray::fromHex("00004007"));
    const QString path = dir_.filePath(QStringLiteral("stream.bin"));
    ASSERT_TRUE(writeTestFile(path, head + sets + frame(1000, 4) + frame(1001, 4) + kEnd));
    // What a decoder makes of frames under another size's parameters: a strip of
    // picture, the rest flat grey, that passes for a preview by its JPEG size alone.
    QImage strip(640, 480, QImage::Format_RGB32);
    QRandomGenerator rng(3);
    for (int y = 0; y < strip.height(); ++y)
        for (int x = 0; x < strip.width(); ++x)
            strip.setPixel(x, y, y < 160 ? rng.generate() | 0xFF000000u : 0xFF808080u);
    for (const QSizeF first : {QSizeF(1280, 720), QSizeF(720, 576)}) {
        SCOPED_TRACE(first.width());
        analyze(path);
        host_->frameSizes = {first, {640, 480}, {0, 0}};
        host_->previews = parsertest::Host::Previews::Given;
        host_->givenPreview = strip;
        const QVariantMap r = scan(0);
        ASSERT_TRUE(events().contains(QStringLiteral("brand:iPhone Video Recording")));
        ASSERT_TRUE(events().contains(QStringLiteral("DimensionsItemKey:720*576")));
        // Media, but no preview: none was described at the stream's own size.
        EXPECT_EQ(r.value(ParsedStatus).toInt(), int(MediaFound));
        EXPECT_FALSE(r.contains(ParsedImage));
    }
}

TEST_F(H264Scan, ANilPreviewIsAFailedDecode)
{
    const Recording rec{QStringLiteral("640x480"), QStringLiteral("main")};
    const QString damaged = truncated(record(rec, QStringLiteral("damaged.mov"), 36));
    const QString good = record(rec, QStringLiteral("good.mov"), 2);
    // The file's own movie structure, as the analyzer keeps it in the repair
    // subfolder, may be another recording's: the stream's units still count.
    const struct {
        QString good;
        bool ownStructure;
        int status;
    } cases[] = {{good, false, NoMedia}, {QString(), false, MediaFound}, {good, true, MediaFound}};
    for (const auto& c : cases) {
        analyze(damaged, c.good);
        if (c.ownStructure) {
            host_->good = QDir(host_->folder).filePath(QStringLiteral("refQT.mov"));
            ASSERT_TRUE(QFile::copy(c.good, host_->good));
        }
        host_->previews = parsertest::Host::Previews::Nil;
        const QVariantMap r = scan(25);
        EXPECT_EQ(r.value(ParsedStatus).toInt(), c.status) << qPrintable(c.good);
        EXPECT_FALSE(r.contains(ParsedImage));
    }
}

// ---------------------------------------------------------------- probes

TEST_F(H264Scan, ProbesAnswerForTheirOwnRunOnly)
{
    analyze(record({QStringLiteral("640x480"), QStringLiteral("main")}, QStringLiteral("any.mov"), 2));
    const QString folder = host_->folder;
    ASSERT_TRUE(QDir().mkpath(folder));
    H264Parser parser(host_.get());

    // Stale outputs of an earlier run must not answer for a run that fails.
    ASSERT_TRUE(writeTestFile(QDir(folder).filePath(QStringLiteral("trace_dec.txt")), "MB 3480\n"));
    EXPECT_EQ(parser.decodeWithProfile(H264Parser::profile(QStringLiteral("Canon")), QByteArray(300, char(0x5a))), -1);
    ASSERT_TRUE(writeTestFile(QDir(folder).filePath(QStringLiteral("avc.txt")), "width (1234)\nheight: 567\n"));
    EXPECT_TRUE(parser.configureH264With(QByteArray::fromHex("000000020102000000020304")).isEmpty());

    // A real SPS and PPS (720 x 576) become a description from the template movie.
    const QByteArray sps = QByteArray::fromHex("6742001ea680b4126401"), pps = QByteArray::fromHex("68ce3880");
    const QByteArray sets = QByteArray::fromHex("0000000a") + sps + QByteArray::fromHex("00000004") + pps;
    const QByteArray bytes = parser.configureH264With(sets);
    ASSERT_FALSE(bytes.isEmpty());
    const movie::SampleDescription d(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_EQ(d.codecType(), movie::fourcc("avc1"));
    EXPECT_EQ(d.width(), 720);
    EXPECT_EQ(d.height(), 576);
    const auto avcC = d.extension(movie::fourcc("avcC"));
    ASSERT_TRUE(avcC);
    const QByteArray config(reinterpret_cast<const char*>(avcC->data()), qsizetype(avcC->size()));
    EXPECT_EQ(config.mid(6), QByteArray::fromHex("000a") + sps + QByteArray::fromHex("010004") + pps);
    EXPECT_TRUE(events().contains(QStringLiteral("avcC Inside")));
    EXPECT_TRUE(events().contains(QStringLiteral("DimensionsItemKey:720*576")));
}

// ---------------------------------------------------------------- hostile input

TEST_F(H264Scan, HostileBytesEndQuicklyWithoutFrames)
{
    auto be = [](quint32 v) {
        QByteArray b(4, 0);
        qToBigEndian(v, b.data());
        return b;
    };
    QByteArray pastTheEnd;
    for (int i = 0; i < 4000; ++i)
        pastTheEnd += be(0x7FFF0) + QByteArray::fromHex("65888421") + be(0x7FFF8) + QByteArray::fromHex("41");
    QByteArray huge;
    for (int i = 0; i < 20000; ++i)
        huge += be(0x7FFFFFF0) + QByteArray::fromHex("65") + be(0x80000000) + be(0x000F0000) + be(0) + be(0x02FFFFFF);
    // Intra key frames too short to be a following picture, each followed by bytes
    // that are no NAL unit: every one looks past sound for the next pictures.
    QByteArray keyFrames;
    for (int i = 0; i < 80000; ++i)
        keyFrames += be(9) + QByteArray::fromHex("658888ffffffffffff") + QByteArray(40, char(0xFF));
    QByteArray delimiters;
    for (int i = 0; i < 20000; ++i)
        delimiters += be(2) + QByteArray::fromHex("0910") + be(0);
    const std::pair<const char*, QByteArray> inputs[] = {
        {"zeros", QByteArray(4000000, 0)},
        {"lengths past the end", pastTheEnd},
        {"lengths near 2^31", huge},
        {"key frames and no pictures", keyFrames},
        {"delimiters and zeros", delimiters + be(8) + QByteArray::fromHex("6588842100000000") + QByteArray(3000, 0)},
    };
    for (const auto& [name, bytes] : inputs) {
        SCOPED_TRACE(name);
        const QString path = dir_.filePath(QStringLiteral("hostile.bin"));
        ASSERT_TRUE(writeTestFile(path, bytes));
        analyze(path);
        H264Parser parser(host_.get());
        H264Parser::WalkState state;
        state.fileLen = quint64(bytes.size());
        QElapsedTimer clock;
        clock.start();
        parser.walk(state, 0, state.fileLen);
        EXPECT_LT(clock.elapsed(), 5000);
        EXPECT_LE(state.frames, 4);
        if (QByteArray(name) != "delimiters and zeros") {
            EXPECT_EQ(state.frames, 0);
        }
    }
}

}  // namespace
