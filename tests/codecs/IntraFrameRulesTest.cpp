// The frame rules of the intra-frame members (REDCODE, CineForm RAW, AVC-Intra,
// DNxHD) over bytes made frame by frame: what is added, with which description,
// and what is passed over.
#include "codecs/AVCIntraParser.h"
#include "codecs/CineformHDParser.h"
#include "codecs/DNxHDParser.h"
#include "codecs/REDCODEParser.h"
#include "tests/codecs/CodecTestSupport.h"

#include <QSize>

using namespace codectest;

namespace {

// ---------------------------------------------------------------- frames made byte by byte

// A REDCODE frame: its size, "REDV", a header with the picture's width and height
// at 24 and 28, then picture data.
QByteArray redFrame(quint32 length, quint32 width = 4096, quint32 height = 2160, quint32 seed = 1)
{
    QByteArray f = be32(length) + "REDV" + QByteArray(16, 0) + be32(width) + be32(height);
    return f + filler(int(length) - f.size(), seed);
}

// A CineForm tagged header with its width and height tags (0x14, 0x15).
QByteArray cineformHeader(int width, int height, quint32 second = 0x00020004)
{
    return be32(0x00010009) + be32(second) + be32(0x000C0003) + be32(0x00140000 | quint32(width)) +
           be32(0x00150000 | quint32(height));
}

// A CineForm frame of `length` bytes, from its tagged header to the next.
QByteArray cineformFrame(int length, int width = 1920, int height = 1080, quint32 seed = 2)
{
    const QByteArray h = cineformHeader(width, height);
    return h + filler(length - int(h.size()), seed);
}

// An AVC-Intra access unit of `length` bytes: delimiter (or the NAL type given),
// the SEI of payload type 5, then picture data.
QByteArray accessUnit(int length, quint8 nalType = 0x09, quint32 seed = 3)
{
    QByteArray u = QByteArray("\x00\x00\x01", 3) + char(nalType) + QByteArray("\x10\x00\x00\x00\x01\x06\x05\xFF", 8);
    return u + filler(length - int(u.size()), seed);
}

struct DNxShape {
    int samplesPerLine = 1920;
    bool tenBit = false;
    bool interlaced = false;
};

// A DNxHD frame of `length` bytes: the header prefix 00 00 02 80 01, the line width
// at 0x1A, the bit depth at 0x21 and the scan at 0x22, and the end marker.
QByteArray dnxFrame(int length, const DNxShape& shape = {}, quint32 seed = 4)
{
    QByteArray h(0x280, 0);
    h.replace(0, 5, QByteArray("\x00\x00\x02\x80\x01", 5));
    qToBigEndian(quint16(1080), h.data() + 0x18);
    qToBigEndian(quint16(shape.samplesPerLine), h.data() + 0x1A);
    h[0x21] = char(shape.tenBit ? 0x58 : 0x38);
    h[0x22] = char(shape.interlaced ? 0x8C : 0x88);
    return h + filler(length - int(h.size()) - 4, seed) + be32(0x600DC0DE);
}

QSize sizeOf(const movie::SampleDescription& d)
{
    return QSize(d.width(), d.height());
}

// ---------------------------------------------------------------- REDCODE

TEST(REDCODE, FramesAreCutByTheirSizeAndTheSearchSkipsWhatIsNoFrame)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        std::vector<quint64> offsets;
        std::vector<quint32> lengths;
    };
    const QByteArray a = redFrame(40000, 4096, 2160, 1);
    const QByteArray b = redFrame(52000, 4096, 2160, 2);
    // "RED" and 0x41 pass the masked search (bit 0x40 set) but are no "REDV".
    const QByteArray redA = be32(30000) + QByteArray("RED\x41", 4) + filler(30000, 5);
    const QByteArray empty = be32(0) + "REDV" + filler(40, 6);
    const QByteArray huge = be32(0x03FFFFFF) + "REDV" + filler(40, 7);
    const Case cases[] = {
        {"no frame", filler(200000), {}, {}},
        {"two frames back to back", a + b, {0, 40000}, {40000, 52000}},
        {"junk before and between", filler(777) + a + filler(999, 8) + b, {777, 777 + 40000 + 999}, {40000, 52000}},
        {"zeros before a frame", QByteArray(5000, 0) + a, {5000}, {40000}},
        {"RED followed by 0x41 is passed over", filler(100, 11) + redA + a, {quint64(100 + redA.size())}, {40000}},
        {"a size of zero and one beyond the buffer move on", empty + huge + a,
         {quint64(empty.size() + huge.size())}, {40000}},
    };
    for (const Case& c : cases) {
        Scan<REDCODEParser> run(c.bytes);
        EXPECT_EQ(run.offsets(), c.offsets) << c.what;
        EXPECT_EQ(run.lengths(), c.lengths) << c.what;
    }
}

TEST(REDCODE, DimensionsFrom201To65535AreWrittenAndTheDataSizeIsKept)
{
    struct Case {
        quint32 width, height;
        QSize described;  // the fallback is the 1920 x 1080 frame tried
    } cases[] = {
        {4096, 2160, {4096, 2160}},
        {200, 2160, {1920, 2160}},
        {201, 201, {201, 201}},
        {65535, 65536, {65535, 1080}},
        {0, 0, {1920, 1080}},
    };
    for (const Case& c : cases) {
        Scan<REDCODEParser> run(redFrame(30000, c.width, c.height));
        ASSERT_EQ(run.parser->addedFrames().size(), 1u) << c.width;
        const movie::SampleDescription& d = run.parser->addedFrames()[0].description;
        EXPECT_EQ(sizeOf(d), c.described) << c.width << " x " << c.height;
        EXPECT_EQ(d.codecType(), movie::fourcc("REDC"));
        EXPECT_NE(d.dataSize(), 30000u) << "the frame's length is not written as the data size";
    }
    // The search's test: "RED@" on its own, or after a word that could be a size.
    struct Word {
        quint32 word, next;
        bool may;
    } words[] = {
        {40000, 0x52454456, true},       // size then "REDV"
        {40000, 0x52454441, true},       // size then "REDA": passes, then refused
        {40000, 0x52454400, false},      // bit 0x40 clear
        {0x04000000, 0x52454456, false}, // 64 MiB is no plausible size
        {0x52454440, 0, true},           // the word itself
    };
    for (const Word& w : words)
        EXPECT_EQ(REDCODEParser::mayStartFrame(w.word, w.next), w.may) << std::hex << w.word << " " << w.next;
}

// ---------------------------------------------------------------- CineForm RAW

// Behind the last header a CineForm scan needs 1,240,008 bytes to look for the next.
const QByteArray kCineformTail = filler(1300000, 98);

TEST(CineForm, SamplesRunFromHeaderToHeaderAtLeast300000BytesApart)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        std::vector<quint64> offsets;
        std::vector<quint32> lengths;
    };
    const QByteArray lead = filler(1000, 9);
    const QByteArray alternate = cineformHeader(1920, 1080, 0x00020003) + filler(400000, 10);
    const Case cases[] = {
        {"no header", filler(2000000), {}, {}},
        {"299999 bytes apart: nothing", lead + cineformFrame(299999) + cineformHeader(1920, 1080) + kCineformTail, {}, {}},
        {"300000 bytes apart: one", lead + cineformFrame(300000) + cineformHeader(1920, 1080) + kCineformTail, {1000},
         {300000}},
        {"the other header word; a header closer than 300000 bytes starts the next frame",
         lead + alternate + cineformFrame(100000) + cineformFrame(350000) + cineformHeader(1920, 1080) + kCineformTail,
         {1000, 1000 + 400020 + 100000}, {400020, 350000}},
        // The buffer holds 4 bytes a pixel of the 1920 x 1080 frame tried and 4096 more.
        {"longer than the buffer: not added", lead + cineformFrame(1920 * 1080 * 4 + 4097) + cineformHeader(1920, 1080) + kCineformTail,
         {}, {}},
    };
    for (const Case& c : cases) {
        Scan<CineformHDParser> run(c.bytes);
        EXPECT_EQ(run.offsets(), c.offsets) << c.what;
        EXPECT_EQ(run.lengths(), c.lengths) << c.what;
    }
}

TEST(CineForm, TheHeadersTagsGiveTheSizeAndA576LineFieldIsDoubled)
{
    const auto at = [](const QByteArray& b) {
        return [b](quint64 a) { return a + 4 <= quint64(b.size()) ? qFromBigEndian<quint32>(b.constData() + a) : 0u; };
    };
    struct Case {
        const char* what;
        QByteArray header;
        QSize size;
    } cases[] = {
        {"1920 x 1080", cineformHeader(1920, 1080), {1920, 1080}},
        {"1920 x 576 is a field of 3840 x 1152", cineformHeader(1920, 576), {3840, 1152}},
        {"a width tag without a height tag after it",
         be32(0x00010009) + be32(0x00020004) + be32(0x00140780) + be32(0x00160438), {1920, 0}},
        {"tags beyond 200 bytes are not read", be32(0x00010009) + be32(0x00020004) + filler(200) + be32(0x00140780),
         {0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CineformHDParser::dimensions(at(c.header + filler(300)), 0), c.size) << c.what;

    // A header at the window's very start is passed over by the search.
    Scan<CineformHDParser> run(filler(64) + cineformFrame(320000, 1920, 576) + cineformHeader(1920, 576) + kCineformTail);
    const movie::SampleDescription reference = VideoParser::getSampleDescriptionFrom(QStringLiteral("refCineformHD"));
    ASSERT_FALSE(reference.empty()) << "refCineformHD.mov is missing from the build";
    ASSERT_EQ(run.parser->addedFrames().size(), 1u);
    const movie::SampleDescription& d = run.parser->addedFrames()[0].description;
    EXPECT_EQ(sizeOf(d), QSize(3840, 1152));
    EXPECT_EQ(d.codecType(), movie::fourcc("CFHD"));
    EXPECT_EQ(d.dataSize(), reference.dataSize()) << "the reference movie's data size is kept";
}

// ---------------------------------------------------------------- AVC-Intra

// Room behind the access units: none is sought within 480,000 bytes of the end.
const QByteArray kIntraTail = accessUnit(500000, 0x09, 97);

TEST(AVCIntra, AccessUnitsOfTheFourClassesInTheirOrder)
{
    EXPECT_TRUE(AVCIntraParser::isAccessUnitStart(0x00000109, 0x010605FF));
    EXPECT_TRUE(AVCIntraParser::isAccessUnitStart(0x0000010C, 0x010605FF)) << "a filler unit before the SEI";
    EXPECT_FALSE(AVCIntraParser::isAccessUnitStart(0x00000110, 0x010605FF));
    EXPECT_FALSE(AVCIntraParser::isAccessUnitStart(0x00000109, 0x010605FE));
    EXPECT_FALSE(AVCIntraParser::isAccessUnitStart(0x00000107, 0x010605FF));

    struct Case {
        const char* what;
        QByteArray bytes;
        std::vector<quint64> offsets;
        QSize picture;
    };
    const auto units = [](int length, int n) {
        QByteArray b;
        for (int i = 0; i < n; ++i)
            b += accessUnit(length, i % 2 ? 0x0C : 0x09, quint32(20 + i));
        return b;
    };
    const Case cases[] = {
        {"236032: 1280 x 720, also confirmed at 472064", units(236032, 3) + kIntraTail, {0, 236032, 472064}, {1280, 720}},
        {"472064: 1920 x 1080", units(472064, 2) + kIntraTail, {0, 472064}, {1920, 1080}},
        {"116224: 960 x 720", filler(333) + units(116224, 3) + kIntraTail, {333, 333 + 116224, 333 + 2 * 116224},
         {960, 720}},
        {"140288: 960 x 720", units(140288, 2) + kIntraTail, {0, 140288}, {960, 720}},
        {"another size is garbage", units(200000, 4) + kIntraTail, {}, {}},
        {"no access unit", filler(1500000), {}, {}},
    };
    for (const Case& c : cases) {
        Scan<AVCIntraParser> run(c.bytes);
        EXPECT_EQ(run.offsets(), c.offsets) << c.what;
        for (const auto& f : run.parser->addedFrames()) {
            EXPECT_EQ(sizeOf(f.description), c.picture) << c.what;
            EXPECT_EQ(f.description.dataSize(), 0u) << c.what;
            EXPECT_EQ(f.description.codecType(), movie::fourcc("AVCI")) << c.what;
        }
    }
    // An access unit no class confirms is garbage: the search resumes a byte on.
    Scan<AVCIntraParser> run(units(236032, 1) + accessUnit(12) + filler(480000));
    EXPECT_EQ(run.offsets(), std::vector<quint64>{0});
    EXPECT_EQ(run.traces.filter(QStringLiteral("Garbage at Addr 236032\n")).size(), 1) << run.traces.join("").toStdString();
}

// ---------------------------------------------------------------- DNxHD

TEST(DNxHD, TheReferenceMovieByFrameSizeLineWidthBitDepthAndScan)
{
    EXPECT_EQ(DNxHDParser::header(0x04380500, 0x00005888).samplesPerLine, 0x0500);
    EXPECT_TRUE(DNxHDParser::header(0, 0x00005888).tenBit);
    EXPECT_FALSE(DNxHDParser::header(0, 0x00003888).tenBit);
    EXPECT_TRUE(DNxHDParser::header(0, 0x0000388C).interlaced);
    EXPECT_FALSE(DNxHDParser::header(0, 0x00003888).interlaced);
    struct Case {
        quint32 size;
        DNxHDParser::Header header;
        const char* movie;
    } cases[] = {
        {917504, {1280, false, false}, "refDNxHD720"},   {917504, {1280, true, true}, "refDNxHD720-10"},
        {917504, {1920, false, true}, "refDNxHD1080i"},  {917504, {1920, true, true}, "refDNxHD1080i-10"},
        {917504, {1920, false, false}, "refDNxHD1080p"}, {917504, {1920, true, false}, "refDNxHD1080p-10"},
        {606208, {1280, true, false}, "refDNxHD720"},    {606208, {1920, true, true}, "refDNxHD1080i"},
        {606208, {1920, true, false}, "refDNxHD1080p"},  {188416, {1280, true, true}, "refDNxHD1080p-36"},
        {188416, {1920, false, false}, "refDNxHD1080p-36"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DNxHDParser::referenceMovie(c.size, c.header), QLatin1String(c.movie)) << c.size;
        EXPECT_FALSE(VideoParser::getSampleDescriptionFrom(QLatin1String(c.movie)).empty())
            << c.movie << ".mov is missing from the build";
    }
}

// Room behind the frames: none is sought within 1,000,000 bytes of the end.
const QByteArray kDNxTail = filler(1000100, 96);

TEST(DNxHD, FramesOfTheThreeSizesAtMostFive)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        std::vector<quint64> offsets;
        quint32 length;
        const char* movie;
    };
    const auto frames = [](int length, int n, const DNxShape& shape = {}) {
        QByteArray b;
        for (int i = 0; i < n; ++i)
            b += dnxFrame(length, shape, quint32(30 + i));
        return b;
    };
    // A frame confirmed at 917504 bytes by an end marker and at 188416 by the next header.
    QByteArray both = frames(188416, 6);
    qToBigEndian(quint32(0x600DC0DE), both.data() + 917504 - 4);
    const std::vector<quint64> five{0, 188416, 2 * 188416, 3 * 188416, 4 * 188416};
    const Case cases[] = {
        {"six frames: five are added", frames(188416, 6) + kDNxTail, five, 188416, "refDNxHD1080p-36"},
        {"the smallest size confirmed wins", both + kDNxTail, five, 188416, "refDNxHD1080p-36"},
        {"917504, ten-bit interlaced", filler(55) + frames(917504, 2, {1920, true, true}) + kDNxTail, {55, 55 + 917504},
         917504, "refDNxHD1080i-10"},
        {"606208 at 1280 samples a line", frames(606208, 2, {1280}) + kDNxTail, {0, 606208}, 606208, "refDNxHD720"},
        {"another size is none", frames(300000, 5) + kDNxTail, {}, 0, ""},
        // The header's first byte lies before the file: there is no frame to read.
        {"the prefix cut at the file's start", dnxFrame(188416).mid(1) + frames(188416, 1) + kDNxTail,
         {188415}, 188416, "refDNxHD1080p-36"},
    };
    for (const Case& c : cases) {
        Scan<DNxHDParser> run(c.bytes);
        EXPECT_EQ(run.offsets(), c.offsets) << c.what;
        const movie::SampleDescription reference =
            c.movie[0] ? VideoParser::getSampleDescriptionFrom(QLatin1String(c.movie)) : movie::SampleDescription();
        for (const auto& f : run.parser->addedFrames()) {
            EXPECT_EQ(f.length, c.length) << c.what;
            EXPECT_EQ(f.description.dataSize(), c.length) << c.what;
            EXPECT_EQ(CodecParser::withFrame(f.description, reference.width(), reference.height(), reference.dataSize())
                          .bytes(),
                      reference.bytes())
                << c.what << ": the description of " << c.movie;
        }
    }
}

}  // namespace
