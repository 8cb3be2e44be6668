// Whole scans of the codec parsers over recordings ffmpeg makes: what each claims,
// the pictures and sizes it reports, and what it must leave alone.
#include "codecs/JPEGParser.h"
#include "codecs/MPEG4Parser.h"
#include "codecs/ProRes422Parser.h"
#include "parsers/H264Parser.h"
#include "parsers/ParseResult.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace codectest;

namespace {

// One folder of recordings for the whole binary, made once.
class Recordings : public ::testing::Test {
protected:
    // Shared by the tests of the suite, which also write their own cut or shifted files into it.
    // It is a pointer so that the folder can be deleted at a set time, in TearDownTestSuite.
    static QTemporaryDir* dir_;
    static QString path(const QString& name) { return dir_->filePath(name); }

    // GoogleTest calls this once before the first test of the suite, so the slow encoding is not
    // repeated. Tests must leave these recordings unchanged, as later ones read them again.
    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        // ASSERT_TRUE returns from the lambda alone: a failed recording is reported with its name,
        // and the next ones are still made.
        auto make = [](const QString& name, const QString& size, const QStringList& codec, const QString& audio,
                       double seconds = 2) {
            // Both inputs are endless generators, so the `-t` after them, which applies to the
            // output, is what ends the recording. FFmpeg picks the container from the extension of
            // the name.
            ASSERT_TRUE(fixtures::ffmpeg(QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                     QStringLiteral("testsrc2=size=%1:rate=30").arg(size),
                                                     QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                     QStringLiteral("sine=sample_rate=48000"), QStringLiteral("-t"),
                                                     QString::number(seconds)} +
                                         codec + QStringList{QStringLiteral("-c:a"), audio, path(name)}))
                << name.toStdString();
        };
        const QString pcm = QStringLiteral("pcm_s16le");
        // Profile 2 is ProRes 422 standard, codec type apcn. The test of descriptions relies on
        // its being different from the reference movie's apch.
        make(QStringLiteral("prores.mov"), QStringLiteral("1280x720"),
             {QStringLiteral("-c:v"), QStringLiteral("prores_ks"), QStringLiteral("-profile:v"), QStringLiteral("2")}, pcm);
        make(QStringLiteral("mjpeg.avi"), QStringLiteral("640x480"), {QStringLiteral("-c:v"), QStringLiteral("mjpeg")}, pcm);
        make(QStringLiteral("mjpeg.mov"), QStringLiteral("640x480"), {QStringLiteral("-c:v"), QStringLiteral("mjpeg")}, pcm);
        // Same codec and container as the recording above; the frame size is what sets it apart
        // for the recorder test.
        make(QStringLiteral("cycorder.mov"), QStringLiteral("384x288"), {QStringLiteral("-c:v"), QStringLiteral("mjpeg")},
             pcm);
        // Three seconds at 30 pictures with a key frame at least every 15 give 90 pictures and
        // several key frames, so a scan from the middle still has some ahead of it.
        make(QStringLiteral("xvid.avi"), QStringLiteral("640x480"),
             {QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("-vtag"), QStringLiteral("XVID"),
              QStringLiteral("-g"), QStringLiteral("15"), QStringLiteral("-q:v"), QStringLiteral("4")},
             pcm, 3);
        make(QStringLiteral("mpeg4.mp4"), QStringLiteral("640x480"),
             {QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("-g"), QStringLiteral("15"),
              QStringLiteral("-q:v"), QStringLiteral("4")},
             QStringLiteral("aac"), 3);
        make(QStringLiteral("h264.mov"), QStringLiteral("640x480"),
             {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-g"), QStringLiteral("15"),
              QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")},
             QStringLiteral("aac"), 3);
        // The fixed seed gives the same noise on every run, so a false claim on it can be
        // repeated.
        QRandomGenerator random(11);
        QByteArray noise(3 << 20, 0);
        // The count is in 32-bit words, not bytes: 3,145,728 / 4 = 786,432 fills the array
        // exactly.
        random.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
        ASSERT_TRUE(writeTestFile(path(QStringLiteral("random.bin")), noise));
        ASSERT_TRUE(writeTestFile(path(QStringLiteral("zeros.bin")), QByteArray(3 << 20, 0)));
        // 45 characters repeated 70,000 times make 3,150,000 bytes, about the size of the noise
        // and the zeros.
        ASSERT_TRUE(writeTestFile(path(QStringLiteral("text.txt")),
                                  QByteArray("Kestrova reads raw bytes, frame after frame. ").repeated(70000)));
    }
    static void TearDownTestSuite()
    {
        // Deleting the object removes the folder with all recordings; the pointer is cleared so
        // that it does not dangle.
        delete dir_;
        dir_ = nullptr;
    }
};
QTemporaryDir* Recordings::dir_ = nullptr;

// A name that matches none of the three gives the H.264 parser, so a new parser needs its own
// branch before a table can use it. The host is passed as a plain pointer and has to outlive the
// parser.
std::unique_ptr<VideoParser> parserNamed(const QString& name, ParserHost* host)
{
    if (name == QLatin1String("JPEG"))
        return std::make_unique<JPEGParser>(host);
    if (name == QLatin1String("MPEG4"))
        return std::make_unique<MPEG4Parser>(host);
    if (name == QLatin1String("ProRes422"))
        return std::make_unique<ProRes422Parser>(host);
    return std::make_unique<H264Parser>(host);
}

// A result without a status reads as 0, since an absent value converts to 0. Callers that expect
// no claim therefore compare with 0, whether the map is empty or says so outright.
int statusOf(const QString& parser, const QString& file, float location, bool* previewed = nullptr)
{
    const auto host = codecHost(file);
    // The parser is a temporary that ends with this statement, while the host stays, so what was
    // asked of it can still be read below.
    const QVariantMap result = parserNamed(parser, host.get())->scanTestAllSizes(location, true);
    if (previewed)
        *previewed = host->previewsAsked.size() > 0;
    return result.value(ParsedStatus).toInt();
}

// A pair of parser and recording that belong together is left out of the table, as its claim would
// be right. The 24 pairs are each scanned from two places, which makes 48 scans.
TEST_F(Recordings, NoParserClaimsWhatIsNotItsMedia)
{
    struct Case {
        const char* parser;
        const char* file;
    } cases[] = {
        // Each parser over the others' recordings and the non-media files.
        {"ProRes422", "mjpeg.mov"}, {"ProRes422", "xvid.avi"}, {"ProRes422", "h264.mov"},
        {"ProRes422", "random.bin"}, {"ProRes422", "zeros.bin"}, {"ProRes422", "text.txt"},
        {"JPEG", "prores.mov"}, {"JPEG", "xvid.avi"}, {"JPEG", "mpeg4.mp4"}, {"JPEG", "h264.mov"},
        {"JPEG", "random.bin"}, {"JPEG", "zeros.bin"}, {"JPEG", "text.txt"},
        {"MPEG4", "prores.mov"}, {"MPEG4", "mjpeg.avi"}, {"MPEG4", "mjpeg.mov"}, {"MPEG4", "h264.mov"},
        {"MPEG4", "random.bin"}, {"MPEG4", "zeros.bin"}, {"MPEG4", "text.txt"},
        // The H.264 parser, which runs first, over the family's recordings.
        {"H264", "xvid.avi"}, {"H264", "mpeg4.mp4"}, {"H264", "mjpeg.mov"}, {"H264", "prores.mov"},
    };
    // The start of a file shows its container header, the middle mostly media data; a parser could
    // be misled by either.
    for (const Case& c : cases)
        for (const float location : {0.0f, 50.0f}) {
            // Set anew for each scan, so that one preview cannot be blamed on the scans after it.
            bool previewed = false;
            EXPECT_EQ(statusOf(QLatin1String(c.parser), path(QLatin1String(c.file)), location, &previewed), 0)
                << c.parser << " on " << c.file << " at " << location;
            EXPECT_FALSE(previewed) << c.parser << " on " << c.file << ": no movie is made of no frames";
        }
}

TEST_F(Recordings, EachParserFindsItsOwnWithAPictureOfTheFrameSize)
{
    struct Case {
        const char* parser;
        const char* file;
        QSize size;
    } cases[] = {
        {"ProRes422", "prores.mov", {1280, 720}},
        {"JPEG", "mjpeg.avi", {640, 480}},
        {"JPEG", "mjpeg.mov", {640, 480}},
        // The search passes 1280 x 720: the picture comes out at the stream's own size.
        {"MPEG4", "xvid.avi", {640, 480}},
    };
    for (const Case& c : cases) {
        const auto host = codecHost(path(QLatin1String(c.file)));
        const QVariantMap result = parserNamed(QLatin1String(c.parser), host.get())->scanTestAllSizes(50, true);
        // Ends the test at the first failure, as the size and picture read below mean nothing
        // without a preview.
        ASSERT_EQ(result.value(ParsedStatus).toInt(), int(MediaWithPreview)) << c.parser << " on " << c.file;
        EXPECT_EQ(result.value(ParsedSize).toSizeF().toSize(), c.size) << c.file;
        const QImage picture = result.value(ParsedImage).value<QImage>();
        // The reported size and the picture's own size are checked separately: one could be right
        // while the picture was decoded at another.
        EXPECT_EQ(picture.size(), c.size) << c.file;
        // The test pattern has both dark and bright areas, so its greys spread widely, while a
        // blank or single-coloured frame has next to no spread and would pass the size checks.
        EXPECT_GT(greySpread(picture), 20) << c.file << ": the recorded picture, not a flat frame";
    }
}

TEST_F(Recordings, JPEGTellsTheContainerAndTheSoundBetweenFrames)
{
    struct Case {
        const char* file;
        QString hint;
    } cases[] = {
        {"mjpeg.avi", QStringLiteral("MidRankedGenericItemKey:J-E0-AVI")},
        {"mjpeg.mov", QStringLiteral("MidRankedGenericItemKey:J-E0-JFIF")},
    };
    for (const Case& c : cases) {
        const auto host = codecHost(path(QLatin1String(c.file)));
        host->previews = parsertest::Host::Previews::Nil;
        JPEGParser(host.get()).scan(50);
        EXPECT_TRUE(host->hints().contains(c.hint)) << c.file << ": " << host->hints().join(QLatin1Char(' ')).toStdString();
        // The first list has all hints of this family, the second just the expected one. They are
        // equal only if no other container was named as well.
        EXPECT_EQ(host->hints().filter(QStringLiteral("J-E0")), host->hints().filter(c.hint)) << c.file << ": one container only";
        // Guards the access to the first entry below, which would be out of range on an empty
        // list.
        ASSERT_FALSE(host->pcmInfos.isEmpty()) << c.file;
        // In QuickTime `sowt` is little-endian PCM, which matches the pcm_s16le sound that both
        // recordings were made with.
        EXPECT_EQ(host->pcmInfos[0].type, QStringLiteral("sowt16")) << c.file;
    }
}

TEST_F(Recordings, JPEGRecordersBySize)
{
    {
        const auto host = codecHost(path(QStringLiteral("cycorder.mov")));
        host->previews = parsertest::Host::Previews::Nil;
        EXPECT_EQ(JPEGParser(host.get()).scan(50).value(ParsedStatus).toInt(), int(MediaWithPreview));
        EXPECT_EQ(host->brands(), QStringList{QStringLiteral("iPhone Cycorder")});
    }
    // A 640 x 480 recording whose first frame stands at offset 48 with its JFIF header.
    QFile movie(path(QStringLiteral("mjpeg.mov")));
    ASSERT_TRUE(movie.open(QIODevice::ReadOnly));
    const QByteArray bytes = movie.readAll();
    // The pattern is the JPEG start marker, the APP0 marker, its length of 16 and the first
    // letters of JFIF. It holds a zero byte, so its length is given.
    const qsizetype first = bytes.indexOf(QByteArray("\xFF\xD8\xFF\xE0\x00\x10JF", 8));
    // A failed search gives -1, and the cut below would then not begin at a frame.
    ASSERT_GT(first, 0);
    // The two files differ in the length of the lead alone, so the hint can depend on nothing but
    // the offset of the frame: 48 gives it, 40 does not.
    for (const auto& [lead, hinted] : {std::pair{48, true}, {40, false}}) {
        const QString file = path(QStringLiteral("isight-%1.mov").arg(lead));
        ASSERT_TRUE(writeTestFile(file, filler(lead) + bytes.mid(first)));
        const auto host = codecHost(file);
        host->previews = parsertest::Host::Previews::Nil;
        JPEGParser(host.get()).scan(0);
        EXPECT_EQ(host->hints().contains(QStringLiteral("iSight")), hinted) << "lead " << lead;
    }
}

TEST_F(Recordings, ProResWithoutItsDecoderNamesTheCodec)
{
    class NoDecoder : public ProRes422Parser {
    public:
        using ProRes422Parser::ProRes422Parser;
        // Stands for a machine without the decoder, whatever the one running the test has
        // installed.
        bool decoderInstalled(movie::FourCC) override { return false; }
    };
    const auto host = codecHost(path(QStringLiteral("prores.mov")));
    host->previews = parsertest::Host::Previews::Nil;
    const QVariantMap result = NoDecoder(host.get()).scan(50);
    EXPECT_EQ(result.value(ParsedStatus).toInt(), int(CodecMissing));
    EXPECT_EQ(result.value(ParsedDescription).toString(), QStringLiteral("Media: ProRes 422"));
    EXPECT_EQ(result.value(ParsedCodec).toString(), QStringLiteral("ProRes 422"));
    // Exactly one request: the missing decoder must not suppress it, nor lead to a second try.
    EXPECT_EQ(host->previewsAsked.size(), 1) << "the picture is asked for before the codec check";
}

// The recording scanned is the same in all three cases and is apcn itself. A result of apch
// therefore shows that the type came from the reference movie and not from the scanned frames.
TEST_F(Recordings, ProResTakesAnyGoodFilesDescriptionElseTheReferenceMovies)
{
    struct Case {
        const char* what;
        QString good;
        movie::FourCC codec;
    } cases[] = {
        {"the good file's (ProRes 422 standard)", path(QStringLiteral("prores.mov")), movie::fourcc("apcn")},
        {"a good file that is no movie: the reference movie's (HQ)", path(QStringLiteral("text.txt")),
         movie::fourcc("apch")},
        {"no good file", QString(), movie::fourcc("apch")},
    };
    for (const Case& c : cases) {
        const auto host = codecHost(path(QStringLiteral("prores.mov")), c.good);
        host->previews = parsertest::Host::Previews::Nil;
        ProRes422Parser parser(host.get());
        EXPECT_EQ(parser.scan(20).value(ParsedStatus).toInt(), int(MediaWithPreview)) << c.what;
        // The recording has 2 * 30 = 60 frames, and this scan must take 15 of them whichever
        // description is used.
        ASSERT_EQ(parser.addedFrames().size(), 15u) << c.what;
        for (const auto& f : parser.addedFrames()) {
            EXPECT_EQ(f.description.codecType(), c.codec) << c.what;
            // The size is the same in each case, so the choice of description shows in the codec
            // type alone.
            EXPECT_EQ(QSize(f.description.width(), f.description.height()), QSize(1280, 720)) << c.what;
        }
    }
}

TEST_F(Recordings, MPEG4WithTheGoodFileUsesItsDescription)
{
    // The recording's frames carry no stream header: without the good file's
    // description no picture can be had, with it the first size tried is the good
    // file's.
    QFile movie(path(QStringLiteral("mpeg4.mp4")));
    ASSERT_TRUE(movie.open(QIODevice::ReadOnly));
    const QByteArray bytes = movie.readAll();
    const QString cut = path(QStringLiteral("mpeg4-cut.mp4"));
    // An atom's type follows its 4-byte size, so cutting 4 bytes before `moov` removes the whole
    // atom. The last match is used, since the index stands after the media data, where the same
    // letters could occur by chance. What is left is frames without their description.
    ASSERT_TRUE(writeTestFile(cut, bytes.left(bytes.lastIndexOf("moov") - 4)));
    {
        const auto host = codecHost(cut);
        const QVariantMap result = MPEG4Parser(host.get()).scanTestAllSizes(50, true);
        EXPECT_EQ(result.value(ParsedStatus).toInt(), int(MediaFound));
        EXPECT_EQ(result.value(ParsedDescription).toString(), QStringLiteral("Media: MPEG4 Video"));
        // The iterator stands at the end of the list, so the parser gave up after the last size
        // and not before. The media is still reported, just without a picture.
        EXPECT_EQ(host->iterator, host->frameSizes.size()) << "every size was tried";
    }
    {
        const auto host = codecHost(cut, path(QStringLiteral("mpeg4.mp4")));
        const QVariantMap result = MPEG4Parser(host.get()).scanTestAllSizes(50, true);
        ASSERT_EQ(result.value(ParsedStatus).toInt(), int(MediaWithPreview));
        const QImage picture = result.value(ParsedImage).value<QImage>();
        // The picture carries a text that tells which request it came from, here the one made with
        // the good file's description.
        EXPECT_EQ(picture.text(QStringLiteral("Name")), QStringLiteral("withHint"));
        EXPECT_EQ(result.value(ParsedSize).toSizeF().toSize(), QSize(640, 480));
        EXPECT_GT(greySpread(picture), 20);
        EXPECT_EQ(host->iterator, 0) << "no size is taken from the list";
    }
}

// The good file says 320 x 240 while the recording is 640 x 480. The result has to be an empty
// map, not media without a picture as when there is no good file at all.
TEST_F(Recordings, MPEG4WithAGoodFileOfAnotherSizeGivesNoResult)
{
    const QString other = path(QStringLiteral("other-size.mp4"));
    // Half a second without sound is enough, as this file serves for its description and is not
    // scanned.
    ASSERT_TRUE(fixtures::ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("testsrc2=size=320x240:rate=30"), QStringLiteral("-t"),
                                  QStringLiteral("0.5"), QStringLiteral("-c:v"), QStringLiteral("mpeg4"), other}));
    const auto host = codecHost(path(QStringLiteral("xvid.avi")), other);
    EXPECT_TRUE(MPEG4Parser(host.get()).scanTestAllSizes(50, true).isEmpty());
}

}  // namespace
