// Footage between key frames: a window is H.264 or HEVC when it holds a chain of
// the codec's length-prefixed units, across the sound a recorder writes between
// samples, whether or not a key frame lies in it.
#include "parsers/ByteReader.h"
#include "parsers/H264Parser.h"
#include "parsers/HEVCParser.h"
#include "parsers/NalStream.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/TestSupport.h"
#include "tests/parsers/FFmpegAACBlocks.h"
#include "tests/parsers/ScanTest.h"

#include <QFileInfo>
#include <QtEndian>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace {

// ---------------------------------------------------------------- the units' rules

struct RuleCase {
    const char* what;
    std::vector<unsigned char> unit;  // its first bytes; the rest of 8 are 0x55
    quint32 length;
    NalUnitKind kind;
};

void expectKinds(NalUnitRule rule, const std::vector<RuleCase>& cases)
{
    for (const RuleCase& c : cases) {
        std::vector<unsigned char> unit = c.unit;
        unit.resize(8, 0x55);
        EXPECT_EQ(rule(unit.data(), c.length), c.kind) << c.what;
    }
}

TEST(NalChainRules, H264UnitsAreTheKindTheirHeaderAndFirstBitsSay)
{
    expectKinds(H264Parser::chainUnitKind, {
        // first_mb 0, slice_type P (0) or I (7), pps 0: the bits 1 1 1 / 1 0001000 1
        {"P slice, reference", {0x41, 0xE0, 0x12}, 900, NalUnitKind::Slice},
        {"B slice, no reference", {0x01, 0x9E, 0x40}, 900, NalUnitKind::Slice},
        {"IDR slice, I", {0x65, 0x88, 0x80}, 9000, NalUnitKind::Slice},
        {"IDR slice that is no reference", {0x05, 0x88, 0x80}, 9000, NalUnitKind::None},
        {"IDR slice of a P picture", {0x65, 0xE0, 0x12}, 9000, NalUnitKind::None},
        {"slice whose first fields run out", {0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 900,
         NalUnitKind::None},
        {"SEI", {0x06, 0x05, 0x11}, 700, NalUnitKind::Other},
        {"SEI marked as a reference", {0x26, 0x05, 0x11}, 700, NalUnitKind::None},
        {"delimiter", {0x09, 0xF0}, 2, NalUnitKind::Other},
        {"delimiter of three bytes", {0x09, 0xF0}, 3, NalUnitKind::None},
        {"SPS, High", {0x67, 100, 0x00, 0x1F}, 25, NalUnitKind::Other},
        {"SPS of no profile", {0x67, 7, 0x00, 0x1F}, 25, NalUnitKind::None},
        {"PPS", {0x68, 0xEB, 0xE3}, 6, NalUnitKind::Other},
        {"forbidden bit", {0xC1, 0xE0, 0x12}, 900, NalUnitKind::None},
        {"slice data partition", {0x42, 0xE0, 0x12}, 900, NalUnitKind::None},
        // HEVC's units seen as H.264: a TRAIL_R slice, a CRA picture, a prefix SEI.
        {"HEVC TRAIL_R", {0x02, 0x01, 0xD0}, 900, NalUnitKind::None},
        {"HEVC CRA", {0x2A, 0x01, 0xAF}, 9000, NalUnitKind::None},
        {"HEVC prefix SEI", {0x4E, 0x01, 0x05}, 30, NalUnitKind::None},
    });
}

TEST(NalChainRules, HEVCUnitsOfEveryPictureKindAreSlices)
{
    // Two header bytes: type << 1, then layer 0 and TemporalId + 1.
    const auto header = [](int type, int tidPlus1, int layer = 0) {
        return std::vector<unsigned char>{uchar(type << 1 | layer >> 5), uchar((layer & 0x1F) << 3 | tidPlus1), 0xC0};
    };
    expectKinds(HEVCParser::chainUnitKind, {
        {"TRAIL_N at TemporalId 2", header(0, 3), 400, NalUnitKind::Slice},
        {"TRAIL_R", header(1, 1), 900, NalUnitKind::Slice},
        {"RADL_N", header(6, 1), 400, NalUnitKind::Slice},
        {"RADL_R", header(7, 1), 400, NalUnitKind::Slice},
        {"RASL_N", header(8, 2), 400, NalUnitKind::Slice},
        {"RASL_R", header(9, 1), 400, NalUnitKind::Slice},
        {"CRA", header(21, 1), 9000, NalUnitKind::Slice},
        {"IDR_W_RADL", header(19, 1), 9000, NalUnitKind::Slice},
        {"CRA above TemporalId 0", header(21, 2), 9000, NalUnitKind::None},
        {"reserved VCL type 12", header(12, 1), 400, NalUnitKind::None},
        {"reserved IRAP type 22", header(22, 1), 400, NalUnitKind::None},
        {"VPS", header(32, 1), 24, NalUnitKind::Other},
        {"SPS above TemporalId 0", header(33, 2), 40, NalUnitKind::None},
        {"delimiter", header(35, 1), 3, NalUnitKind::Other},
        {"delimiter of four bytes", header(35, 1), 4, NalUnitKind::None},
        {"prefix SEI", header(39, 1), 30, NalUnitKind::Other},
        {"suffix SEI", header(40, 1), 30, NalUnitKind::Other},
        {"end of sequence", header(36, 1), 2, NalUnitKind::Other},
        {"end of sequence of three bytes", header(36, 1), 3, NalUnitKind::None},
        {"unspecified type 48", header(48, 1), 30, NalUnitKind::None},
        {"an enhancement layer", header(1, 1, 1), 900, NalUnitKind::None},
        {"TemporalId + 1 of zero", header(1, 0), 900, NalUnitKind::None},
        // H.264 seen as HEVC: an IDR slice, a P slice, a B slice.
        {"H.264 IDR", {0x65, 0x88, 0x80}, 9000, NalUnitKind::None},
        {"H.264 P", {0x41, 0x9A, 0x12}, 900, NalUnitKind::None},
        {"H.264 B", {0x01, 0x9E, 0x40}, 900, NalUnitKind::None},
    });
}

// ---------------------------------------------------------------- streams

std::mt19937& rng()
{
    static std::mt19937 r(20261219);
    return r;
}

// Coded bytes as an encoder leaves them: never a zero, so never a pattern it escapes.
QByteArray coded(int n)
{
    QByteArray out(n, 0);
    std::uniform_int_distribution<int> byte(1, 255);
    for (char& c : out)
        c = char(byte(rng()));
    return out;
}

QByteArray prefixed(const QByteArray& unit)
{
    QByteArray out(4, 0);
    qToBigEndian(quint32(unit.size()), out.data());
    return out + unit;
}

// The sound a recorder writes between samples.
using Sound = std::function<QByteArray(int bytes)>;
QByteArray pcm(int bytes, int channels, double amplitude)
{
    QByteArray out(bytes, 0);
    static int n = 0;
    for (int i = 0; i + 2 <= bytes; i += 2, ++n) {
        const double t = double(n / channels) / 48000.0;
        const auto s = qint16(std::lround(amplitude * 32767 * std::sin(2 * M_PI * 440 * t)));
        qToLittleEndian(s, out.data() + i);
    }
    return out;
}
// The encoder's first block (a fill element first), then later blocks.
const Sound kAAC = [](int) {
    static int n = 0;
    return n++ == 0 ? kFirstBlock : kSecondBlock;
};
const Sound kLoudPCM = [](int bytes) { return pcm(bytes, 2, 0.9); };
const Sound kQuietPCM = [](int bytes) { return pcm(bytes, 2, 0.002); };
const Sound kMonoPCM = [](int bytes) { return pcm(bytes, 1, 0.1); };
const Sound kSilence = [](int bytes) { return QByteArray(bytes, 0); };

// Pictures between key frames, none of them a key frame: `header` before each
// picture's first bytes, `soundBytes` of sound after each (none when 0).
QByteArray pictures(const QByteArray& header, int count, const Sound& sound, int soundBytes)
{
    QByteArray out;
    std::uniform_int_distribution<int> size(300, 6000);
    for (int i = 0; i < count; ++i) {
        out += prefixed(header + coded(size(rng())));
        if (soundBytes > 0)
            out += sound(soundBytes);
    }
    return out;
}

const QByteArray kH264P = QByteArray::fromHex("41E0");        // P slice, first_mb 0, pps 0
const QByteArray kH264B = QByteArray::fromHex("019E");        // B slice, no reference
const QByteArray kHEVCTrail = QByteArray::fromHex("0201D0");  // TRAIL_R, first segment
const QByteArray kHEVCRasl = QByteArray::fromHex("1003D0");   // RASL_N at TemporalId 2

bool holdsChain(const QByteArray& bytes, NalUnitRule rule, quint32 maxLength)
{
    ByteReader reader(bytes.constData(), size_t(bytes.size()));
    return isFootage(nalChainIn(reader, 0, quint64(bytes.size()), quint64(bytes.size()), rule, maxLength));
}

TEST(NalChains, PicturesWithoutAKeyFrameChainAcrossEverySound)
{
    const struct {
        const char* what;
        Sound sound;
        int soundBytes;
    } sounds[] = {
        {"no sound", kAAC, 0},          {"AAC blocks", kAAC, 370},        {"loud PCM", kLoudPCM, 4096},
        {"quiet PCM", kQuietPCM, 8192}, {"mono PCM", kMonoPCM, 3200},     {"silence", kSilence, 6400},
    };
    for (const auto& s : sounds) {
        SCOPED_TRACE(s.what);
        const QByteArray h264 = pictures(kH264P, 6, s.sound, s.soundBytes) + pictures(kH264B, 6, s.sound, s.soundBytes);
        EXPECT_TRUE(holdsChain(h264, H264Parser::chainUnitKind, 0x100000));
        const QByteArray hevc =
            pictures(kHEVCTrail, 6, s.sound, s.soundBytes) + pictures(kHEVCRasl, 6, s.sound, s.soundBytes);
        EXPECT_TRUE(holdsChain(hevc, HEVCParser::chainUnitKind, HEVCParser::kMaxUnit));
    }
    // Too few pictures, and sound longer than a chain reaches across.
    EXPECT_FALSE(holdsChain(pictures(kH264P, kMinChainUnits - 1, kAAC, 370), H264Parser::chainUnitKind, 0x100000));
    EXPECT_FALSE(holdsChain(pictures(kH264P, 40, kLoudPCM, int(kChainGap) + 4096), H264Parser::chainUnitKind,
                            0x100000));
}

TEST(NalChains, OtherBytesHoldNoChain)
{
    QByteArray random(8 << 20, 0);
    std::uniform_int_distribution<int> byte(0, 255);
    for (char& c : random)
        c = char(byte(rng()));
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"random bytes", random},
        {"zeros", QByteArray(1 << 20, 0)},
        {"text", QByteArray("Kestrova reads raw bytes. ").repeated(40000)},
        {"loud PCM", kLoudPCM(1 << 20)},
        {"quiet PCM", kQuietPCM(1 << 20)},
        // The same block over and over (a program stream's sound packets): one unit
        // look-alike repeated, with sound of one size between.
        {"a repeating block", (prefixed(kH264P + coded(234)) + kSilence(2200)).repeated(300)},
        // Hostile: a unit look-alike of almost 1 MiB every 16 bytes, escaped throughout.
        {"unit look-alikes everywhere", QByteArray::fromHex("000FFFF041E011111111111111111111").repeated(1 << 18)},
        // Start codes: a length of 0x1B3 before coded bytes, over and over.
        {"MPEG-2 pictures", [] {
             QByteArray out;
             for (int i = 0; i < 400; ++i)
                 out += QByteArray::fromHex("000001B3") + coded(435) + QByteArray::fromHex("00000100") + coded(2000);
             return out;
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(holdsChain(c.bytes, H264Parser::chainUnitKind, 0x100000)) << c.what;
        EXPECT_FALSE(holdsChain(c.bytes, HEVCParser::chainUnitKind, HEVCParser::kMaxUnit)) << c.what;
    }
}

// ---------------------------------------------------------------- the parsers' answers

class NalChainScan : public parsertest::ScanTest {
protected:
    QString file(const QByteArray& bytes)
    {
        const QString path = dir_.filePath(QStringLiteral("damaged.mov"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
};

TEST_F(NalChainScan, AWindowOfPicturesIsMediaWithoutAKeyFrame)
{
    const struct {
        const char* what;
        QByteArray stream;
        int h264, hevc;  // the status each parser answers
    } cases[] = {
        {"H.264 with AAC", pictures(kH264P, 300, kAAC, 370) + pictures(kH264B, 300, kAAC, 370), MediaFound, NoMedia},
        {"H.264 with PCM", pictures(kH264P, 300, kLoudPCM, 4096), MediaFound, NoMedia},
        {"HEVC with AAC", pictures(kHEVCTrail, 300, kAAC, 370) + pictures(kHEVCRasl, 300, kAAC, 370), NoMedia,
         MediaFound},
        {"HEVC with silence", pictures(kHEVCTrail, 300, kSilence, 6400), NoMedia, MediaFound},
        {"random bytes", coded(4 << 20), NoMedia, NoMedia},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = file(c.stream);
        for (const float location : {0.0f, 50.0f, 100.0f}) {
            analyze(path);
            const QVariantMap h264 = scanWith<H264Parser>(location);
            EXPECT_EQ(h264.value(ParsedStatus).toInt(), c.h264) << location;
            if (c.h264 != NoMedia) {
                EXPECT_EQ(h264.value(ParsedDescription).toString(), QStringLiteral("Media: H264"));
            }
            analyze(path);
            const QVariantMap hevc = scanWith<HEVCParser>(location);
            EXPECT_EQ(hevc.value(ParsedStatus).toInt(), c.hevc) << location;
            if (c.hevc != NoMedia) {
                EXPECT_EQ(hevc.value(ParsedDescription).toString(), QStringLiteral("Media: HEVC"));
            }
        }
    }
}

}  // namespace

// A short clip has its one key frame at its start: from the middle on, every
// window lies past it. With the good file the walk reaches back for it.
TEST_F(NalChainScan, APictureComesFromTheNearestKeyFrameOutsideTheWindow)
{
    const struct {
        const char* what;
        QStringList codec;
        const char* label;
    } cases[] = {
        {"H.264", {QStringLiteral("-c:v"), QStringLiteral("libx264")}, "Media: H264"},
        {"HEVC", {QStringLiteral("-c:v"), QStringLiteral("libx265"), QStringLiteral("-x265-params"),
                  QStringLiteral("log-level=none"), QStringLiteral("-tag:v"), QStringLiteral("hvc1")},
         "Media: HEVC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto record = [&](const QString& name, int frames) {
            const QString path = dir_.filePath(name);
            EXPECT_TRUE(fixtures::ffmpeg(QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                     QStringLiteral("testsrc2=size=640x360:rate=30"), QStringLiteral("-f"),
                                                     QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                     QStringLiteral("sine=frequency=440:sample_rate=48000"),
                                                     QStringLiteral("-vf"), QStringLiteral("noise=alls=24:allf=u"),
                                                     QStringLiteral("-frames:v"), QString::number(frames),
                                                     QStringLiteral("-shortest")} +
                                         c.codec + QStringList{QStringLiteral("-c:a"), QStringLiteral("aac"), path}));
            return path;
        };
        const QString damaged = truncated(record(QStringLiteral("clip.mov"), 60));
        const QString good = record(QStringLiteral("good.mov"), 2);
        const qint64 size = QFileInfo(damaged).size();
        ASSERT_LT(size, 2 * HEVCParser::kScanLength) << "the window at 50 % must lie past the key frame";
        for (const float location : {50.0f, 75.0f}) {
            analyze(damaged, good);
            const QVariantMap r = c.label == QLatin1String("Media: H264") ? scanWith<H264Parser>(location)
                                                                           : scanWith<HEVCParser>(location);
            EXPECT_EQ(r.value(ParsedStatus).toInt(), int(MediaWithPreview)) << location;
            EXPECT_EQ(r.value(ParsedDescription).toString(), QLatin1String(c.label));
            EXPECT_GT(greySpread(r.value(ParsedImage).value<QImage>()), 30.0);
            // The key frame lies in the first kilobytes, before the window.
            ASSERT_TRUE(r.contains(ParsedLocation)) << location;
            EXPECT_LT(r.value(ParsedLocation).toFloat() * size / 100, 65536) << location;
        }
    }
}
