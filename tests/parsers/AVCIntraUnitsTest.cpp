// Access units of AVC-Intra with 4-byte lengths, as QuickTime holds FFmpeg's
// encoder's: an SEI of user data first, each unit of its class's size.
#include "parsers/AVCIntraUnits.h"
#include "parsers/ByteReader.h"

#include <QByteArray>
#include <gtest/gtest.h>

namespace {

// `count` units of `size` bytes, each opening with an SEI of `seiLength` bytes.
QByteArray units(int count, int size, quint32 seiLength = 0x2D9)
{
    QByteArray b(count * size + 64, char(0x11));
    for (int k = 0; k < count; ++k) {
        const int at = k * size;
        const unsigned char head[] = {quint8(seiLength >> 24), quint8(seiLength >> 16), quint8(seiLength >> 8),
                                      quint8(seiLength), 0x06, 0x05, 0xFF, 0xFF};
        std::copy(std::begin(head), std::end(head), b.begin() + at);
    }
    return b;
}

}  // namespace

TEST(AVCIntraUnits, ThreeUnitsOfOneClassSizeInARow)
{
    const struct {
        const char* what;
        QByteArray bytes;
        bool holds;
    } cases[] = {
        {"class 50 at 720 lines", units(3, 116224), true},
        {"class 100 at 1080 lines with its parameter sets", units(4, 472576), true},
        {"two units only", units(2, 116224), false},
        {"a size no class has", units(3, 116225), false},
        {"an SEI length of 64 KiB", units(3, 116224, 0x10000), false},
        {"no units", QByteArray(400000, char(0x11)), false},
    };
    for (const auto& c : cases) {
        ByteReader bytes(c.bytes.constData(), std::size_t(c.bytes.size()));
        EXPECT_EQ(avcIntra::holdsLengthPrefixedUnits(bytes, 0, bytes.size(), 3), c.holds) << c.what;
    }
    // A window that begins inside a unit finds the next ones.
    const QByteArray four = units(4, 140288);
    ByteReader bytes(four.constData(), std::size_t(four.size()));
    EXPECT_TRUE(avcIntra::holdsLengthPrefixedUnits(bytes, 1000, bytes.size(), 3));
    // Past the first, two units begin before the end: not enough.
    EXPECT_FALSE(avcIntra::holdsLengthPrefixedUnits(bytes, 1000, 3 * 140288, 3));
}
