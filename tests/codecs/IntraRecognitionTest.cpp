// How the intra-frame members recognise the frames today's encoders and cameras
// write: DNxHR's headers and raster-dependent sizes, AVC-Intra units of every class
// and frame-rate family, CineForm frames under 300000 bytes, ProRes 4444, and
// frames wrapped in MXF's KLV packets.
#include "codecs/AVCIntraParser.h"
#include "codecs/CineformHDParser.h"
#include "codecs/DNxHDParser.h"
#include "codecs/ProRes422Parser.h"
#include "tests/codecs/CodecTestSupport.h"

#include <QSize>

using namespace codectest;

namespace {

const QByteArray kPictureKey("\x06\x0E\x2B\x34\x01\x02\x01\x01\x0D\x01\x03\x01\x15\x01\x05\x00", 16);
const QByteArray kFillKey("\x06\x0E\x2B\x34\x01\x01\x01\x02\x03\x01\x02\x10\x01\x00\x00\x00", 16);
const QByteArray kSystemKey("\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x03\x01\x04\x01\x01\x00", 16);

// A KLV packet header as FFmpeg's muxer writes it: the key, then a 4-byte BER length.
QByteArray klv(const QByteArray& key, quint32 length)
{
    return key + char(0x83) + be32(length).mid(1);
}

// What MXF puts between two pictures: a fill packet, a system item, the next
// picture element's key and length.
// The key with one byte changed.
QByteArray withByte(QByteArray key, int at, char value)
{
    key[at] = value;
    return key;
}

QByteArray betweenPictures(quint32 nextLength)
{
    return klv(kFillKey, 300) + QByteArray(300, 0) + klv(kSystemKey, 57) + filler(57, 40) + klv(kPictureKey, nextLength);
}

// An AVC-Intra access unit as FFmpeg's encoder writes it: a 4-byte start code and
// the delimiter, then the sequence parameter set of an intra profile (122: High
// 4:2:2 Intra, 110: High 10 Intra), then picture data; `length` bytes in all.
QByteArray fullUnit(int length, quint8 profile = 122, quint32 seed = 50)
{
    QByteArray u = QByteArray("\x00\x00\x00\x01\x09\x10\x00\x00\x00\x01\x67", 11) + char(profile) + char(0x10);
    return u + filler(length - int(u.size()), seed);
}

// A DNxHR frame: the header prefix 00 00 02 80 03, the raster at 0x18 (lines) and
// 0x1A (samples per line), the bit depth at 0x21, the compression ID at 0x28, the
// end marker; `length` bytes in all.
QByteArray hrFrame(int length, quint32 cid, int width, int height, quint8 depth = 0x38, quint32 seed = 60)
{
    QByteArray h(0x280, 0);
    h.replace(0, 8, QByteArray("\x00\x00\x02\x80\x03\x01\x80\xA0", 8));
    qToBigEndian(quint16(height), h.data() + 0x18);
    qToBigEndian(quint16(width), h.data() + 0x1A);
    h[0x21] = char(depth);
    h[0x22] = char(0x88);
    qToBigEndian(cid, h.data() + 0x28);
    return h + filler(length - int(h.size()) - 4, seed) + be32(0x600DC0DE);
}

// A CineForm frame header with its channel table (as the encoder writes 4:2:2: three
// channels), the width and height tags, then the channels' data.
QByteArray cineformFrame(const std::vector<quint32>& channels, int headerLength = 108, int width = 1280,
                         int height = 720, quint32 seed = 70)
{
    QByteArray f = be32(0x00010009) + be32(0x00020000 | quint32(channels.size()));
    quint32 total = 0;
    for (quint32 c : channels) {
        f += be32(c);
        total += c;
    }
    f += be32(0x00140000 | quint32(width)) + be32(0x00150000 | quint32(height));
    f += filler(headerLength - int(f.size()), seed + 1);
    return f + filler(int(total), seed);
}

std::vector<quint64> offsetsOf(const CodecParser& parser)
{
    std::vector<quint64> out;
    for (const auto& f : parser.addedFrames())
        out.push_back(f.offset);
    return out;
}

std::vector<quint32> lengthsOf(const CodecParser& parser)
{
    std::vector<quint32> out;
    for (const auto& f : parser.addedFrames())
        out.push_back(f.length);
    return out;
}

QSize sizeOf(const movie::SampleDescription& d)
{
    return QSize(d.width(), d.height());
}

}  // namespace

// ---------------------------------------------------------------- KLV packets

TEST(KLV, OnlyASMPTELabelAndASaneBERLengthMakeAPacketHeader)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        bool valid;
        quint32 headerLength;
        quint64 valueLength;
        bool picture;
    } cases[] = {
        {"a picture element, 4-byte length", klv(kPictureKey, 472576), true, 20, 472576, true},
        {"a picture element, short length", kPictureKey + char(0x7F), true, 17, 127, true},
        {"the SDTI-CP picture item of D10", withByte(kPictureKey, 12, '\x05') + char(0x81) + char(0x40),
         true, 18, 64, true},
        {"fill", klv(kFillKey, 472), true, 20, 472, false},
        {"a system item of a group", klv(kSystemKey, 57), true, 20, 57, false},
        {"a sound element is no picture",
         klv(withByte(kPictureKey, 12, '\x16'), 8008), true, 20, 8008, false},
        {"8 length bytes", kPictureKey + QByteArray("\x88\x00\x00\x00\x00\x00\x00\x10\x00", 9), true, 25, 4096, true},
        {"another designator", klv(withByte(kPictureKey, 3, '\x35'), 100), false, 0, 0, false},
        {"category 0", klv(withByte(kPictureKey, 4, '\x00'), 100), false, 0, 0, false},
        {"category 5", klv(withByte(kPictureKey, 4, '\x05'), 100), false, 0, 0, false},
        {"no registry", klv(withByte(kPictureKey, 5, '\x00'), 100), false, 0, 0, false},
        {"structure byte 2", klv(withByte(kPictureKey, 6, '\x02'), 100), false, 0, 0, false},
        {"BER 0x80 (indefinite)", kPictureKey + char(0x80) + QByteArray(8, 0), false, 0, 0, false},
        {"BER with 9 bytes", kPictureKey + char(0x89) + QByteArray(9, 1), false, 0, 0, false},
        {"longer than 64 MiB", kPictureKey + char(0x84) + be32((64u << 20) + 1), false, 0, 0, false},
        {"64 MiB", kPictureKey + char(0x84) + be32(64u << 20), true, 21, 64u << 20, true},
    };
    for (const Case& c : cases) {
        const QByteArray b = c.bytes + QByteArray(16, 0);
        const auto at = [&b](quint64 a) {
            return a + 4 <= quint64(b.size()) ? qFromBigEndian<quint32>(b.constData() + a) : 0u;
        };
        const std::optional<CodecParser::KLVHeader> h = CodecParser::klvHeader(at, 0);
        ASSERT_EQ(h.has_value(), c.valid) << c.what;
        if (!h)
            continue;
        EXPECT_EQ(h->headerLength, c.headerLength) << c.what;
        EXPECT_EQ(h->valueLength, c.valueLength) << c.what;
        EXPECT_EQ(h->picture, c.picture) << c.what;
    }
}

// ---------------------------------------------------------------- AVC-Intra

// Room behind the units: none is sought within 480,000 bytes of the end.
const QByteArray kIntraTail = filler(600000, 91);

TEST(AVCIntraRecognition, EveryClassRasterAndFrameRateFamilyWithOrWithoutParameterSets)
{
    EXPECT_TRUE(AVCIntraParser::isAccessUnitStart(0x00000109, 0x01677A10)) << "class 100's parameter set";
    EXPECT_TRUE(AVCIntraParser::isAccessUnitStart(0x00000109, 0x01676E10)) << "class 50's parameter set";
    EXPECT_FALSE(AVCIntraParser::isAccessUnitStart(0x00000109, 0x01676410)) << "High profile: no intra class";
    EXPECT_FALSE(AVCIntraParser::isAccessUnitStart(0x00000109, 0x01687A10)) << "a picture parameter set";
    EXPECT_FALSE(AVCIntraParser::isAccessUnitStart(0x00000109, 0x01677A00)) << "High 4:2:2 of a long-GOP stream";
    EXPECT_FALSE(AVCIntraParser::isAccessUnitStart(0x00000109, 0x01676E00)) << "High 10 of a long-GOP stream";

    struct Case {
        int length;
        QSize picture;
    } cases[] = {
        // As the encoder's units measure, with their parameter sets, and 512 bytes less
        // as cameras record all but the first.
        {284160, {1280, 720}},  {568320, {1920, 1080}}, {232448, {1440, 1080}}, {280576, {1440, 1080}},
        {236544, {1280, 720}},  {472576, {1920, 1080}}, {116736, {960, 720}},   {140800, {960, 720}},
        {284672, {1280, 720}},  {568832, {1920, 1080}}, {232960, {1440, 1080}}, {281088, {1440, 1080}},
    };
    for (const Case& c : cases) {
        const QByteArray lead = filler(777, 92);
        QByteArray bytes = lead;
        for (int i = 0; i < 3; ++i)
            bytes += fullUnit(c.length, c.picture.width() == 1920 || c.picture.width() == 1280 ? 122 : 110, quint32(i));
        Scan<AVCIntraParser> run(bytes + fullUnit(1000) + kIntraTail);
        // The unit begins with its start code's leading zero.
        const quint64 first = quint64(lead.size());
        EXPECT_EQ(offsetsOf(*run.parser), (std::vector<quint64>{first, first + quint64(c.length), first + 2 * quint64(c.length)}))
            << c.length;
        for (const auto& f : run.parser->addedFrames()) {
            EXPECT_EQ(f.length, quint32(c.length));
            EXPECT_EQ(sizeOf(f.description), c.picture) << c.length;
        }
    }
}

TEST(AVCIntraRecognition, UnitsInMXFPacketsAreChainedAcrossTheKeys)
{
    constexpr int kUnit = 236544;
    struct Case {
        const char* what;
        QByteArray bytes;
        std::vector<quint64> offsets;
    };
    const QByteArray first = klv(kPictureKey, kUnit);
    const QByteArray a = fullUnit(kUnit, 122, 1), b = fullUnit(kUnit, 122, 2), c = fullUnit(kUnit, 122, 3);
    const QByteArray between = betweenPictures(kUnit);
    const quint64 step = quint64(a.size() + between.size());
    // A key one byte off the SMPTE designator wraps nothing of ours.
    QByteArray forged = between;
    forged.replace(forged.size() - 20, 4, QByteArray("\x06\x0E\x2B\x35", 4));
    const Case cases[] = {
        {"fill, a system item and the next key between the units", first + a + between + b + between + c + between + fullUnit(1000) + kIntraTail,
         {20, 20 + step, 20 + 2 * step}},
        {"a forged key ends the chain", first + a + forged + b + forged + c + kIntraTail, {}},
        {"the bare key and length", first + a + klv(kPictureKey, kUnit) + b + klv(kPictureKey, kUnit) + c + kIntraTail,
         {20, 20 + kUnit + 20}},
    };
    for (const Case& k : cases) {
        Scan<AVCIntraParser> run(k.bytes);
        EXPECT_EQ(offsetsOf(*run.parser), k.offsets) << k.what;
    }
}

// ---------------------------------------------------------------- DNxHR

TEST(DNxHRRecognition, TheFrameSizeFollowsFromTheCompressionIDAndTheRaster)
{
    struct Case {
        quint32 cid;
        int width, height;
        quint32 bytes;
    } cases[] = {
        // As FFmpeg's encoder writes them, profile by profile.
        {1270, 1920, 1080, 1835008}, {1271, 1920, 1080, 917504}, {1272, 1920, 1080, 917504},
        {1273, 1920, 1080, 606208},  {1274, 1920, 1080, 188416}, {1270, 1280, 720, 811008},
        {1271, 1280, 720, 405504},   {1273, 1280, 720, 266240},  {1274, 1280, 720, 81920},
        {1270, 1000, 600, 536576},   {1274, 1000, 600, 53248},   {1274, 3840, 2160, 749568},
        // Never under 8192 bytes; other IDs and empty rasters give none.
        {1274, 16, 16, 8192},        {1269, 1920, 1080, 0},      {1275, 1920, 1080, 0},
        {1253, 1920, 1080, 0},       {1272, 0, 1080, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DNxHDParser::hrFrameSize(c.cid, c.width, c.height), c.bytes) << c.cid << " " << c.width << "x" << c.height;

    EXPECT_TRUE(DNxHDParser::isHRHeaderWord(0x00028003));
    EXPECT_TRUE(DNxHDParser::isHRHeaderWord(0x00038C03)) << "a 4K frame's longer header";
    EXPECT_FALSE(DNxHDParser::isHRHeaderWord(0x00028001)) << "DNxHD's";
    EXPECT_FALSE(DNxHDParser::isHRHeaderWord(0x00027C03)) << "a data offset under 0x280";
    EXPECT_FALSE(DNxHDParser::isHRHeaderWord(0x00217403)) << "a data offset over 0x2170";
    EXPECT_FALSE(DNxHDParser::isHRHeaderWord(0x00028203)) << "a data offset no multiple of 4";
    EXPECT_FALSE(DNxHDParser::isHRHeaderWord(0x01028003));
}

// Room behind the frames: none is sought within 1,000,000 bytes of the end.
const QByteArray kDNxTail = filler(1000100, 95);

TEST(DNxHRRecognition, FramesOfTheirRastersSizeInMovieOrMXF)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        std::vector<quint64> offsets;
        quint32 length;
        QSize picture;
    };
    const auto frames = [](int n, quint32 cid, int width, int height, quint8 depth, const QByteArray& between = {}) {
        const quint32 length = DNxHDParser::hrFrameSize(cid, width, height);
        QByteArray b;
        for (int i = 0; i < n; ++i)
            b += hrFrame(int(length), cid, width, height, depth, quint32(80 + i)) + between;
        return b;
    };
    const QByteArray mxfBetween = betweenPictures(405504);
    const quint64 mxfStep = 405504 + quint64(mxfBetween.size());
    // A frame whose size the raster does not give: no end marker where it should be.
    const QByteArray wrong = hrFrame(400000, 1272, 1280, 720, 0x38, 88) + hrFrame(400000, 1272, 1280, 720, 0x38, 89);
    const Case cases[] = {
        {"720p HQ, back to back", filler(99) + frames(3, 1272, 1280, 720, 0x38) + kDNxTail, {99, 99 + 405504, 99 + 2 * 405504},
         405504, {1280, 720}},
        {"720p HQX, 12-bit, in MXF", klv(kPictureKey, 405504) + frames(3, 1271, 1280, 720, 0x78, mxfBetween) + kDNxTail,
         {20, 20 + mxfStep, 20 + 2 * mxfStep}, 405504, {1280, 720}},
        {"540p 4:4:4, six frames: five", frames(6, 1270, 960, 540, 0x58) + kDNxTail,
         {0, 458752, 2 * 458752, 3 * 458752, 4 * 458752}, 458752, {960, 540}},
        {"a size the raster does not give", wrong + kDNxTail, {}, 0, {}},
    };
    for (const Case& c : cases) {
        Scan<DNxHDParser> run(c.bytes);
        EXPECT_EQ(offsetsOf(*run.parser), c.offsets) << c.what;
        for (const auto& f : run.parser->addedFrames()) {
            EXPECT_EQ(f.length, c.length) << c.what;
            EXPECT_EQ(sizeOf(f.description), c.picture) << c.what;
            EXPECT_EQ(f.description.dataSize(), c.length) << c.what;
        }
    }
}

// ---------------------------------------------------------------- CineForm

// Behind the last header a CineForm scan needs 1,240,008 bytes to look for the next.
const QByteArray kCineformTail = filler(1300000, 97);

TEST(CineFormRecognition, FramesUnder300000BytesThatTheirChannelTableAccountsFor)
{
    const std::vector<quint32> channels{118776, 78156, 68344};  // a 720-line frame of the encoder
    const quint32 frame = 108 + 118776 + 78156 + 68344;
    struct Case {
        const char* what;
        QByteArray bytes;
        std::vector<quint64> offsets;
        std::vector<quint32> lengths;
    };
    const QByteArray next = cineformFrame({1000, 1000, 1000});
    const Case cases[] = {
        {"three frames of 265384 bytes", filler(500) + cineformFrame(channels) + cineformFrame(channels, 108, 1280, 720, 71) +
                                             cineformFrame(channels, 108, 1280, 720, 72) + next + kCineformTail,
         {500, 500 + frame, 500 + 2 * frame}, {frame, frame, frame}},
        {"the table lists more than lies before the next header",
         filler(500) + cineformFrame(channels).left(int(frame) - 1000) + next + kCineformTail, {}, {}},
        {"a frame header of 5000 bytes before the channels",
         filler(500) + cineformFrame(channels, 5000) + next + kCineformTail, {}, {}},
        {"a channel of no bytes", filler(500) + cineformFrame({118776, 0, 68344}) + next + kCineformTail, {}, {}},
    };
    for (const Case& c : cases) {
        Scan<CineformHDParser> run(c.bytes);
        EXPECT_EQ(offsetsOf(*run.parser), c.offsets) << c.what;
        EXPECT_EQ(lengthsOf(*run.parser), c.lengths) << c.what;
    }
}

// ---------------------------------------------------------------- ProRes

TEST(ProResRecognition, TheFamilyMemberFromTheGoodFilesCodeOrTheFramesChroma)
{
    const movie::FourCC none = 0, ap4x = movie::fourcc("ap4x"), ap4h = movie::fourcc("ap4h"),
                        apch = movie::fourcc("apch"), apco = movie::fourcc("apco");
    struct Case {
        movie::FourCC good;
        quint8 flags;
        const char* name;
    } cases[] = {
        {none, 0x80, "ProRes 422"},  {none, 0xC0, "ProRes 4444"}, {none, 0xC4, "ProRes 4444"},
        {none, 0x00, "ProRes 422"},  {ap4x, 0xC0, "ProRes 4444 XQ"}, {ap4h, 0x80, "ProRes 4444"},
        {apch, 0xC0, "ProRes 4444"}, {apco, 0x80, "ProRes 422"}, {apch, 0x80, "ProRes 422"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProRes422Parser::formatName(c.good, c.flags), QLatin1String(c.name)) << c.good << " " << int(c.flags);
}
