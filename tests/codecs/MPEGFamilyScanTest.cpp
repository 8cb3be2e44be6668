// Whole scans of the MPEG-2 and transport-stream members over recordings ffmpeg
// makes as the cameras and discs write them: what each claims, the format, hints
// and pictures it reports, and what each must leave to the others.
#include "codecs/AVCHDParser.h"
#include "codecs/HDVParser.h"
#include "codecs/IntermediateParser.h"
#include "codecs/MPEGParser.h"
#include "parsers/H264Parser.h"
#include "parsers/ParseResult.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/common/MediaFixtures.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace codectest;

namespace {

// The recordings are made once and shared by the tests of the suite, so a test must not change
// them. Each holds a sine tone beside the picture, which means the video data is interleaved with
// audio, as in the files of a camera or disc.
class MPEGRecordings : public ::testing::Test {
protected:
    static QTemporaryDir* dir_;
    static QString path(const QString& name) { return dir_->filePath(name); }

    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        // Noise that changes with each frame. The plain test pattern compresses very well; the
        // noise gives the encoders detail they cannot predict from the frame before, so the coded
        // pictures do not shrink to almost nothing.
        const QString noise = QStringLiteral("noise=alls=12:allf=t");
        // One ffmpeg run. The source is pasted after "testsrc2=size=", which is why it carries the
        // rate as well: "1440x1080:rate=25" becomes "testsrc2=size=1440x1080:rate=25". The args
        // come after both inputs and so apply to the output.
        struct Recording {
            const char* name;
            const char* source;  // size:rate of the picture
            const char* seconds;
            QStringList args;
        };
        // What the two HDV recordings share. The key frame distance is left out because each adds
        // its own: 12 frames at 25 a second for 1080i, 15 at 29.97 for 720p, about half a second
        // in both.
        const QStringList hdv{QStringLiteral("-c:v"), QStringLiteral("mpeg2video"), QStringLiteral("-pix_fmt"),
                              QStringLiteral("yuv420p"), QStringLiteral("-b:v"), QStringLiteral("8M"),
                              QStringLiteral("-maxrate"), QStringLiteral("25M"), QStringLiteral("-bufsize"),
                              QStringLiteral("9M"), QStringLiteral("-bf"), QStringLiteral("2")};
        const QStringList interlaced{QStringLiteral("-flags"), QStringLiteral("+ilme+ildct"), QStringLiteral("-top"),
                                     QStringLiteral("1"), QStringLiteral("-g"), QStringLiteral("12")};
        const QStringList ts{QStringLiteral("-c:a"), QStringLiteral("mp2"), QStringLiteral("-b:a"), QStringLiteral("384k"),
                             QStringLiteral("-f"), QStringLiteral("mpegts")};
        // The target chooses the codecs, picture size and program stream container of a PAL DVD.
        // Options given after it override its choices: here the bit rate, and in dvd-mp2.mpg also
        // the sound, MP2 in place of AC-3.
        const QStringList dvd{QStringLiteral("-target"), QStringLiteral("pal-dvd"), QStringLiteral("-b:v"),
                              QStringLiteral("4M")};
        // The names are the keys the tests' tables use. avchd.mts and plain.ts both hold H.264 and
        // AC-3 in a transport stream; -mpegts_m2ts_mode 1 puts 4 bytes before each 188-byte packet
        // of the first, making 192. The AVCHD parser has to claim the one and leave the other, so
        // that option must stay on just one of them.
        const Recording recordings[] = {
            {"hdv1080i.m2t", "1440x1080:rate=25", "3", hdv + interlaced + ts},
            {"hdv720p.mov", "1280x720:rate=30000/1001", "3",
             hdv + QStringList{QStringLiteral("-g"), QStringLiteral("15"), QStringLiteral("-vtag"), QStringLiteral("hdv1"), QStringLiteral("-c:a"),
                               QStringLiteral("pcm_s16be"), QStringLiteral("-f"), QStringLiteral("mov")}},
            {"xdcam422.mp4", "1920x1080:rate=30000/1001", "2",
             {QStringLiteral("-c:v"), QStringLiteral("mpeg2video"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv422p"),
              QStringLiteral("-b:v"), QStringLiteral("12M"), QStringLiteral("-maxrate"), QStringLiteral("50M"),
              QStringLiteral("-bufsize"), QStringLiteral("17M"), QStringLiteral("-g"), QStringLiteral("15"),
              QStringLiteral("-c:a"), QStringLiteral("aac")}},
            {"dvd.vob", "720x576:rate=25", "6", dvd},
            {"dvd-mp2.mpg", "720x576:rate=25", "6",
             dvd + QStringList{QStringLiteral("-c:a"), QStringLiteral("mp2"), QStringLiteral("-b:a"),
                               QStringLiteral("224k")}},
            {"avchd.mts", "1920x1080:rate=30000/1001", "4",
             // As the cameras write it: parameter sets before every key frame, a key
             // frame every half second, an even rate.
             {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("veryfast"),
              QStringLiteral("-b:v"), QStringLiteral("8M"), QStringLiteral("-maxrate"), QStringLiteral("10M"),
              QStringLiteral("-bufsize"), QStringLiteral("4M"), QStringLiteral("-g"), QStringLiteral("15"),
              QStringLiteral("-x264-params"), QStringLiteral("repeat-headers=1"), QStringLiteral("-pix_fmt"),
              QStringLiteral("yuv420p"), QStringLiteral("-c:a"), QStringLiteral("ac3"), QStringLiteral("-ac"),
              QStringLiteral("2"), QStringLiteral("-f"), QStringLiteral("mpegts"), QStringLiteral("-mpegts_m2ts_mode"),
              QStringLiteral("1")}},
            {"plain.ts", "1920x1080:rate=30000/1001", "4",
             {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("veryfast"),
              QStringLiteral("-b:v"), QStringLiteral("6M"), QStringLiteral("-c:a"), QStringLiteral("ac3"),
              QStringLiteral("-f"), QStringLiteral("mpegts")}},
            {"h264.mov", "1280x720:rate=30", "3",
             {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
              QStringLiteral("-c:a"), QStringLiteral("aac")}},
        };
        // Neither input ends by itself, so -t has to follow the second one, where it bounds the
        // output. With no stream mapping given, ffmpeg takes the picture from the first input and
        // the sound from the second. The ASSERT leaves the setup at the first run that fails,
        // naming the recording.
        for (const Recording& r : recordings)
            ASSERT_TRUE(fixtures::ffmpeg(
                QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                            QStringLiteral("testsrc2=size=") + QLatin1String(r.source), QStringLiteral("-f"),
                            QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("sine=sample_rate=48000"),
                            QStringLiteral("-t"), QLatin1String(r.seconds), QStringLiteral("-vf"), noise} +
                r.args + QStringList{path(QLatin1String(r.name))}))
                << r.name;
        // The fixed seed makes each run scan the same bytes: 6291456 of them, filled as 1572864
        // words of 32 bits.
        QRandomGenerator random(13);
        QByteArray bytes(6 << 20, 0);
        random.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        ASSERT_TRUE(writeTestFile(path(QStringLiteral("random.bin")), bytes));
        // Zeros offer the first two bytes of an MPEG start code, 00 00 01, at every position but
        // never the third. The text names the format in words and holds no zero byte at all, so no
        // start code either.
        ASSERT_TRUE(writeTestFile(path(QStringLiteral("zeros.bin")), QByteArray(6 << 20, 0)));
        ASSERT_TRUE(writeTestFile(path(QStringLiteral("text.txt")),
                                  QByteArray("MPEG program streams begin with a pack header. ").repeated(130000)));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
};
QTemporaryDir* MPEGRecordings::dir_ = nullptr;

// The unnamed namespace keeps this apart from the function of the same name in the intra-frame
// tests. A name that matches none of the four gives the H.264 parser, so a table's spelling has to
// be exact.
std::unique_ptr<VideoParser> parserNamed(const QString& name, ParserHost* host)
{
    if (name == QLatin1String("HDV"))
        return std::make_unique<HDVParser>(host);
    if (name == QLatin1String("MPEG"))
        return std::make_unique<MPEGParser>(host);
    if (name == QLatin1String("AVCHD"))
        return std::make_unique<AVCHDParser>(host);
    if (name == QLatin1String("Intermediate"))
        return std::make_unique<IntermediateParser>(host);
    return std::make_unique<H264Parser>(host);
}

// With the shared files added, the table makes 41 pairs of parser and file, each scanned at two
// locations: 82 scans. Every one must end with status 0, no preview asked for and no converted
// movie on disk.
TEST_F(MPEGRecordings, NoParserClaimsAnothersStreamsOrWhatIsNoMedia)
{
    // The confusable ones: MPEG-2 video in transport packets, in program streams
    // and in movies; H.264 in 192-byte and 188-byte packets.
    const char* const others[] = {"random.bin", "zeros.bin", "text.txt", "h264.mov"};
    struct Case {
        const char* parser;
        std::vector<const char*> files;
    } cases[] = {
        {"HDV", {"dvd.vob", "dvd-mp2.mpg", "avchd.mts", "plain.ts"}},
        {"MPEG", {"hdv1080i.m2t", "hdv720p.mov", "xdcam422.mp4", "avchd.mts", "plain.ts"}},
        {"AVCHD", {"hdv1080i.m2t", "hdv720p.mov", "xdcam422.mp4", "dvd.vob", "dvd-mp2.mpg", "plain.ts"}},
        {"Intermediate", {"hdv1080i.m2t", "xdcam422.mp4", "dvd.vob", "avchd.mts"}},
        // The H.264 parser, which runs first, over the transport streams.
        {"H264", {"avchd.mts", "plain.ts", "hdv1080i.m2t"}},
    };
    // The cases are taken by plain reference because the shared files are appended to their own
    // lists. The condition drops a single pair: H264 with zeros.bin is added, AVCHD with h264.mov
    // is added, H264 with h264.mov is not.
    for (Case& c : cases) {
        // The H.264 recording is the H.264 parser's own.
        for (const char* other : others)
            if (qstrcmp(c.parser, "H264") != 0 || qstrcmp(other, "h264.mov") != 0)
                c.files.push_back(other);
        for (const char* file : c.files)
            for (const float location : {0.0f, 50.0f}) {
                const auto host = codecHost(path(QLatin1String(file)));
                const QVariantMap result = parserNamed(QLatin1String(c.parser), host.get())->scanTestAllSizes(location, true);
                EXPECT_EQ(result.value(ParsedStatus).toInt(), 0) << c.parser << " on " << file << " at " << location;
                EXPECT_EQ(host->previewsAsked.size(), 0) << c.parser << " on " << file;
                // sample.mov is the name a converted movie has in the repair folder. Finding it
                // here would mean that a parser had gone as far as converting a stream it then did
                // not claim.
                EXPECT_FALSE(QFileInfo::exists(QDir(host->repairFolder()).filePath(QStringLiteral("sample.mov"))))
                    << c.parser << " on " << file;
            }
    }
}

TEST_F(MPEGRecordings, EachFindsItsOwnWithTheFormatAndAPicture)
{
    // The locations have a default that no row replaces, so each file is scanned twice, once from
    // the start and once from further in. The second scan shows that a parser can find its stream
    // without seeing the file's first bytes.
    struct Case {
        const char* parser;
        const char* file;
        const char* label;
        QSize size;
        // Hints the host must have received, with the video's four-character code. A transport
        // stream has no sample description to copy a code from, so hdv3 has to follow from the
        // video itself: 1440x1080, interlaced, 25 frames a second. An empty list checks nothing.
        QStringList hints;
        std::vector<float> locations{0, 30};
    } cases[] = {
        {"HDV", "hdv1080i.m2t", "Media: HDV", {1440, 1080}, {QStringLiteral("VideoFourccItemKey:hdv3")}},
        {"HDV", "hdv720p.mov", "Media: HDV", {1280, 720}, {QStringLiteral("VideoFourccItemKey:hdv1")}},
        {"HDV", "xdcam422.mp4", "Media: XDCAM", {1920, 1080},
         {QStringLiteral("VideoFourccItemKey:xd5f")}},
        {"MPEG", "dvd.vob", "Media: MPEG-", {720, 576}, {}},
        {"MPEG", "dvd-mp2.mpg", "Media: MPEG-", {720, 576}, {}},
        {"AVCHD", "avchd.mts", "Media: AVCHD", {1920, 1080}, {}},
    };
    for (const Case& c : cases)
        for (const float location : c.locations) {
            const auto host = codecHost(path(QLatin1String(c.file)));
            const QVariantMap result = parserNamed(QLatin1String(c.parser), host.get())->scanTestAllSizes(location, true);
            // Puts the file and location on every failure below, so the single checks need not
            // name them.
            SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(location));
            ASSERT_EQ(result.value(ParsedStatus).toInt(), int(MediaWithPreview));
            EXPECT_EQ(result.value(ParsedDescription).toString(), QLatin1String(c.label));
            const QImage picture = result.value(ParsedImage).value<QImage>();
            EXPECT_EQ(picture.size(), c.size);
            EXPECT_EQ(result.value(ParsedSize).toSizeF().toSize(), c.size);
            EXPECT_GT(greySpread(picture), 20) << "the recorded picture, not a flat frame";
            for (const QString& hint : c.hints)
                EXPECT_TRUE(host->hints().contains(hint)) << host->hints().join(QLatin1Char(' ')).toStdString();
            // The rows of the MPEG and AVCHD parsers must also leave a converted movie. The HDV
            // parser's rows, XDCAM among them, are not held to that.
            if (QLatin1String(c.parser) != QLatin1String("HDV")) {
                // The converted movie plays: ffprobe has nothing to say of it.
                const QString converted = QDir(host->repairFolder()).filePath(QStringLiteral("sample.mov"));
                SubprocessSpec probe;
                probe.program = QStringLiteral("ffprobe");
                // At this level ffprobe prints errors only, and no option asks it to show anything
                // else, so any output is a complaint. The exit code is checked as well as the text
                // because ffprobe can report a damaged stream and still exit with 0.
                probe.arguments = {QStringLiteral("-v"), QStringLiteral("error"), converted};
                probe.standardOutput = StreamTarget::capture();
                probe.standardError = StreamTarget::capture();
                const SubprocessPtr run = Subprocess::run(probe, nullptr, {}, nullptr, 60000);
                ASSERT_TRUE(run);
                EXPECT_EQ(run->exitCode(), 0);
                const QByteArray said = run->readAllStandardOutput() + run->readAllStandardError();
                EXPECT_TRUE(said.isEmpty()) << said.toStdString();
            }
        }
}

TEST_F(MPEGRecordings, NoPictureOrNoDecoderStillNamesTheMedia)
{
    // Stands in for a machine without decoders, whatever is installed on the one running the test.
    // It derives from the HDV parser, so a row that sets decoder to false must be a row for HDV.
    class NoDecoder : public HDVParser {
    public:
        using HDVParser::HDVParser;
        bool decoderInstalled(movie::FourCC) override { return false; }
    };
    struct Case {
        const char* what;
        const char* parser;
        const char* file;
        bool pictures;  // the safe opener gives one
        bool decoder;
        int status;
        const char* label;
        // Null where no codec may be named: it compares as an empty string, and so does a result
        // without the entry.
        const char* codec;
    } cases[] = {
        // A picture that could not be had counts as one of no width.
        {"HDV without a picture", "HDV", "hdv720p.mov", false, true, int(MediaFound), "Media: HDV", nullptr},
        {"XDCAM without its decoder", "HDV", "xdcam422.mp4", true, false, int(CodecMissing), "Media: XDCAM", "XDCAM"},
        {"a program stream without a picture", "MPEG", "dvd.vob", false, true, int(MediaFound), "Media: MPEG-", nullptr},
        {"AVCHD without a picture", "AVCHD", "avchd.mts", false, true, int(MediaFound), "Media: AVCHD", nullptr},
    };
    for (const Case& c : cases) {
        const auto host = codecHost(path(QLatin1String(c.file)));
        host->previews = c.pictures ? parsertest::Host::Previews::Safe : parsertest::Host::Previews::Nil;
        // The parser column is read only when decoder is true; otherwise NoDecoder is used
        // whatever the row says. Either way the parser is destroyed before the host it points to,
        // as it is declared after it.
        const std::unique_ptr<VideoParser> parser =
            c.decoder ? parserNamed(QLatin1String(c.parser), host.get()) : std::make_unique<NoDecoder>(host.get());
        const QVariantMap result = parser->scanTestAllSizes(30, true);
        EXPECT_EQ(result.value(ParsedStatus).toInt(), c.status) << c.what;
        EXPECT_EQ(result.value(ParsedDescription).toString(), QLatin1String(c.label)) << c.what;
        // Holds for the XDCAM row too, where the host does give a picture: with no decoder the
        // picture must not reach the result, although it has been asked for once, as in the other
        // rows.
        EXPECT_FALSE(result.contains(ParsedImage)) << c.what;
        EXPECT_EQ(result.value(ParsedCodec).toString(), QLatin1String(c.codec)) << c.what;
        EXPECT_EQ(host->previewsAsked.size(), 1) << c.what;
    }
}

TEST_F(MPEGRecordings, HDVWithTheGoodFileNamesThePicture)
{
    // The recording serves as its own good file, so the description expected of the added frames
    // can be read straight from it.
    const auto host = codecHost(path(QStringLiteral("hdv720p.mov")), path(QStringLiteral("hdv720p.mov")));
    HDVParser parser(host.get());
    const QVariantMap result = parser.scan(30);
    ASSERT_EQ(result.value(ParsedStatus).toInt(), int(MediaWithPreview));
    EXPECT_EQ(result.value(ParsedImage).value<QImage>().text(QStringLiteral("Name")), QStringLiteral("withHint"));
    // Guards the index used below: with no frame added there would be no first one to look at.
    ASSERT_FALSE(parser.addedFrames().empty());
    // The good file's own description, not the reference movie's.
    const auto good = movie::Movie::open(QFile::encodeName(path(QStringLiteral("hdv720p.mov"))).toStdString());
    ASSERT_TRUE(good);
    // Track indexes start at 1, so this is the first video track; the movie also has a sound
    // track, which the type keeps out.
    const movie::SampleDescription own = good->indTrackType(1, movie::fourcc("vide"))->firstSampleDescription();
    EXPECT_EQ(parser.addedFrames()[0].description.codecType(), own.codecType());
    // Checks the test itself. If the recording and the reference movie had the same codec type,
    // the comparison before this one would pass whichever description the parser had used.
    EXPECT_NE(own.codecType(), CodecParser::referenceDescription(QStringLiteral("refHDV720p24")).codecType());
}

}  // namespace
