// The bit-level rules of the codec parsers and their sample adders over bytes made
// frame by frame: what is added, what is skipped, what is offered as sound.
#include "codecs/JPEGParser.h"
#include "codecs/MPEG4Parser.h"
#include "codecs/ProRes422Parser.h"
#include "parsers/PreviewJudgement.h"
#include "table/BuiltInParsers.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/common/TestSupport.h"

#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

using namespace codectest;

namespace {

// Room behind the frames: ProRes looks for no frame within 100,004 bytes of the end.
const QByteArray kTail = filler(100100, 99);

// ---------------------------------------------------------------- ProRes 422

TEST(ProRes, DimensionWordTable)
{
    // The word holds the width in its upper 16 bits and the height in its lower 16: 0x07800438
    // splits into 0x0780 = 1920 and 0x0438 = 1080. The rows stand on both sides of each limit, so
    // a bound moved by one pixel fails here.
    struct Case {
        quint32 word;
        bool valid;
    } cases[] = {
        {0x014000F0, true},   // 320 x 240, the smallest
        {0x013F00F0, false},  // 319 wide
        {0x014000EF, false},  // 239 high
        {0x07800438, true},   // 1920 x 1080
        {0x0FFF0FFF, true},   // 4095 x 4095
        {0x10000438, false},  // 4096 wide: a bit of the mask
        {0x07801000, false},  // 4096 high
        {0x00000000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProRes422Parser::validDimensions(c.word), c.valid) << std::hex << c.word;
    // The length is the low 24 bits; 0xAB on top must drop out. Frame b in the next test carries
    // 0x5A there and still has to be cut at 6000 bytes.
    EXPECT_EQ(ProRes422Parser::frameLength(0xAB012345), 0x012345u);
}

TEST(ProRes, FramesAreCutByTheirOwnSizeAndSkippedWhenTheirHeaderFails)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        std::vector<quint64> offsets;
        std::vector<quint32> lengths;
    };
    const QByteArray a = proresFrame(5000, 1280, 720, 0, 1);
    const QByteArray b = proresFrame(6000, 1280, 720, 0x5A, 2);  // a top byte that is not part of the size
    const QByteArray narrow = proresFrame(5000, 319, 240, 0, 3);
    // This header and the huge one below are 20 bytes each, so the sound frame behind them begins
    // at offset 40. A scan that advanced by the size it read would stand still on zero.
    const QByteArray empty = be32(0) + "icpf" + filler(12, 4);  // a size of zero
    // The picture size is valid and only the length, 16,777,215 bytes, is wrong, so the row tests
    // the length check and not the dimension check.
    const QByteArray huge = be32(0x00FFFFFF) + "icpf" + QByteArray(8, 1) + be16(1920) + be16(1080);
    QByteArray sixteen;
    // The frames lie at 0, 4000 and so on up to 60000. The list of expected offsets stops at
    // 56000, so the sixteenth must not be added.
    for (int i = 0; i < 16; ++i)
        sixteen += proresFrame(4000, 1920, 1080, 0, quint32(10 + i));
    std::vector<quint64> fifteen;
    for (int i = 0; i < 15; ++i)
        fifteen.push_back(quint64(4000 * i));
    // Offsets count from the start of the joined bytes. In the last row the second frame begins at
    // 777 + 5000 + 1234 = 7011, which shows that the scan resumes its search after a frame when no
    // other follows directly.
    const Case cases[] = {
        {"no frame within reach", filler(300000), {}, {}},
        {"two frames back to back", a + b + kTail, {0, 5000}, {5000, 6000}},
        {"319 pixels wide is skipped", narrow + a + kTail, {5000}, {5000}},
        {"320 x 240 is added", proresFrame(5000, 320, 240) + kTail, {0}, {5000}},
        {"size zero and a size beyond the buffer never stop the scan", empty + huge + a + kTail,
         {quint64(empty.size() + huge.size())}, {5000}},
        {"16 frames give 15", sixteen + kTail, fifteen, std::vector<quint32>(15, 4000)},
        {"junk before and between frames", filler(777) + a + filler(1234, 8) + b + kTail,
         {777, 777 + 5000 + 1234}, {5000, 6000}},
    };
    for (const Case& c : cases) {
        // The scan is built anew for each row, so frames and offers found in one row cannot show
        // up in the next.
        Scan<ProRes422Parser> run(c.bytes);
        EXPECT_EQ(run.offsets(), c.offsets) << c.what;
        EXPECT_EQ(run.lengths(), c.lengths) << c.what;
    }
}

TEST(ProRes, TheGapIsOfferedAsSoundOnlyAfterAFrame)
{
    const QByteArray a = proresFrame(5000, 1280, 720, 0, 1);
    const QByteArray sound = pcm(20000);
    {
        Scan<ProRes422Parser> run(sound + a + kTail);
        EXPECT_EQ(run.parser->addedFrames().size(), 1u);
        EXPECT_TRUE(run.host->pcmInfos.isEmpty()) << "sound before the first frame is not checked";
    }
    {
        // The gap runs from the end of the first frame at 5000 to the second frame at 25000. One
        // gap gives one offer, addressed at its first byte.
        Scan<ProRes422Parser> run(a + sound + a + kTail);
        ASSERT_EQ(run.parser->addedFrames().size(), 2u);
        // The count is asserted, not just expected, because the lines below index the list.
        ASSERT_EQ(run.host->pcmInfos.size(), 1);
        EXPECT_EQ(run.host->pcmInfos[0].address, 5000u);
        EXPECT_EQ(run.host->pcmInfos[0].type, QStringLiteral("sowt16"));
    }
}

TEST(ProRes, SamplesTakeTheReferenceDescriptionWithEachFramesSize)
{
    Scan<ProRes422Parser> run(proresFrame(5000, 1280, 720) + proresFrame(7000, 960, 720) + kTail);
    const movie::SampleDescription reference = VideoParser::getSampleDescriptionFrom(QStringLiteral("refProRes1080"));
    ASSERT_FALSE(reference.empty()) << "refProRes1080.mov is missing from the build";
    ASSERT_EQ(run.parser->addedFrames().size(), 2u);
    // The second frame is the telling one: its width and size both differ from the first frame's,
    // so values carried over from the first would show.
    const movie::SampleDescription& second = run.parser->addedFrames()[1].description;
    EXPECT_EQ(second.codecType(), reference.codecType());
    EXPECT_EQ(second.width(), 960);
    EXPECT_EQ(second.height(), 720);
    EXPECT_EQ(second.dataSize(), 7000u);
    // Everything else is the reference movie's.
    EXPECT_EQ(CodecParser::withFrame(second, reference.width(), reference.height(), reference.dataSize()).bytes(),
              reference.bytes());
}

// ---------------------------------------------------------------- JPEG

TEST(JPEG, FrameHeaderTable)
{
    // The third value of a shape is the frame header's marker and segment length: 0xFFC0 is
    // baseline, 0xFFC2 progressive, and 0x0011 a length of 17 bytes. The limits are inclusive,
    // 8192 by 4096. A width of 0x8000 is negative when read as a signed 16-bit number.
    struct Case {
        const char* what;
        JpegShape shape;
        bool ok, restart;
    } cases[] = {
        {"baseline 640 x 480", {640, 480}, true, false},
        {"8192 wide is taken", {8192, 480}, true, false},
        {"8193 wide is not", {8193, 480}, false, false},
        {"4096 high is taken", {640, 4096}, true, false},
        {"4097 high is not", {640, 4097}, false, false},
        {"a negative width is not", {0x8000, 480}, false, false},
        {"progressive", {640, 480, 0xFFC20011}, false, false},
        {"restart interval before the header", {640, 480, 0xFFC00011, true}, true, true},
    };
    for (const Case& c : cases) {
        const QByteArray f = jpegFrame(4000, c.shape);
        const JPEGParser::FrameHeader h =
            JPEGParser::frameHeader(reinterpret_cast<const uchar*>(f.constData()), int(f.size()));
        EXPECT_EQ(h.ok, c.ok) << c.what;
        EXPECT_EQ(h.restart, c.restart) << c.what;
        // Width and height are compared for accepted headers alone; what a refused header leaves
        // in them is not laid down. The restart flag is checked in both cases.
        if (c.ok) {
            EXPECT_EQ(h.width, c.shape.width) << c.what;
            EXPECT_EQ(h.height, c.shape.height) << c.what;
        }
    }
    // A header beyond the first 1000 bytes is not looked for.
    const QByteArray late = QByteArray(1000, 1) + jpegFrame(4000);
    // The leading bytes are 0x01, so no 0xFF marker stands in front of the frame; its distance
    // from the start is the sole reason to refuse it.
    EXPECT_FALSE(JPEGParser::frameHeader(reinterpret_cast<const uchar*>(late.constData()), int(late.size())).ok);
}

TEST(JPEG, ContainerHintTable)
{
    // The hint is drawn from the bytes on both sides of the frame's start. Eight bytes before it
    // are enough and four are not. The AVI chunk header gives a size of 0x2710 = 10000 although
    // the frame has 4000 bytes, so the hint must not depend on the two agreeing.
    struct Case {
        const char* what;
        QByteArray before;
        JpegShape shape;
        QString hint;
    } cases[] = {
        {"quantisation table first", QByteArray(8, 1), {640, 480, 0xFFC00011, false, true}, QStringLiteral("J-DB")},
        {"in an AVI chunk", QByteArray("00dc\x10\x27\0\0", 8), {}, QStringLiteral("J-E0-AVI")},
        {"JFIF outside a chunk", QByteArray(8, 1), {}, QStringLiteral("J-E0-JFIF")},
        {"too close to the start of the file", QByteArray(4, 1), {}, QString()},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = c.before + jpegFrame(4000, c.shape);
        // containerHint reads through this function instead of a buffer. The four bytes come back
        // as a big-endian number, so a tag compares in the order it is written.
        auto at = [&](quint64 a) {
            return a + 4 <= quint64(bytes.size()) ? qFromBigEndian<quint32>(bytes.constData() + a) : 0u;
        };
        EXPECT_EQ(JPEGParser::containerHint(at, quint64(c.before.size())), c.hint) << c.what;
    }
    QByteArray avi1 = QByteArray(8, 1) + jpegFrame(4000);
    // The tag sits 6 bytes into the frame, behind the start of image, the segment marker and the
    // segment length, 2 bytes each. Replacing four bytes by four leaves the rest of the frame in
    // place.
    avi1.replace(8 + 6, 4, "AVI1");
    auto at = [&](quint64 a) { return qFromBigEndian<quint32>(avi1.constData() + a); };
    EXPECT_EQ(JPEGParser::containerHint(at, 8), QStringLiteral("J-E0-MOV"));
}

TEST(JPEG, FramesRunFromOneStartOfImageToTheNext)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        std::vector<quint64> offsets;
        std::vector<quint32> lengths;
        // This is the number of trace lines that name a remnant; it separates spans dropped with a
        // trace from those dropped silently.
        int reliquats;
    };
    const QByteArray f = jpegFrame(5000);
    QByteArray six;
    // Seven frames are needed for six spans, since the last start of image has none after it to
    // close it. The span at offset 0 is not among those expected, which leaves 4000 to 20000.
    for (int i = 0; i < 7; ++i)
        six += jpegFrame(4000, {}, quint32(20 + i));
    QByteArray short2999;
    // Five starts close four spans, and the one at offset 0 is not counted, hence three remnants.
    for (int i = 0; i < 5; ++i)
        short2999 += jpegFrame(2999, {}, quint32(30 + i));
    // Where the first frame is meant to count, filler stands before it so that it does not begin
    // at offset 0. In the last row the progressive frame from 5010 to 10010 is dropped, yet its
    // start still ends the frame before it at 5000 bytes.
    const Case cases[] = {
        {"a single start of image only primes", filler(100) + f + filler(100, 2), {}, {}, 0},
        {"junk, then frames: the junk is no frame", filler(100) + f + f + f, {100, 5100}, {5000, 5000}, 0},
        {"2999 bytes are remnants", short2999 + filler(50), {}, {}, 3},
        {"3000000 bytes are skipped silently", jpegFrame(3000000) + jpegFrame(3000000, {}, 9) + f + f, {6000000},
         {5000}, 0},
        // The longest frame is still one; a byte more is not.
        {"2999999 bytes are a frame, 3000000 are not", filler(10) + jpegFrame(2999999) + jpegFrame(3000000, {}, 9) + f + f,
         {10, 10 + 2999999 + 3000000}, {2999999, 5000}, 0},
        {"six acceptable frames give five", six, {4000, 8000, 12000, 16000, 20000}, std::vector<quint32>(5, 4000),
         0},
        {"progressive frames are skipped", filler(10) + f + jpegFrame(5000, {640, 480, 0xFFC20011}) + f + f,
         {10, 10010}, {5000, 5000}, 0},
    };
    for (const Case& c : cases) {
        Scan<JPEGParser> run(c.bytes);
        EXPECT_EQ(run.offsets(), c.offsets) << c.what;
        EXPECT_EQ(run.lengths(), c.lengths) << c.what;
        EXPECT_EQ(run.traces.filter(QStringLiteral("Reliquat")).size(), c.reliquats) << c.what;
    }
}

TEST(JPEG, SizesComeFromEachFrameAndARestartIntervalSwitchesToTheOpenDMLDescription)
{
    const movie::SampleDescription openDML = VideoParser::getSampleDescriptionFrom(QStringLiteral("refOpenDML"));
    ASSERT_FALSE(openDML.empty()) << "refOpenDML.mov is missing from the build";
    // The restart frame is put second, so that one frame before it and one after it show when the
    // description changes.
    const JpegShape restart{320, 240, 0xFFC00011, true};
    // The fourth frame is there to close the third; it is not added itself, which is why three are
    // expected.
    Scan<JPEGParser> run(filler(10) + jpegFrame(4000, {640, 480}) + jpegFrame(4000, restart) + jpegFrame(4000, {800, 600}) +
                        jpegFrame(4000));
    const auto& frames = run.parser->addedFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(QSize(frames[0].description.width(), frames[0].description.height()), QSize(640, 480));
    // Setting width, height and size to zero on both sides leaves the rest of the descriptions to
    // compare. Without it the frames' own sizes would make them differ in any case.
    EXPECT_NE(CodecParser::withFrame(frames[0].description, 0, 0, 0).bytes(),
              CodecParser::withFrame(openDML, 0, 0, 0).bytes());
    // Index 2 has no restart interval of its own. It must still carry the new description, so the
    // switch lasts for the frames that follow.
    for (size_t i : {1, 2})
        EXPECT_EQ(CodecParser::withFrame(frames[i].description, 0, 0, 0).bytes(),
                  CodecParser::withFrame(openDML, 0, 0, 0).bytes()) << "frame " << i;
    EXPECT_EQ(QSize(frames[2].description.width(), frames[2].description.height()), QSize(800, 600));
    EXPECT_EQ(frames[2].description.dataSize(), 4000u);
}

TEST(JPEG, SoundAfterAnEndOfImageIsChecked)
{
    const QByteArray f = jpegFrame(5000);
    // Three frames with a gap after the first two give two added frames, the third being left
    // open. With sound in both gaps that makes two records, the first at 10 + 5000 = 5010, where
    // the image ends.
    struct Case {
        const char* what;
        QByteArray gap;
        int records;
    } cases[] = {
        {"a second of sound", pcm(8000), 2},
        {"100 bytes are too few to look at", pcm(100), 0},
        {"no gap", QByteArray(), 0},
    };
    for (const Case& c : cases) {
        Scan<JPEGParser> run(filler(10) + f + c.gap + f + c.gap + f);
        EXPECT_EQ(run.parser->addedFrames().size(), 2u) << c.what;
        ASSERT_EQ(run.host->pcmInfos.size(), c.records) << c.what;
        if (c.records) {
            EXPECT_EQ(run.host->pcmInfos[0].address, quint64(10 + f.size())) << c.what;
        }
    }
}

// ---------------------------------------------------------------- MPEG-4

TEST(MPEG4, StartCodeTable)
{
    // The value is the word behind the VOP start code. Its top two bits are the coding type, and
    // 00 is intra: 0x3FFFFFFF still passes, while 0x40000000 is 01, predicted.
    struct Case {
        quint32 after;
        bool intra;
    } cases[] = {
        {0x10000000, true}, {0x3FFFFFFF, true}, {0x40000000, false}, {0x80000000, false},
        {0xC0000000, false}, {0x0000FFFF, false},  // 16 zero bits: no VOP
        {0x00010000, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MPEG4Parser::isIntraVOP(c.after), c.intra) << std::hex << c.after;
    // The loop runs past both ends of the range, so 0x1AF and 0x1C0 are seen to fail. The VOP
    // start code 0x1B6 lies inside it and counts too.
    for (quint32 code = 0x1A0; code <= 0x1C0; ++code)
        EXPECT_EQ(MPEG4Parser::isHeaderStartCode(code), code >= 0x1B0 && code <= 0x1BF) << std::hex << code;
    // The whole word is compared: a set bit above the code must not be masked away.
    EXPECT_FALSE(MPEG4Parser::isHeaderStartCode(0x010001B0));
}

TEST(MPEG4, IntraVOPsWithTheirHeadersAreCut)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        std::vector<quint64> offsets;
        std::vector<quint32> lengths;
    };
    const QByteArray i = vop(5000, 0, 1);
    const QByteArray p = vop(5000, 1, 2);
    // A VOL header 150 bytes before the intra VOP, a sequence header before it too far away.
    const QByteArray headers = be32(0x000001B0) + filler(196, 3) + be32(0x000001B5) + filler(146, 4);
    QByteArray zeros201 = filler(3000, 5), zeros200 = filler(3000, 5);
    // The positions run from 0 to 200 * 9 = 1800, within the 2000 bytes that are counted, and the
    // two values alternate so that both are tried. The total is exact only while the filler holds
    // neither value.
    for (int k = 0; k < 201; ++k)
        zeros201[k * 9] = k % 2 ? char(0xFF) : char(0);
    zeros200 = zeros201;
    // One byte fewer, at position 0, brings the count from 201 to 200; the rest is the same as in
    // the row that is refused.
    zeros200[0] = 1;
    // In the first row each predicted VOP ends the intra frame before it, so the lengths stay
    // 5000. In the second the frames overlap: the first runs from 10 to the next VOP at 5360,
    // while the second already begins at 5210 to take in its header.
    const Case cases[] = {
        {"predicted VOPs are skipped", filler(10) + i + p + i + p + i + i, {10, 10010, 20010}, {5000, 5000, 5000}},
        {"the header 150 bytes before is included", filler(10) + i + headers + i + i, {10, 10 + 5000 + 200},
         {5000 + 350, 150 + 5000}},
        {"201 of 2000 bytes zero or 0xFF: no sampling", zeros201 + i + i + i, {}, {}},
        {"200 of them do not prevent it", zeros200 + i + i + i, {3000, 8000}, {5000, 5000}},
        {"2999-byte VOPs are remnants", vop(2999) + vop(2999, 0, 7) + vop(2999, 0, 8), {}, {}},
        {"166999 bytes are a frame, 167000 are not", filler(10) + vop(166999) + vop(167000, 0, 9) + i + i,
         {10, 10 + 166999 + 167000}, {166999, 5000}},
    };
    for (const Case& c : cases) {
        Scan<MPEG4Parser> run(c.bytes);
        EXPECT_EQ(run.offsets(), c.offsets) << c.what;
        EXPECT_EQ(run.lengths(), c.lengths) << c.what;
    }

    // A phone's 176x144 intra VOPs are a few hundred bytes: frames of 198 bytes and
    // more count at that size (a 128th of the picture's area), and still not at HD.
    const QByteArray phone = filler(10) + vop(286, 0, 1) + vop(198, 0, 2) + vop(197, 0, 3) + vop(286, 0, 4) + filler(3000, 6);
    const FrameRect qcif{0, 0, 144, 176};
    Scan<MPEG4Parser> small(phone, {}, qcif);
    EXPECT_EQ(small.lengths(), (std::vector<quint32>{286, 198}));
    EXPECT_TRUE(Scan<MPEG4Parser>(phone).lengths().empty());
}

TEST(MPEG4, RecordersByTheFilesHeader)
{
    using movie::fourcc;
    using W = MPEG4Parser::HeaderWords;
    const QSize vga(640, 480), hd(1280, 720);
    // Several rows differ from an accepted one in a single point: another brand, another frame
    // size, or 2 instead of 1 in the top byte. An empty list means that no recorder was
    // recognised.
    struct Case {
        const char* what;
        W words;
        QSize frame;
        QStringList brands;
    } cases[] = {
        {"3GP: a 28-byte first box, mp42 and 3gp4", {0x1C, fourcc("mp42"), 0, fourcc("3gp4")}, hd,
         {QStringLiteral("Mobile MPEG4")}},
        {"3GP with another major brand", {0x1C, fourcc("isom"), 0, fourcc("3gp4")}, hd, {}},
        {"MP4: mp41 and isom", {0x18, fourcc("isom"), fourcc("mp41")}, hd, {QStringLiteral("Mobile MPEG4")}},
        {"a bare media data box", {0, 0, 0, 0, fourcc("mdat")}, hd, {QStringLiteral("Mobile MPEG4")}},
        {"Photo Booth", {0x20, fourcc("qt  "), 0, 0, 0, fourcc("wide"), 0x20000000}, vga,
         {QStringLiteral("Photo Booth")}},
        {"Photo Booth's header at another size", {0x20, fourcc("qt  "), 0, 0, 0, fourcc("wide"), 0x20000000}, hd,
         {}},
        {"Wirecast", {0x20, fourcc("ftyp"), 0, 0, 0, fourcc("wide"), 0x01000000}, hd, {QStringLiteral("Wirecast")}},
        {"Wirecast's rule fails on the top byte", {0x20, fourcc("ftyp"), 0, 0, 0, fourcc("wide"), 0x02000000}, hd,
         {}},
        {"nothing known", {0x14, fourcc("qt  ")}, vga, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MPEG4Parser::brandsFromHeader(c.words, c.frame), c.brands) << c.what;
}

TEST(MPEG4, PictureJudgementTable)
{
    const QSize frame(320, 240);
    QImage flat(frame, QImage::Format_RGB888);
    flat.fill(QColor(128, 128, 128));
    // A smooth top-to-bottom gradient: a real picture, and a small JPEG.
    QImage smooth(frame, QImage::Format_RGB888);
    // Red and green rise with the row while blue falls at half the pace, so no channel leaves 0 to
    // 255 over the 240 rows. The contrast check below depends on these exact values.
    for (int y = 0; y < smooth.height(); ++y)
        for (int x = 0; x < smooth.width(); ++x)
            smooth.setPixelColor(x, y, QColor(y, y, 255 - y / 2));
    QImage symmetric = smooth.copy();  // the rows at 20 % and 80 % alike
    for (int y = 0; y < symmetric.height(); ++y)
        for (int x = 0; x < symmetric.width(); ++x) {
            // Rows 48 and 192 both give 72 * 2 = 144, which makes the contrast zero. The largest
            // value is 240, at the top row.
            const int v = std::abs(y - 120) * 2;
            symmetric.setPixelColor(x, y, QColor(v, v, v));
        }
    struct Case {
        const char* what;
        std::optional<QImage> picture;
        QSize frame;
        bool good;
    } cases[] = {
        {"nil picture", std::nullopt, frame, false},
        {"empty picture", QImage(), frame, false},
        {"flat grey", flat, frame, false},
        {"smooth picture below the JPEG threshold", smooth, frame, true},
        {"a picture of another size than tried", smooth, QSize(640, 480), false},
        {"rows alike where they are compared, but no flat picture", symmetric, frame, true},
    };
    // The limit is 0.04 * 76800 + 3600 = 6672 bytes. Were the file larger, the smooth row could
    // pass on its length alone and would prove nothing about the other rule.
    ASSERT_LT(preview::jpegLength(smooth), qint64(0.04 * 320 * 240 + 3600)) << "the smooth case must be a small JPEG";
    for (const Case& c : cases)
        EXPECT_EQ(MPEG4Parser::goodPicture(c.picture, c.frame), c.good) << c.what;
    EXPECT_EQ(MPEG4Parser::contrast(std::nullopt), 0);
    EXPECT_EQ(MPEG4Parser::contrast(symmetric), 0);
    // Row 48 adds up to 48 + 48 + 231 = 327 and row 192 to 192 + 192 + 159 = 543. Four times the
    // difference is -864: the result keeps its sign, so code that uses it must expect negative
    // values.
    EXPECT_EQ(MPEG4Parser::contrast(smooth), 4 * ((48 + 48 + 231) - (192 + 192 + 159)));
    EXPECT_EQ(preview::jpegLength(std::nullopt), 0);
    // The tests judge pictures with their own measure; this keeps it in step with the one the
    // parsers' side uses.
    EXPECT_NEAR(preview::greySpread(smooth), greySpread(smooth), 0.01) << "the tests' measure";
}

}  // namespace

namespace {

TEST(CodecFamily, EachMemberIsRegisteredUnderItsNameWithItsSampleSize)
{
    // The registry has to be filled before the lookups below.
    parserRegistry::addBuiltIns();
    struct Case {
        const char* name;
        int chunk;
        float units;
    } cases[] = {{"JPEG", 10485760, 1},       {"MPEG4", 31457280, 3},    {"ProRes422", 83886080, 1},
                 {"REDCODE", 83886080, 1},    {"CineformHD", 83886080, 1}, {"AVCIntra", 41943040, 1},
                 {"DNxHD", 83886080, 1}};
    // The parsers are handed a bare pointer to the host, so it is made outside the loop and
    // outlives them.
    const auto host = codecHost();
    for (const Case& c : cases) {
        const auto entry = parserRegistry::find(QLatin1String(c.name));
        ASSERT_TRUE(entry) << c.name;
        EXPECT_EQ(entry->optimalChunkSize, c.chunk) << c.name;
        const std::unique_ptr<VideoParser> parser = parserRegistry::create(QLatin1String(c.name), host.get());
        ASSERT_TRUE(parser) << c.name;
        EXPECT_EQ(parser->timeUnits(), c.units) << c.name;
        // The registry returns the general parser type; the cast shows that the object behind it
        // belongs to the codec family.
        EXPECT_NE(dynamic_cast<CodecParser*>(parser.get()), nullptr) << c.name;
    }
}

}  // namespace
