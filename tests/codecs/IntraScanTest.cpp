// Whole scans of the intra-frame members over recordings ffmpeg makes (DNxHD,
// CineForm, AVC-Intra as a camera records it) and REDCODE frames made byte by
// byte: what each claims, with which picture or missing codec, and what it leaves
// to the others.
#include "codecs/AVCIntraParser.h"
#include "codecs/CineformHDParser.h"
#include "codecs/DNxHDParser.h"
#include "codecs/REDCODEParser.h"
#include "parsers/H264Parser.h"
#include "parsers/ParseResult.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/common/AVCIntraCamera.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace codectest;

namespace {

// Gives ffmpeg's arguments for one test-pattern input. The pattern has no end of its own, so -t
// sets the length. It follows the -i and so bounds the output, as long as no second input comes
// after it. 0.3 seconds at 30000/1001 gives 9 frames, at 24000/1001 it gives 8.
QStringList lavfi(const QString& size, const QString& rate, double seconds)
{
    return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("testsrc2=size=%1:rate=%2").arg(size, rate), QStringLiteral("-t"), QString::number(seconds)};
}

QByteArray readAll(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The recordings, made once for the binary.
class IntraRecordings : public ::testing::Test {
protected:
    static QTemporaryDir* dir_;
    static QString path(const char* name) { return dir_->filePath(QLatin1String(name)); }

    // The order matters for the camera's movie: avcintra.h264 is encoded first, camera.h264 is
    // rebuilt from its bytes, and avcintra.mov wraps that. An ASSERT written directly in this
    // function returns from it, so the files after a failed one are not made.
    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        const QString ntsc = QStringLiteral("30000/1001"), film = QStringLiteral("24000/1001");
        // An ASSERT inside the lambda leaves only the lambda: the failure is reported under the
        // recording's name and the next variant is still tried.
        const auto dnxhd = [&](const char* name, const QString& rate, const QStringList& args) {
            ASSERT_TRUE(fixtures::ffmpeg(lavfi(QStringLiteral("1920x1080"), rate, 0.3) +
                                         QStringList{QStringLiteral("-c:v"), QStringLiteral("dnxhd")} + args +
                                         QStringList{path(name)}))
                << name;
        };
        const QString p8 = QStringLiteral("yuv422p"), p10 = QStringLiteral("yuv422p10le");
        // Bit rate, frame rate and pixel format together choose the DNxHD variant, so they cannot
        // be changed singly: the frame sizes and reference movies expected further down rest on
        // them.
        dnxhd("dnxhd-220.mov", ntsc, {QStringLiteral("-b:v"), QStringLiteral("220M"), QStringLiteral("-pix_fmt"), p8});
        dnxhd("dnxhd-220i.mov", ntsc,
              {QStringLiteral("-b:v"), QStringLiteral("220M"), QStringLiteral("-pix_fmt"), p8, QStringLiteral("-flags"),
               QStringLiteral("+ildct")});
        dnxhd("dnxhd-175x.mov", film, {QStringLiteral("-b:v"), QStringLiteral("175M"), QStringLiteral("-pix_fmt"), p10});
        dnxhd("dnxhd-145.mov", ntsc, {QStringLiteral("-b:v"), QStringLiteral("145M"), QStringLiteral("-pix_fmt"), p8});
        dnxhd("dnxhd-36.mov", film, {QStringLiteral("-b:v"), QStringLiteral("36M"), QStringLiteral("-pix_fmt"), p8});
        ASSERT_TRUE(fixtures::ffmpeg(lavfi(QStringLiteral("1920x1080"), ntsc, 0.4) +
                                     QStringList{QStringLiteral("-c:v"), QStringLiteral("cfhd"), QStringLiteral("-pix_fmt"),
                                                 p10, path("cineform.mov")}));
        // AVC-Intra 100 as x264 writes it (length-prefixed in an 'avc1' movie) and
        // as a camera does (Annex B access units of the class's size).
        ASSERT_TRUE(fixtures::ffmpeg(lavfi(QStringLiteral("1280x720"), ntsc, 0.5) +
                                     QStringList{QStringLiteral("-c:v"), QStringLiteral("libx264"),
                                                 QStringLiteral("-avcintra-class"), QStringLiteral("100"),
                                                 QStringLiteral("-pix_fmt"), p10, path("x264-avcintra.mov")}));
        ASSERT_TRUE(fixtures::ffmpeg(lavfi(QStringLiteral("1280x720"), ntsc, 0.5) +
                                     QStringList{QStringLiteral("-c:v"), QStringLiteral("libx264"),
                                                 QStringLiteral("-avcintra-class"), QStringLiteral("100"),
                                                 QStringLiteral("-pix_fmt"), p10, path("avcintra.h264")}));
        ASSERT_TRUE(writeTestFile(path("camera.h264"),
                                  fixtures::avcIntraCameraUnits(readAll(path("avcintra.h264")), true)));
        // A raw stream has no container timestamps, so -r before -i gives its rate. Copying
        // instead of encoding keeps the rebuilt units as they are, and the tag marks the movie as
        // AVC-Intra.
        ASSERT_TRUE(fixtures::ffmpeg({QStringLiteral("-r"), ntsc, QStringLiteral("-i"), path("camera.h264"),
                                      QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-vtag"),
                                      QStringLiteral("AVin"), path("avcintra.mov")}));
        // The sine is a second input, so the -t that lavfi() ends with now applies to it and no
        // longer to the output. The later -t is what stops the endless pattern at 3 seconds.
        ASSERT_TRUE(fixtures::ffmpeg(lavfi(QStringLiteral("1280x720"), QStringLiteral("30"), 3) +
                                     QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                 QStringLiteral("sine=sample_rate=48000"), QStringLiteral("-t"),
                                                 QStringLiteral("3"), QStringLiteral("-c:v"),
                                                 QStringLiteral("libx264"), QStringLiteral("-g"), QStringLiteral("15"),
                                                 QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
                                                 QStringLiteral("-c:a"), QStringLiteral("aac"), path("h264.mov")}));
        ASSERT_TRUE(fixtures::ffmpeg(lavfi(QStringLiteral("1280x720"), QStringLiteral("30"), 2) +
                                     QStringList{QStringLiteral("-c:v"), QStringLiteral("prores_ks"), path("prores.mov")}));
        // REDCODE: 4096 x 2160 frames, each its size, "REDV", the picture's size, data.
        QByteArray red;
        // The length counts the whole frame, itself included. Frame 0 has 180000 bytes: a 32-byte
        // header (4 + 4 + 16 + 4 + 4) and 179968 of filler; frame 15 has 180060. The lengths all
        // differ but stay multiples of 4, and no gap separates the frames, so each length leads to
        // the next frame.
        for (int i = 0; i < 16; ++i) {
            const quint32 length = 180000 + 4 * quint32(i);
            const QByteArray header = be32(length) + "REDV" + QByteArray(16, 0) + be32(4096) + be32(2160);
            red += header + filler(int(length) - int(header.size()), quint32(40 + i));
        }
        ASSERT_TRUE(writeTestFile(path("redcode.mov"), red));
        // The fixed seed gives the same bytes in each run, so a false claim can be repeated.
        // fillRange counts 32-bit words, hence the division: 3145728 bytes are 786432 words.
        QRandomGenerator random(11);
        QByteArray noise(3 << 20, 0);
        random.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
        ASSERT_TRUE(writeTestFile(path("random.bin"), noise));
        ASSERT_TRUE(writeTestFile(path("zeros.bin"), QByteArray(3 << 20, 0)));
        ASSERT_TRUE(writeTestFile(path("text.txt"),
                                  QByteArray("Kestrova reads raw bytes, frame after frame. ").repeated(70000)));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
};
QTemporaryDir* IntraRecordings::dir_ = nullptr;

// The host is passed as a plain pointer, so the caller's host must outlive the parser. A name that
// matches none of the four gives the H.264 parser, so the tables must spell the names exactly.
std::unique_ptr<VideoParser> parserNamed(const QString& name, ParserHost* host)
{
    if (name == QLatin1String("REDCODE"))
        return std::make_unique<REDCODEParser>(host);
    if (name == QLatin1String("CineformHD"))
        return std::make_unique<CineformHDParser>(host);
    if (name == QLatin1String("AVCIntra"))
        return std::make_unique<AVCIntraParser>(host);
    if (name == QLatin1String("DNxHD"))
        return std::make_unique<DNxHDParser>(host);
    return std::make_unique<H264Parser>(host);
}

// Runs each parser over files that belong to others: 38 pairs of parser and file, each at two
// locations, 76 scans. A result with no status entry passes too, since a missing value reads as 0.
TEST_F(IntraRecordings, NoParserClaimsWhatIsNotItsMedia)
{
    const char* others[] = {"h264.mov", "prores.mov", "random.bin", "zeros.bin", "text.txt"};
    struct Case {
        const char* parser;
        std::vector<const char*> files;
    } cases[] = {
        {"REDCODE", {"dnxhd-220.mov", "dnxhd-36.mov", "cineform.mov", "avcintra.mov"}},
        {"CineformHD", {"dnxhd-220.mov", "avcintra.mov", "redcode.mov"}},
        {"AVCIntra", {"dnxhd-145.mov", "cineform.mov", "redcode.mov"}},
        {"DNxHD", {"cineform.mov", "avcintra.mov", "redcode.mov"}},
        // Before the family in the media test: AVC-Intra's units, the camera's in Annex B
        // and the x264 movie's length-prefixed ones of the class's size, are not its.
        {"H264", {"avcintra.mov", "x264-avcintra.mov", "dnxhd-36.mov", "cineform.mov", "redcode.mov"}},
    };
    for (const Case& c : cases) {
        std::vector<const char*> files = c.files;
        // The shared list holds h264.mov, which is the H.264 parser's own. The whole list is left
        // out for that parser, so it gets just the five files of its row.
        if (QLatin1String(c.parser) != QLatin1String("H264"))
            files.insert(files.end(), std::begin(others), std::end(others));
        for (const char* file : files)
            for (const float location : {0.0f, 50.0f}) {
                const auto host = codecHost(path(file));
                const QVariantMap result = parserNamed(QLatin1String(c.parser), host.get())->scanTestAllSizes(location, true);
                EXPECT_EQ(result.value(ParsedStatus).toInt(), 0) << c.parser << " on " << file << " at " << location;
                EXPECT_EQ(host->previewsAsked.size(), 0) << c.parser << " on " << file << ": no movie is made of no frames";
            }
    }
    // The camera's movie, which the H.264 parser leaves, is the AVC-Intra parser's.
    const auto intraHost = codecHost(path("avcintra.mov"));
    // Shows that the movie can be recognised at all; otherwise the zeros above could come from a
    // file that nobody can read. CodecMissing comes back even though this host gives no picture.
    intraHost->previews = parsertest::Host::Previews::Nil;
    EXPECT_EQ(AVCIntraParser(intraHost.get()).scan(50).value(ParsedStatus).toInt(), int(CodecMissing));
}

TEST_F(IntraRecordings, EachFindsItsOwnWithAPictureOrTheMissingCodec)
{
    struct Case {
        const char* parser;
        const char* file;
        int status;
        const char* label;
        const char* codec;
    } cases[] = {
        {"DNxHD", "dnxhd-220.mov", MediaWithPreview, "Media: DNxHD", ""},
        {"DNxHD", "dnxhd-36.mov", MediaWithPreview, "Media: DNxHD", ""},
        {"CineformHD", "cineform.mov", MediaWithPreview, "Media: CineForm RAW", ""},
        // No decoder here takes 'AVCI' or 'REDC'.
        {"AVCIntra", "avcintra.mov", CodecMissing, "Media: AVC-Intra", "AVC-Intra"},
        {"AVCIntra", "x264-avcintra.mov", CodecMissing, "Media: AVC-Intra", "AVC-Intra"},
        {"REDCODE", "redcode.mov", CodecMissing, "Media: REDCODE", "REDCODE"},
    };
    for (const Case& c : cases) {
        const auto host = codecHost(path(c.file));
        const QVariantMap result = parserNamed(QLatin1String(c.parser), host.get())->scanTestAllSizes(0, true);
        // A wrong status ends the test here, because the checks below depend on it; later rows are
        // then not run.
        ASSERT_EQ(result.value(ParsedStatus).toInt(), c.status) << c.parser << " on " << c.file;
        EXPECT_EQ(result.value(ParsedDescription).toString(), QLatin1String(c.label)) << c.file;
        // Without a decoder the result names the codec and must carry no image, so the size and
        // picture checks are passed over.
        if (c.status == CodecMissing) {
            EXPECT_EQ(result.value(ParsedCodec).toString(), QLatin1String(c.codec)) << c.file;
            EXPECT_FALSE(result.contains(ParsedImage)) << c.file;
            continue;
        }
        EXPECT_EQ(result.value(ParsedSize).toSizeF().toSize(), QSize(1920, 1080)) << c.file;
        const QImage picture = result.value(ParsedImage).value<QImage>();
        EXPECT_EQ(picture.size(), QSize(1920, 1080)) << c.file;
        EXPECT_GT(greySpread(picture), 20) << c.file << ": the recorded picture, not a flat frame";
    }
}

TEST_F(IntraRecordings, EachDNxHDVariantIsDescribedByItsReferenceMovie)
{
    struct Case {
        const char* file;
        // Bytes of one coded frame, the same throughout a recording. They agree with the rates in
        // the recipes: 917504 x 8 bits x 29.97 frames is about 220 Mbit/s, and 188416 x 8 x 23.976
        // is about 36. Three rows share 917504 and two share refDNxHD1080p, so neither column
        // alone tells the variants apart.
        quint32 frameSize;
        const char* reference;
    } cases[] = {
        {"dnxhd-220.mov", 917504, "refDNxHD1080p"},
        {"dnxhd-220i.mov", 917504, "refDNxHD1080i"},
        {"dnxhd-175x.mov", 917504, "refDNxHD1080p-10"},
        {"dnxhd-145.mov", 606208, "refDNxHD1080p"},
        {"dnxhd-36.mov", 188416, "refDNxHD1080p-36"},
    };
    for (const Case& c : cases) {
        const auto host = codecHost(path(c.file));
        // The test looks at the frames the parser added, not at the scan's result, so no picture
        // is needed.
        host->previews = parsertest::Host::Previews::Nil;
        DNxHDParser parser(host.get());
        parser.scan(0);
        const movie::SampleDescription reference = VideoParser::getSampleDescriptionFrom(QLatin1String(c.reference));
        // Without this an empty list would pass, as the loop below would check nothing. The upper
        // bound shows that the scan stops early: the recordings hold 8 or 9 frames.
        ASSERT_FALSE(parser.addedFrames().empty()) << c.file;
        EXPECT_LE(parser.addedFrames().size(), 5u) << c.file;
        for (const auto& f : parser.addedFrames()) {
            EXPECT_EQ(f.length, c.frameSize) << c.file;
            // withFrame is given the reference's width, height and data size, so the frame's own
            // values for these three may differ while the remaining bytes must match exactly.
            EXPECT_EQ(CodecParser::withFrame(f.description, reference.width(), reference.height(), reference.dataSize())
                          .bytes(),
                      reference.bytes())
                << c.file << " is not described by " << c.reference;
        }
    }
}

TEST_F(IntraRecordings, DNxHDWithoutAPictureOrADecoderOrWithAGoodFile)
{
    {
        // The safe opener gave no picture: a picture of no width.
        const auto host = codecHost(path("dnxhd-145.mov"));
        host->previews = parsertest::Host::Previews::Nil;
        const QVariantMap result = DNxHDParser(host.get()).scan(0);
        EXPECT_EQ(result.value(ParsedStatus).toInt(), int(MediaFound));
        EXPECT_EQ(result.value(ParsedDescription).toString(), QStringLiteral("Media: DNxHD"));
    }
    {
        class NoDecoder : public DNxHDParser {
        public:
            using DNxHDParser::DNxHDParser;
            // Answers no for every codec, so the result does not hang on which decoders the
            // machine has.
            bool decoderInstalled(movie::FourCC) override { return false; }
        };
        const auto host = codecHost(path("dnxhd-145.mov"));
        const QVariantMap result = NoDecoder(host.get()).scan(0);
        EXPECT_EQ(result.value(ParsedStatus).toInt(), int(CodecMissing));
        EXPECT_EQ(result.value(ParsedCodec).toString(), QStringLiteral("DNxHD"));
        EXPECT_EQ(host->previewsAsked.size(), 1) << "the picture is asked for before the codec check";
    }
    {
        // The second path is the good file. It is a different variant from the scanned one, with
        // frames of 917504 bytes against 606208, and the picture must still be marked as made with
        // the hint.
        const auto host = codecHost(path("dnxhd-145.mov"), path("dnxhd-220.mov"));
        const QVariantMap result = DNxHDParser(host.get()).scan(0);
        ASSERT_EQ(result.value(ParsedStatus).toInt(), int(MediaWithPreview));
        EXPECT_EQ(result.value(ParsedImage).value<QImage>().text(QStringLiteral("Name")), QStringLiteral("withHint"));
    }
    {
        // A scan that recognised nothing answers no media.
        const auto host = codecHost(path("random.bin"));
        DNxHDParser parser(host.get());
        EXPECT_EQ(parser.scan(0).value(ParsedStatus).toInt(), int(NoMedia));
    }
}

}  // namespace
