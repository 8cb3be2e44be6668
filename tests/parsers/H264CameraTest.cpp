/*
 * Checks three recognition steps of H264Parser one at a time, without running its walk: the rules
 * on a file's header bytes, on the first key frame and on what a finished scan left behind. Each
 * test is a table of rows. For a row the fixture writes a file of zeros with a few patches and
 * makes a new host; a parser is then built on that host, and a WalkState filled by hand stands for
 * the earlier steps. The step under test changes the state or reports events to the host, and the
 * row says what must come out. The host has to exist before the parser, which takes a raw pointer
 * to it.
 */
#include "parsers/H264Parser.h"
#include "platform/foundation/Resources.h"
#include "platform/movie/Movie.h"
#include "tests/common/ParserTestHost.h"
#include "tests/common/TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Hex digits to write at a byte offset. In a file of zeros {4093, "00000021"} changes byte 4096
// alone, as the three bytes before it are zero already.
struct Patch {
    int offset;
    const char* hex;
};

// Lists the set flags in the order of the table below, whatever order the parser set them in.
// Expected lists must keep that order, as in goPro, contour, aiptek.
QStringList flagNames(const H264Parser::Recognition& f)
{
    QStringList names;
    // A flag without a row here goes unnoticed by the tests. lengthMask and mdatPos are no flags,
    // so the header test compares them on their own.
    const std::pair<bool, const char*> all[] = {
        {f.canon, "canon"},     {f.nikon, "nikon"},           {f.samsung480, "samsung480"},
        {f.samsung720, "samsung720"}, {f.goPro, "goPro"},     {f.contour, "contour"},
        {f.contour2021, "contour2021"}, {f.aiptekCandidate, "aiptek"}, {f.uuid, "uuid"},
        {f.aacTolerant, "aacTolerant"}, {f.wirecast, "wirecast"},
    };
    for (const auto& [set, name] : all)
        if (set)
            names << QString::fromLatin1(name);
    return names;
}

class H264Camera : public ::testing::Test {
protected:
    // A file of `size` zero bytes with the patches written in.
    QString fileWith(qsizetype size, std::initializer_list<Patch> patches)
    {
        QByteArray bytes(size, 0);
        for (const Patch& p : patches) {
            const QByteArray b = QByteArray::fromHex(p.hex);
            // Replaces as many bytes as it puts in, so the file keeps its size as long as the
            // patch ends inside it. Where patches overlap, the later one wins.
            bytes.replace(p.offset, b.size(), b);
        }
        const QString path = dir_.filePath(QStringLiteral("camera.mov"));
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
        // returning QString can't do.
        EXPECT_TRUE(writeTestFile(path, bytes));
        // A new host for each call, so the events of one row don't show up in the next. A parser
        // built on the old host must be gone by then; the loops below declare theirs inside the
        // body.
        host_ = std::make_unique<parsertest::Host>();
        host_->brokenPath = path;
        // Only named here, not created: a test whose step needs the folder makes it itself.
        host_->folder = dir_.filePath(QStringLiteral("repair"));
        return path;
    }

    // Declared before host_ and so destroyed after it; the directory and its files go away with
    // the fixture.
    QTemporaryDir dir_;
    std::unique_ptr<parsertest::Host> host_;
};

constexpr qsizetype kBig = 600000;  // long enough for the 4 KiB 'mdat' search
// 'mdat' whose media data starts with a length whose top byte is 0x20.
constexpr const char* kSamsungMdat = "6d64617420000000";

TEST_F(H264Camera, FileHeaderRules)
{
    // Key frames of up to 512 KiB, of up to 1 MiB for the Canon cameras.
    constexpr quint32 kHalfMiB = 512 * 1024, kMiB = 1024 * 1024;
    // Some rows plant a second sign that must not count: the Canon row also has the Samsung 'mdat'
    // at 4, yet expects canon alone and mdatPos 0.
    const struct {
        const char* name;
        qsizetype size;
        // The array behind the list lives as long as `cases`, because the table is initialized in
        // place. A copy of the list kept beyond that would dangle.
        std::initializer_list<Patch> patches;
        int right;
        QStringList flags;
        QStringList events;
        // For 512 KiB, 0x7FFFF & lengthMask must be 0 and 0x80000 & lengthMask must not: bit 19 is
        // set and the bits below it are clear.
        quint32 largestFrame;  // the first NAL length the walk no longer takes
        // Offset of the letters 'mdat' themselves, not of the size field before them; 0 where no
        // search took place or it ended without a find.
        quint64 mdatPos;
    } cases[] = {
        {"Canon ftyp brand, no mdat search", kBig, {{20, "43414550"}, {4, kSamsungMdat}}, 1280,
         {"canon"}, {"HiRankedGenericItemKey:Canon"}, kMiB, 0},
        {"audio block before a key frame", kBig, {{88232, "0000400065"}}, 1920,
         {"canon"}, {"AudioBlockItemKey:88200each", "HiRankedGenericItemKey:Canon"}, kMiB, 0},
        {"avcC at 527", kBig, {{527, "617663430142e01f"}}, 1280, {}, {"brand:Sanyo XACTI"}, kHalfMiB, 0},
        {"Zi8 at 192 ends before the search", kBig, {{192, "5a693820"}, {4, kSamsungMdat}}, 1280, {},
         {"brand:Kodak Z series", "!Zi6"}, kHalfMiB, 0},
        {"Samsung 480 mdat at 4", kBig, {{4, kSamsungMdat}}, 640, {"samsung480"}, {"brand:Samsung"}, kHalfMiB, 4},
        {"mdat 4 bytes before a boundary", kBig, {{4096, "6d6461740000000506"}}, 1280, {"samsung720"},
         {"brand:Samsung"}, kHalfMiB, 4096},
        {"moov first ends the search", kBig, {{4, "6d6f6f76"}, {168, "5a693620"}, {8196, kSamsungMdat}}, 1280, {},
         {"brand:Kodak Z series", "!Zi8"}, kHalfMiB, 0},
        {"GoPro: avc1 brand, delimiter first, 0x824", kBig,
         {{8, "61766331"}, {4100, "6d646174000000020910"}, {4138, "00000824"}}, 1280,
         {"goPro", "contour", "aiptek"}, {"brand:GoPro HERO"}, kHalfMiB, 4100},
        {"Contour 2021 marker", kBig, {{8, "71742020"}, {4100, "6d646174000000020910"}, {4158, "00000010"},
                                       {4178, "21"}}, 1280,
         {"contour", "contour2021", "aiptek"}, {}, kHalfMiB, 4100},
        {"Procaster", kBig, {{20, "69736f32"}, {28, "6d703431"}, {52, "65"}}, 1280, {}, {"brand:Procaster"},
         kHalfMiB, 0},
        {"uuid at 32", 1000, {{32, "75756964"}}, 1280, {"uuid", "aacTolerant"}, {}, kHalfMiB, 0},
        {"short file: no mdat search", 500000, {{4, kSamsungMdat}}, 640, {}, {}, kHalfMiB, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fileWith(c.size, c.patches);
        H264Parser parser(host_.get());
        H264Parser::WalkState state;
        state.fileLen = quint64(c.size);
        state.right = c.right;
        parser.recognizeFromHeader(state);
        EXPECT_EQ(flagNames(state.flags), c.flags);
        EXPECT_EQ(host_->events, c.events);
        // Lengths below the limit pass the mask, the limit itself does not.
        EXPECT_EQ((c.largestFrame - 1) & state.flags.lengthMask, 0u);
        EXPECT_NE(c.largestFrame & state.flags.lengthMask, 0u);
        EXPECT_EQ(state.flags.mdatPos, c.mdatPos);
    }
}

// The first sample of a reference movie, as the walk hands a frame to the
// recognition: a 4-byte length and the key-frame NAL unit.
QByteArray firstFrameOf(const QString& reference)
{
    // A missing movie, track or sample gives an empty array, which the caller has to rule out
    // before it reads the header byte.
    const QString path = resources::pathForResource(reference, QStringLiteral("mov"));
    auto m = movie::Movie::open(QFile::encodeName(path).toStdString());
    if (!m)
        return {};
    movie::Track* video = m->indTrackType(1, movie::fourcc("vide"));
    std::vector<std::uint8_t> bytes;
    if (!video || !m->readSample(*video, 1, bytes))
        return {};
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// The decoding profiles tell the camera's recording modes apart by how much of a
// frame decodes under them (the real probe on the reference movies' frames).
TEST_F(H264Camera, FirstFrameRulesTellTheModeByTheProbe)
{
    using Set = void (*)(H264Parser::Recognition&);
    // Lambdas without captures convert to plain function pointers, so a row can carry the flag
    // that the header rules would have set.
    const Set none = [](H264Parser::Recognition&) {};
    const Set goPro = [](H264Parser::Recognition& f) { f.goPro = true; };
    const Set canon = [](H264Parser::Recognition& f) { f.canon = true; };
    const Set nikon = [](H264Parser::Recognition& f) { f.nikon = true; };
    const Set samsung = [](H264Parser::Recognition& f) { f.samsung480 = true; };
    const Set contour = [](H264Parser::Recognition& f) { f.contour2021 = true; };
    const struct {
        const char* name;
        Set set;
        const char* frameOf;
        int right;  // the width of the attempt: the Flip and Mobile profiles at 1280 only
        // Stands for a good file being at hand. The Nikon 720 frame chooses refNikon720 without
        // one and nothing with one.
        bool withHint;
        // The choices in the order they were made; empty when the frame gives no reason to choose.
        QStringList chosen;
    } cases[] = {
        {"GoPro 960", goPro, "refGoPro960", 1920, false, {"refGoPro960"}},
        {"GoPro 720", goPro, "refContourHD720", 1920, false, {"refContourHD720"}},
        {"GoPro 1080", goPro, "refGoPro1080", 1920, false, {"refGoPro1080"}},
        {"Canon 720", canon, "refCanon720", 1920, false, {"refCanon720"}},
        {"Canon 1080", canon, "refCanon1080", 1920, false, {"refCanon1080"}},
        {"Nikon 720", nikon, "refNikon720", 1920, false, {"refNikon720"}},
        {"Nikon 1080 keeps the header's choice", nikon, "refNikon1080", 1920, false, {}},
        {"Nikon 720 with a good file", nikon, "refNikon720", 1920, true, {}},
        {"Samsung 480", samsung, "refSamsung480", 1920, false, {}},
        {"Samsung 576", samsung, "refSamsung576", 1920, false, {"refSamsung576"}},
        {"Contour 2021 at 720", contour, "refContourHD720", 1920, false, {}},
        {"Contour 2021 at 1080", contour, "refGoPro1080", 1920, false, {"refKodak1080"}},
        // A baseline 720-line frame decodes whole under Mobile 3 (and partly under
        // Mobile 2): the last success decides.
        {"no brand, Mobile profiles", none, "refCanon720", 1280, false, {"refCanon1080", "refCanon720"}},
        {"no brand, Mobile profiles, good file", none, "refCanon720", 1280, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray frame = firstFrameOf(QString::fromLatin1(c.frameOf));
        // Fatal, because frame[4], the NAL header byte behind the 4-byte length, is read below.
        ASSERT_GT(frame.size(), 4);
        fileWith(1000, {});
        ASSERT_TRUE(QDir().mkpath(host_->folder));
        H264Parser parser(host_.get());
        parser.withHint_ = c.withHint;
        H264Parser::WalkState state;
        state.fileLen = 1000;
        state.right = c.right;
        c.set(state.flags);
        parser.recognizeFirstFrame(state, frame, uchar(frame[4]));
        EXPECT_EQ(state.chosen, c.chosen);
    }
}

TEST_F(H264Camera, AfterScanRules)
{
    // The row with one sign shares its patch with the two rows above it, and shows that this patch
    // alone names no brand.
    const struct {
        const char* name;
        std::initializer_list<Patch> patches;
        QStringList events;
    } cases[] = {
        {"Photo Booth", {{4093, "00000021"}, {32768, "0000000c"}}, {"brand:Photo Booth"}},
        {"two QuickTime signs", {{4093, "00000021"}, {8193, "00000c06"}}, {"brand:QuickTime Video Recording"}},
        {"one sign only", {{4093, "00000021"}}, {}},
        {"iPhone: qt, mdat at 32 and a key frame", {{8, "71742020"}, {32, "6d64617400004007"}},
         {"brand:iPhone Video Recording"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fileWith(40000, c.patches);
        H264Parser parser(host_.get());
        H264Parser::WalkState state;
        state.fileLen = 40000;
        // Stands for a walk that took one frame and counted one key-frame header, 0x65.
        state.frames = 1;
        state.histogram[0x65] = 1;
        parser.startPercentage_ = 0;
        parser.percentage_ = 100;
        auto writer = movie::MovieWriter::create(QFile::encodeName(dir_.filePath(QStringLiteral("rebuilt.mov"))).toStdString());
        ASSERT_TRUE(writer);
        // Starts at 1280 x 720, so that a track of 640 x 480 afterwards can only be the work of
        // recognizeAfterScan.
        state.media = writer->newTrack(movie::fourcc("vide"), 90000, 1280, 720);
        parser.recognizeAfterScan(state);
        EXPECT_EQ(host_->events, c.events);
        // The booth's pictures give the track its size.
        const bool booth = c.events.contains(QStringLiteral("brand:Photo Booth"));
        EXPECT_EQ(state.media->width(), booth ? 640 : 1280);
        EXPECT_EQ(state.media->height(), booth ? 480 : 720);
    }
}

}  // namespace
