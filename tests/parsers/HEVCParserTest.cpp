/*
 * Tests HEVC parsing at three depths: static helpers on literal bytes, the walk over made-up
 * streams of length-prefixed units, and whole scans of recordings. Small builders join units,
 * parameter sets and filler into a stream, and the walk's sample sizes show which bytes it took
 * for a key frame. The scan tests encode a file with FFmpeg or take one from a sample folder, cut
 * it where the index should be lost, and hand it to analyze, sometimes with an intact recording as
 * a second argument. Each scanWith follows an analyze, and the events are read after the scan they
 * belong to.
 */
#include "parsers/H264Parser.h"
#include "parsers/HEVCParser.h"
#include "platform/movie/Movie.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/ParserTestHost.h"
#include "tests/common/TestSupport.h"
#include "tests/parsers/ScanTest.h"
#include "tests/parsers/WalkTest.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

// The recording host of the H.264 tests: every hint and brand written down.

namespace {

// Parameter sets of libx265: 1920 x 1080 Main, 3840 x 2160 Main 10, 1918 x 1078
// (coded 1920 x 1080 with a conformance window) and 1280 x 720 4:2:2 10-bit.
const QByteArray kVps1080 = QByteArray::fromHex("40010c01ffff016000000300900000030000030078959809");
// Each 00 00 03 here holds an emulation prevention byte, which has to be dropped before bits are
// counted. The level byte 78 is at raw index 17 but at payload index 14, after three such bytes.
const QByteArray kSps1080 = QByteArray::fromHex(
    "420101016000000300900000030000030078a003c08010e596566924caf0168080000003008000000f04");
const QByteArray kSps2160Main10 = QByteArray::fromHex(
    "420101022000000300900000030000030096a001e020021c4d96566924caf0168080000003008000000f04");
const QByteArray kSps1918 = QByteArray::fromHex(
    "420101016000000300900000030000030078a003c08010e75596566924caf0168080000003008000000f04");
const QByteArray kSps720Chroma422 = QByteArray::fromHex(
    "4201010408000003009d0800000300005db00280802d1365959a4932bc05a020000003002000000303c1");
const QByteArray kPps = QByteArray::fromHex("4401c172b46240");

TEST(HEVCBits, SequenceParameterSetsDeclareTheFrameSize)
{
    // The size expected is the one after cropping, so 1918 x 1078 and not the coded 1920 x 1080.
    // Sixteen bytes of the first set end just before its level byte, ahead of the size fields. In
    // the header 42 09 the type is still 33, but the second byte gives layer 1 instead of 0.
    const struct {
        const char* name;
        QByteArray sps;
        std::optional<QSize> size;
    } cases[] = {
        {"1080p Main", kSps1080, QSize(1920, 1080)},
        {"2160p Main 10", kSps2160Main10, QSize(3840, 2160)},
        {"conformance window", kSps1918, QSize(1918, 1078)},
        {"4:2:2", kSps720Chroma422, QSize(1280, 720)},
        {"cut before the size", kSps1080.left(16), std::nullopt},
        {"a VPS is no SPS", kVps1080, std::nullopt},
        {"another layer", QByteArray::fromHex("4209") + kSps1080.mid(2), std::nullopt},
        {"empty", QByteArray(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HEVCParser::frameSizeOfSps(c.sps), c.size) << c.name;
}

TEST(HEVCBits, TheDescriptionCarriesAnHvcCOfTheSets)
{
    // The VPS comes from the 1080p encode and the SPS from the 2160p one, so the expectations
    // below also show which set a value is read from.
    const QByteArray bytes = HEVCParser::descriptionFor(kVps1080, kSps2160Main10, kPps);
    ASSERT_FALSE(bytes.isEmpty());
    const movie::SampleDescription d(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_EQ(d.codecType(), movie::fourcc("hvc1"));
    EXPECT_EQ(d.width(), 3840);
    EXPECT_EQ(d.height(), 2160);
    const auto hvcC = d.extension(movie::fourcc("hvcC"));
    ASSERT_TRUE(hvcC);
    const QByteArray c(reinterpret_cast<const char*>(hvcC->data()), qsizetype(hvcC->size()));
    EXPECT_EQ(uchar(c[0]), 1);                    // version
    EXPECT_EQ(uchar(c[1]) & 0x1F, 2);             // Main 10
    // The SPS has 0x96 and the VPS 0x78, so this level has to come from the SPS. It is 30 times
    // the level number: 150 / 30 = 5.0.
    EXPECT_EQ(uchar(c[12]), 0x96);                // level 5.0
    EXPECT_EQ(uchar(c[16]) & 3, 1);               // 4:2:0
    EXPECT_EQ(uchar(c[17]) & 7, 2);               // 10-bit luma
    // The field stores the length size minus one, hence 3 for the 4-byte prefixes that be32
    // writes.
    EXPECT_EQ(uchar(c[21]) & 3, 3);               // 4-byte lengths
    EXPECT_EQ(uchar(c[22]), 3);                   // three arrays
    // An array starts with a type byte, a two-byte count and a two-byte length. 0xa0 is the
    // completeness bit 0x80 plus type 32, and 0x0018 is 24.
    EXPECT_EQ(c.mid(23, 5), QByteArray::fromHex("a000010018"));  // the VPS array, 24 bytes
    EXPECT_EQ(c.mid(28, kVps1080.size()), kVps1080);
    // The PPS comes last: 0xa2 is 0x80 plus type 34, then one unit, then the length 7, whose high
    // byte is the last 00 of the literal.
    EXPECT_TRUE(c.endsWith(QByteArray::fromHex("a2000100") + char(kPps.size()) + kPps));
    // 23 fixed bytes, then 5 bytes of array header for each of the three sets, so nothing may
    // follow the PPS.
    EXPECT_EQ(c.size(), 23 + 3 * 5 + kVps1080.size() + kSps2160Main10.size() + kPps.size());

    // A set that can't be read, or one that is absent, gives an empty result rather than a partial
    // description.
    EXPECT_TRUE(HEVCParser::descriptionFor(kVps1080, kSps1080.left(10), kPps).isEmpty());
    EXPECT_TRUE(HEVCParser::descriptionFor({}, kSps1080, kPps).isEmpty());
}

TEST(HEVCBits, TokenStringFromTheUnitTypes)
{
    using Counts = std::vector<std::pair<int, int>>;
    // Rare types are left out: type 8 is missing at 6 units and listed at 7 beside the same 40 and
    // 20, and a single type 19 is dropped beside four of type 21. An exclamation mark stands
    // before a type that was not seen, and "![]" means no other slice types. Without a key frame
    // type the whole string is empty.
    const struct {
        Counts counts;
        const char* tokens;
    } cases[] = {
        {{{19, 4}, {1, 40}, {0, 20}, {8, 6}}, "HEVC NAL [19] [0 1] ![35] ![39] ![32]"},
        {{{19, 4}, {1, 40}, {0, 20}, {8, 7}}, "HEVC NAL [19] [0 1 8] ![35] ![39] ![32]"},
        {{{21, 4}, {19, 1}, {1, 40}, {35, 44}, {39, 5}, {32, 5}}, "HEVC NAL [21] [1] [35] [39] [32]"},
        {{{20, 3}}, "HEVC NAL [20] ![] ![35] ![39] ![32]"},
        {{{1, 40}, {39, 4}}, ""},  // no key frame
    };
    for (const auto& c : cases) {
        // The type field has six bits, so 64 counters cover each value it can take.
        std::array<int, 64> h{};
        for (const auto& [type, n] : c.counts)
            h[size_t(type)] = n;
        EXPECT_EQ(HEVCParser::tokenString(h), QString::fromLatin1(c.tokens)) << c.tokens;
    }
}

QByteArray be32(quint32 v)
{
    QByteArray b(4, 0);
    qToBigEndian(v, b.data());
    return b;
}

// A handler atom with a QuickTime (counted) or MP4 (zero-ended) name.
QByteArray handler(const QByteArray& name, bool counted)
{
    // The counted form puts the length in one byte before the name; the other form ends in a zero
    // that belongs to the atom's size.
    const QByteArray text = counted ? char(name.size()) + name : name + '\0';
    // The name starts at offset 32: size 4, type 4, version and flags 4, "mhlr" and "vide" 8,
    // reserved 12.
    return be32(quint32(32 + text.size())) + "hdlr" + QByteArray(4, 0) + "mhlrvide" + QByteArray(12, 0) + text;
}

TEST(HEVCBits, TheHeaderNamesTheRecordersBrand)
{
    const QByteArray ftypQt = be32(20) + "ftypqt  " + be32(0) + "qt  ";
    // Several cases are near misses. "VideoHandle" and "VideoHandler" differ by one letter, so a
    // prefix match would confuse them. "CAEP" at offset 12 of the ftyp atom is the minor version,
    // not a brand. The cut handler atom still declares 49 bytes but has 28, so its name at offset
    // 32 is out of reach.
    const struct {
        const char* name;
        QByteArray head;
        const char* brand;
    } cases[] = {
        {"a Canon ftyp brand", be32(24) + "ftypCAEP" + be32(1) + "mp42CAEP", "Canon EOS"},
        {"a phone's QuickTime handler", ftypQt + handler("Core Media Video", true), "iPhone Video Recording"},
        {"an action camera's handler", ftypQt + handler("GoPro H.265", true), "GoPro HERO"},
        {"Android's MP4 handler", be32(16) + "ftypmp42" + be32(0) + handler("VideoHandle", false), "Android"},
        {"FFmpeg's handler is no phone's", be32(16) + "ftypisom" + be32(0) + handler("VideoHandler", false), ""},
        {"the minor version is no brand", be32(16) + "ftypisom" + "CAEP", ""},
        {"a name past the end", ftypQt + handler("Core Media Video", true).left(28), ""},
        {"nothing", QByteArray(64, 0), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HEVCParser::brandOfHeader(c.head), QString::fromLatin1(c.brand)) << c.name;
}

// ---------------------------------------------------------------- the walk on made-up streams

// A length-prefixed unit of `size` bytes (header included): the two header bytes
// (TemporalId 0), then the first slice segment flag when `first`, then filler.
QByteArray unit(int type, int size, bool first = true)
{
    QByteArray u(size, char(0x88));
    // The type sits above the lowest bit, which is the top bit of the layer id: type 19 becomes
    // 0x26.
    u[0] = char(type << 1);
    // Layer 0, and the temporal id is stored plus one.
    u[1] = 1;
    // The top bit of the third byte is the first slice segment flag: set in 0xAC, clear in 0x2C,
    // with the other bits equal.
    if (size > 2)
        u[2] = char(first ? 0xAC : 0x2C);
    // The prefix counts the unit without itself, so unit(19, 1000) takes 1004 bytes of the stream.
    return be32(quint32(size)) + u;
}

QByteArray lengthPrefixed(const QByteArray& nal)
{
    return be32(quint32(nal.size())) + nal;
}

// A key picture followed by `pictures` trailing pictures.
QByteArray gop(int keySize, int pictures, int keyType = 19)
{
    QByteArray g = unit(keyType, keySize);
    // Each of these has the first segment flag set, so each opens a new picture instead of
    // continuing the one before.
    for (int i = 0; i < pictures; ++i)
        g += unit(1, 400);
    return g;
}

// Four filler bytes read as a length of 0x77777777, about two billion, which no test stream can
// hold, so the filler can't pass for a unit.
const QByteArray kPreamble(4000, char(0x77));
// Ends the run of units in the same way, with bytes that make no plausible length.
const QByteArray kEnd = QByteArray(64, char(0x77));

using parsertest::Walked;

class HEVCWalk : public parsertest::WalkTest<HEVCParser> {
protected:
    HEVCWalk() : WalkTest(movie::fourcc("hvc1")) {}
};

TEST_F(HEVCWalk, KeyFramesNeedFollowingPictures)
{
    const QByteArray suffixSei = unit(40, 30);
    // Expected values are sample sizes with the length prefixes included, so 1004 stands for a key
    // unit of 1000 bytes. Further segments and the suffix SEI add to it: 1004 + 604 + 34 = 1642.
    // In the broken length case the second key picture has no followers either, so neither can
    // count. The last case gives each key picture its own size, which shows that the first four
    // are kept and the one of 808 bytes is dropped.
    const struct {
        const char* name;
        QByteArray stream;
        std::vector<std::uint32_t> samples;
    } cases[] = {
        {"IDR_W_RADL and two pictures", kPreamble + gop(1000, 2) + kEnd, {1004}},
        {"IDR_N_LP", kPreamble + gop(1000, 2, 20) + kEnd, {1004}},
        {"CRA", kPreamble + gop(1000, 2, 21) + kEnd, {1004}},
        {"one picture is not enough", kPreamble + gop(1000, 1) + kEnd, {}},
        {"a broken length after the key frame", kPreamble + unit(19, 1000) + be32(0x7FFFFFF0) + gop(900, 0) + kEnd,
         {}},
        {"BLA is no key frame here", kPreamble + gop(1000, 2, 16) + kEnd, {}},
        {"its further slice segments and suffix SEI belong to it",
         kPreamble + unit(19, 1000) + unit(19, 600, false) + suffixSei + unit(1, 400) + unit(1, 400) + kEnd,
         {1004 + 604 + 34}},
        {"delimiters and SEI start the next picture",
         kPreamble + gop(1000, 0) + unit(35, 3) + unit(39, 20) + unit(1, 400) + unit(35, 3) + unit(0, 300) + kEnd,
         {1004}},
        {"a key frame that is not the picture's first segment", kPreamble + unit(19, 1000, false) + unit(1, 400) +
                                                                   unit(1, 400) + kEnd,
         {}},
        {"four frames at most", kPreamble + gop(800, 2) + gop(801, 2) + gop(802, 2) + gop(803, 2) + gop(804, 2) + kEnd,
         {804, 805, 806, 807}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.stream).samples, c.samples);
    }
    // A window that opens on zeros holds no frames.
    EXPECT_TRUE(walk(kPreamble + QByteArray(4000, 0) + gop(1000, 2) + kEnd, kPreamble.size()).samples.empty());
}

TEST_F(HEVCWalk, ParameterSetsInTheStreamDescribeTheSamples)
{
    // The order VPS, SPS, PPS is the one in which the sets precede a key frame in a stream.
    const QByteArray sets = lengthPrefixed(kVps1080) + lengthPrefixed(kSps2160Main10) + lengthPrefixed(kPps);
    const Walked w = walk(kPreamble + sets + unit(39, 40) + gop(1000, 2) + kEnd);
    // The sets and the prefix SEI before the key frame are not part of the sample, which stays at
    // 4 + 1000 bytes.
    EXPECT_EQ(w.samples, std::vector<std::uint32_t>{1004});
    EXPECT_EQ(w.described, QSize(3840, 2160));
    EXPECT_EQ(w.size, QSize(3840, 2160));
    EXPECT_TRUE(w.events.contains(QStringLiteral("hvcC Inside")));
    EXPECT_TRUE(w.events.contains(QStringLiteral("DimensionsItemKey:3840*2160")));
    EXPECT_TRUE(w.events.contains(QStringLiteral("HEVC NAL [19] [1] ![35] [39] [32]")))
        << qPrintable(w.events.join(QLatin1Char('|')));

    // An incomplete run describes nothing: the samples keep the description in use.
    const Walked partial = walk(kPreamble + lengthPrefixed(kVps1080) + lengthPrefixed(kSps1080) + gop(1000, 2) + kEnd);
    EXPECT_EQ(partial.samples.size(), 1u);
    // The SPS in this stream says 1920 x 1080, but without a PPS it must not replace the
    // description in use.
    EXPECT_EQ(partial.described, QSize(64, 64));
    EXPECT_FALSE(partial.events.contains(QStringLiteral("hvcC Inside")));
}

TEST_F(HEVCWalk, OtherBytesGiveNoFrame)
{
    // H.264 key frames with their slices: header bytes 0x65 and 0x41.
    QByteArray avc;
    // Read as HEVC headers, 0x65 gives type 50 and 0x41 gives type 32, the type of a VPS, so
    // neither is a key picture although the length prefixes chain correctly.
    for (int i = 0; i < 20; ++i) {
        avc += be32(1000) + QByteArray::fromHex("6588") + QByteArray(998, char(0x84));
        for (int s = 0; s < 5; ++s)
            avc += be32(400) + QByteArray::fromHex("419a") + QByteArray(398, char(0x84));
    }
    QByteArray random(4000000, 0);
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    QRandomGenerator rng(14);
    // The count is in 32-bit words, not bytes: 4000000 / 4 = 1000000.
    rng.fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
    // In the last input 26 01 ac is a valid start of an IDR picture, so only the length speaks
    // against it. 0x7FFFFFF0 overflows a signed 32-bit offset once 16 or more is added, and
    // 0x80000000 is negative when read as signed.
    const std::pair<const char*, QByteArray> inputs[] = {
        {"zeros", QByteArray(4000000, 0)},
        {"random", random},
        {"text", QByteArray("Kestrova reads raw bytes. ").repeated(150000)},
        {"H.264", avc},
        {"lengths near 2^31", (be32(0x7FFFFFF0) + QByteArray::fromHex("2601ac") + be32(0x80000000)).repeated(20000)},
    };
    for (const auto& [name, bytes] : inputs) {
        SCOPED_TRACE(name);
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(walk(bytes).samples.empty());
        // A generous bound per input that catches a walk whose cost grows out of proportion on up
        // to 4 MB of unsuitable bytes.
        EXPECT_LT(clock.elapsed(), 10000);
    }
}

// ---------------------------------------------------------------- recordings

struct Recording {
    // The tests fill these fields by position, as in {size, true, format}, so their order matters.
    QString size = QStringLiteral("1280x720");
    bool inBandSets = false;  // camera-like: parameter sets before every key frame
    QString pixelFormat = QStringLiteral("yuv420p");
    QString handler = QString();  // the video handler's name, FFmpeg's when empty
};

class HEVCScan : public parsertest::ScanTest {
protected:
    // A testsrc2 recording by libx265 with AAC sound, its index at the end, a key
    // frame every 10 pictures; the grain keeps the picture's JPEG above the size that
    // marks a failed decode.
    QString record(const Recording& r, const QString& name, int frames)
    {
        const QString path = dir_.filePath(name);
        QString params = QStringLiteral("log-level=none:keyint=10");
        // Puts the parameter sets into the stream itself; without this the sample description in
        // the index is the place to find them.
        if (r.inBandSets)
            params += QStringLiteral(":repeat-headers=1");
        // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns a QString. The sine source has no end of its own, so -shortest
        // stops the sound with the last picture.
        EXPECT_TRUE(fixtures::ffmpeg(
            {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
             QStringLiteral("testsrc2=size=%1:rate=25").arg(r.size), QStringLiteral("-f"), QStringLiteral("lavfi"),
             QStringLiteral("-i"), QStringLiteral("sine=frequency=440:sample_rate=48000"), QStringLiteral("-vf"),
             QStringLiteral("noise=alls=24:allf=u"), QStringLiteral("-frames:v"), QString::number(frames),
             QStringLiteral("-shortest"), QStringLiteral("-c:v"), QStringLiteral("libx265"), QStringLiteral("-preset"),
             QStringLiteral("ultrafast"), QStringLiteral("-x265-params"), params, QStringLiteral("-pix_fmt"),
             r.pixelFormat, QStringLiteral("-tag:v"), QStringLiteral("hvc1"), QStringLiteral("-c:a"),
             QStringLiteral("aac"), QStringLiteral("-metadata:s:v"), QStringLiteral("handler_name=") + r.handler,
             path}));
        return path;
    }
    static void expectRecordedPicture(const QVariantMap& r, QSize size)
    {
        EXPECT_EQ(r.value(ParsedStatus).toInt(), int(MediaWithPreview));
        EXPECT_EQ(r.value(ParsedDescription).toString(), QStringLiteral("Media: HEVC"));
        EXPECT_EQ(r.value(ParsedSize).toSizeF(), QSizeF(size));
        const QImage image = r.value(ParsedImage).value<QImage>();
        EXPECT_EQ(image.size(), size);
        // A flat or grey picture of the right size would pass the size check but not this one.
        EXPECT_GT(greySpread(image), 30.0);
        // The pattern's first bar is red.
        const QColor bar = image.pixelColor(image.width() / 12, image.height() / 2);
        EXPECT_TRUE(bar.red() > 170 && bar.green() < 90 && bar.blue() < 90) << qPrintable(bar.name());
    }
};

TEST_F(HEVCScan, SetsInTheStreamRebuildTheRecordingWithoutAGoodFile)
{
    const struct {
        Recording rec;
        QSize size;
    } cases[] = {
        {{QStringLiteral("1920x1080"), true}, QSize(1920, 1080)},
        {{QStringLiteral("1280x720"), true, QStringLiteral("yuv420p10le")}, QSize(1280, 720)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qPrintable(c.rec.size + QLatin1Char(' ') + c.rec.pixelFormat));
        // No second file is passed, so the sets inside the stream are the only source for the
        // sample description.
        analyze(truncated(record(c.rec, QStringLiteral("damaged.mov"), 30)));
        const QVariantMap r = scanWith<HEVCParser>(37.5);
        expectRecordedPicture(r, c.size);
        EXPECT_TRUE(events().contains(QStringLiteral("DimensionsItemKey:%1*%2").arg(c.size.width()).arg(c.size.height())));
    }
}

TEST_F(HEVCScan, TheGoodFileDescribesAStreamWithoutSets)
{
    const Recording rec{QStringLiteral("1280x720"), false};
    const QString damaged = truncated(record(rec, QStringLiteral("damaged.mov"), 30));
    // Two frames are enough, since this file only has to supply a sample description made with the
    // same encoder settings.
    const QString good = record(rec, QStringLiteral("good.mov"), 2);
    analyze(damaged, good);
    QByteArray used;
    const QVariantMap r = scanWith<HEVCParser>(25, &used);
    expectRecordedPicture(r, QSize(1280, 720));
    // The description has to be the good file's own, byte for byte.
    EXPECT_EQ(used, fixtures::firstVideoDescription(good));
    // The good file is no phone's: no brand.
    EXPECT_TRUE(events().filter(QStringLiteral("brand:")).isEmpty());

    // Without it the frames are still HEVC.
    analyze(damaged);
    // A lower bound on the status value, so a scan that does better than finding media also
    // passes.
    EXPECT_GE(scanWith<HEVCParser>(25).value(ParsedStatus).toInt(), int(MediaFound));

    // A phone's recording whose index survived names the phone.
    Recording phone = rec;
    phone.handler = QStringLiteral("Core Media Video");
    // This file is not cut: the handler name is stored in the index, which a truncated recording
    // would have lost.
    analyze(record(phone, QStringLiteral("phone.mov"), 30));
    // Neither sets in the stream nor a good file are given, so the media is recognised and named
    // but no preview is expected.
    EXPECT_EQ(scanWith<HEVCParser>(25).value(ParsedStatus).toInt(), int(MediaFound));
    EXPECT_TRUE(events().contains(QStringLiteral("brand:iPhone Video Recording")))
        << qPrintable(events().join(QLatin1Char('|')));
}

TEST_F(HEVCScan, NeitherParserTakesTheOthersRecordings)
{
    // The in-band sets make this stream as recognisable as it can be, and the H.264 parser still
    // has to refuse it.
    const QString hevc = truncated(record({QStringLiteral("1280x720"), true}, QStringLiteral("hevc.mov"), 30));
    const QString avc = dir_.filePath(QStringLiteral("avc.mov"));
    ASSERT_TRUE(fixtures::ffmpeg(
        {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc2=size=1280x720:rate=25"),
         QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("sine=sample_rate=48000"),
         QStringLiteral("-frames:v"), QStringLiteral("30"), QStringLiteral("-shortest"), QStringLiteral("-c:v"),
         QStringLiteral("libx264"), QStringLiteral("-g"), QStringLiteral("10"), QStringLiteral("-c:a"),
         QStringLiteral("aac"), avc}));
    // Called for its effect on the file, which is analyzed below under the same path.
    truncated(avc);
    for (const float location : {0.0f, 50.0f}) {
        analyze(hevc);
        EXPECT_EQ(scanWith<H264Parser>(location).value(ParsedStatus).toInt(), int(NoMedia)) << location;
        analyze(avc);
        EXPECT_EQ(scanWith<HEVCParser>(location).value(ParsedStatus).toInt(), int(NoMedia)) << location;
    }
}

TEST_F(HEVCScan, RealH264RecordingsAreNoHEVC)
{
    const QDir samples(QStringLiteral(KESTROVA_REAL_SAMPLES));
    // A machine without the sample folder skips the test, but a folder that lacks one of the two
    // files fails it.
    if (!samples.exists())
        GTEST_SKIP() << "no real recordings in " KESTROVA_REAL_SAMPLES;
    for (const char* name : {"iphone5_video.mov", "gopro_hero5_karma.mp4"}) {
        SCOPED_TRACE(name);
        const QString original = samples.filePath(QString::fromLatin1(name));
        ASSERT_TRUE(QFile::exists(original));
        const QString copy = dir_.filePath(QStringLiteral("cut-") + QString::fromLatin1(name));
        // QFile::copy does not overwrite, so a leftover copy would make it fail.
        QFile::remove(copy);
        ASSERT_TRUE(QFile::copy(original, copy));
        // A copy takes over the permissions of its source; a read-only sample would otherwise give
        // a copy that can't be cut.
        ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner));
        // Runs on the intact recording and on the cut copy, so the refusal must hold with and
        // without an index. The original is left as it was.
        for (const QString& file : {original, truncated(copy)})
            for (const float location : {0.0f, 25.0f, 75.0f}) {
                analyze(file);
                EXPECT_EQ(scanWith<HEVCParser>(location).value(ParsedStatus).toInt(), int(NoMedia)) << location;
                // Their handler names are the phone's and the camera's, but no HEVC is there.
                EXPECT_TRUE(events().filter(QStringLiteral("brand:")).isEmpty()) << location;
            }
    }
}

}  // namespace
