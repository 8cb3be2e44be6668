/*
 * Builds movie files in a scratch folder and checks them from two sides: the project's own reader
 * opens the result again, and in three of the tests FFmpeg's tools probe and decode it too. The
 * writer tests run in a fixed order: create a writer, add tracks, add samples or references to
 * samples, insert the media, finish, and then open the output. The reference movie test takes
 * another path, editing an opened movie and saving its header alone. Source material comes from
 * fixtures shared with the reader tests.
 */
#include "platform/movie/Movie.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace movie;

// Shared fixture helpers (MovieReaderTest.cpp).
namespace movietest {
// The exit code starts at -1, so a result that was never filled in can't pass for a successful
// run.
struct ToolResult {
    int exitCode = -1;
    std::string out;
};
ToolResult runTool(const QString& program, const QStringList& arguments);
QString scratchFolder();
QString fixture(const std::string& name);
std::vector<std::uint8_t> readBytes(const QString& path);
bool writeBytes(const QString& path, const std::vector<std::uint8_t>& bytes);
}  // namespace movietest

namespace {

using namespace movietest;

// Joins the name to the scratch folder without touching the disk; a name with a subfolder, such as
// repair/refQT.mov, needs that folder made beforehand.
QString scratch(const QString& name)
{
    return QDir(scratchFolder()).filePath(name);
}

std::string s(const QString& q)
{
    return q.toStdString();
}

// FFmpeg's view of a movie: whatever ffprobe complains about, whatever decoding every
// packet complains about, and the number of video frames it decodes.
struct Playback {
    std::string probeErrors;
    std::string decodeErrors;
    // Both numbers start at -1, which matches neither a clean exit nor a real frame count.
    int decodeExit = -1;
    long videoFrames = -1;
};

// Runs three separate passes: probe, full decode into the null muxer, and a frame count. With -v
// error the tools stay quiet about a sound movie, so callers compare the collected text with an
// empty string. The demuxer options must come before the input path, since FFmpeg applies them to
// the input that follows.
Playback play(const QString& path, const QStringList& demuxerOptions = {})
{
    Playback p;
    p.probeErrors = runTool("ffprobe", QStringList{"-v", "error"} + demuxerOptions + QStringList{path}).out;
    ToolResult decode = runTool("ffmpeg", QStringList{"-v", "error"} + demuxerOptions
                                              + QStringList{"-i", path, "-f", "null", "-"});
    p.decodeErrors = decode.out;
    p.decodeExit = decode.exitCode;
    // -count_frames makes ffprobe decode the stream rather than quote a count from the header, and
    // csv=p=0 leaves the bare number. Text that isn't a number turns into 0 in toLong, so a failed
    // count can't match a movie that has frames.
    ToolResult count = runTool("ffprobe", QStringList{"-v", "error"} + demuxerOptions
                                              + QStringList{"-count_frames", "-select_streams", "v:0", "-show_entries",
                                                            "stream=nb_read_frames", "-of", "csv=p=0", path});
    p.videoFrames = QString::fromStdString(count.out).trimmed().toLong();
    return p;
}

// FFmpeg doesn't follow references to external media files by default, and absolute paths in them
// need a second switch. Movies whose samples lie in another file can't be decoded without both.
const QStringList kReferenceOptions = {"-enable_drefs", "1", "-use_absolute_path", "1"};

// H.264 frames and PCM audio read out of an ffmpeg movie by the reader, written into a new
// movie by the writer: FFmpeg plays it, and the reader finds the same samples in it.
TEST(MovieWriter, RewrittenMoviePlaysInFfmpeg)
{
    QString sourcePath = fixture("h264pcm.mov");
    auto source = Movie::open(s(sourcePath));
    ASSERT_TRUE(source);
    const Track& video = source->track(0);
    const Track& sound = source->track(1);
    auto file = ByteSource::openFile(s(sourcePath));

    QString out = scratch("rewritten.mov");
    Error error;
    auto w = MovieWriter::create(s(out), &error);
    ASSERT_TRUE(w) << error.message;
    w->setTimeScale(90000);
    TrackWriter* v = w->newTrack(fourcc("vide"), 90000, 320, 240);
    ASSERT_TRUE(v);
    // Samples are added under a stand-in description; the real one set afterwards
    // applies to them, as a parser that recognises the camera late relies on.
    SampleDescription standIn = SampleDescription::video(fourcc("avc1"), 320, 240);
    std::vector<std::uint8_t> data;
    for (std::uint32_t n = 1; n <= video.samples().sampleCount(); ++n) {
        ASSERT_TRUE(source->readSample(video, n, data, &error)) << error.message;
        // Converts from the source's time scale to the 90000 units a second of the new track. A
        // frame lasting 512 units at 12800 would become 512 * 90000 / 12800 = 3600. Multiplying
        // first keeps precision, as the integer division drops any remainder.
        std::uint32_t duration = *video.samples().decodeDuration(n) * 90000 / video.mediaTimeScale();
        ASSERT_TRUE(v->addSample(data.data(), data.size(), duration, &standIn, 1, *video.samples().isSync(n), &error))
            << error.message;
    }
    v->setSampleDescription(video.firstSampleDescription());
    TrackWriter* a = w->newTrack(fourcc("soun"), 48000, 0, 0, 1.0);
    SampleDescription pcm = sound.firstSampleDescription();
    // PCM is copied a run at a time: the samples of a run lie next to each other and share one
    // size and duration, so a single read and a single addSample call with r.count cover them.
    // Durations pass through unscaled, which keeps the sound's length as long as the source also
    // counts 48000 units a second.
    for (const SampleRun& r : sound.samples().runs()) {
        data.resize(std::size_t(r.count) * r.sampleSize);
        ASSERT_TRUE(file->read(r.offset, data.data(), data.size()));
        ASSERT_TRUE(a->addSample(data.data(), data.size(), r.duration, &pcm, r.count, true, &error)) << error.message;
    }
    // Insertion has to follow the samples, because a track with no media refuses it with
    // EmptyMedia.
    ASSERT_TRUE(v->insertMedia(0, 0, std::nullopt, 1.0, &error)) << error.message;
    ASSERT_TRUE(a->insertMedia(0, 0, std::nullopt, 1.0, &error)) << error.message;
    // 36000 units at 90000 a second are 0.4 seconds. The movie uses the same time scale, so its
    // duration below is the same number.
    EXPECT_EQ(v->mediaDuration(), 36000u);
    ASSERT_TRUE(w->finish(&error)) << error.message;

    Playback p = play(out);
    EXPECT_EQ(p.probeErrors, "");
    EXPECT_EQ(p.decodeErrors, "");
    EXPECT_EQ(p.decodeExit, 0);
    EXPECT_EQ(p.videoFrames, long(video.samples().sampleCount()));

    auto back = Movie::open(s(out), &error);
    ASSERT_TRUE(back) << error.message;
    ASSERT_EQ(back->trackCount(), 2u);
    EXPECT_EQ(back->timeScale(), 90000u);
    EXPECT_EQ(back->duration(), 36000u);
    const Track& v2 = back->track(0);
    EXPECT_EQ(v2.sampleDescriptions().size(), 1u);
    EXPECT_EQ(v2.firstSampleDescription().bytes(), video.firstSampleDescription().bytes());
    EXPECT_EQ(v2.samples().syncSamples(), video.samples().syncSamples());
    std::vector<std::uint8_t> original;
    for (std::uint32_t n = 1; n <= video.samples().sampleCount(); ++n) {
        ASSERT_TRUE(source->readSample(video, n, original));
        ASSERT_TRUE(back->readSample(v2, n, data));
        EXPECT_EQ(data, original) << n;
    }
    EXPECT_EQ(back->track(1).samples().sampleCount(), sound.samples().sampleCount());
    EXPECT_EQ(back->track(1).formatSummary(), sound.formatSummary());
}

TEST(MovieWriter, InsertingEmptyOrOutOfRangeMediaFails)
{
    QString out = scratch("empty.mov");
    auto w = MovieWriter::create(s(out));
    ASSERT_TRUE(w);
    TrackWriter* v = w->newTrack(fourcc("vide"), 90000, 320, 240);
    Error error;
    EXPECT_FALSE(v->insertMedia(0, 0, std::nullopt, 1.0, &error));
    EXPECT_EQ(error.code, ErrorCode::EmptyMedia);

    const std::uint8_t frame[16] = {};
    EXPECT_FALSE(v->addSample(frame, sizeof frame, 3003, nullptr, 1, true, &error));  // no description yet
    EXPECT_EQ(error.code, ErrorCode::InvalidArgument);
    SampleDescription d = SampleDescription::video(fourcc("jpeg"), 320, 240);
    ASSERT_TRUE(v->addSample(frame, sizeof frame, 3003, &d));
    // The media is one sample of 3003 units, so asking for 3004 goes past its end by a single
    // unit.
    EXPECT_FALSE(v->insertMedia(0, 0, 3004, 1.0, &error));
    EXPECT_EQ(error.code, ErrorCode::InvalidArgument);
    // A sample reference needs a data reference set on the track first, and none has been set
    // here.
    EXPECT_FALSE(v->addSampleReference(0, 16, 3003, &d, 1, true, &error));  // no data reference
    EXPECT_EQ(error.code, ErrorCode::InvalidArgument);
    ASSERT_TRUE(w->finish());

    // A track whose media was never inserted is left out of the movie.
    auto m = Movie::open(s(out), &error);
    ASSERT_TRUE(m) << error.message;
    EXPECT_EQ(m->trackCount(), 0u);
}

// The safe opener's repair: the header of a movie, edited, written on its own; its samples
// stay in the original file, in another folder.
TEST(MovieWriter, ReferenceMovieKeepsDataInTheOtherFile)
{
    QString original = fixture("h264aac.mp4");
    ASSERT_TRUE(QDir().mkpath(scratch("repair")));
    QString ref = scratch("repair/refQT.mov");
    auto m = Movie::open(s(original));
    ASSERT_TRUE(m);
    Track* video = m->indTrackCharacteristic(1, Characteristic::Visual);
    ASSERT_TRUE(video);
    Error error;
    // The cut is given in movie time, 40 of 1000 units a second. It changes the edit list and
    // leaves the sample table alone, which is why sample 1 can still be read further down.
    ASSERT_TRUE(m->deleteTrackSegment(*video, 0, 40, &error)) << error.message;  // one frame at 25 fps
    std::vector<std::uint8_t> b = video->firstSampleDescription().bytes();
    // In a QuickTime video description the compressor name starts at byte 50, after 16 general
    // bytes and 34 bytes of video fields. It is a 32-byte field with a leading length byte, so 8
    // goes first and the eight letters fill bytes 51 to 58. Leftovers of a longer name are ignored
    // because the length rules.
    b[50] = 8;
    std::copy_n("XDCAM EX", 8, b.begin() + 51);
    ASSERT_TRUE(m->setFirstSampleDescription(*video, SampleDescription(b), &error));
    DataReference target = DataReference::toFile(s(original), s(ref));
    // Each track has to be redirected, since the new file holds no media data. The chunk offsets
    // stay right because they already count from the start of the original file.
    for (std::size_t i = 0; i < m->trackCount(); ++i)
        ASSERT_TRUE(m->setDataReference(m->track(i), target, &error));
    // The header is taken after the edits, so that it includes the cut, the new name and the data
    // references.
    ASSERT_TRUE(writeBytes(ref, m->movieHeader()));

    auto back = Movie::open(s(ref), &error);
    ASSERT_TRUE(back) << error.message;
    ASSERT_EQ(back->trackCount(), 2u);
    const Track& v = back->track(0);
    ASSERT_EQ(v.dataReferences().size(), 1u);
    EXPECT_FALSE(v.dataReferences()[0].selfContained);
    EXPECT_EQ(v.dataReferences()[0].path, s(original));
    EXPECT_EQ(v.firstSampleDescription().compressorName(), "XDCAM EX");
    ASSERT_EQ(v.edits().size(), 1u);
    // 40 ms at 12800 units a second is 0.04 * 12800 = 512, so playback starts at the second frame.
    EXPECT_EQ(v.edits()[0].mediaTime, 512);  // 40 ms at 12800
    EXPECT_EQ(v.edits()[0].duration, m->track(0).duration());
    EXPECT_EQ(v.duration(), 360u);
    std::vector<std::uint8_t> a, c;
    for (std::uint32_t n : {1u, 5u, 10u}) {
        ASSERT_TRUE(m->readSample(*video, n, a));
        ASSERT_TRUE(back->readSample(v, n, c, &error)) << error.message;
        EXPECT_EQ(a, c);
    }
    Playback p = play(ref, kReferenceOptions);
    EXPECT_EQ(p.probeErrors, "");
    EXPECT_EQ(p.decodeErrors, "");
    // Just a lower bound, so the test doesn't depend on how FFmpeg counts the frame hidden by the
    // edit.
    EXPECT_GT(p.videoFrames, 0);
}

// Media data past 4 GiB (here in a sparse data file) is addressed through 64-bit chunk
// offsets.
TEST(MovieWriter, OffsetsPast4GiBGetCo64)
{
    auto source = Movie::open(s(fixture("faststart.mp4")));
    ASSERT_TRUE(source);
    const Track& video = source->track(0);
    QString dataPath = scratch("sparse.data");
    int fd = ::open(dataPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // 5 * 2^30 is 5368709120, above the 4294967296 that 32 bits can address. The ull suffix
    // matters: a plain int would overflow in the shift.
    const std::uint64_t base = 5ull << 30;
    QString out = scratch("co64.mov");
    auto w = MovieWriter::create(s(out));
    ASSERT_TRUE(w);
    w->setTimeScale(90000);
    TrackWriter* v = w->newTrack(fourcc("vide"), 90000, 320, 240);
    // Must come before the first addSampleReference, which fails on a track without a data
    // reference.
    v->setDataReference(DataReference::toFile(s(dataPath), s(out)));
    SampleDescription d = video.firstSampleDescription();
    std::uint64_t at = base;
    std::vector<std::uint8_t> frame;
    for (std::uint32_t n = 1; n <= video.samples().sampleCount(); ++n) {
        ASSERT_TRUE(source->readSample(video, n, frame));
        // Writing at an explicit offset past the end leaves a hole before it, so the file looks
        // larger than 5 GiB but takes up little disk space where the file system supports holes.
        ASSERT_EQ(::pwrite(fd, frame.data(), frame.size(), off_t(at)), ssize_t(frame.size()));
        ASSERT_TRUE(v->addSampleReference(at, std::uint32_t(frame.size()), 3600, &d, 1, *video.samples().isSync(n)));
        at += frame.size();
    }
    ::close(fd);
    ASSERT_TRUE(v->insertMedia());
    ASSERT_TRUE(w->finish());

    std::vector<std::uint8_t> bytes = readBytes(out);
    // Searches the raw bytes for a four-character atom type; t + 4 leaves out the string's
    // terminating zero. This works as a check because the frames are in the data file, so the
    // movie file has no media bytes that might match by chance.
    auto has = [&](const char* t) { return std::search(bytes.begin(), bytes.end(), t, t + 4) != bytes.end(); };
    EXPECT_TRUE(has("co64"));
    EXPECT_FALSE(has("stco"));
    Error error;
    auto back = Movie::open(s(out), &error);
    ASSERT_TRUE(back) << error.message;
    // An offset cut to 32 bits would come back as 1073741824 instead.
    EXPECT_EQ(back->track(0).samples().sampleOffset(1), base);
    std::vector<std::uint8_t> original, read;
    std::uint32_t last = video.samples().sampleCount();
    // The last frame is the strictest one to compare, as its offset depends on the sizes of all
    // the frames before it.
    ASSERT_TRUE(source->readSample(video, last, original));
    ASSERT_TRUE(back->readSample(back->track(0), last, read, &error)) << error.message;
    EXPECT_EQ(read, original);

    Playback p = play(out, kReferenceOptions);
    EXPECT_EQ(p.probeErrors, "");
    EXPECT_EQ(p.decodeErrors, "");
    EXPECT_EQ(p.videoFrames, long(last));
}

// Descriptions made by the builders, written and read back, give the summary words the
// inspection reads.
TEST(MovieWriter, WrittenDescriptionsReadBackWithTheirSummaries)
{
    struct Case {
        FourCC mediaType;
        SampleDescription description;
        const char* summary;
    };
    // The depth picks the colour words: 16 gives Thousands, 24 Millions, 32 Millions of Colors+, 8
    // is 256 Colors and 40 is 256 Grays, while 7 adds none. The two zzzz rows cover an unknown
    // codec: a given name is used as it is, and without one the code itself appears. A size of 0 x
    // 0 is left out of the summary.
    const Case cases[] = {
        {fourcc("vide"), SampleDescription::video(fourcc("avc1"), 1920, 1080, 24), "H.264, 1920 x 1080, Millions"},
        {fourcc("vide"), SampleDescription::video(fourcc("ap4h"), 1920, 1080, 32), "Apple ProRes 4444, 1920 x 1080, Millions of Colors+"},
        {fourcc("vide"), SampleDescription::video(fourcc("jpeg"), 640, 480, 8), "Photo - JPEG, 640 x 480, 256 Colors"},
        {fourcc("vide"), SampleDescription::video(fourcc("mp4v"), 640, 480, 40), "MPEG-4 Video, 640 x 480, 256 Grays"},
        {fourcc("vide"), SampleDescription::video(fourcc("dvh5"), 1280, 1080, 16), "DVCPRO HD 1080i50, 1280 x 1080, Thousands"},
        {fourcc("vide"), SampleDescription::video(fourcc("xdve"), 1920, 1080, 24), "XDCAM EX 1080p25, 1920 x 1080, Millions"},
        {fourcc("vide"), SampleDescription::video(fourcc("zzzz"), 16, 16, 7, "My Codec"), "My Codec, 16 x 16"},
        {fourcc("vide"), SampleDescription::video(fourcc("zzzz"), 0, 0, 24), "zzzz, Millions"},
        {fourcc("soun"), SampleDescription::sound(fourcc("sowt"), 2, 16, 48000), "16-bit Integer (Little Endian), Stereo, 48.000 kHz"},
        {fourcc("soun"), SampleDescription::sound(fourcc("sowt"), 2, 24, 96000), "24-bit Integer (Little Endian), Stereo, 96.000 kHz"},
        {fourcc("soun"), SampleDescription::sound(fourcc("twos"), 1, 16, 44100), "16-bit Integer (Big Endian), Mono, 44.100 kHz"},
        {fourcc("soun"), SampleDescription::sound(fourcc("mp4a"), 6, 16, 48000), "AAC, 5.1 (L R C LFE Ls Rs), 48.000 kHz"},
    };
    QString out = scratch("descriptions.mov");
    auto w = MovieWriter::create(s(out));
    ASSERT_TRUE(w);
    // The content is filler, which is enough because nothing in this test decodes it.
    const std::uint8_t sample[16] = {1, 2, 3};
    for (const Case& c : cases) {
        // The 16 x 16 track size differs from most of the descriptions on purpose of the check:
        // the expected sizes, such as 1920 x 1080, come from the description and not from the
        // track.
        TrackWriter* t = w->newTrack(c.mediaType, 600, 16, 16);
        ASSERT_TRUE(t->addSample(sample, sizeof sample, 20, &c.description));
        // A track without inserted media would be dropped at finish, and the loop below relies on
        // track i matching case i.
        ASSERT_TRUE(t->insertMedia());
    }
    ASSERT_TRUE(w->finish());
    auto m = Movie::open(s(out));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->trackCount(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Adds the expected summary to a failure message, which tells which case broke.
        SCOPED_TRACE(cases[i].summary);
        EXPECT_EQ(m->track(i).formatSummary(), cases[i].summary);
        EXPECT_EQ(m->track(i).firstSampleDescription().bytes(), cases[i].description.bytes());
    }
}

}  // namespace
