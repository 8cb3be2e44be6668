// The H.264 and HEVC sample walks over a full 4,000,000-byte window (no child process: the
// probes only run on 1280-wide attempts and on parameter sets), and one whole
// location test at 1920x1080 with the preview taken by movieprobe.
//
//   build/bench/h264_walk [--benchmark_filter=...]
#include "engine/Analyzer.h"
#include "engine/HeadlessController.h"
#include "parsers/H264Parser.h"
#include "parsers/HEVCParser.h"
#include "parsers/NalStream.h"
#include "platform/foundation/Subprocess.h"
#include "tests/common/AnalyzerStage.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

// Times how the H.264 and HEVC parsers walk through windows of 4,000,000 bytes, on recordings, on
// noise and on a file named in the environment, and times one whole location test. Each benchmark
// keeps a static Session, whose folder holds the media, and opens a file in it before the timed
// loop. The walks get a new parser and a new WalkState for each window, and the state brings back
// the number of frames.
constexpr quint64 kWindow = 4000000;

// True only when captureOutput returned a result and ffmpeg ended with status 0; recording turns
// false into an empty path.
bool ffmpeg(const QStringList& arguments)
{
    int status = -1;
    const auto out = Subprocess::captureOutput(
        QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                              QStringLiteral("-y")} + arguments, 600000, &status);
    return out && status == 0;
}

const QStringList kH264{QStringLiteral("-c:v"), QStringLiteral("libx264")};
// Camera-like HEVC: the parameter sets before every key frame.
const QStringList kHEVC{QStringLiteral("-c:v"), QStringLiteral("libx265"), QStringLiteral("-preset"),
                        QStringLiteral("ultrafast"), QStringLiteral("-x265-params"),
                        QStringLiteral("log-level=none:repeat-headers=1"), QStringLiteral("-tag:v"),
                        QStringLiteral("hvc1")};

// A grainy 1080p recording (libx264 unless told), its index cut off when damaged.
QString recording(const QTemporaryDir& dir, const QString& name, int frames, bool damaged = true,
                  const QStringList& codec = kH264)
{
    const QString path = dir.filePath(name);
    // Random grain compresses badly, which helps 120 frames grow past the window size. With -g 6 a
    // key frame comes at least every six frames, so 120 frames hold at least 20.
    if (!ffmpeg(QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                            QStringLiteral("testsrc2=size=1920x1080:rate=25,noise=alls=30:allf=u"),
                            QStringLiteral("-frames:v"), QString::number(frames)} +
                codec +
                QStringList{QStringLiteral("-crf"), QStringLiteral("32"), QStringLiteral("-g"), QStringLiteral("6"),
                            QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), path}))
        return {};
    if (!damaged)
        return path;
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return {};
    // The last match is taken because the index is written after the media, whose bytes could
    // contain the same four letters by chance.
    const qsizetype moov = f.readAll().lastIndexOf("moov");
    // An atom starts with a four-byte size in front of its name, so the cut goes four bytes before
    // the match: a name found at 5,000,004 leaves a file of 5,000,000 bytes. Without a match the
    // position is -1 and the file stays whole.
    if (moov > 4)
        f.resize(moov - 4);
    return path;
}

struct Session {
    QTemporaryDir dir, kestrova;
    std::unique_ptr<HeadlessController> controller;
    std::unique_ptr<Analyzer> analyzer;
    // Called at each run of a benchmark function, since the library may call one several times.
    // The controller and analyzer are made anew, while the folder and the recordings in it remain.
    void open(const QString& damaged, const QString& good = {})
    {
        controller = std::make_unique<HeadlessController>(damaged, kestrova.path(), good);
        analyzer = std::make_unique<Analyzer>(controller.get());
    }
};

template <class Parser = H264Parser>
void walkOver(benchmark::State& state, const QString& path, Session& s)
{
    s.open(path);
    for (auto _ : state) {
        Parser parser(s.analyzer.get());
        typename Parser::WalkState walk;
        walk.fileLen = quint64(QFile(path).size());
        // The end never passes the end of the file. The byte rate below still counts a full
        // kWindow, so callers must pass at least that much: the recordings are checked for it, and
        // the noise has exactly that size.
        parser.walk(walk, 0, std::min(kWindow, walk.fileLen));
        benchmark::DoNotOptimize(walk.frames);
    }
    state.SetBytesProcessed(qint64(state.iterations()) * qint64(kWindow));
}

void BM_WalkRecording(benchmark::State& state)
{
    // The session must be declared before the path, whose initialiser records into the session's
    // folder. Both are static, so the recording is made once however often the library calls this
    // function.
    static Session s;
    static const QString path = recording(s.dir, QStringLiteral("walk.mov"), 120);
    if (path.isEmpty() || QFile(path).size() < qint64(kWindow)) {
        state.SkipWithError("no recording of 4,000,000 bytes");
        return;
    }
    walkOver(state, path, s);
}

void BM_WalkHEVCRecording(benchmark::State& state)
{
    static Session s;
    static const QString path = recording(s.dir, QStringLiteral("walk-hevc.mov"), 120, true, kHEVC);
    if (path.isEmpty() || QFile(path).size() < qint64(kWindow)) {
        state.SkipWithError("no HEVC recording of 4,000,000 bytes");
        return;
    }
    walkOver<HEVCParser>(state, path, s);
}

// Noise: no frame is ever accepted, so every byte of the window is examined.
const QString& noiseFile(Session& s)
{
    // The file is made in the folder of the first session passed in, and later calls return that
    // same path whatever session they bring. This holds because the callers' sessions are static
    // and keep their folders until the program ends.
    static const QString path = [&s] {
        const QString p = s.dir.filePath(QStringLiteral("noise.bin"));
        QByteArray bytes(qsizetype(kWindow), 0);
        QRandomGenerator rng(7);
        rng.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        QFile f(p);
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
        return p;
    }();
    return path;
}

void BM_WalkNoise(benchmark::State& state)
{
    static Session s;
    walkOver(state, noiseFile(s), s);
}

void BM_WalkHEVCNoise(benchmark::State& state)
{
    static Session s;
    walkOver<HEVCParser>(state, noiseFile(s), s);
}

void BM_LocationTest1080p(benchmark::State& state)
{
    static Session s;
    static const QString damaged = recording(s.dir, QStringLiteral("damaged.mov"), 30);
    // Two frames with the index left in place serve as the intact recording beside the damaged
    // one.
    static const QString good = recording(s.dir, QStringLiteral("good.mov"), 2, false);
    if (damaged.isEmpty() || good.isEmpty()) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    s.open(damaged, good);
    for (auto _ : state) {
        // The stage runs again in each round, before the parser is made, so its time is part of
        // the result.
        AnalyzerStage(*s.analyzer).firstFrameSize();
        H264Parser parser(s.analyzer.get());
        const QVariantMap r = parser.scanTestAllSizes(25, true);
        // Any other status marks the run as an error, so that a quick failure is not taken for a
        // fast location test.
        if (r.value(ParsedStatus).toInt() != MediaWithPreview)
            state.SkipWithError(qPrintable(QStringLiteral("no preview, status %1").arg(r.value(ParsedStatus).toInt())));
    }
}

// The file KESTROVA_WALK_FILE names, opened in `s`: its length, or 0 (the run
// skipped) when it names none.
quint64 openWalkFile(benchmark::State& state, Session& s)
{
    const QString path = qEnvironmentVariable("KESTROVA_WALK_FILE");
    if (path.isEmpty() || !QFile::exists(path)) {
        state.SkipWithError("KESTROVA_WALK_FILE names no file");
        return 0;
    }
    s.open(path);
    return quint64(QFile(path).size());
}

// Any file named by KESTROVA_WALK_FILE (1 GB of random bytes, say), walked whole in
// windows of 4,000,000 bytes; the counter "keyFrames" is the number the walk accepted.
void BM_WalkFile(benchmark::State& state)
{
    static Session s;
    // A length of 0 means there is nothing to walk, and returning here also keeps the loop from
    // running after a skip.
    const quint64 fileLen = openWalkFile(state, s);
    if (fileLen == 0)
        return;
    qint64 keyFrames = 0;
    for (auto _ : state) {
        // Reset in each round, so the counter is the result of one pass over the file and not the
        // sum of all rounds.
        keyFrames = 0;
        // Windows follow each other without overlap, and the last one may be short: 9,000,000
        // bytes give windows from 0, 4,000,000 and 8,000,000, the third of 1,000,000 bytes.
        for (quint64 start = 0; start < fileLen; start += kWindow) {
            H264Parser parser(s.analyzer.get());
            H264Parser::WalkState walk;
            walk.fileLen = fileLen;
            parser.walk(walk, start, std::min(start + kWindow, fileLen));
            keyFrames += walk.frames;
        }
    }
    state.counters["keyFrames"] = double(keyFrames);
    state.SetBytesProcessed(qint64(state.iterations()) * qint64(fileLen));
}

// The same file, each window asked whether a chain of H.264 or HEVC units runs
// through it; the counters are the windows that would be labelled (none, for
// random bytes).
void BM_ChainFile(benchmark::State& state)
{
    static Session s;
    const quint64 fileLen = openWalkFile(state, s);
    if (fileLen == 0)
        return;
    qint64 h264 = 0, hevc = 0;
    for (auto _ : state) {
        h264 = hevc = 0;
        // One parser serves the whole pass here, since only its reader is used.
        H264Parser parser(s.analyzer.get());
        for (quint64 start = 0; start < fileLen; start += kWindow) {
            const quint64 end = std::min(start + kWindow, fileLen);
            // Both tests are made on each window, so one window can count for both. H.264 passes
            // 0x100000, 1,048,576, in the place where HEVC passes its kMaxUnit.
            h264 += isFootage(nalChainIn(parser.reader(), start, end, end, H264Parser::chainUnitKind, 0x100000));
            hevc += isFootage(
                nalChainIn(parser.reader(), start, end, end, HEVCParser::chainUnitKind, HEVCParser::kMaxUnit));
        }
    }
    state.counters["h264Windows"] = double(h264);
    state.counters["hevcWindows"] = double(hevc);
    state.SetBytesProcessed(qint64(state.iterations()) * qint64(fileLen));
}

}  // namespace

// A named file can be very large, so one pass is fixed. Otherwise the library would choose the
// number of rounds by time, as it does for the walks below.
BENCHMARK(BM_ChainFile)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WalkFile)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WalkRecording)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkNoise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkHEVCRecording)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkHEVCNoise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocationTest1080p)->Unit(benchmark::kMillisecond)->Iterations(5);
