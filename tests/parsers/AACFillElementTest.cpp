// The first block of FFmpeg's AAC encoder: a fill element (the encoder's name)
// before the channel pair, so the pair starts at no byte boundary.
#include "parsers/AudioChecks.h"
#include "parsers/ByteReader.h"
#include "tests/parsers/FFmpegAACBlocks.h"

#include <QByteArray>
#include <gtest/gtest.h>

namespace {

bool confirmed(const QByteArray& block)
{
    // Address 0 is never sound: the block lies one byte in, as it would after a frame.
    const QByteArray bytes = QByteArray(1, '\x7f') + block + QByteArray(2048, '\0');
    ByteReader reader(bytes.constData(), size_t(bytes.size()));
    return audio::confirmAAC(reader, 1, false);
}

TEST(AACFillElement, TheEncodersFirstBlockIsSound)
{
    QByteArray shortCount = kFirstBlock;
    shortCount[1] = char(0x00);  // esc_count 0: the pair would start a byte early
    QByteArray unknownExtension = kFirstBlock;
    unknownExtension[2] = char(0xC0);  // extension type 6, which no stream carries
    const struct {
        const char* what;
        QByteArray block;
        bool sound;
    } cases[] = {
        {"the first block, its fill element first", kFirstBlock, true},
        {"a later block, the channel pair first", kSecondBlock, true},
        {"the fill element one byte short", shortCount, false},
        {"a fill element of an unknown extension", unknownExtension, false},
        {"the encoder's name alone", kFirstBlock.left(17), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(confirmed(c.block), c.sound) << c.what;
}

}  // namespace
