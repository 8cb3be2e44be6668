/*
 * These tests check the AAC start detection on data whose right answer is known. Blocks are packed
 * bit by bit from a short description, placed in one file at known offsets, and offered to the
 * check in its tolerant and strict modes, then to the in-memory check. Two tests first pin down
 * the bit reader: its values, its zeros past the end and when it loads bytes. The last tests turn
 * to truncated data, to frames encoded by ffmpeg and to noise, so that the rules are held against
 * real sound as well as hand-made edges.
 */
#include "parsers/AudioChecks.h"
#include "parsers/Bitstream.h"
#include "parsers/VideoParser.h"
#include "platform/movie/Movie.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/ParserTestHost.h"
#include "tests/common/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// MSB-first bit writer for hand-made blocks.
struct BitWriter {
    QByteArray bytes;
    // Total bits written, which is also the write position: bits / 8 is the byte and bits % 8 the
    // place in it, counted from the top bit.
    int bits = 0;
    // Writes the low n bits of value, highest first; higher bits are dropped without notice. With
    // bits at 6, put(5, 3) puts 1 and 0 at the end of the first byte and the last 1 at the top of
    // a new one.
    void put(quint32 value, int n)
    {
        for (int k = n - 1; k >= 0; --k) {
            // A new byte starts as zero, so 0 bits need no write of their own and the unused end
            // of the last byte stays zero.
            if (bits % 8 == 0)
                bytes.append('\0');
            if ((value >> k) & 1)
                bytes[bits / 8] = char(uchar(bytes[bits / 8]) | (0x80 >> (bits % 8)));
            ++bits;
        }
    }
    void ones(int n)
    {
        for (int k = 0; k < n; ++k)
            put(1, 1);
    }
};

// The layouts differ in where the gain stands: PairCommon has the window information before it,
// the other two have it after. Single also lacks the common_window bit.
enum Element { PairCommon, PairSeparate, Single };

// The first element of a raw data block, as far as the check reads it.
struct Block {
    // The cases fill these members by position, so a new one belongs at the end, with a default;
    // put anywhere else it would shift the meaning of the rows below.
    Element element;
    int windowSequence;  // 2: eight short windows
    int maxSfb;
    // Nothing ties these lengths to maxSfb or to the number of groups; cases let them disagree on
    // purpose to get a block that must be refused.
    std::vector<std::vector<int>> sections;  // section lengths of each window group
    int gain = 200;
    // Written for short windows only, as predictor is for long ones and msMask for PairCommon;
    // elsewhere the value has no effect.
    int grouping = 0x7F;
    int msMask = 0;
    int predictor = 0;
    bool onesAfter = false;  // the section data is all 1 bits
    int codebook = 11;       // sect_cb of every section
};

// Each of the seven bits says whether a short window joins the group before it, so each 0 bit
// opens a new group: 0x7F gives 1 group, 0x3F gives 2 and 0 gives 8.
int groupsOf(int grouping)
{
    return 1 + 7 - __builtin_popcount(unsigned(grouping) & 0x7F);
}

// Packs the header and then the section data, but no scale factors or spectrum. Values are not
// checked for sense, since many blocks have to be wrong in exactly one place.
QByteArray encode(const Block& b)
{
    BitWriter w;
    const bool shortWindows = b.windowSequence == 2;
    // Takes 15 bits for short windows and 11 for long ones, so everything after it moves by four
    // bits when the window sequence changes.
    auto icsInfo = [&] {
        w.put(0, 1);  // ics_reserved_bit
        w.put(unsigned(b.windowSequence), 2);
        w.put(0, 1);  // window_shape
        if (shortWindows) {
            w.put(unsigned(b.maxSfb), 4);
            w.put(unsigned(b.grouping), 7);
        } else {
            w.put(unsigned(b.maxSfb), 6);
            w.put(unsigned(b.predictor), 1);
        }
    };
    if (b.element == PairCommon) {
        w.put(1, 3);  // id_syn_ele: channel pair
        w.put(0, 4);  // element tag
        w.put(1, 1);  // common_window
        icsInfo();
        w.put(unsigned(b.msMask), 2);
        // The flags cover every group: 8 groups with maxSfb 12 need 96 bits, while a long window
        // with maxSfb 20 needs 20.
        if (b.msMask == 1)  // ms_used flags, all set, so that a wrong skip shows
            w.ones(shortWindows ? groupsOf(b.grouping) * b.maxSfb : b.maxSfb);
        w.put(unsigned(b.gain), 8);
    } else {
        w.put(b.element == Single ? 0 : 1, 3);
        w.put(0, 4);
        if (b.element != Single)
            w.put(0, 1);  // no common window
        // In a single element only seven bits come before the gain, so its top bit ends the first
        // byte: gain 150 starts the block with 01 2C, gain 100 with 00 C8. In a pair the gain
        // fills the second byte.
        w.put(unsigned(b.gain), 8);
        icsInfo();
    }
    const int lengthBits = shortWindows ? 3 : 5;
    // The all-ones length means that more follows: 31 in five bits for long windows, 7 in three
    // bits for short ones.
    const int escape = (1 << lengthBits) - 1;
    for (const auto& group : b.sections) {
        for (int length : group) {
            w.put(unsigned(b.codebook), 4);  // sect_cb
            // A length of 40 becomes 31 and 9. A length equal to the escape still needs a closing
            // 0, so a short section of 7 is written as 7 and 0; hence >= and not >.
            for (; length >= escape; length -= escape)
                w.put(unsigned(escape), lengthBits);
            w.put(unsigned(length), lengthBits);
        }
    }
    // These 8800 one bits read as codebook 15 and then as one escape length after another, so the
    // section runs past any maxSfb and its length has no early end.
    if (b.onesAfter)
        w.ones(8 * 1100);
    return w.bytes;
}

QByteArray raw(std::initializer_list<int> bytes)
{
    QByteArray r;
    for (int b : bytes)
        r.append(char(b));
    return r;
}

class AAC : public ::testing::Test {
protected:
    // Replaces the host and parser of the previous call, so a reference from an earlier call must
    // not be used afterwards. The path is set on the host before the parser is built on it.
    VideoParser& parserFor(const QString& file)
    {
        host_ = std::make_unique<parsertest::Host>();
        host_->brokenPath = file;
        parser_ = std::make_unique<VideoParser>(host_.get());
        return *parser_;
    }
    QString path(const QString& name) const { return dir_.filePath(name); }

    // Members are destroyed in reverse order: the parser goes before the host it points to, and
    // the directory with the test files goes last.
    QTemporaryDir dir_;
    std::unique_ptr<parsertest::Host> host_;
    std::unique_ptr<VideoParser> parser_;
};

using Ops = std::vector<std::pair<char, unsigned>>;  // r read, e escape-coded read, s skip, m skip more

}  // namespace

TEST(Bitstream, ReadsMostSignificantFirstAndZerosPastTheEnd)
{
    // Each case is a small script run on one stream, so an operation starts where the one before
    // it stopped. Only r and e add to the values compared; skips show through the next read.
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        Ops ops;
        std::vector<quint32> reads;  // value of each r / e, in order
    };
    const std::vector<unsigned char> ones(16, 0xFF);
    const Case cases[] = {
        {"across bytes", {0xA5, 0x0F, 0xF0}, {{'r', 4}, {'r', 8}, {'r', 12}, {'r', 8}}, {0xA, 0x50, 0xFF0, 0}},
        {"32 bits at once", {0x12, 0x34, 0x56, 0x78, 0x9A}, {{'r', 4}, {'r', 32}}, {0x1, 0x23456789}},
        {"escapes 31 31 4", {0xFF, 0xC8}, {{'e', 5}}, {66}},
        {"escapes 7 7 2", {0xFD, 0x00}, {{'e', 3}}, {16}},
        {"zero without escape", {0x20}, {{'e', 3}}, {1}},
        // 25 reads of 31 use 125 bits; the 26th meets the zeros past the end.
        {"escapes run off the end", ones, {{'e', 5}, {'r', 8}}, {25 * 31 + 0b11100, 0}},
        {"skip beyond the cache", {0x00, 0x00, 0x00, 0x00, 0x00, 0xAB}, {{'s', 20}, {'s', 20}, {'r', 8}}, {0xAB}},
        {"skip more than 32", {0, 0, 0, 0, 0, 0xCD, 0xEF}, {{'r', 3}, {'m', 37}, {'r', 16}}, {0, 0xCDEF}},
        {"skip more within the cache", {0xF0, 0x0F}, {{'r', 1}, {'m', 3}, {'r', 8}}, {1, 0x00}},
        {"skip far past the end", {0xFF, 0xFF}, {{'m', 0x80000000u}, {'r', 16}, {'e', 5}}, {0, 0}},
        {"empty buffer", {}, {{'r', 25}, {'e', 1}}, {0, 0}},
    };
    for (const Case& c : cases) {
        // An exact-size heap copy, so that a read past it is a fault the sanitizer sees.
        std::vector<unsigned char> buffer(c.bytes);
        VideoParser::BITSTREAM s;
        // This has to come before any other call on the stream, as it sets the bounds and the
        // empty cache that the reads work from.
        bitstream::setBuffer(s, buffer.data(), int(buffer.size()));
        std::vector<quint32> reads;
        for (const auto& [op, n] : c.ops) {
            if (op == 'r')
                reads.push_back(bitstream::readBits(s, n));
            else if (op == 'e')
                reads.push_back(bitstream::readEscaped(s, n));
            else if (op == 's')
                bitstream::skipBits(s, n);
            else
                bitstream::skipMoreBits(s, n);
        }
        EXPECT_EQ(reads, c.reads) << c.name;
        // The load pointer may reach the end but not pass it, even after a skip of 0x80000000 bits
        // over a buffer of two bytes.
        EXPECT_LE(s.pkptr, s.pkend) << c.name;
        EXPECT_GE(s.pkptr, s.pkstart) << c.name;
    }
}

TEST(Bitstream, LoadsWholeBytesOnlyWhenShortOfBits)
{
    std::vector<unsigned char> buffer{1, 2, 3, 4, 5, 6, 7, 8};
    VideoParser::BITSTREAM s;
    bitstream::setBuffer(s, buffer.data(), 8);
    EXPECT_EQ(s.pkend, buffer.data() + 8);
    EXPECT_EQ(s.cacheBitsLeft, 0);
    EXPECT_EQ(bitstream::readBits(s, 1), 0u);
    EXPECT_EQ(s.pkptr, buffer.data() + 4);  // loaded until 25 or more bits were cached
    // Four bytes give 32 cached bits, as three would give only 24; one has been read.
    EXPECT_EQ(s.cacheBitsLeft, 31);
    bitstream::peek(s, 25);
    EXPECT_EQ(s.pkptr, buffer.data() + 4);  // enough bits already: nothing loaded
    // This leaves 20 bits in the cache and the position at bit 12, the lower half of the byte 2.
    bitstream::skipBits(s, 11);
    EXPECT_EQ(bitstream::peek(s, 8), 0x20u);  // 20 bits cached are enough for 8
    EXPECT_EQ(s.pkptr, buffer.data() + 4);
    // The added byte brings the cache to 28 bits. The value is 0x20304, the 20 bits already there,
    // with the top bit of the byte 5 appended.
    EXPECT_EQ(bitstream::peek(s, 21), 0x40608u);  // not for 21: one more byte
    EXPECT_EQ(s.pkptr, buffer.data() + 5);

    // A null buffer or a negative length is an empty one.
    bitstream::setBuffer(s, nullptr, 100);
    // The cache still held bits of the old buffer, which would read as 0x2030 here; a zero shows
    // that setBuffer discards them.
    EXPECT_EQ(bitstream::readBits(s, 16), 0u);
    bitstream::setBuffer(s, buffer.data(), -5);
    EXPECT_EQ(bitstream::readBits(s, 16), 0u);
    EXPECT_EQ(s.pkptr, buffer.data());
}

TEST_F(AAC, HeaderFieldsAndSectionLengthsDecide)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        bool tolerant, strict;  // expected answer with and without the tolerant flag
    };
    // Empty sections add nothing to the total, so both lists still sum to a maxSfb of 10. Nine of
    // them are accepted and ten are not, which fixes the limit on empty sections.
    const std::vector<int> zeros9(9, 0), zeros10(10, 0);
    auto withTail = [](std::vector<int> v, int last) {
        v.push_back(last);
        return v;
    };
    // Rows stand in pairs on both sides of a limit, such as gain 4 and 5 or maxSfb 51 and 52, and
    // differ in little else. In accepted rows with sections, the lengths of each group sum to
    // exactly maxSfb: {7, 8} fits 15, but {8, 7} falls short of 16.
    const Case cases[] = {
        {"ADIF", QByteArray("ADIF"), true, true},
        {"00 D0", raw({0x00, 0xD0, 0x12, 0x34}), true, false},
        {"pair, common, long, max_sfb 0", encode({PairCommon, 0, 0, {}}), true, false},
        {"pair, common, long, max_sfb 12", encode({PairCommon, 0, 12, {{12}}}), false, false},
        {"pair, common, long, max_sfb 16", encode({PairCommon, 1, 16, {{16}}}), true, true},
        {"pair, common, long, 15 of 16", encode({PairCommon, 0, 16, {{8, 7}}}), false, false},
        {"pair, common, long, max_sfb 51", encode({PairCommon, 3, 51, {{40, 11}}}), true, true},
        {"pair, common, long, max_sfb 52", encode({PairCommon, 0, 52, {{52}}}), false, false},
        {"pair, common, long, predictor", encode({PairCommon, 0, 20, {{20}}, 200, 0x7F, 0, 1}), false, false},
        {"pair, common, long, ms mask", encode({PairCommon, 0, 20, {{20}}, 200, 0x7F, 1}), true, true},
        {"pair, common, short, max_sfb 9", encode({PairCommon, 2, 9, {{9}}}), false, false},
        {"pair, common, short, max_sfb 10", encode({PairCommon, 2, 10, {{10}}}), true, true},
        {"pair, common, short, max_sfb 15", encode({PairCommon, 2, 15, {{7, 8}}}), true, true},
        {"pair, common, short, 8 groups", encode({PairCommon, 2, 12, std::vector(8, std::vector{12}), 200, 0}), true,
         true},
        {"pair, common, short, 8 groups, ms mask",
         encode({PairCommon, 2, 12, std::vector(8, std::vector{12}), 200, 0, 1}), true, true},
        {"pair, common, short, 1 of 8 groups", encode({PairCommon, 2, 12, {{12}}, 200, 0}), false, false},
        {"pair, common, short, 2 groups", encode({PairCommon, 2, 12, {{12}, {6, 6}}, 200, 0x3F}), true, true},
        {"pair, common, short, 2 groups, second short", encode({PairCommon, 2, 12, {{12}, {6, 5}}, 200, 0x3F}),
         false, false},
        {"pair, long, max_sfb 9", encode({PairSeparate, 0, 9, {{9}}}), false, false},
        {"pair, long, max_sfb 10", encode({PairSeparate, 0, 10, {{10}}}), true, true},
        {"pair, long, max_sfb 51", encode({PairSeparate, 1, 51, {{51}}}), true, true},
        {"pair, long, predictor", encode({PairSeparate, 0, 20, {{20}}, 200, 0x7F, 0, 1}), false, false},
        {"pair, long, nine empty sections", encode({PairSeparate, 0, 10, {withTail(zeros9, 10)}}), true, true},
        {"pair, long, ten empty sections", encode({PairSeparate, 0, 10, {withTail(zeros10, 10)}}), false, false},
        {"pair, long, gain 4", encode({PairSeparate, 0, 20, {{20}}, 4}), false, false},
        {"pair, long, gain 5", encode({PairSeparate, 0, 20, {{20}}, 5}), true, true},
        {"pair, long, gain 255", encode({PairSeparate, 0, 20, {{20}}, 255}), true, true},
        {"pair, long, escaped 40", encode({PairSeparate, 0, 40, {{40}}}), true, true},
        {"pair, long, escaped 31 31 4", encode({PairSeparate, 0, 40, {{66}}}), false, false},
        {"pair, long, ones to the end", encode({PairSeparate, 0, 20, {}, 200, 0x7F, 0, 0, true}), false, false},
        {"pair, short", encode({PairSeparate, 2, 12, {{12}}}), true, true},
        {"single, short", encode({Single, 2, 12, {{12}}}), true, true},
        {"single, short, 2 groups", encode({Single, 2, 12, {{12}, {12}}, 200, 0x5F}), true, true},
        {"single, short, 11 of 12", encode({Single, 2, 12, {{11}}}), false, false},
        {"single, long", encode({Single, 0, 20, {{20}}}), true, true},
        // A gain of 0b10xxxxxx is a start the tolerant check takes on trust.
        {"single, gain 150, no sections", encode({Single, 0, 20, {}, 150}), true, false},
        // Mono sound at ordinary levels has a gain below 128; it passes on its sections.
        {"single, gain 100", encode({Single, 0, 20, {{20}}, 100}), true, true},
        {"single, gain 100, 19 of 20", encode({Single, 0, 20, {{19}}, 100}), false, false},
        {"single, gain 63", encode({Single, 0, 20, {{20}}, 63}), false, false},
        // Below gain 128 the codebooks must be a mono element's; above, as before.
        {"single, gain 100, intensity codebook", encode({Single, 0, 20, {{20}}, 100, 0x7F, 0, 0, false, 14}), false,
         false},
        {"single, gain 100, codebook 12", encode({Single, 0, 20, {{20}}, 100, 0x7F, 0, 0, false, 12}), false, false},
        {"single, gain 200, intensity codebook", encode({Single, 0, 20, {{20}}, 200, 0x7F, 0, 0, false, 14}), true,
         true},
        {"single, gain 64", encode({Single, 0, 20, {{20}}, 64}), true, true},
        {"zeros", QByteArray(4, '\0'), false, false},
    };
    // Every case in a slot of its own, all in one file; the file begins with "ADIF".
    constexpr int kSlot = 4096, kInSlot = 101;
    // One slot more than there are cases: slot 0 holds only the file's own start, and case k lies
    // 101 bytes into slot k + 1, an odd offset. The zeros between keep one block from running into
    // the next.
    QByteArray file(kSlot * (int(std::size(cases)) + 1), '\0');
    // The same four bytes pass as the first case at another offset, so the refusal at offset 0
    // further down can only come from the offset.
    file.replace(0, 4, "ADIF");
    for (size_t k = 0; k < std::size(cases); ++k) {
        const QByteArray& b = cases[k].bytes;
        // At least one zero byte must remain before the next slot. The longest block, the one
        // filled with ones, has 1104 bytes and the room is 3995.
        ASSERT_LT(b.size(), kSlot - kInSlot) << cases[k].name;
        // As many bytes are replaced as are put in, so the file keeps its size and the later slots
        // stay where they are.
        file.replace(int(k + 1) * kSlot + kInSlot, int(b.size()), b);
    }
    writeTestFile(path("blocks.mov"), file);
    VideoParser& p = parserFor(path("blocks.mov"));
    const int fd = p.brokenFileDescriptor();
    ASSERT_GE(fd, 0);
    for (size_t k = 0; k < std::size(cases); ++k) {
        const quint64 at = quint64(k + 1) * kSlot + kInSlot;
        EXPECT_EQ(p.confirmAACinFile(fd, at, true), cases[k].tolerant) << cases[k].name;
        EXPECT_EQ(p.confirmAACinFile(fd, at, false), cases[k].strict) << cases[k].name;
        // The block in memory on its own, one byte after its start (a single channel
        // element is read from one byte earlier).
        const QByteArray alone = QByteArray(1, '\0') + cases[k].bytes;
        // Here the buffer ends with the block, while in the file zeros follow it. Both must give
        // the same answer, so the end of the data has to count as zeros.
        ByteReader memory(alone.constData(), size_t(alone.size()));
        EXPECT_EQ(audio::confirmAAC(memory, 1, false), cases[k].strict) << cases[k].name;
    }
    // Offset 0 is never audio, whatever it holds.
    EXPECT_FALSE(p.confirmAACinFile(fd, 0, true));
    EXPECT_FALSE(p.confirmAACinFile(fd, 0, false));
}

TEST_F(AAC, BlocksCutByTheEndOfTheFileAreReadAsZeros)
{
    // A valid header whose section data the file no longer holds, then offsets past
    // the end and at the top of the offset range.
    QByteArray file(2000, '\0');
    // The header takes 27 bits and so fits these four bytes. Behind it the section data reads as
    // empty sections, whose total never gets to the 20 that maxSfb asks for.
    const QByteArray header = encode({PairSeparate, 0, 20, {}}).left(4);
    file.replace(file.size() - 4, 4, header);
    writeTestFile(path("cut.mov"), file);
    VideoParser& p = parserFor(path("cut.mov"));
    const int fd = p.brokenFileDescriptor();
    // The offsets are the header, the last byte, the exact end, one far beyond it, and two near
    // the top of 64 bits, where adding a read length to the offset could wrap round to a small
    // number.
    for (quint64 at : {quint64(file.size() - 4), quint64(file.size() - 1), quint64(file.size()), quint64(1) << 40,
                       ~quint64(0), ~quint64(0) - 2000}) {
        EXPECT_FALSE(p.confirmAACinFile(fd, at, false)) << at;
        EXPECT_FALSE(p.confirmAACinFile(fd, at, true)) << at;
    }
}

TEST_F(AAC, EncodedFramesPassAndNoiseDoesNot)
{
    struct Clip {
        const char* name;
        QStringList arguments;
    };
    const Clip clips[] = {
        {"mono noise", {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                        QStringLiteral("anoisesrc=d=1:a=0.3"), QStringLiteral("-ac"), QStringLiteral("1")}},
        // Mono at ordinary levels: quiet speech-like sound, music-like chords, pink noise.
        {"mono speech -30 dBFS", {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("aevalsrc=0.0316*sin(180*2*PI*t+3*sin(5*2*PI*t))*"
                                                 "(0.6+0.4*sin(3*2*PI*t)):d=2:s=48000"),
                                  QStringLiteral("-ac"), QStringLiteral("1")}},
        {"mono music -18 dBFS", {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                 QStringLiteral("aevalsrc=0.042*(sin(262*2*PI*t)+sin(330*2*PI*t)+sin(392*2*PI*t)):"
                                                "d=2:s=44100"),
                                 QStringLiteral("-ac"), QStringLiteral("1")}},
        {"mono pink noise -6 dBFS", {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                     QStringLiteral("anoisesrc=d=2:c=pink:a=0.5:r=48000"), QStringLiteral("-ac"),
                                     QStringLiteral("1")}},
        {"mono noise -30 dBFS", {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                 QStringLiteral("anoisesrc=d=2:a=0.0316:r=48000"), QStringLiteral("-ac"),
                                 QStringLiteral("1")}},
        {"stereo noise", {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                          QStringLiteral("anoisesrc=d=1:a=0.3"), QStringLiteral("-ac"), QStringLiteral("2")}},
        {"stereo tone", {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                         QStringLiteral("sine=frequency=440:duration=1"), QStringLiteral("-ac"), QStringLiteral("2")}},
    };
    for (const Clip& clip : clips) {
        const QString file = path(QStringLiteral("clip.mov"));
        ASSERT_TRUE(fixtures::ffmpeg(clip.arguments + QStringList{QStringLiteral("-c:a"), QStringLiteral("aac"), file}))
            << clip.name;
        // The sample table of the finished file tells where each frame begins, so the offsets
        // tested do not depend on the parser under test.
        const auto movie = movie::Movie::open(QFile::encodeName(file).toStdString());
        ASSERT_TRUE(movie) << clip.name;
        const movie::Track* sound = movie->indTrackType(1, movie::fourcc("soun"));
        ASSERT_TRUE(sound) << clip.name;
        VideoParser& p = parserFor(file);
        const int fd = p.brokenFileDescriptor();
        const std::uint32_t count = sound->samples().sampleCount();
        // A second at 44100 Hz makes about 43 AAC frames of 1024 samples. With far fewer, the few
        // priming frames would weigh too much in the share below.
        ASSERT_GT(count, 40u) << clip.name;
        std::uint32_t accepted = 0;
        // Samples are numbered from 1 to count inclusive. The strict mode is used, as the tolerant
        // one could pass a frame on its first bytes alone.
        for (std::uint32_t n = 1; n <= count; ++n)
            accepted += p.confirmAACinFile(fd, *sound->samples().sampleOffset(n), false) ? 1 : 0;
        // The encoder's first frames are priming silence; the rest must pass.
        EXPECT_GE(accepted, count * 9 / 10) << clip.name << ": " << accepted << " of " << count;
    }

    // The same test over noise and over zeros, at every offset of a window.
    QByteArray noise(70000, '\0');
    // The fixed seed gives the same bytes on every run, so the number of chance matches below does
    // not vary between runs.
    std::mt19937 random(7);
    for (char& c : noise)
        c = char(random());
    noise.append(QByteArray(70000, '\0'));
    writeTestFile(path("noise.mov"), noise);
    VideoParser& p = parserFor(path("noise.mov"));
    const int fd = p.brokenFileDescriptor();
    int noiseAccepted = 0, zerosAccepted = 0;
    // The window stops short of 70000, so that at least 5001 bytes of the same kind follow each
    // offset and the noise checks do not run on into the zeros.
    for (quint64 at = 1; at < 65000; ++at) {
        noiseAccepted += p.confirmAACinFile(fd, at, false) ? 1 : 0;
        // Zeros get the tolerant mode, the easier one to pass, and still none may be accepted;
        // noise is held to the strict mode.
        zerosAccepted += p.confirmAACinFile(fd, 70000 + at, true) ? 1 : 0;
    }
    EXPECT_EQ(zerosAccepted, 0);
    // Ten of the 64999 offsets is about one in 6500.
    EXPECT_LE(noiseAccepted, 10);  // a chance match is possible but rare
}
