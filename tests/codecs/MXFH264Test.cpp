// H.264 in MXF: access units with start codes, each the value of a picture element,
// as the start-code rules read them and as the packet walk chains them across the
// keys; and a recording of FFmpeg's muxer, at libx264's defaults with PCM, scanned whole.
#include "codecs/MXFH264Parser.h"
#include "parsers/AnnexBUnits.h"
#include "parsers/ParseResult.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace codectest;

namespace {

const QByteArray kStart4("\0\0\0\1", 4);
const QByteArray kStart3("\0\0\1", 3);
// Units of a stream, each its header byte and the first bits of its fields, then
// bytes of no escaped pattern.
// libx264's sets at its defaults for 1280 x 720.
QByteArray sps() { return QByteArray::fromHex("6764001facd9405005bb0110000003001000000303c0f1831960"); }
QByteArray pps() { return QByteArray::fromHex("68ebe3cb22c0"); }
QByteArray sei() { return QByteArray("\x06\x05", 2) + filler(40, 2); }
// first_mb_in_slice 0, slice_type 7 (I), pic_parameter_set_id 0, frame_num 0.
QByteArray idr(quint32 seed) { return QByteArray("\x65\x88\x80", 3) + filler(300, seed); }
// first_mb_in_slice 0, slice_type 5 (P) and 6 (B); the bytes after differ per picture.
QByteArray pSlice(quint32 seed) { return QByteArray("\x41\x9a", 2) + filler(200, seed); }
QByteArray bSlice(quint32 seed) { return QByteArray("\x01\x9e", 2) + filler(150, seed); }

QByteArray keyFrame(quint32 seed) { return kStart4 + sps() + kStart4 + pps() + kStart3 + sei() + kStart3 + idr(seed); }

const QByteArray kPictureKey("\x06\x0e\x2b\x34\x01\x02\x01\x01\x0d\x01\x03\x01\x15\x01\x05\x00", 16);
const QByteArray kSoundKey("\x06\x0e\x2b\x34\x01\x02\x01\x01\x0d\x01\x03\x01\x16\x01\x03\x00", 16);
const QByteArray kFillKey("\x06\x0e\x2b\x34\x01\x01\x01\x02\x03\x01\x02\x10\x01\x00\x00\x00", 16);

// A KLV packet: its 16-byte key and a 4-byte BER length.
QByteArray klv(const QByteArray& key, const QByteArray& value)
{
    return key + char(0x83) + be32(quint32(value.size())).mid(1) + value;
}

// Essence as the muxer writes it: each picture, then its sound and fill.
QByteArray essence(const QList<QByteArray>& pictures)
{
    QByteArray out;
    for (const QByteArray& p : pictures)
        out += klv(kPictureKey, p) + klv(kSoundKey, pcm(3200)) + klv(kFillKey, QByteArray(200, 0));
    return out;
}

// A group of pictures: a key frame, then P and B pictures.
QList<QByteArray> group(int pictures, quint32 seed)
{
    QList<QByteArray> out{keyFrame(seed)};
    for (int i = 1; i < pictures; ++i)
        out << kStart4 + (i % 3 == 1 ? pSlice(seed + quint32(i)) : bSlice(seed + quint32(i)));
    return out;
}

}  // namespace

TEST(AnnexBUnits, AnAccessUnitIsUnitsOfTheStreamFromItsFirstByte)
{
    const struct Case {
        const char* what;
        QByteArray bytes;
        bool ours;
        int units, slices;
        bool idr, sets;
    } cases[] = {
        {"a key frame: parameter sets, SEI and its IDR slice", keyFrame(3), true, 4, 1, true, true},
        {"a P picture", kStart4 + pSlice(4), true, 1, 1, false, false},
        {"a delimiter, then a B picture", kStart4 + QByteArray("\x09\x10", 2) + kStart3 + bSlice(5), true, 2, 1, false,
         false},
        {"a key frame without its sets", kStart3 + sei() + kStart3 + idr(6), true, 2, 1, true, false},
        {"a byte before the first start code", char(0x12) + kStart4 + pSlice(4), false, 0, 0, false, false},
        {"an MPEG-2 sequence header", kStart4.mid(1) + QByteArray("\xb3\x2d\x02\x60", 4) + filler(100), false, 0, 0,
         false, false},
        {"a unit holding three zeros", kStart4 + pSlice(4) + QByteArray(3, 0) + filler(50), false, 0, 0, false, false},
        {"an SEI alone: no slice", kStart4 + sei(), false, 0, 0, false, false},
        {"an HEVC key picture's header", kStart4 + QByteArray("\x26\x01", 2) + filler(100), false, 0, 0, false, false},
        {"an IDR slice of a P type", kStart4 + QByteArray("\x65\x9a", 2) + filler(100), false, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto au = annexB::h264AccessUnit(reinterpret_cast<const unsigned char*>(c.bytes.constData()),
                                               std::size_t(c.bytes.size()));
        ASSERT_EQ(au.has_value(), c.ours);
        if (!au)
            continue;
        EXPECT_EQ(au->units, c.units);
        EXPECT_EQ(au->slices, c.slices);
        EXPECT_EQ(au->idr, c.idr);
        EXPECT_EQ(!au->parameterSets.isEmpty(), c.sets);
    }
    // The rewrite: each unit after its 4-byte length, start codes gone.
    const auto au = annexB::h264AccessUnit(reinterpret_cast<const unsigned char*>(keyFrame(3).constData()),
                                           std::size_t(keyFrame(3).size()));
    ASSERT_TRUE(au);
    QByteArray expected;
    for (const QByteArray& unit : {sps(), pps(), sei(), idr(3)})
        expected += be32(quint32(unit.size())) + unit;
    EXPECT_EQ(au->lengthPrefixed, expected);
    EXPECT_EQ(au->parameterSets, kStart4 + sps() + kStart4 + pps());
}

TEST(MXFH264, PicturesAreChainedAcrossTheKeysAndOnlyH264Counts)
{
    // Two dozen pictures: 27 units, the key frame's four among them.
    const QList<QByteArray> stream = group(24, 10);
    QList<QByteArray> mpeg2;
    for (int i = 0; i < 24; ++i)
        mpeg2 << kStart3 + QByteArray("\xb3\x2d\x02\x60", 4) + filler(3000, quint32(i));
    QList<QByteArray> avcIntra;
    for (int i = 0; i < 24; ++i)
        avcIntra << kStart4 + QByteArray("\x09\x10", 2) + kStart4 + QByteArray("\x06\x05\xff", 3) + filler(500, quint32(i)) +
                        kStart3 + idr(quint32(i));
    const QByteArray whole = essence(stream);
    // A card's lost cluster in the middle: a picture's packet and the next sound's
    // header zeroed.
    QByteArray damaged = whole;
    const qsizetype hole = damaged.indexOf(kPictureKey, damaged.size() / 2);
    damaged.replace(hole, 2000, QByteArray(2000, 0));
    QByteArray bare;
    for (const QByteArray& p : stream)
        bare += p;

    const struct Case {
        const char* what;
        QByteArray bytes;
        bool footage;
        int fewestUnits, mostUnits;  // of the longest chain
        std::size_t keyFrames;       // taken
    } cases[] = {
        {"a group of pictures with sound and fill between", filler(777) + whole, true, 27, 27, 1},
        {"a lost cluster: the walk goes on from the next key", filler(777) + damaged, true, 12, 16, 1},
        {"MPEG-2 pictures in the same packets", essence(mpeg2), false, 0, 0, 0},
        {"AVC-Intra's access units: its own parser's", essence(avcIntra), false, 0, 0, 0},
        {"the same units without packets", bare, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scan<MXFH264Parser> run(c.bytes);
        EXPECT_EQ(isFootage(run.parser->chain()), c.footage);
        EXPECT_GE(run.parser->chain().units, c.fewestUnits);
        EXPECT_LE(run.parser->chain().units, c.mostUnits);
        // Where the pictures lie, for the label of a window that holds two media.
        EXPECT_EQ(run.parser->unitsFound().value_or(std::vector<Region>()).empty(), !c.footage);
        if (c.footage) {
            EXPECT_GT(run.parser->shareOfLocation(50).value_or(0), 0.9);
        }
        // The key frame is taken, described by its own sets.
        ASSERT_EQ(run.parser->addedFrames().size(), c.keyFrames);
        for (const auto& f : run.parser->addedFrames()) {
            EXPECT_EQ(f.offset, quint64(c.bytes.indexOf(keyFrame(10))));
            EXPECT_EQ(f.description.codecType(), movie::fourcc("avc1"));
            EXPECT_EQ(QSize(f.description.width(), f.description.height()), QSize(1280, 720));
        }
    }
}

// ---------------------------------------------------------------- a real recording

namespace {

// The values of the picture elements in the packets of an MXF file, walked from
// its first key; each with whether it holds an IDR slice.
std::vector<std::pair<quint64, bool>> pictureValues(const QByteArray& file)
{
    std::vector<std::pair<quint64, bool>> out;
    const auto word = [&file](quint64 a) {
        return a + 4 <= quint64(file.size()) ? qFromBigEndian<quint32>(file.constData() + a) : 0u;
    };
    for (quint64 at = 0; at + 20 < quint64(file.size());) {
        const auto h = CodecParser::klvHeader(word, at);
        if (!h)
            break;
        const quint64 value = at + h->headerLength;
        if (h->picture)
            out.emplace_back(value, file.mid(qsizetype(value), qsizetype(h->valueLength)).contains(kStart3 + char(0x65)));
        at = value + h->valueLength;
    }
    return out;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(MXFH264, ARecordingAtTheEncodersDefaultsShowsItsKeyFramesPicture)
{
    QTemporaryDir dir;
    const QString movie = dir.filePath(QStringLiteral("x264.mxf"));
    // Nine seconds at 30 pictures a second: key frames at the first and the 250th.
    ASSERT_TRUE(fixtures::ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("testsrc2=size=320x240:rate=30"), QStringLiteral("-f"),
                                  QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("sine=sample_rate=48000"),
                                  QStringLiteral("-t"), QStringLiteral("9"), QStringLiteral("-c:v"),
                                  QStringLiteral("libx264"), QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"),
                                  QStringLiteral("-f"), QStringLiteral("mxf"), movie}));
    const QByteArray bytes = readAll(movie);
    const auto pictures = pictureValues(bytes);
    std::vector<quint64> keyFrames;
    for (const auto& [value, key] : pictures)
        if (key)
            keyFrames.push_back(value);
    ASSERT_EQ(pictures.size(), 270u);
    ASSERT_EQ(keyFrames.size(), 2u);

    {
        const auto host = codecHost(movie);
        MXFH264Parser parser(host.get());
        const QVariantMap result = parser.scan(0);
        EXPECT_EQ(result.value(ParsedStatus).toInt(), int(MediaWithPreview));
        EXPECT_EQ(result.value(ParsedDescription).toString(), QStringLiteral("Media: H264"));
        // Described by the key frame's own parameter sets.
        EXPECT_EQ(result.value(ParsedSize).toSizeF().toSize(), QSize(320, 240));
        EXPECT_GT(greySpread(result.value(ParsedImage).value<QImage>()), 20) << "the recorded picture, not a flat frame";
        std::vector<quint64> taken;
        for (const auto& f : parser.addedFrames()) {
            taken.push_back(f.offset);
            EXPECT_TRUE(f.sync);
        }
        EXPECT_EQ(taken, keyFrames);
        EXPECT_GT(parser.shareOfLocation(0).value_or(0), 0.9);
    }
    {
        // The key frames' pictures lost: the stream is still footage, without a picture.
        QByteArray lost = bytes;
        for (const quint64 at : keyFrames)
            lost.replace(qsizetype(at), 64, QByteArray(64, 0));
        const QString file = dir.filePath(QStringLiteral("lost.mxf"));
        ASSERT_TRUE(writeTestFile(file, lost));
        const auto host = codecHost(file);
        MXFH264Parser parser(host.get());
        const QVariantMap result = parser.scan(0);
        EXPECT_EQ(result.value(ParsedStatus).toInt(), int(MediaFound));
        EXPECT_EQ(result.value(ParsedDescription).toString(), QStringLiteral("Media: H264"));
        EXPECT_TRUE(parser.addedFrames().empty());
    }
}
