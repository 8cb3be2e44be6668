/*
 * Checks the movie reader on two kinds of input: short clips that ffmpeg makes on first use, and
 * small movies put together byte by byte. For the clips, ffprobe gives an independent answer on
 * frame counts, packet positions and sizes. For the built ones, smallMovie() supplies a sound file
 * in which single tables can be replaced, so that a case differs from a working movie in one
 * point. Sources are files, descriptors, memory or windows onto another source, and all go through
 * Movie::open, which returns null and fills in an Error on failure.
 */
#include "platform/foundation/Subprocess.h"
#include "platform/movie/Movie.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <fcntl.h>
#include <mutex>

using namespace movie;

// Fixture media made by ffmpeg once per run, shared with the writer tests.
namespace movietest {

// The exit code stays -1 when the tool did not start or ran out of time; `out` then holds the
// reason instead of the tool's output.
struct ToolResult {
    int exitCode = -1;
    std::string out;  // standard output and error together
};

// Runs a tool to its end and gathers both of its output streams. It records no test failure
// itself, so callers have to look at the result.
ToolResult runTool(const QString& program, const QStringList& arguments)
{
    SubprocessSpec launch;
    launch.program = program;
    launch.arguments = arguments;
    launch.standardOutput = StreamTarget::capture();
    launch.standardError = StreamTarget::capture();
    QString error;
    ToolResult r;
    auto p = Subprocess::start(launch, &error);
    if (!p) {
        r.out = error.toStdString();
        return r;
    }
    // One minute is the limit, so a tool that hangs cannot hold up the whole test run.
    if (!p->waitForFinished(60000)) {
        p->kill();
        // Waits again after the kill, so that the process is gone before its object is.
        p->waitForFinished();
        r.out = "timed out";
        return r;
    }
    r.exitCode = p->exitCode();
    // Standard output comes first and errors after it, not in the order they were written. Callers
    // that parse `out` run the tool with "-v error" to keep other messages away.
    r.out = (p->readAllStandardOutput() + p->readAllStandardError()).toStdString();
    return r;
}

QString scratchFolder()
{
    // Made on the first call and removed when the program ends, so the fixtures last for the whole
    // run and are shared by its tests.
    static QTemporaryDir dir;
    return dir.path();
}

// name -> ffmpeg arguments after the inputs; all clips 320x240 unless said otherwise.
const std::map<std::string, QStringList>& recipes()
{
    const QStringList video = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25"};
    const QStringList sine = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
    // Each entry is all that stands between the common options and the output path, the inputs
    // included. At 25 frames a second, 0.4 seconds give 10 video frames, 0.2 give 5 and 0.12 give
    // 3.
    static const std::map<std::string, QStringList> r = {
        {"h264aac.mp4", video + sine + QStringList{"-t", "0.4", "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}},
        {"faststart.mp4", video + sine + QStringList{"-t", "0.4", "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-movflags", "+faststart"}},
        {"h264pcm.mov", video + sine + QStringList{"-t", "0.4", "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le"}},
        {"prores.mov", video + QStringList{"-t", "0.2", "-c:v", "prores_ks", "-profile:v", "2"}},
        {"dv.mov", QStringList{"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25", "-t", "0.12", "-c:v", "dvvideo", "-pix_fmt", "yuv420p"}},
        {"timecode.mov", video + QStringList{"-t", "0.2", "-c:v", "libx264", "-preset", "ultrafast", "-timecode", "01:00:00:00"}},
        {"pcm24.mov", sine + QStringList{"-t", "0.1", "-ac", "2", "-c:a", "pcm_s24le"}},
        {"twos.mov", QStringList{"-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "0.1", "-c:a", "pcm_s16be"}},
    };
    return r;
}

// The path of a fixture, made on first use; empty (and a test failure) when ffmpeg fails.
QString fixture(const std::string& name)
{
    static std::mutex lock;
    // Held while ffmpeg runs, so that a second caller waits for the finished file and does not
    // find a half-written one.
    std::lock_guard<std::mutex> guard(lock);
    QString path = QDir(scratchFolder()).filePath(QString::fromStdString(name));
    if (QFile::exists(path))
        return path;
    QStringList args = {"-v", "error", "-y"};
    // at() throws for a name without a recipe, so a misspelt fixture cannot pass unnoticed.
    args += recipes().at(name);
    args += path;
    ToolResult r = runTool("ffmpeg", args);
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.out;
    return r.exitCode == 0 ? path : QString();
}

// A file that cannot be opened gives the same empty result as an empty one.
std::vector<std::uint8_t> readBytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray b = f.readAll();
    return std::vector<std::uint8_t>(b.begin(), b.end());
}

// Replaces what the file held, and reports success only if all the bytes were taken.
bool writeBytes(const QString& path, const std::vector<std::uint8_t>& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size());
}

// ffprobe's frame counts (nb_frames) of every stream, in stream order.
std::vector<long> ffprobeFrameCounts(const QString& path)
{
    // "p=0" leaves out the section name, so that a line is just the number. Text that is no
    // number, such as "N/A", is counted as 0.
    ToolResult r = runTool("ffprobe", {"-v", "error", "-show_entries", "stream=nb_frames", "-of", "csv=p=0", path});
    std::vector<long> counts;
    for (const QString& line : QString::fromStdString(r.out).split('\n', Qt::SkipEmptyParts))
        counts.push_back(line.trimmed().toLong());
    return counts;
}

}  // namespace movietest

namespace {

using namespace movietest;

// Uses EXPECT because ASSERT works only in functions that return void. The pointer may therefore
// be null, and callers must check it.
std::unique_ptr<Movie> openOrFail(const QString& path)
{
    Error error;
    auto m = Movie::open(path.toStdString(), &error);
    EXPECT_TRUE(m) << path.toStdString() << ": " << error.message;
    return m;
}

// What one track should report. Width, height and depth are compared for video tracks only, and a
// false lavcCompressor means that the name is not looked at.
struct TrackExpectation {
    FourCC mediaType;
    std::uint32_t timeScale;
    FourCC codec;
    std::uint16_t width, height, depth;
    bool lavcCompressor;  // compressor name written by ffmpeg ("Lavc...")
    const char* summary;
};

struct MovieCase {
    const char* file;
    bool headerFirst;  // the movie header precedes the media data
    std::vector<TrackExpectation> tracks;
};

// ffmpeg gives 25-frame video a time scale of 12800, which makes a frame 512 units long. The codes
// "sowt" and "twos" are both 16-bit PCM and differ in byte order, as their summaries say.
const MovieCase kMovies[] = {
    {"h264aac.mp4", false,
     {{fourcc("vide"), 12800, fourcc("avc1"), 320, 240, 24, true, "H.264, 320 x 240, Millions"},
      {fourcc("soun"), 48000, fourcc("mp4a"), 0, 0, 0, false, "AAC, Stereo (L R), 48.000 kHz"}}},
    {"faststart.mp4", true,
     {{fourcc("vide"), 12800, fourcc("avc1"), 320, 240, 24, true, "H.264, 320 x 240, Millions"},
      {fourcc("soun"), 48000, fourcc("mp4a"), 0, 0, 0, false, "AAC, Stereo (L R), 48.000 kHz"}}},
    {"h264pcm.mov", false,
     {{fourcc("vide"), 12800, fourcc("avc1"), 320, 240, 24, true, "H.264, 320 x 240, Millions"},
      {fourcc("soun"), 48000, fourcc("sowt"), 0, 0, 0, false, "16-bit Integer (Little Endian), Stereo, 48.000 kHz"}}},
    {"prores.mov", false,
     {{fourcc("vide"), 12800, fourcc("apcn"), 320, 240, 24, true, "Apple ProRes 422, 320 x 240, Millions"}}},
    {"dv.mov", false,
     {{fourcc("vide"), 12800, fourcc("dvcp"), 720, 576, 24, true, "DV - PAL, 720 x 576, Millions"}}},
    {"timecode.mov", false,
     {{fourcc("vide"), 12800, fourcc("avc1"), 320, 240, 24, true, "H.264, 320 x 240, Millions"},
      {fourcc("tmcd"), 12800, fourcc("tmcd"), 0, 0, 0, false, "Timecode"}}},
    {"pcm24.mov", false,
     {{fourcc("soun"), 48000, fourcc("in24"), 0, 0, 0, false, "24-bit Integer (Little Endian), Stereo, 48.000 kHz"}}},
    {"twos.mov", false,
     {{fourcc("soun"), 44100, fourcc("twos"), 0, 0, 0, false, "16-bit Integer (Big Endian), Mono, 44.100 kHz"}}},
};

TEST(MovieReader, ReadsTracksDescriptionsAndSummariesOfFfmpegMovies)
{
    for (const MovieCase& c : kMovies) {
        SCOPED_TRACE(c.file);
        QString path = fixture(c.file);
        auto m = openOrFail(path);
        // The failure is already recorded, so the remaining movies still get their turn.
        if (!m)
            continue;
        ASSERT_EQ(m->trackCount(), c.tracks.size());
        std::vector<long> frames = ffprobeFrameCounts(path);
        ASSERT_EQ(frames.size(), c.tracks.size());
        // Becomes the lowest offset of a first sample over all tracks, the place where media data
        // begins; the header is before it or after it.
        std::uint64_t firstData = UINT64_MAX;
        for (std::size_t i = 0; i < c.tracks.size(); ++i) {
            SCOPED_TRACE(i);
            const TrackExpectation& e = c.tracks[i];
            const Track& t = m->track(i);
            EXPECT_EQ(t.mediaType(), e.mediaType);
            EXPECT_EQ(t.mediaTimeScale(), e.timeScale);
            EXPECT_EQ(t.samples().sampleCount(), std::uint32_t(frames[i]));
            SampleDescription d = t.firstSampleDescription();
            EXPECT_EQ(fourccText(d.codecType()), fourccText(e.codec));
            if (e.mediaType == fourcc("vide")) {
                EXPECT_EQ(d.width(), e.width);
                EXPECT_EQ(d.height(), e.height);
                EXPECT_EQ(d.depth(), e.depth);
            }
            if (e.lavcCompressor) {
                // rfind at position 0 is a "starts with" test; what follows depends on the
                // installed FFmpeg.
                EXPECT_EQ(d.compressorName().rfind("Lavc", 0), 0u) << d.compressorName();
            }
            EXPECT_EQ(t.formatSummary(), e.summary);
            // The raw box holds the description bytes right after its 16-byte head.
            ASSERT_GE(t.stsdBox().size(), 16 + d.bytes().size());
            EXPECT_TRUE(std::equal(d.bytes().begin(), d.bytes().end(), t.stsdBox().begin() + 16));
            EXPECT_EQ(t.stsdBox()[4], 's');
            // Samples are numbered from 1, tracks from 0. A track without samples has no first
            // offset to take.
            if (t.samples().sampleCount())
                firstData = std::min(firstData, *t.samples().sampleOffset(1));
        }
        EXPECT_EQ(m->headerOffset() < firstData, c.headerFirst);
    }
}

TEST(MovieReader, TracksByTypeAndCharacteristic)
{
    auto m = openOrFail(fixture("timecode.mov"));
    ASSERT_TRUE(m);
    // The first argument is a rank among the matching tracks and starts at 1, whereas track()
    // counts from 0. Past the last match the answer is null.
    EXPECT_EQ(m->indTrackType(1, fourcc("vide")), &m->track(0));
    EXPECT_EQ(m->indTrackType(1, fourcc("tmcd")), &m->track(1));
    EXPECT_EQ(m->indTrackType(2, fourcc("vide")), nullptr);
    // A timecode track counts as visual, as the inspection expects.
    EXPECT_EQ(m->indTrackCharacteristic(2, Characteristic::Visual), &m->track(1));
    EXPECT_EQ(m->indTrackCharacteristic(1, Characteristic::Audible), nullptr);

    auto a = openOrFail(fixture("h264aac.mp4"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->indTrackCharacteristic(1, Characteristic::Audible), &a->track(1));
    // The sound track must not count as visual, so there is no second one.
    EXPECT_EQ(a->indTrackCharacteristic(2, Characteristic::Visual), nullptr);
}

// Sample offsets and sizes agree with where ffprobe finds the packets.
TEST(MovieReader, SampleOffsetsAndSizesMatchFfprobePackets)
{
    for (const char* file : {"h264aac.mp4", "faststart.mp4", "prores.mov", "dv.mov"}) {
        SCOPED_TRACE(file);
        QString path = fixture(file);
        auto m = openOrFail(path);
        ASSERT_TRUE(m);
        // Only the first video stream is listed, which is track 0 in these four files; one packet
        // is one sample.
        ToolResult r = runTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "packet=pos,size", "-of", "csv=p=0", path});
        QStringList lines = QString::fromStdString(r.out).split('\n', Qt::SkipEmptyParts);
        const SampleTable& s = m->track(0).samples();
        ASSERT_EQ(std::size_t(lines.size()), s.sampleCount());
        for (int i = 0; i < lines.size(); ++i) {
            QStringList f = lines[i].split(',');  // size,pos
            ASSERT_EQ(f.size(), 2);
            // The answer is optional, and an empty one is unequal to any number, so a missing
            // sample fails here too.
            EXPECT_EQ(s.sampleSize(std::uint32_t(i + 1)), f[0].toULongLong()) << i;
            EXPECT_EQ(s.sampleOffset(std::uint32_t(i + 1)), f[1].toULongLong()) << i;
        }
        // Numbers outside 1 to sampleCount() get an empty answer: 0 lies just below the range,
        // sampleCount() + 1 just above it.
        EXPECT_FALSE(s.sampleSize(0));
        EXPECT_FALSE(s.sampleOffset(s.sampleCount() + 1));
    }
}

TEST(MovieReader, SampleRunsDurationsAndSyncSamples)
{
    auto m = openOrFail(fixture("h264pcm.mov"));
    ASSERT_TRUE(m);
    const SampleTable& video = m->track(0).samples();
    // 12800 units a second over 25 frames make 512 a frame. Sample 3 starts at 2 x 512 = 1024 and
    // lasts until 1536, so time 1100 falls into it. A time past the end gives the last sample.
    EXPECT_EQ(video.decodeDuration(2), 512u);
    EXPECT_EQ(video.decodeTime(3), 1024u);
    EXPECT_EQ(video.sampleAtTime(1100), 3u);
    EXPECT_EQ(video.sampleAtTime(1u << 30), video.sampleCount());
    EXPECT_FALSE(video.allSync());
    EXPECT_EQ(video.isSync(1), true);
    EXPECT_EQ(video.isSync(2), false);
    // Video frames differ in size: every run is one sample.
    auto runs = video.runs();
    EXPECT_EQ(runs.size(), video.sampleCount());

    // PCM: runs cover every sample once, each inside one chunk of equal 4-byte frames.
    const SampleTable& sound = m->track(1).samples();
    // Two channels of two bytes make a 4-byte frame that lasts one unit at 48000 a second. With
    // equal sizes and durations nothing splits a chunk, hence one run for each chunk.
    auto pcm = sound.runs();
    ASSERT_FALSE(pcm.empty());
    EXPECT_EQ(pcm.size(), sound.chunkCount());
    // The sample the next run has to start with. Ending at sampleCount() + 1 shows that the runs
    // leave no gap and do not overlap.
    std::uint64_t next = 1;
    for (const SampleRun& r : pcm) {
        EXPECT_EQ(r.firstSample, next);
        EXPECT_EQ(r.sampleSize, 4u);
        EXPECT_EQ(r.duration, 1u);
        EXPECT_EQ(r.offset, sound.sampleOffset(r.firstSample));
        next += r.count;
    }
    EXPECT_EQ(next, sound.sampleCount() + 1ull);
    EXPECT_GT(pcm.front().count, 1000u);
    // Asked from ten samples inside the run, it gives the rest of it: ten fewer samples, starting
    // 10 x 4 = 40 bytes further on.
    auto mid = sound.runAt(pcm.front().firstSample + 10);
    ASSERT_TRUE(mid);
    EXPECT_EQ(mid->count, pcm.front().count - 10);
    EXPECT_EQ(mid->offset, pcm.front().offset + 40);
    // The argument is the most runs to return.
    EXPECT_EQ(sound.runs(2).size(), 2u);
}

// The same bytes open from a descriptor and, behind 32 bytes of junk, through a window.
TEST(MovieReader, OpensThroughDescriptorAndOffsetWindow)
{
    QString path = fixture("h264pcm.mov");
    std::vector<std::uint8_t> bytes = readBytes(path);
    // The 32 bytes in front make no box the reader could step over to reach the movie, so opening
    // the file from its start has to fail.
    std::vector<std::uint8_t> junk(32 + bytes.size(), 0xA5);
    std::copy(bytes.begin(), bytes.end(), junk.begin() + 32);
    QString shifted = QDir(scratchFolder()).filePath("shifted.mov");
    ASSERT_TRUE(writeBytes(shifted, junk));

    Error error;
    EXPECT_FALSE(Movie::open(shifted.toStdString(), &error));
    EXPECT_EQ(error.code, ErrorCode::NotAMovie);

    auto file = ByteSource::openFile(shifted.toStdString());
    ASSERT_TRUE(file);
    // Positions in the window count from byte 32 of the file, so the offsets in the tables,
    // written for the unshifted movie, still fit.
    auto m = Movie::open(ByteSource::window(file, 32), &error);
    ASSERT_TRUE(m) << error.message;
    ASSERT_EQ(m->trackCount(), 2u);
    std::vector<std::uint8_t> sample;
    ASSERT_TRUE(m->readSample(m->track(0), 1, sample, &error)) << error.message;
    auto offset = *m->track(0).samples().sampleOffset(1);
    // Compared with the original bytes at the unshifted offset: a reader that forgot the window
    // would be 32 bytes off.
    EXPECT_TRUE(std::equal(sample.begin(), sample.end(), bytes.begin() + std::ptrdiff_t(offset)));

    int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    auto viaFd = Movie::open(ByteSource::fromDescriptor(fd, true), &error);
    ASSERT_TRUE(viaFd) << error.message;
    EXPECT_EQ(viaFd->track(1).formatSummary(), m->track(1).formatSummary());
}

// ---- box sizes and malformed input ----

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Highest byte first, as movie files store numbers: 600 becomes 0, 0, 2, 88.
std::vector<std::uint8_t> be32(std::uint32_t v)
{
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

std::vector<std::uint8_t> be64(std::uint64_t v)
{
    // The high half goes first, so the two words join into one big-endian number.
    return cat({be32(std::uint32_t(v >> 32)), be32(std::uint32_t(v))});
}

// The array type takes literals of exactly four characters; a longer or shorter type does not
// compile.
std::vector<std::uint8_t> box(const char (&type)[5], const std::vector<std::uint8_t>& payload)
{
    return makeBox(fourcc(type), payload);
}

// A full box payload: version/flags 0, then the fields.
std::vector<std::uint8_t> full(std::initializer_list<std::uint32_t> fields)
{
    // full({1, 2, 512}) gives 16 bytes: four zero bytes, then three numbers of four bytes each.
    std::vector<std::uint8_t> out = be32(0);
    for (auto f : fields)
        out = cat({out, be32(f)});
    return out;
}

// A one-track movie of two 100-byte samples in one chunk at offset 64. `tables` replaces
// boxes of the sample table by type; `dataInformation` (a 'dinf' box) goes before it.
std::vector<std::uint8_t> smallMovie(const std::map<std::string, std::vector<std::uint8_t>>& tables = {},
                                     const std::vector<std::uint8_t>& dataInformation = {})
{
    SampleDescription d = SampleDescription::video(fourcc("avc1"), 64, 48);
    // The key names the place and the box carries its own type, so "stsz" can be given a "stz2"
    // box, and a new key such as "stss" adds a table. Here stts gives 2 samples of 512 units, stsc
    // puts 2 samples in a chunk, stsz makes them 100 bytes each, and stco sets the one chunk at
    // 64.
    std::map<std::string, std::vector<std::uint8_t>> stbl = {
        {"stsd", box("stsd", cat({full({1}), d.bytes()}))},
        {"stts", box("stts", full({1, 2, 512}))},
        {"stsc", box("stsc", full({1, 1, 2, 1}))},
        {"stsz", box("stsz", full({100, 2}))},
        {"stco", box("stco", full({1, 64}))},
    };
    for (const auto& [k, v] : tables)
        stbl[k] = v;
    std::vector<std::uint8_t> tableBytes;
    // The map hands out its keys in alphabetical order, so the tables are not written in the order
    // listed above.
    for (const auto& [k, v] : stbl)
        tableBytes = cat({tableBytes, v});
    // Version 0 headers have a fixed length: 84 bytes in tkhd, 100 in mvhd. Fields that do not
    // matter here are left at zero.
    std::vector<std::uint8_t> tkhd = cat({be32(0), std::vector<std::uint8_t>(80, 0)});
    auto mvhd = cat({full({0, 0, 600, 600}), std::vector<std::uint8_t>(80, 0)});
    auto moov = box("moov", cat({box("mvhd", mvhd),
                                 box("trak", cat({box("tkhd", tkhd),
                                                  box("mdia", cat({box("mdhd", full({0, 0, 12800, 1024, 0})),
                                                                   box("hdlr", full({0, fourcc("vide"), 0, 0, 0})),
                                                                   box("minf", cat({dataInformation, box("stbl", tableBytes)}))}))}))}));
    auto head = box("ftyp", cat({be32(fourcc("qt  ")), be32(0)}));
    auto mdat = box("mdat", std::vector<std::uint8_t>(200, 0x11));
    // The header goes last, so replacing tables changes its length without moving the media data
    // or the chunk offset.
    return cat({head, mdat, moov});
}

std::vector<std::uint8_t> repeated(const std::vector<std::uint8_t>& part, int times)
{
    std::vector<std::uint8_t> out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Boxes of `type` each holding the next, `depth` deep, after a sound 'mvhd'.
std::vector<std::uint8_t> nested(const char (&type)[5], std::uint32_t depth)
{
    // Works out the sizes beforehand instead of wrapping box in box, which would copy the growing
    // content at each of 300000 levels.
    auto mvhd = box("mvhd", cat({full({0, 0, 600, 600}), std::vector<std::uint8_t>(80, 0)}));
    std::vector<std::uint8_t> out = cat({be32(std::uint32_t(8 + mvhd.size() + 8 * depth)), be32(fourcc("moov")), mvhd});
    for (std::uint32_t i = 0; i < depth; ++i) {
        // A level spans its own 8-byte head and all the levels inside it: at depth 3 the sizes are
        // 24, 16 and 8.
        auto size = be32(8 * (depth - i)), t = be32(fourcc(type));
        out.insert(out.end(), size.begin(), size.end());
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

// ffmpeg's 'free' + 'mdat' pair rewritten as one 64-bit 'mdat' header (no offset moves),
// the trailing 'moov' given a 64-bit header or size 0 (to the end of the file).
TEST(MovieReader, SixtyFourBitAndToTheEndBoxSizes)
{
    QString path = fixture("h264aac.mp4");
    std::vector<std::uint8_t> bytes = readBytes(path);
    auto original = Movie::open(ByteSource::fromMemory(bytes));
    ASSERT_TRUE(original);
    const std::size_t moovAt = original->headerOffset();
    // Reads four bytes as a big-endian number, the reverse of be32.
    auto word = [&](std::size_t at) { return std::uint32_t(bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3]); };
    // Where ffmpeg's "ftyp" box ends. The asserts below make sure of the layout, because the
    // rewriting relies on it: an empty 8-byte "free" box, and "mdat" right behind it.
    const std::size_t freeAt = 32;
    ASSERT_EQ(word(freeAt + 4), fourcc("free"));
    ASSERT_EQ(word(freeAt), 8u);
    ASSERT_EQ(word(freeAt + 12), fourcc("mdat"));
    // The new box starts 8 bytes earlier, at the old "free", and so is 8 bytes longer. The two old
    // heads, 8 + 8 bytes, make room for one 16-byte head, and the media data stays where the
    // sample tables expect it.
    const std::uint64_t mdatSize = word(freeAt + 8) + 8;

    // Overwrites in place without making the vector longer, so the bytes must already be there.
    auto put = [](std::vector<std::uint8_t>& v, std::size_t at, const std::vector<std::uint8_t>& b) {
        std::copy(b.begin(), b.end(), v.begin() + std::ptrdiff_t(at));
    };
    std::vector<std::uint8_t> wideMdat = bytes;
    put(wideMdat, freeAt, cat({be32(1), be32(fourcc("mdat")), be64(mdatSize)}));
    std::vector<std::uint8_t> moovBody(bytes.begin() + std::ptrdiff_t(moovAt) + 8, bytes.end());
    std::vector<std::uint8_t> wideMoov(wideMdat.begin(), wideMdat.begin() + std::ptrdiff_t(moovAt));
    // This head is 8 bytes longer than the old one. That moves no sample, because the movie header
    // is the last box in the file.
    wideMoov = cat({wideMoov, be32(1), be32(fourcc("moov")), be64(moovBody.size() + 16), moovBody});
    std::vector<std::uint8_t> toEnd = wideMdat;
    // Size 0 means "up to the end of the file" and can stand only on the last box.
    put(toEnd, moovAt, be32(0));

    for (const auto& [name, variant] : {std::pair{"64-bit mdat", wideMdat}, {"64-bit moov", wideMoov}, {"moov to the end", toEnd}}) {
        SCOPED_TRACE(name);
        Error e;
        auto m = Movie::open(ByteSource::fromMemory(variant), &e);
        ASSERT_TRUE(m) << e.message;
        ASSERT_EQ(m->trackCount(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(m->track(i).samples().sampleCount(), original->track(i).samples().sampleCount());
            EXPECT_EQ(m->track(i).samples().sampleOffset(3), original->track(i).samples().sampleOffset(3));
            EXPECT_EQ(m->track(i).formatSummary(), original->track(i).formatSummary());
        }
        // FFmpeg agrees that the rewritten files are sound.
        QString copy = QDir(scratchFolder()).filePath("variant.mp4");
        ASSERT_TRUE(writeBytes(copy, variant));
        // At this level ffprobe prints errors alone. If it cannot be started, the reason lands in
        // `out`, and the check fails as well.
        EXPECT_EQ(runTool("ffprobe", {"-v", "error", copy}).out, "");
    }
}

TEST(MovieReader, MalformedInputsGiveErrors)
{
    {
        Error e;
        auto ok = Movie::open(ByteSource::fromMemory(smallMovie()), &e);
        ASSERT_TRUE(ok) << e.message;  // the base of the cases below is sound
        // The chunk starts at 64 and the first sample takes 100 bytes.
        EXPECT_EQ(ok->track(0).samples().sampleOffset(2), 164u);
    }
    const std::vector<std::uint8_t> movie = smallMovie();
    // NotAMovie is expected where no movie header can be reached, Malformed where one is found but
    // contradicts itself or the file, and Unsupported for a compressed header.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ErrorCode code;
    };
    // A count whose table size overflows 32 bits: four bytes for each entry make exactly 2^32,
    // which would wrap to 0 and seem to fit into any box.
    const std::uint32_t huge = 0x40000000;
    // The size 0x100000010 is 2^32 + 16. Cut to 32 bits it would be 16, just the length of the
    // head, and the movie behind the "free" box would be found after all. In the last case both
    // stsc entries start at chunk 1, though the first chunks must rise. In "more samples than
    // chunks hold" one chunk of one sample faces two sizes.
    std::vector<Case> cases = {
        {"empty file", {}, ErrorCode::NotAMovie},
        {"text file", std::vector<std::uint8_t>(1000, '\n'), ErrorCode::NotAMovie},
        {"box smaller than its header", cat({be32(4), be32(fourcc("moov")), std::vector<std::uint8_t>(64, 0)}), ErrorCode::Malformed},
        {"64-bit size below 16", cat({be32(1), be32(fourcc("moov")), be64(8)}), ErrorCode::Malformed},
        {"movie header past the end", cat({be32(1000), be32(fourcc("moov")), std::vector<std::uint8_t>(100, 0)}), ErrorCode::Malformed},
        {"2^32+ movie header", cat({be32(1), be32(fourcc("moov")), be64(0x100000010ull), std::vector<std::uint8_t>(64, 0)}), ErrorCode::Malformed},
        {"2^32+ box before the header", cat({be32(1), be32(fourcc("free")), be64(0x100000010ull), movie}), ErrorCode::NotAMovie},
        {"size 0 media data hides the header", cat({be32(0), be32(fourcc("mdat")), movie}), ErrorCode::NotAMovie},
        {"only many tiny boxes", repeated(box("free", {}), 200000), ErrorCode::NotAMovie},
        {"deeply nested tracks", nested("trak", 300000), ErrorCode::Malformed},
        {"deeply nested edits", nested("edts", 300000), ErrorCode::Malformed},
        {"child past its parent", box("moov", cat({be32(500), be32(fourcc("trak"))})), ErrorCode::Malformed},
        {"no mvhd", box("moov", box("trak", {})), ErrorCode::Malformed},
        {"compressed header", box("moov", box("cmov", {})), ErrorCode::Unsupported},
        {"huge stsz count", smallMovie({{"stsz", box("stsz", full({0, 0xFFFFFFFF, 1, 2}))}}), ErrorCode::Malformed},
        {"huge stz2 count", smallMovie({{"stsz", box("stz2", full({16, huge}))}}), ErrorCode::Malformed},
        {"huge stts count", smallMovie({{"stts", box("stts", full({huge, 2, 512}))}}), ErrorCode::Malformed},
        {"huge stsc count", smallMovie({{"stsc", box("stsc", full({huge, 1, 2, 1}))}}), ErrorCode::Malformed},
        {"huge stco count", smallMovie({{"stco", box("stco", full({huge, 64}))}}), ErrorCode::Malformed},
        {"huge co64 count", smallMovie({{"stco", box("co64", cat({full({huge}), be64(64)}))}}), ErrorCode::Malformed},
        {"huge stss count", smallMovie({{"stss", box("stss", full({huge, 1}))}}), ErrorCode::Malformed},
        {"huge stsd count", smallMovie({{"stsd", box("stsd", full({huge}))}}), ErrorCode::Malformed},
        {"description past its box", smallMovie({{"stsd", box("stsd", full({1, 500, 0}))}}), ErrorCode::Malformed},
        {"stsz table short of its count", smallMovie({{"stsz", box("stsz", full({0, 5, 100, 100}))}}), ErrorCode::Malformed},
        {"more samples than durations", smallMovie({{"stsz", box("stsz", full({100, 3}))}}), ErrorCode::Malformed},
        {"more samples than chunks hold", smallMovie({{"stsc", box("stsc", full({1, 1, 1, 1}))}}), ErrorCode::Malformed},
        {"samples without chunks", smallMovie({{"stco", box("stco", full({0}))}}), ErrorCode::Malformed},
        {"stsc out of order", smallMovie({{"stsc", box("stsc", full({2, 1, 1, 1, 1, 1, 1}))}}), ErrorCode::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error e;
        EXPECT_FALSE(Movie::open(ByteSource::fromMemory(c.bytes), &e));
        // Compared as int so that a failure prints readable numbers.
        EXPECT_EQ(int(e.code), int(c.code)) << e.message;
        EXPECT_FALSE(e.message.empty());
    }
}

// A movie cut anywhere before the end of its header does not open; cut after it, it does.
TEST(MovieReader, TruncatedAtEveryLengthFailsCleanly)
{
    // One movie has its header in front of the media data and the other behind it, so the cuts
    // fall into both layouts.
    for (const char* file : {"faststart.mp4", "timecode.mov"}) {
        SCOPED_TRACE(file);
        std::vector<std::uint8_t> bytes = readBytes(fixture(file));
        auto whole = Movie::open(ByteSource::fromMemory(bytes));
        ASSERT_TRUE(whole);
        const std::uint64_t headerEnd = whole->headerOffset() + whole->headerSize();
        auto source = ByteSource::fromMemory(bytes);
        // Tries every length up to 64 bytes past the header, where the outcome changes, and then
        // goes on in steps of 997 to keep the number of opens down.
        for (std::uint64_t length = 0; length < bytes.size(); length += length < headerEnd + 64 ? 1 : 997) {
            Error e;
            // The window shows the first `length` bytes of the same source as if the file ended
            // there.
            auto m = Movie::open(ByteSource::window(source, 0, length), &e);
            if (length < headerEnd) {
                ASSERT_FALSE(m) << "cut at " << length;
            } else {
                ASSERT_TRUE(m) << "cut at " << length << ": " << e.message;
            }
        }
    }
}

// Eight samples of 20 bytes in one chunk; sync samples 1, 4, 5 and 8. A run never
// reaches past the sample before the next sync sample, and sync runs hold only
// consecutive sync samples.
TEST(MovieReader, SampleRunsEndAtTheSyncBoundaries)
{
    // Eight samples of 20 bytes from offset 64 end at 224, which is also where the 200 bytes of
    // media data end. The stss table is added to the usual ones; it lists the four sync samples.
    Error e;
    auto m = Movie::open(ByteSource::fromMemory(smallMovie({{"stts", box("stts", full({1, 8, 512}))},
                                                            {"stsc", box("stsc", full({1, 1, 8, 1}))},
                                                            {"stsz", box("stsz", full({20, 8}))},
                                                            {"stss", box("stss", full({4, 1, 4, 5, 8}))}})),
                         &e);
    ASSERT_TRUE(m) << e.message;
    const SampleTable& t = m->track(0).samples();
    struct Run {
        std::uint32_t first, count;
        bool sync;
        std::uint64_t offset;
    };
    // Offsets are 64 + 20 x (first - 1): sample 4 lies at 64 + 60 = 124. Samples 4 and 5 share a
    // run as neighbours that are both sync, while 8 stands alone behind 6 and 7.
    const std::vector<Run> expected = {{1, 1, true, 64}, {2, 2, false, 84}, {4, 2, true, 124},
                                       {6, 2, false, 164}, {8, 1, true, 204}};
    const std::vector<SampleRun> runs = t.runs();
    ASSERT_EQ(runs.size(), expected.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].firstSample, expected[i].first);
        EXPECT_EQ(runs[i].count, expected[i].count);
        EXPECT_EQ(runs[i].sync, expected[i].sync);
        EXPECT_EQ(runs[i].offset, expected[i].offset);
        EXPECT_EQ(runs[i].sampleSize, 20u);
    }
    // A run taken from inside ends at the same boundaries.
    for (const auto& [sample, count] : {std::pair{3u, 1u}, {5u, 1u}, {6u, 2u}, {7u, 1u}}) {
        auto r = t.runAt(sample);
        ASSERT_TRUE(r) << sample;
        EXPECT_EQ(r->count, count) << sample;
    }
}

// A data reference that names its file by URL is kept as the path the URL names.
TEST(MovieReader, FileDataReferencesArePercentDecoded)
{
    // Builds one entry of the reference table: the flags, then the URL with the zero byte that
    // ends it. Flag 1 says that the media is in the movie file itself.
    auto urlEntry = [](const std::string& url, std::uint32_t flags) {
        std::vector<std::uint8_t> text(url.begin(), url.end());
        text.push_back(0);
        return box("url ", cat({be32(flags), text}));
    };
    struct Case {
        std::string url;
        std::uint32_t flags;
        std::string path;
    };
    // An escape needs two hex digits after the percent sign. In "100%.mov" a dot follows, and
    // "end%2" stops after one digit, so both stay as written. "%2B" becomes a plus sign, and a
    // plus sign is not turned into a space.
    const Case cases[] = {
        {"file:///Volumes/CARD/My%20Clip%2B1.mov", 0, "/Volumes/CARD/My Clip+1.mov"},
        {"file:///clips/%e2%82%ac%27s.mov", 0, "/clips/\xe2\x82\xac's.mov"},  // UTF-8 bytes, a quote
        {"file:///clips/100%.mov", 0, "/clips/100%.mov"},                     // not an escape: kept
        {"file:///clips/end%2", 0, "/clips/end%2"},
        {"http://example.com/a%20b.mov", 0, "http://example.com/a%20b.mov"},  // not a file: as it stands
        {"file:///clips/a%20b.mov", 1, ""},                                   // in this file: no path
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The table holds a single entry, so the track has exactly one reference.
        const auto dinf = box("dinf", box("dref", cat({full({1}), urlEntry(c.url, c.flags)})));
        Error e;
        auto m = Movie::open(ByteSource::fromMemory(smallMovie({}, dinf)), &e);
        ASSERT_TRUE(m) << e.message;
        const auto& refs = m->track(0).dataReferences();
        ASSERT_EQ(refs.size(), 1u);
        EXPECT_EQ(refs[0].type, fourcc("url "));
        EXPECT_EQ(refs[0].selfContained, c.flags == 1);
        EXPECT_EQ(refs[0].path, c.path);
    }
}

TEST(MovieReader, DescriptionAccessorsOnShortAndOddBytes)
{
    // Twelve bytes, as the size field says: enough for the codec type, too short for the fields
    // behind it. Those read as 0 or as empty text and not from beyond the end, and empty() is true
    // although there are bytes.
    SampleDescription tiny(std::vector<std::uint8_t>{0, 0, 0, 12, 'a', 'v', 'c', '1', 0, 0, 0, 0});
    EXPECT_TRUE(tiny.empty());
    EXPECT_EQ(tiny.codecType(), fourcc("avc1"));
    EXPECT_EQ(tiny.width(), 0);
    EXPECT_EQ(tiny.depth(), 0);
    EXPECT_EQ(tiny.compressorName(), "");
    EXPECT_FALSE(tiny.extension(fourcc("avcC")));

    // A compressor field without its length byte reads as plain text from its second byte.
    SampleDescription d = SampleDescription::video(fourcc("xxxx"), 1920, 1080, 24, "", box("avcC", {1, 2, 3}));
    std::vector<std::uint8_t> b = d.bytes();
    const char text[] = "Ambarella AVC encoder";
    // The 32-byte compressor name field starts at byte 50, and its first byte should be the
    // length. Here that byte is "A", or 65, more than the 31 characters the field has room for.
    // The text is copied without its closing zero.
    std::copy(text, text + sizeof text - 1, b.begin() + 50);
    SampleDescription odd(b);
    EXPECT_EQ(odd.compressorName(), "mbarella AVC encoder");
    // The extension behind the fixed fields must still be found, and comes back without its 8-byte
    // head.
    EXPECT_EQ(odd.extension(fourcc("avcC")), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(odd.width(), 1920);
    // Resolution and colour table were not passed to video(), so these are the values it fills in
    // itself.
    EXPECT_EQ(odd.horizontalResolution(), 72.0);
    EXPECT_EQ(odd.colorTableId(), -1);
}

}  // namespace

// A header whose boxes cost far more memory than their bytes (an 8-byte box is a
// node of the tree) is refused once the reading budget is spent, without
// taking the memory first; the same shape of a sane size still opens.
TEST(MovieReader, HeadersCostingMoreThanTheMemoryBudgetAreRefused)
{
    auto mvhd = box("mvhd", cat({full({0, 0, 600, 600}), std::vector<std::uint8_t>(80, 0)}));
    // Builds a movie header with a valid "mvhd" and then `boxes` empty "free" boxes of 8 bytes
    // each. It has no tracks, so only the number of boxes can decide the outcome.
    auto flood = [&](std::uint32_t boxes) {
        std::vector<std::uint8_t> body = mvhd;
        // The 64-bit factor keeps the product from wrapping, and reserving once avoids copying the
        // large body while it grows.
        body.reserve(mvhd.size() + 8ull * boxes);
        const auto one = box("free", {});
        for (std::uint32_t i = 0; i < boxes; ++i)
            body.insert(body.end(), one.begin(), one.end());
        return box("moov", body);
    };
    {
        Error e;
        // 800,000 bytes of tiny boxes are within the budget, so it is not their shape that gets
        // the larger header refused.
        auto m = Movie::open(ByteSource::fromMemory(flood(100000)), &e);
        ASSERT_TRUE(m) << e.message;
        EXPECT_EQ(m->trackCount(), 0u);
    }
    // 120 MB of header: read once, its tree stops at the budget (the figures are
    // in bench/RESULTS.md).
    Error e;
    EXPECT_FALSE(Movie::open(ByteSource::fromMemory(flood(15000000)), &e));
    EXPECT_EQ(int(e.code), int(ErrorCode::TooLarge)) << e.message;

    // Tables that claim as many entries as their bytes allow, in a header at the
    // size limit, are refused too.
    const std::uint32_t entries = 30000000;  // 120 MB of 4-byte sizes
    // A common size of 0 says that a size for each sample follows. The count is true to the bytes
    // present, unlike in the "huge stsz count" case, so the table cannot be refused as Malformed
    // for being short.
    std::vector<std::uint8_t> sizes = full({0, entries});
    sizes.resize(sizes.size() + 4ull * entries, 0);
    Error t;
    // The other tables still describe two samples, a mismatch that would be Malformed. TooLarge
    // has to come first, before the sizes are compared with the durations.
    EXPECT_FALSE(Movie::open(ByteSource::fromMemory(smallMovie({{"stsz", box("stsz", sizes)}})), &t));
    EXPECT_EQ(int(t.code), int(ErrorCode::TooLarge)) << t.message;
}
