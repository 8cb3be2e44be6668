// The Intermediate frame rules over frames made byte by byte from their header:
// how the size is learnt, which frames are cut, what is offered as sound, and what
// a scan reports with and without the decoder.
#include "codecs/IntermediateParser.h"
#include "parsers/ParseResult.h"
#include "tests/codecs/CodecTestSupport.h"

#include <gtest/gtest.h>

using namespace codectest;

namespace {

// An Intermediate frame: 01 16, its length, width and height, then coded data.
QByteArray icodFrame(quint32 length, int width = 1440, int height = 1080, quint32 seed = 1)
{
    QByteArray f = QByteArray("\x01\x16", 2) + be32(length) + be16(quint16(width)) + be16(quint16(height));
    return f + filler(int(length) - f.size(), seed);
}

QByteArray frames(int count, quint32 length, int width = 1440, int height = 1080, const QByteArray& between = {})
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += icodFrame(length, width, height, quint32(20 + i)) + between;
    return out;
}

// No frame is taken within 100,005 bytes of the window end.
const QByteArray kTail = filler(100200, 77);

std::vector<quint64> steps(quint64 first, quint64 step, int count)
{
    std::vector<quint64> out;
    for (int i = 0; i < count; ++i)
        out.push_back(first + step * quint64(i));
    return out;
}

TEST(Intermediate, HeaderAndDimensionWords)
{
    struct Case {
        quint32 word;
        bool header, dimensions;
    } cases[] = {
        {0x01160000, true, false},  {0x0116000F, true, false},  // lengths under 1,048,576
        {0x01160010, false, false}, {0x01170000, false, false},
        {0x05A00438, false, true},                               // 1440 x 1080
        {0x05A00100, false, false},                              // 256 high: too low
        {0x05A00101, false, true},                               // 257 high
        {0x1FFF1FFF, false, true},  {0x20000438, false, false},  // 8192 wide
        {0x05A02000, false, false},                              // 8192 high
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IntermediateParser::isHeaderWord(c.word), c.header) << std::hex << c.word;
        EXPECT_EQ(IntermediateParser::validDimensions(c.word), c.dimensions) << std::hex << c.word;
    }
}

TEST(Intermediate, FramesAreCutOnceTheSizeIsLearnt)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        std::vector<quint64> offsets;
    };
    const QByteArray other = icodFrame(30000, 1920, 1080, 9);
    const Case cases[] = {
        {"back to back: five of six", frames(6, 20000) + kTail, steps(0, 20000, 5)},
        {"a single header teaches nothing", icodFrame(20000) + kTail, {}},
        {"two headers are enough (the first is sighted twice)", frames(2, 20000) + kTail, {0, 20000}},
        {"junk before the frames", filler(5555, 3) + frames(3, 20000) + kTail, steps(5555, 20000, 3)},
        {"length 9999 is passed over", frames(4, 9999) + kTail, {}},
        {"length 10000 is taken", frames(4, 10000) + kTail, steps(0, 10000, 4)},
        {"height 256 never teaches a size", frames(4, 20000, 1440, 256) + kTail, {}},
        {"height 257 does", frames(4, 20000, 1440, 257) + kTail, steps(0, 20000, 4)},
        {"one frame of other dimensions is searched over",
         frames(3, 20000) + other + frames(2, 20000) + kTail, {0, 20000, 40000, 90000, 110000}},
    };
    for (const Case& c : cases) {
        Scan<IntermediateParser> run(c.bytes);
        EXPECT_EQ(run.offsets(), c.offsets) << c.what;
        for (const auto& f : run.parser->addedFrames()) {
            EXPECT_EQ(f.description.codecType(), movie::fourcc("icod")) << c.what;
            EXPECT_EQ(f.description.dataSize(), f.length) << c.what;
        }
    }
    Scan<IntermediateParser> run(frames(3, 20000, 1280, 720) + kTail);
    ASSERT_EQ(run.parser->addedFrames().size(), 3u);
    EXPECT_EQ(QSize(run.parser->addedFrames()[0].description.width(), run.parser->addedFrames()[0].description.height()),
              QSize(1280, 720));
    EXPECT_EQ(run.lengths(), std::vector<quint32>(3, 20000));
}

TEST(Intermediate, SoundChunksAreJumpedAndOffered)
{
    // 6400 bytes of sound after every frame: each later frame is found by the jump
    // and its gap is offered to the PCM check.
    const QByteArray sound = pcm(6400);
    Scan<IntermediateParser> run(frames(4, 20000, 1440, 1080, sound) + kTail);
    EXPECT_EQ(run.offsets(), steps(0, 26400, 4));
    ASSERT_EQ(run.host->pcmInfos.size(), 3) << "one offer per gap after a frame";
    for (qsizetype i = 0; i < run.host->pcmInfos.size(); ++i)
        EXPECT_EQ(run.host->pcmInfos[i].address, quint64(20000 + 26400 * i));
    // Back to back, nothing lies between frames: nothing is offered.
    Scan<IntermediateParser> plain(frames(4, 20000) + kTail);
    EXPECT_TRUE(plain.host->pcmInfos.isEmpty());
}

TEST(Intermediate, DamagedLengthsNeitherHangNorReadOutside)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        std::vector<quint64> offsets;
    };
    // A header of length 0 exactly one sound chunk after a frame (the jump would
    // land on it), and a last frame longer than what is left of the file.
    const QByteArray zeroLength = QByteArray("\x01\x16", 2) + be32(0) + be16(1440) + be16(1080);
    QByteArray jumpToZero = frames(3, 20000);
    jumpToZero += filler(6400, 5) + zeroLength + filler(3000, 6) + kTail;
    const QByteArray cutShort = frames(3, 20000) + icodFrame(500000).left(150000);
    const Case cases[] = {
        {"a zero length after a sound chunk", jumpToZero, steps(0, 20000, 3)},
        {"a frame running past the end of the file", cutShort, steps(0, 20000, 3)},
        {"zeros", QByteArray(400000, 0), {}},
    };
    for (const Case& c : cases) {
        Scan<IntermediateParser> run(c.bytes);
        EXPECT_EQ(run.offsets(), c.offsets) << c.what;
        for (const auto& f : run.parser->addedFrames())
            EXPECT_LE(f.offset + f.length, quint64(c.bytes.size())) << c.what;
    }
}

TEST(Intermediate, ScanWithAndWithoutTheDecoder)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("damaged.mov"));
    ASSERT_TRUE(writeTestFile(file, filler(300000, 2) + frames(5, 40000) + kTail + filler(1 << 20, 4)));
    class NoDecoder : public IntermediateParser {
    public:
        using IntermediateParser::IntermediateParser;
        bool decoderInstalled(movie::FourCC) override { return false; }
    };
    {
        const auto host = codecHost(file);
        const QVariantMap result = NoDecoder(host.get()).scan(0);
        EXPECT_EQ(result.value(ParsedStatus).toInt(), int(CodecMissing));
        EXPECT_EQ(result.value(ParsedDescription).toString(), QStringLiteral("Media: Intermediate"));
        EXPECT_EQ(result.value(ParsedCodec).toString(), QStringLiteral("Intermediate"));
        EXPECT_EQ(host->previewsAsked.size(), 0) << "no picture is asked for without a decoder";
    }
    {
        // With the decoder, the picture is asked for; frames of made-up coded data
        // give no picture of the recording.
        const auto host = codecHost(file);
        IntermediateParser parser(host.get());
        const QVariantMap result = parser.scan(0);
        EXPECT_EQ(parser.addedFrames().size(), 5u);
        EXPECT_EQ(result.value(ParsedStatus).toInt(), int(MediaWithPreview));
        EXPECT_EQ(host->previewsAsked.size(), 1);
        const QImage picture = result.value(ParsedImage).value<QImage>();
        EXPECT_LT(greySpread(picture), 10);
    }
    {
        const auto host = codecHost(file);
        EXPECT_EQ(IntermediateParser(host.get()).scan(60).value(ParsedStatus).toInt(), int(NoMedia)) << "no frames there";
    }
}

}  // namespace
