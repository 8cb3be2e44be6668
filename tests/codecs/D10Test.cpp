// D10's intra-only 4:2:2 MPEG-2 as the MPEG-2 family's walk meets it: its rasters
// and bit rates, and its pictures each the value of an MXF KLV packet.
#include "codecs/HDVParser.h"
#include "tests/codecs/CodecTestSupport.h"

#include <gtest/gtest.h>

using namespace codectest;

namespace {

// The words at 3 and 7 bytes into a sequence header of this raster and bit rate
// (in units of 400 bit/s), 25 frames a second.
std::pair<quint32, quint32> headerWords(int width, int height, quint32 bitRate)
{
    const quint32 size = 0xB3000000u | (quint32(width) << 12) | quint32(height);
    const quint32 rate = (3u << 24) | ((bitRate & 0x3FFFF) << 6) | (1u << 5);
    return {size, rate};
}

// A sequence header of 720 x 608 at 50 Mbit/s, then one intra picture with its
// coding extension, `length` bytes in all.
QByteArray d10Picture(int length, quint32 seed)
{
    const auto [size, rate] = headerWords(720, 608, 125000);
    QByteArray p = be32(0x000001B3) + be32(size).mid(1) + be32(rate) + char(0x40);
    p += be32(0x00000100) + filler(4, seed) + be32(0x000001B5);
    return p + filler(length - int(p.size()), seed + 1);
}

// A KLV packet: its 16-byte key and a 4-byte BER length.
QByteArray klv(const QByteArray& key, const QByteArray& value)
{
    return key + char(0x83) + be32(quint32(value.size())).mid(1) + value;
}

const QByteArray kPictureKey("\x06\x0e\x2b\x34\x01\x02\x01\x01\x0d\x01\x03\x01\x05\x01\x01\x00", 16);
const QByteArray kFillKey("\x06\x0e\x2b\x34\x01\x01\x01\x02\x03\x01\x02\x10\x01\x00\x00\x00", 16);

}  // namespace

TEST(D10, ItsRastersAndBitRatesAreKnownAndNoOthers)
{
    const struct {
        int width, height;
        quint32 bitRate;
        int expectedWidth;
    } cases[] = {
        {720, 608, 125000, 720},  // 625 lines, 50 Mbit/s
        {720, 608, 100000, 720},  // 40 Mbit/s
        {720, 512, 75000, 720},   // 525 lines, 30 Mbit/s
        {720, 608, 20000, 0},     // 8 Mbit/s: no D10 rate
        {720, 576, 125000, 0},    // a DVD's raster
        {704, 608, 125000, 0},
    };
    for (const auto& c : cases) {
        const auto [size, rate] = headerWords(c.width, c.height, c.bitRate);
        const HDVParser::Format f = HDVParser::formatOf(size, rate, 0);
        EXPECT_EQ(f.width, c.expectedWidth) << c.width << "x" << c.height << " at " << c.bitRate;
        EXPECT_EQ(f.descr, c.expectedWidth ? QStringLiteral("D10") : QString()) << c.width << "x" << c.height;
    }
}

TEST(D10, EachPictureEndsWhereTheNextKLVPacketBegins)
{
    // Pictures of MXF essence, a packet of zero fill after each (as the muxer pads
    // them to its grid), then the next picture's packet.
    const int lengths[] = {30000, 31000, 29000, 30500, 30200, 29900};
    QByteArray bytes = filler(1111, 3);
    std::vector<std::pair<quint64, quint32>> values;
    for (int i = 0; i < 6; ++i) {
        const quint64 at = quint64(bytes.size()) + 20;
        bytes += klv(kPictureKey, d10Picture(lengths[i], quint32(10 * i)));
        bytes += klv(kFillKey, QByteArray(328, 0));
        values.emplace_back(at, quint32(lengths[i]));
    }
    Scan<HDVParser> run(bytes);
    EXPECT_EQ(run.parser->descr_, QStringLiteral("D10"));
    const auto& added = run.parser->addedFrames();
    // Each picture is a group of its own; four groups at most are added.
    ASSERT_EQ(added.size(), 4u);
    for (std::size_t i = 0; i < added.size(); ++i) {
        EXPECT_EQ(std::pair(added[i].offset, added[i].length), values[i]) << "picture " << i;
        EXPECT_TRUE(added[i].sync) << "picture " << i;
    }
}
