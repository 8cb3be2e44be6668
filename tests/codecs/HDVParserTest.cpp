// The HDV and XDCAM rules: what a sequence header and its extension name, and how
// groups of pictures made byte by byte are cut into samples.
#include "codecs/HDVParser.h"
#include "tests/codecs/CodecTestSupport.h"

#include <QSet>
#include <gtest/gtest.h>

using namespace codectest;

namespace {

struct Sequence {
    int width = 1440, height = 1080;
    int rateCode = 3;
    // The default is 62500 * 400 = 25,000,000 bit/s. The field has 18 bits, so it holds at most
    // 262143.
    quint32 bitRate = 62500;  // in units of 400 bit/s
    int progressive = 0;      // -1: no sequence extension
};

// A sequence header with its extension and a group header.
QByteArray sequenceHeader(const Sequence& s)
{
    QByteArray h = be32(0x000001B3);
    // Width and height are 12 bits each, packed into three bytes: 1440 = 0x5A0 and 1080 = 0x438
    // become 5A 04 38.
    h += char(s.width >> 4);
    h += char(((s.width & 0xF) << 4) | (s.height >> 8));
    h += char(s.height & 0xFF);
    // From the top: 4 bits of aspect ratio, 4 of frame rate, 18 of bit rate, a marker bit and the
    // start of the buffer size. The default sequence gives 0x333D0930. The mask keeps a bit rate
    // that is too large from spilling into the rate code.
    h += be32((3u << 28) | (quint32(s.rateCode) << 24) | ((s.bitRate & 0x3FFFF) << 6) | (1u << 5) | 0x10);
    h += char(0x40);
    // The scan type is bit 19 of the extension's word, so a stream without the extension says
    // nothing about it. Header, extension and group header take 12 + 10 + 8 = 30 bytes.
    if (s.progressive >= 0)
        h += be32(0x000001B5) + be32((1u << 28) | (0x44u << 20) | (quint32(s.progressive) << 19) | (1u << 17)) +
             QByteArray("\x00\x01", 2);
    // The length is passed along because the bytes contain zeros, at which a plain string would
    // end.
    return h + be32(0x000001B8) + QByteArray("\x08\x00\x00\x40", 4);
}

// A picture of `length` bytes, its coding extension at 8 (or `extensionAt`).
QByteArray picture(int length, quint32 seed, int extensionAt = 8)
{
    // The start code takes 4 bytes, so the default of 8 leaves 4 of filler before the extension. A
    // picture needs at least extensionAt + 4 bytes, or the filler length below turns negative.
    QByteArray p = be32(0x00000100) + filler(extensionAt - 4, seed) + be32(0x000001B5);
    return p + filler(length - p.size(), seed + 1);
}

// A group: the sequence header and the intra picture make the first `lengths[0]`
// bytes, the other pictures follow.
QByteArray group(const Sequence& s, const std::vector<int>& lengths, quint32 seed = 1)
{
    QByteArray g = sequenceHeader(s);
    // The header counts towards the first length: with 30 bytes of header and a length of 20000
    // the intra picture has 19970. The sample therefore begins at the sequence header.
    g += picture(lengths[0] - g.size(), seed);
    for (std::size_t i = 1; i < lengths.size(); ++i)
        g += picture(lengths[i], seed + quint32(i) * 2);
    return g;
}

QByteArray groups(const Sequence& s, int count, const std::vector<int>& lengths)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += group(s, lengths, quint32(10 * i + 1));
    // The header that closes the last group, and room behind it.
    return out + sequenceHeader(s) + filler(5000, 99);
}

TEST(HDV, SequenceHeadersNameTheFormatAndVariant)
{
    // Bit rates are in units of 400 bit/s, so 87500 is 35 Mbit/s and 250000 is 100. Larger rates
    // lose their top bit in the 18-bit field: 356 + 262144 = 262500, which is 105 Mbit/s, and it
    // must still be recognised.
    struct Case {
        const char* what;
        Sequence s;
        const char* descr;
        const char* code;
        bool nanoFlash;
    } cases[] = {
        {"1080i HDV at 25 Mbit/s, 25 frames", {1440, 1080, 3, 62500, 0}, "HDV", "hdv3", false},
        {"1080i HDV at 25 Mbit/s, 29.97 frames", {1440, 1080, 4, 62500, 0}, "HDV", "hdv2", false},
        {"1080p HDV 23.976", {1440, 1080, 1, 45750, 1}, "HDV", "hdv6", false},
        {"720p HDV at 59.94", {1280, 720, 7, 62500, 1}, "HDV", "hdv9", false},
        {"720p HDV at 50", {1280, 720, 6, 62500, 1}, "HDV", "hdva", false},
        {"1080i HDV at 24: no such variant", {1440, 1080, 1, 62500, 0}, "HDV", "", false},
        {"XDCAM HD 35 Mbit/s 1080i 29.97", {1920, 1080, 4, 87500, 0}, "XDCAM", "xdvb", false},
        {"XDCAM HD 1440 wide at 35 Mbit/s", {1440, 1080, 3, 87500, 1}, "XDCAM", "xdv7", false},
        {"HD422 at 50 Mbit/s, progressive 23.976", {1920, 1080, 1, 125000, 1}, "XDCAM", "xd5d", false},
        {"HD422 at 100 Mbit/s, interlaced 25: nanoFlash", {1920, 1080, 3, 250000, 0}, "XDCAM", "xd5c", true},
        {"HD422 by v + 262144 a multiple of 500", {1920, 1080, 3, 356, 0},
         "XDCAM", "xd5c", true},
        {"1920 wide at 18.3 Mbit/s: HDV, no code", {1920, 1080, 4, 45750, 0}, "HDV", "", false},
        {"an unlisted rate keeps the size's name", {1920, 1080, 4, 12345, 0}, "XDCAM", "", false},
        {"no sequence extension: no scan type, no code", {1440, 1080, 3, 62500, -1}, "HDV", "", false},
    };
    for (const Case& c : cases) {
        const QByteArray h = sequenceHeader(c.s);
        int progressive = c.s.progressive;
        // The word at 3 is the last byte of the start code and the packed size, 0xB35A0438 for
        // 1440 x 1080; the word at 7 holds frame rate and bit rate. The scan type is passed in,
        // since neither word contains it.
        const HDVParser::Format f =
            HDVParser::formatOf(qFromBigEndian<quint32>(h.constData() + 3), qFromBigEndian<quint32>(h.constData() + 7),
                                progressive);
        EXPECT_EQ(f.width, c.s.width) << c.what;
        EXPECT_EQ(f.descr, QLatin1String(c.descr)) << c.what;
        EXPECT_EQ(f.code, QLatin1String(c.code)) << c.what;
        EXPECT_EQ(f.nanoFlash, c.nanoFlash) << c.what;
    }
    // A width of zero is how an unknown size is reported.
    EXPECT_EQ(HDVParser::formatOf(0xB32D0240, 0x33F424E0, 0).width, 0) << "720 x 576 is no HDV size";
    // The second word is zero here and in the next two lines, so the reference movie must be found
    // without a known frame rate or bit rate.
    EXPECT_EQ(HDVParser::formatOf(0xB35002D0, 0, 1).reference, QStringLiteral("refHDV720p24"));
    EXPECT_EQ(HDVParser::formatOf(0xB3780438, 0, 1).reference, QStringLiteral("refHDV1920x1080"));
    EXPECT_EQ(HDVParser::formatOf(0xB35A0438, 0, 1).reference, QStringLiteral("refHDV1440x1080p24"));

    // For hdva the limit lies between 9 and 10. The code hdv3 keeps its name in spite of a small
    // number, so the change does not apply to it.
    struct CodeCase {
        const char* code;
        int last;
        const char* reported;
    } codes[] = {{"hdv9", 5, "hdv1"}, {"hdva", 9, "hdv5"}, {"hdva", 10, "hdva"}, {"hdv3", 2, "hdv3"}};
    for (const CodeCase& c : codes)
        EXPECT_EQ(HDVParser::reportedCode(QLatin1String(c.code), c.last), QLatin1String(c.reported)) << c.code;

    // The extension may stand in either of the two later words, but one of them must have it. A
    // slice start, 0x101, is refused even with both.
    EXPECT_TRUE(HDVParser::isPictureStart(0x100, 0x1B5, 0));
    EXPECT_TRUE(HDVParser::isPictureStart(0x100, 0, 0x1B5));
    EXPECT_FALSE(HDVParser::isPictureStart(0x100, 0, 0));
    EXPECT_FALSE(HDVParser::isPictureStart(0x101, 0x1B5, 0x1B5));
}

TEST(HDV, GroupsArePicturesWithTheFirstTheKeyFrame)
{
    const Sequence hdv;
    const std::vector<int> shape{20000, 8000, 9000, 7000};
    struct Case {
        const char* what;
        QByteArray bytes;
        int groupsAdded;
        quint64 lead;
    };
    // This group of 36000 bytes is well formed apart from its size, so the scan has to pass over
    // its pictures as well as its header.
    const QByteArray dvd = group({720, 576, 3, 15000, 0}, {20000, 8000, 8000});
    const Case cases[] = {
        {"three closed groups", groups(hdv, 3, shape), 3, 0},
        {"five closed groups: four are added", groups(hdv, 5, shape), 4, 0},
        {"an unlisted frame size first is passed over", dvd + groups(hdv, 2, shape), 2, quint64(dvd.size())},
        {"junk first", filler(3333, 5) + groups(hdv, 2, shape), 2, 3333},
    };
    for (const Case& c : cases) {
        Scan<HDVParser> run(c.bytes);
        const auto& added = run.parser->addedFrames();
        // Every picture of a group but its last, which nothing ends.
        ASSERT_EQ(added.size(), std::size_t(3 * c.groupsAdded)) << c.what;
        for (int g = 0; g < c.groupsAdded; ++g) {
            // The lengths in shape add up to 44000, the distance from one group to the next. The
            // fourth picture, at 37000 within its group, is not expected.
            const quint64 at = c.lead + quint64(g) * 44000;
            const std::vector<std::pair<quint64, quint32>> expected{{at, 20000}, {at + 20000, 8000}, {at + 28000, 9000}};
            for (int i = 0; i < 3; ++i) {
                const auto& f = added[std::size_t(3 * g + i)];
                EXPECT_EQ(std::pair(f.offset, f.length), expected[std::size_t(i)]) << c.what << " group " << g;
                EXPECT_EQ(f.sync, i == 0) << c.what;
                EXPECT_EQ(f.description.dataSize(), f.length) << c.what;
            }
        }
        EXPECT_EQ(run.parser->descr_, QStringLiteral("HDV")) << c.what;
        // The code follows from the defaults: 1440 x 1080, interlaced, rate code 3.
        EXPECT_TRUE(run.host->hints().contains(QStringLiteral("VideoFourccItemKey:hdv3"))) << c.what;
    }
    // A group the window end cuts off is not added; nor is a group never closed.
    const QByteArray open = groups(hdv, 2, shape);
    // This takes off the 5000 bytes of filler and the 30 bytes of the closing header. The second
    // group is then whole but has nothing to end it, so the three pictures of the first remain.
    Scan<HDVParser> cut(open.left(open.size() - 5000 - 30));
    EXPECT_EQ(cut.parser->addedFrames().size(), 3u);
}

TEST(HDV, PicturesEndWhereSoundBeginsAndOnlyAtTheirExtension)
{
    const Sequence hdv;
    // Zero padding and sound after the last picture: that picture ends where the
    // zeros begin; the sound up to the next sequence header is offered.
    QByteArray g = group(hdv, {20000, 8000, 9000});
    const quint64 zerosAt = quint64(g.size());
    // The zeros start at 20000 + 8000 + 9000 = 37000. Here the last picture of the group is added
    // as well, because the padding gives it an end.
    g += QByteArray(300, 0) + pcm(16000);
    const QByteArray bytes = g + groups(hdv, 1, {20000, 8000, 9000});
    Scan<HDVParser> run(bytes);
    const auto& added = run.parser->addedFrames();
    ASSERT_GE(added.size(), 3u);
    EXPECT_EQ(added[2].offset, 28000u);
    EXPECT_EQ(added[2].offset + added[2].length, zerosAt) << "the picture ends where the zero words begin";
    ASSERT_FALSE(run.host->pcmInfos.isEmpty());
    EXPECT_EQ(run.host->pcmInfos[0].type, QStringLiteral("sowt16"));

    // A picture start whose coding extension is 10 bytes on is no picture start.
    QByteArray late = sequenceHeader(hdv);
    // The middle picture has its extension at 10 instead of 8. Its start is not seen, so its 8000
    // bytes join the 20000 before it.
    late += picture(20000 - late.size(), 3) + picture(8000, 5, 10) + picture(8000, 7);
    Scan<HDVParser> lateRun(late + groups(hdv, 1, {20000, 8000, 8000}));
    ASSERT_GE(lateRun.parser->addedFrames().size(), 1u);
    EXPECT_EQ(lateRun.parser->addedFrames()[0].length, 28000u) << "the second picture is part of the first";
}

// The stream in 188-byte transport packets: one PES packet of video (id 0x810), with
// a packet of sound (id 0x814) after every third.
QByteArray transportPackets(const QByteArray& video)
{
    QByteArray out;
    // The PES header is 9 bytes and 5 of time stamp. Its length field is zero, which leaves the
    // length open, as video in a transport stream may.
    const QByteArray pes = QByteArray("\x00\x00\x01\xE0\x00\x00\x80\x80\x05\x21\x00\x01\x00\x01", 14);
    QByteArray payload = pes + video;
    quint8 counter = 0;
    for (qsizetype at = 0, n = 0; at < payload.size(); at += 184, ++n) {
        QByteArray chunk = payload.mid(at, 184);
        // A full piece gets nothing added; the last one is filled with 0xFF so that its packet
        // still has 4 + 184 = 188 bytes.
        chunk += QByteArray(184 - chunk.size(), char(0xFF));
        // After the sync byte, 0x40 marks the packet where the PES packet starts, and 0x08 with
        // 0x10 gives the id 0x810. The counter uses 4 bits; its byte wraps at 256, a multiple of
        // 16, so the sequence does not jump.
        out += QByteArray(1, 0x47) + char((at == 0 ? 0x40 : 0) | 0x08) + char(0x10) + char(0x10 | (counter++ & 0xF)) + chunk;
        if (n % 3 == 2) {
            QByteArray sound = filler(184, quint32(n));
            out += QByteArray("\x47\x08\x14\x10", 4) + sound;
        }
    }
    return out;
}

TEST(HDV, OutOfTransportPacketsOnlyTheVideoIsTaken)
{
    const QByteArray video = groups(Sequence{}, 2, {20000, 8000, 9000, 7000});
    // The same video without packets would give these lengths, which is what shows that headers
    // and sound were left out. Offsets are not compared.
    Scan<HDVParser> run(transportPackets(video));
    // The pictures' own lengths: no packet header, no sound.
    EXPECT_EQ(run.lengths(), (std::vector<quint32>{20000, 8000, 9000, 20000, 8000, 9000}));
    std::vector<bool> sync;
    for (const auto& f : run.parser->addedFrames())
        sync.push_back(f.sync);
    EXPECT_EQ(sync, (std::vector<bool>{true, false, false, true, false, false}));
    EXPECT_EQ(run.parser->descr_, QStringLiteral("HDV"));
}

TEST(HDV, VariantsReportTheirCodesFlagsAndDescriptions)
{
    struct Case {
        const char* what;
        Sequence s;
        std::vector<int> shape;
        QStringList hints;
        int flags;
        movie::FourCC codecType;  // 0: the reference movie's
    } cases[] = {
        {"720p at 59.94 in groups of 6: reported as 30", {1280, 720, 7, 62500, 1},
         {20000, 5000, 5000, 5000, 5000, 5000}, {QStringLiteral("VideoFourccItemKey:hdv1")}, 0, 0},
        {"HD422 at 100 Mbit/s", {1920, 1080, 4, 250000, 0}, {20000, 9000, 9000},
         {QStringLiteral("VideoFourccItemKey:xd5b"), QStringLiteral("nanoFlash")}, 1, movie::fourcc("xd5f")},
        {"HD422 at 50 Mbit/s, progressive 23.976", {1920, 1080, 1, 125000, 1}, {20000, 9000, 9000},
         {QStringLiteral("VideoFourccItemKey:xd5d")}, 1, movie::fourcc("xd5e")},
        {"1920 wide at 18.3 Mbit/s", {1920, 1080, 4, 45750, 0}, {20000, 9000, 9000}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        Scan<HDVParser> run(groups(c.s, 2, c.shape));
        const QStringList hints = run.host->hints();
        // As sets, the hints may come in any order and more than once, but an extra one or a
        // missing one fails.
        EXPECT_EQ(QSet<QString>(hints.begin(), hints.end()),
                  QSet<QString>(c.hints.begin(), c.hints.end()))
            << c.what;
        EXPECT_EQ(run.parser->specificFlags_, c.flags) << c.what;
        ASSERT_FALSE(run.parser->addedFrames().empty()) << c.what;
        if (c.codecType) {
            // The description's type need not be the code in the hint: the 100 Mbit/s row reports
            // xd5b and writes xd5f.
            EXPECT_EQ(run.parser->addedFrames().back().description.codecType(), c.codecType) << c.what;
        }
    }
}

}  // namespace
