// Recorders' own streams of the codec family: Motion JPEG frames of any size told
// by their markers, with the sound between them; MPEG-4 Visual told by its chained
// VOPs where no key frame or stream header lies in the window.
#include "codecs/JPEGParser.h"
#include "codecs/MPEG4Parser.h"
#include "parsers/ParseResult.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/common/MediaFixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace codectest;

namespace {

// ---------------------------------------------------------------- JPEG markers

TEST(CameraJPEG, TheHeaderIsWalkedByItsSegmentsUpToTheScan)
{
    // A plain frame has its application segment at 2, with the length field at 4, and SOF0 at 20.
    // The cases below patch those offsets, so a change to jpegFrame's layout moves what they hit.
    const QByteArray frame = jpegFrame(5000);
    // SOI (2), JFIF (18), SOF0 (19), then SOS (14): the scan's data at 53.
    const qsizetype scan = frame.indexOf(QByteArray("\xFF\xDA", 2)) + 14;
    // Overwrites bytes in a copy without changing its size, so whatever follows the patch keeps
    // its offset and each case breaks one thing only.
    auto with = [&](qsizetype at, const QByteArray& bytes) { return QByteArray(frame).replace(at, bytes.size(), bytes); };
    QByteArray comments("\xFF\xD8", 2);
    // Seventy well-formed comments of six bytes (the length of 4 counts itself and "zz") push the
    // scan header to the 73rd segment. The case's limit spans the whole buffer, so only the count
    // of segments can stop the walk.
    for (int k = 0; k < 70; ++k)
        comments += QByteArray("\xFF\xFE\x00\x04zz", 6);
    comments += frame.mid(2);
    // A dataStart of 0 means the walk gave up. A JPEG length counts its own two bytes: 0x10 at
    // offset 4 leads to 4 + 16 = 20, the frame header, while 0x11 leads to 21, where no 0xFF
    // stands, and 1 is too short to cover even itself. With the scan's data at 53, a limit of 52
    // cuts off the end of the scan header.
    struct Case {
        const char* what;
        QByteArray bytes;
        quint64 limit;
        quint64 dataStart;
    } cases[] = {
        {"an encoder's frame", frame, 5000, quint64(scan)},
        {"tables first, as cameras write them", jpegFrame(5000, {640, 480, 0xFFC00011, false, true}), 5000,
         quint64(jpegFrame(5000, {640, 480, 0xFFC00011, false, true}).indexOf(QByteArray("\xFF\xDA", 2)) + 14)},
        {"a restart interval before the frame header", jpegFrame(5000, {640, 480, 0xFFC00011, true}), 5000,
         quint64(scan + 6)},
        {"the scan header past the limit", frame, quint64(scan - 1), 0},
        {"a segment length of 1", with(4, QByteArray("\x00\x01", 2)), 5000, 0},
        {"a segment length that lands on no marker", with(4, QByteArray("\x00\x11", 2)), 5000, 0},
        {"a start of image where a segment should be", with(2, QByteArray("\xFF\xD8", 2)), 5000, 0},
        {"an end of image before any scan", with(2, QByteArray("\xFF\xD9", 2)), 5000, 0},
        {"a restart marker before any scan", with(2, QByteArray("\xFF\xD3", 2)), 5000, 0},
        {"a stuffed zero where a segment should be", with(2, QByteArray("\xFF\x00", 2)), 5000, 0},
        {"no scan in 64 segments", comments, quint64(comments.size()), 0},
    };
    for (const Case& c : cases) {
        // Reads four bytes big-endian, or gives 0 where they would run past the buffer; 0 can't be
        // taken for a marker, so a walk led astray finds nothing there.
        const auto at = [&](quint64 p) {
            return p + 4 <= quint64(c.bytes.size()) ? qFromBigEndian<quint32>(c.bytes.constData() + p) : 0u;
        };
        EXPECT_EQ(JPEGParser::scanDataStart(at, 0, c.limit), c.dataStart) << c.what;
    }
}

// Frames are told by walking their segments and then looking for the end of image, so neither a
// frame's size nor the sound after it may shift the next offset.
TEST(CameraJPEG, FramesOfAnySizeEndAtTheirEndOfImageAcrossTheSound)
{
    // A compact camera's 1080p 4:2:2 frame at its best quality, a second's sound of
    // a 30-frame recording beside each.
    const QByteArray big = jpegFrame(1000000, {1920, 1080});
    // At 48 kHz a thirtieth of a second is 1600 stereo samples of 4 bytes, 6400 bytes.
    const QByteArray sound = pcm(6400);
    const QByteArray f = jpegFrame(5000);
    // A table whose bytes hold an end-of-image marker: the frame goes on.
    QByteArray tables = jpegFrame(5000, {640, 480, 0xFFC00011, false, true});
    // The table's values start at offset 7, so this false marker lies inside the segment; a plain
    // search for FF D9 would end the frame after 12 bytes.
    tables[10] = char(0xFF);
    tables[11] = char(0xD9);
    QByteArray noEnd = f;
    noEnd[noEnd.size() - 1] = char(0x11);
    QByteArray badLength = f;
    // The length becomes 32, and 4 + 32 = 36 falls inside the frame header at 20 to 38, where no
    // marker stands.
    badLength[5] = char(0x20);  // the application segment's length runs into the frame header
    // The last frame of each row is in none of the expected lists. A damaged frame is dropped
    // alone: with 5000-byte frames from 10, the one at 5010 goes missing and the one at 10010 is
    // still found. soundChecks is the number of PCM stretches between frames that reach the host.
    struct Case {
        const char* what;
        QByteArray bytes;
        std::vector<quint64> offsets;
        std::vector<quint32> lengths;
        int soundChecks;
    } cases[] = {
        {"megabyte frames with sound between", filler(10) + big + sound + big + sound + big + sound + f,
         {10, quint64(10 + big.size() + sound.size()), quint64(10 + 2 * (big.size() + sound.size()))},
         {1000000, 1000000, 1000000}, 3},
        {"an end-of-image marker in a table", filler(10) + f + tables + sound + f, {10, 5010}, {5000, 5000}, 1},
        {"a frame without its end of image", filler(10) + f + noEnd + f + f, {10, 10010}, {5000, 5000}, 0},
        {"a segment length of no image", filler(10) + f + badLength + f + f, {10, 10010}, {5000, 5000}, 0},
    };
    for (const Case& c : cases) {
        // The constructor writes the bytes to a file and runs the sample adder to its end, so the
        // results are ready here.
        Scan<JPEGParser> run(c.bytes);
        EXPECT_EQ(run.offsets(), c.offsets) << c.what;
        EXPECT_EQ(run.lengths(), c.lengths) << c.what;
        EXPECT_EQ(run.host->pcmInfos.size(), c.soundChecks) << c.what;
    }
}

// ---------------------------------------------------------------- MPEG-4 VOP chain

TEST(CameraMPEG4, AVOPHeaderOfAnyCodingType)
{
    // The word holds the four bytes after the start code: two bits of coding type, a 1 for each
    // second passed, a 0 to end them, then the marker bit. 0x68000000 begins 01 1 0 1: predicted,
    // one second, marker set. 0x3FFFD000 has sixteen ones before its 0, the most accepted here;
    // 0x3FFFE800 has seventeen.
    const struct {
        quint32 after;
        bool starts;
    } cases[] = {
        {0x10000000, true},   // intra, no second passed, marker
        {0x50000000, true},   // predicted
        {0x90000000, true},   // bidirectional
        {0xD0000000, true},   // sprite
        {0x68000000, true},   // predicted, a second passed
        {0x3FFFD000, true},   // intra, 16 seconds
        {0x3FFFE800, false},  // 17 seconds: no recorder's pause
        {0x00000000, false},  // no marker bit
        {0x40000000, false},
        {0x60000000, false},  // a second passed, no marker bit
    };
    for (const auto& c : cases)
        EXPECT_EQ(MPEG4Parser::startsVOP(c.after), c.starts) << std::hex << c.after;
}

// A start code alone proves little, so a chain takes three VOPs with valid headers, each near
// enough to the next.
TEST(CameraMPEG4, ChainedVOPsAcrossTheSoundAreAStream)
{
    const QByteArray p = vop(700, 1);
    const QByteArray sound = pcm(4000);
    QByteArray noMarker = p;
    // 0x40 keeps the predicted type but clears the marker bit that vop() sets with 0x10.
    noMarker[4] = char(0x40);
    // A length prefix of 438 bytes before an H.264 slice reads as a VOP start code.
    const QByteArray h264Slice = be32(0x000001B6) + QByteArray("\x41\x9A", 2) + filler(432);
    // The H.264 slices fail on their first byte: 0x41 begins 01 0 0, a predicted type with no
    // marker bit. In the row of VOPs too far apart, the filler puts the first start beyond
    // kFarthestVOP from the second, which leaves a pair.
    struct Case {
        const char* what;
        QByteArray bytes;
        bool chain;
    } cases[] = {
        {"predicted VOPs only", filler(10) + p + p + p, true},
        {"sound between VOPs", filler(10) + p + sound + p + sound + p, true},
        {"two VOPs are no chain", filler(10) + p + p + filler(100), false},
        {"VOPs too far apart", p + filler(int(MPEG4Parser::kFarthestVOP)) + p + p, false},
        {"start codes without a VOP header", noMarker + noMarker + noMarker, false},
        {"H.264 units of that length", h264Slice + h264Slice + h264Slice, false},
        {"zeros", QByteArray(100000, 0), false},
        {"bytes of no codec", filler(100000), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MPEG4Parser::holdsVOPChain(reinterpret_cast<const uchar*>(c.bytes.constData()), c.bytes.size()),
                  c.chain)
            << c.what;
}

// ---------------------------------------------------------------- whole scans

TEST(CameraClips, MotionJPEGAt720pAnd1080pWithSoundIsFoundWithItsPicture)
{
    QTemporaryDir dir;
    // One string serves as the file's name, the generator's size and the expected picture size.
    for (const QString& size : {QStringLiteral("1280x720"), QStringLiteral("1920x1080")}) {
        const QString file = dir.filePath(size + QStringLiteral(".avi"));
        ASSERT_TRUE(fixtures::ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                      QStringLiteral("testsrc2=size=%1:rate=30").arg(size), QStringLiteral("-f"),
                                      QStringLiteral("lavfi"), QStringLiteral("-i"),
                                      QStringLiteral("sine=sample_rate=48000"), QStringLiteral("-t"),
                                      QStringLiteral("0.5"), QStringLiteral("-vf"), QStringLiteral("noise=alls=12:allf=t"),
                                      QStringLiteral("-c:v"), QStringLiteral("mjpeg"), QStringLiteral("-q:v"),
                                      QStringLiteral("3"), QStringLiteral("-pix_fmt"), QStringLiteral("yuvj422p"),
                                      QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), file}));
        // This host's fixed list of frame sizes has 1280x720 but not 1920x1080, so the second
        // round's size can't come from that list.
        const auto host = codecHost(file);
        const QVariantMap result = JPEGParser(host.get()).scan(50);
        ASSERT_EQ(result.value(ParsedStatus).toInt(), int(MediaWithPreview)) << size.toStdString();
        const QImage picture = result.value(ParsedImage).value<QImage>();
        EXPECT_EQ(QStringLiteral("%1x%2").arg(picture.width()).arg(picture.height()), size);
        // A blank picture could have the right size too, so its greys must also vary.
        EXPECT_GT(greySpread(picture), 20) << size.toStdString();
        // Stops the test before the first entry of an empty list is read.
        ASSERT_FALSE(host->pcmInfos.isEmpty()) << size.toStdString();
        EXPECT_EQ(host->pcmInfos[0].type, QStringLiteral("sowt16")) << size.toStdString();
    }
}

TEST(CameraClips, MPEG4WithoutKeyFrameOrStreamHeaderInTheWindowIsMedia)
{
    QTemporaryDir dir;
    QByteArray predicted;
    // Each VOP has its own seed, so no two carry the same data; with 400 bytes of sound after
    // each, their starts lie 1100 bytes apart. All are predicted, so there is no key frame to
    // find.
    for (int k = 0; k < 30; ++k)
        predicted += vop(700, 1, quint32(k)) + pcm(400);
    const QByteArray zeros(70000, 0);
    // A status of 0 also covers a result without any status, since toInt() of a missing entry
    // gives 0.
    struct Case {
        const char* what;
        QByteArray bytes;
        int status;
    } cases[] = {
        {"predicted VOPs and sound", filler(100) + predicted, MediaFound},
        {"after a zeroed head", zeros + predicted, MediaFound},
        {"zeros", zeros + zeros, 0},
        {"bytes of no codec", filler(100000), 0},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same file, so the host is made anew after the write.
        const QString file = dir.filePath(QStringLiteral("clip.3gp"));
        ASSERT_TRUE(writeTestFile(file, c.bytes));
        const auto host = codecHost(file);
        const QVariantMap result = MPEG4Parser(host.get()).scanTestAllSizes(0, true);
        EXPECT_EQ(result.value(ParsedStatus).toInt(), c.status) << c.what;
        // The description is checked only where media is expected.
        if (c.status) {
            EXPECT_EQ(result.value(ParsedDescription).toString(), QStringLiteral("Media: MPEG4 Video")) << c.what;
        }
    }
}

}  // namespace
