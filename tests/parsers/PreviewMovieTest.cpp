/*
 * Builds preview movies from samples that a parser adds and checks them from outside, by decoding
 * with ffmpeg and by reading the written track back. The parser used here overrides the sample
 * adder, so createMovieWithFrame does its own work around samples that are known to be good. The
 * fixture makes one short H.264 movie per test and gives the host the folder that receives the
 * result. Further tests check the fallback sample descriptions, also when several threads ask at
 * once, the growing frame buffer, and descriptions read from resources.
 */
#include "parsers/VideoParser.h"
#include "platform/foundation/Subprocess.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/ParserTestHost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// A parser whose sample adder copies the video samples of a healthy movie.
class CopyingParser : public VideoParser {
public:
    CopyingParser(ParserHost* host, QString source, int samples)
        : VideoParser(host), source_(std::move(source)), samples_(samples) {}
    // When the source cannot be opened or has no video track, this returns without adding a
    // sample.
    void QTVideo_AddVideoSamplesToMedia(movie::TrackWriter& media, const FrameRect&) override
    {
        const auto from = movie::Movie::open(QFile::encodeName(source_).toStdString());
        movie::Track* video = from ? from->indTrackType(1, movie::fourcc("vide")) : nullptr;
        if (!video)
            return;
        // The source's own description goes with the samples, because H.264 in a movie file needs
        // the parameter sets held in avcC to decode.
        const movie::SampleDescription description = video->firstSampleDescription();
        std::vector<std::uint8_t> bytes;
        // Samples count from 1, and the loop ends at samples_ or at the first failed read,
        // whichever comes first. A duration of 3600 in a time scale of 90000 is 1/25 second, the
        // rate of the source.
        for (int i = 1; i <= samples_ && from->readSample(*video, std::uint32_t(i), bytes); ++i)
            media.addSample(bytes.data(), bytes.size(), 3600, &description, 1, i == 1);
    }

private:
    QString source_;
    int samples_;
};

class PreviewMovie : public ::testing::Test {
protected:
    // Runs before each test; a failed assertion here keeps the test body from running.
    void SetUp() override
    {
        source_ = dir_.filePath(QStringLiteral("healthy.mov"));
        // Without B-frames (-bf 0) decoding order is display order, so the first few samples can
        // be copied with equal durations and none refers to a later frame that was left out.
        ASSERT_TRUE(fixtures::ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                               QStringLiteral("testsrc2=size=320x240:rate=25"), QStringLiteral("-frames:v"),
                               QStringLiteral("10"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                               QStringLiteral("-g"), QStringLiteral("5"), QStringLiteral("-bf"), QStringLiteral("0"), source_}));
        host_.brokenPath = source_;
        host_.folder = dir_.filePath(QStringLiteral("repair"));
        ASSERT_TRUE(QDir().mkpath(host_.folder));
    }

    QTemporaryDir dir_;
    QString source_;
    parsertest::Host host_;
};

}  // namespace

TEST_F(PreviewMovie, SamplesFromTheAdderMakeAMovieThatDecodes)
{
    // Takes 8 of the 10 frames, so the count checked below comes from the adder and not from the
    // source as a whole.
    CopyingParser parser(&host_, source_, 8);
    // The sides run top, left, bottom, right: 240 is the height and 320 the width, as the QSizeF
    // below shows.
    const FrameRect frame{0, 0, 240, 320};
    const QString movie = parser.createMovieWithFrame(frame);
    ASSERT_FALSE(movie.isEmpty());
    EXPECT_EQ(QFileInfo(movie).fileName(), QStringLiteral("RepairedVideo.mov"));
    EXPECT_EQ(QFileInfo(movie).absolutePath(), host_.folder);
    EXPECT_EQ(parser.vFrameSize_, QSizeF(320, 240));

    // Every sample decodes, without a word from FFmpeg.
    SubprocessSpec decode;
    decode.program = QStringLiteral("ffmpeg");
    // The null muxer discards the decoded frames, and at level "error" FFmpeg prints errors alone,
    // so an empty standard error means a clean decode.
    decode.arguments = {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"),
                        movie, QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
    decode.standardError = StreamTarget::capture();
    const SubprocessPtr run = Subprocess::run(decode, nullptr, {}, nullptr, 60000);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exitCode(), 0);
    EXPECT_EQ(run->readAllStandardError(), QByteArray());
    const auto written = movie::Movie::open(QFile::encodeName(movie).toStdString());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->timeScale(), 90000u);
    const movie::Track* video = written->indTrackType(1, movie::fourcc("vide"));
    ASSERT_TRUE(video);
    EXPECT_EQ(video->mediaTimeScale(), 90000u);
    EXPECT_EQ(video->samples().sampleCount(), 8u);

    // A second scan replaces the movie at the same place.
    CopyingParser again(&host_, source_, 3);
    // Three samples rather than eight tell a replaced file from an untouched one (8) or one that
    // was added to (11).
    EXPECT_EQ(again.createMovieWithFrame(frame), movie);
    EXPECT_EQ(movie::Movie::open(QFile::encodeName(movie).toStdString())
                  ->indTrackType(1, movie::fourcc("vide"))->samples().sampleCount(),
              3u);
}

TEST_F(PreviewMovie, NoSampleMeansNoMovie)
{
    CopyingParser parser(&host_, source_, 0);
    // A size that is not zero beforehand shows that the failed call itself resets it to 0 x 0.
    parser.vFrameSize_ = QSizeF(1, 1);
    EXPECT_TRUE(parser.createMovieWithFrame(FrameRect{0, 0, 240, 320}).isNull());
    EXPECT_EQ(parser.vFrameSize_, QSizeF(0, 0));
    EXPECT_FALSE(QFile::exists(host_.folder + QStringLiteral("/RepairedVideo.mov")));
}

TEST_F(PreviewMovie, FallbackDescriptionsFollowTheCodecOrJpeg)
{
    struct Case {
        const char* codec;
        qint16 width, height;
        bool hasAvcC;
    };
    const Case cases[] = {{"avc1", 1920, 1080, true},
                          {"dvcp", 720, 576, false},  // FFmpeg's DV encoder
                          {"dvcp", 640, 480, false},  // not a DV size: JPEG under the DV code
                          {"icod", 1440, 1080, false}, // no encoder at all: JPEG
                          {"jpeg", 320, 240, false}};
    for (const Case& c : cases) {
        // movie::fourcc takes a reference to an array of five chars, as a literal is, but the
        // table holds plain pointers. The cast is valid only while each code has exactly four
        // letters and its terminator.
        const movie::FourCC codec = movie::fourcc(reinterpret_cast<const char(&)[5]>(*c.codec));
        const CompressedFrame f = QTVideo_CompressFrame(FrameRect{0, 0, c.height, c.width}, codec);
        EXPECT_EQ(f.status, 0) << c.codec;
        // The minimum holds for small frames too: 320 x 240 at four bytes a pixel would be just
        // 307200.
        EXPECT_GE(f.data.capacity(), 3000000) << c.codec;
        EXPECT_EQ(f.description.codecType(), codec) << c.codec;
        EXPECT_EQ(f.description.width(), c.width);
        EXPECT_EQ(f.description.height(), c.height);
        EXPECT_EQ(f.description.extension(movie::fourcc("avcC")).has_value(), c.hasAvcC) << c.codec;
    }
    // A 1080p frame needs more room than the minimum.
    EXPECT_GE(QTVideo_CompressFrame(FrameRect{0, 0, 1080, 1920}, movie::fourcc("avc1")).data.capacity(), 1920 * 1080 * 4);
}

TEST_F(PreviewMovie, ASizeAskedForByLocationsAtOnceGivesEachTheSameDescription)
{
    // A size no other test asks for: the first of the threads makes it, the others wait.
    const FrameRect frame{0, 0, 562, 1000};
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<std::vector<std::uint8_t>> got(6);
    std::vector<std::thread> threads;
    // k is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and must outlive them.
    for (std::size_t k = 0; k < got.size(); ++k)
        threads.emplace_back([&, k] { got[k] = QTVideo_CompressFrame(frame, movie::fourcc("avc1")).description.bytes(); });
    // Joining must come before got is read, and a thread still joinable at destruction would end
    // the program.
    for (std::thread& t : threads)
        t.join();
    const movie::SampleDescription first(got[0]);
    EXPECT_EQ(first.width(), 1000);
    EXPECT_EQ(first.height(), 562);
    EXPECT_TRUE(first.extension(movie::fourcc("avcC")).has_value());
    for (const std::vector<std::uint8_t>& bytes : got)
        EXPECT_EQ(bytes, got[0]);
    // A call after the threads are done must give the same bytes as well.
    EXPECT_EQ(QTVideo_CompressFrame(frame, movie::fourcc("avc1")).description.bytes(), got[0]);
}

TEST(FrameBuffer, GrowsAsFramesNeedKeepingWhatItHolds)
{
    FrameBuffer buffer(3000000);
    EXPECT_EQ(buffer.capacity(), 3000000);
    // A frame gathered piece by piece (transport packets): each piece lands after
    // the earlier ones, whatever the growth in between.
    QByteArray gathered;
    for (int piece = 0, used = 0; piece < 40; ++piece) {
        // Each piece has its own length and a letter unlike its neighbours', so a lost or
        // misplaced piece changes the result.
        const QByteArray bytes(184 * (piece + 1), char('a' + piece % 26));
        // room() is given the total needed and returns the start of the buffer, hence the added
        // offset. It is asked again for each piece, since growth may move the data.
        std::memcpy(buffer.room(used + bytes.size()) + used, bytes.constData(), size_t(bytes.size()));
        used += int(bytes.size());
        gathered += bytes;
    }
    EXPECT_EQ(QByteArray(buffer.constData(), gathered.size()), gathered);
    // Room beyond what was written reads as zeros.
    const qsizetype more = gathered.size() + 5000;
    EXPECT_EQ(QByteArray(buffer.room(more) + gathered.size(), 5000), QByteArray(5000, '\0'));
    buffer.clear();
    EXPECT_TRUE(buffer.isEmpty());
    // Clearing gives up the room as well; the capacity does not return to the initial 3000000.
    EXPECT_EQ(buffer.capacity(), 0);
}

TEST_F(PreviewMovie, ReferenceDescriptionsComeFromTheResources)
{
    // An unknown name gives an empty description, the same answer as a resource that was not
    // built, which is why the test below skips on it.
    EXPECT_TRUE(VideoParser::getSampleDescriptionFrom(QStringLiteral("noSuchReference")).empty());
    const movie::SampleDescription generic = VideoParser::getSampleDescriptionFrom(QStringLiteral("generic"));
    if (generic.empty())
        GTEST_SKIP() << "the template movie is not built";
    EXPECT_EQ(generic.codecType(), movie::fourcc("avc1"));
}
