// The DV, DVCPRO and audio-only parsers over a 4,000,000-byte window: the frame
// walk and the preview movie it writes (the picture, taken by a child process, is
// left out), over the media each recognises and over random data.
//
//   build/bench/dv_walk [--benchmark_filter=...]
#include "engine/Analyzer.h"
#include "engine/HeadlessController.h"
#include "parsers/AudioOnlyParser.h"
#include "parsers/DVCProHDParser.h"
#include "parsers/DVParser.h"
#include "platform/foundation/Subprocess.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

// Times the DV, DVCPRO HD and audio-only parsers on media made by ffmpeg and on noise. files()
// makes the inputs once, on first use; a Session then opens one of them with a controller and an
// analyzer, outside the timed loop. previewMovie and audio build a new parser on that analyzer for
// each round, limit it to kWindow bytes and count the rounds that gave a result.
constexpr int kWindow = 4000000;

// Returns the whole encoded file, or an empty array when ffmpeg gives no output object, ends with
// a status other than 0, or leaves a file that cannot be opened. The file is opened only after the
// first two tests pass.
QByteArray encode(const QTemporaryDir& dir, const QString& name, const QStringList& arguments)
{
    const QString path = dir.filePath(name);
    int status = -1;
    const auto out = Subprocess::captureOutput(
        QStringLiteral("ffmpeg"),
        QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")} +
            arguments + QStringList{path},
        600000, &status);
    QFile f(path);
    return out && status == 0 && f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The lengths are chosen so that a recording just exceeds the window. PAL DV takes 144,000 bytes a
// frame, so 1.2 seconds at 25 frames make 30 x 144,000 = 4,320,000 bytes.
QStringList dvArguments(const char* size, const char* rate, const char* pixFmt, const char* seconds)
{
    return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("testsrc2=size=%1:rate=%2,noise=alls=16:allf=t").arg(QLatin1String(size), QLatin1String(rate)),
            QStringLiteral("-t"), QLatin1String(seconds), QStringLiteral("-pix_fmt"), QLatin1String(pixFmt),
            QStringLiteral("-c:v"), QStringLiteral("dvvideo"), QStringLiteral("-f"), QStringLiteral("dv")};
}

// Damaged files of a little more than one window, made once.
struct Files {
    // The first folder holds the media; the second is handed to each controller as its own.
    QTemporaryDir dir, kestrova;
    QString pal, ntsc, dvcpro, pcm, random;
    Files()
    {
        auto keep = [this](const QString& name, const QByteArray& bytes) {
            const QString p = dir.filePath(name);
            QFile f(p);
            if (f.open(QIODevice::WriteOnly))
                f.write(bytes);
            return p;
        };
        pal = keep(QStringLiteral("pal.dv"), encode(dir, QStringLiteral("pal-src.dv"),
                                                    dvArguments("720x576", "25", "yuv420p", "1.2")));
        // The walk finds consumer DV: its header blocks carry track application ID 0.
        QByteArray n = encode(dir, QStringLiteral("ntsc-src.dv"), dvArguments("720x480", "30000/1001", "yuv411p", "1.4"));
        // A DV sequence is 12,000 bytes and begins with its header block, so an NTSC frame of
        // 120,000 bytes has ten headers to change. The mask clears the low three bits of bytes 4
        // to 7 and keeps the rest: 0x79 becomes 0x78.
        for (qsizetype p = 0; p + 8 <= n.size(); p += 12000)
            for (int k = 4; k < 8; ++k)
                n[p + k] = char(uchar(n[p + k]) & 0xF8);
        ntsc = keep(QStringLiteral("ntsc.dv"), n);
        dvcpro = keep(QStringLiteral("dvcpro.dv"), encode(dir, QStringLiteral("hd-src.dv"),
                                                          dvArguments("1440x1080", "25", "yuv422p", "0.32")));
        // 48,000 samples x 2 channels x 2 bytes x 22 seconds give 4,224,000 bytes, again a little
        // more than the window.
        pcm = keep(QStringLiteral("pcm.wav"),
                   encode(dir, QStringLiteral("pcm-src.wav"),
                          {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("sine=frequency=440:sample_rate=48000"), QStringLiteral("-t"),
                           QStringLiteral("22"), QStringLiteral("-ac"), QStringLiteral("2")}));
        QByteArray r(kWindow + 65536, '\0');
        QRandomGenerator(3).fillRange(reinterpret_cast<quint32*>(r.data()), r.size() / 4);
        random = keep(QStringLiteral("random.bin"), r);
    }
};

Files& files()
{
    static Files f;
    return f;
}

// The analyzer works on a bare pointer to the controller. Members are destroyed in reverse order,
// so the analyzer goes first; keep the controller declared above it.
struct Session {
    std::unique_ptr<HeadlessController> controller;
    std::unique_ptr<Analyzer> analyzer;
    explicit Session(const QString& damaged)
    {
        controller = std::make_unique<HeadlessController>(damaged, files().kestrova.path(), QString());
        analyzer = std::make_unique<Analyzer>(controller.get());
    }
};

// The scan without its picture: window, walk, preview movie.
template <class Parser>
void previewMovie(benchmark::State& state, const QString& damaged, const FrameRect& frame)
{
    Session session(damaged);
    int frames = 0;
    for (auto _ : state) {
        Parser parser(session.analyzer.get());
        parser.startPercentage_ = 0;
        // The files are longer than the window, so the scan has to be limited for the byte rate
        // below to be true.
        parser.adjustScanToLength(kWindow);
        // The assignment is compiled for DVCProHDParser alone, so the other parsers need no
        // compressor_ member.
        if constexpr (std::is_same_v<Parser, DVCProHDParser>)
            parser.compressor_ = movie::fourcc("dvh5");
        frames += !parser.createMovieWithFrame(frame).isEmpty();
    }
    benchmark::DoNotOptimize(frames);
    // The share of rounds that gave a movie: 1 when all did, 0 when none did. Random data and real
    // media can be told apart by it.
    state.counters["movies"] = double(frames) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * kWindow);
}

void BM_DVPALWindow(benchmark::State& state) { previewMovie<DVPALParser>(state, files().pal, {0, 0, 576, 720}); }
void BM_DVPALRandom(benchmark::State& state) { previewMovie<DVPALParser>(state, files().random, {0, 0, 576, 720}); }
void BM_DVNTSCWindow(benchmark::State& state) { previewMovie<DVNTSCParser>(state, files().ntsc, {0, 0, 480, 720}); }
void BM_DVNTSCRandom(benchmark::State& state) { previewMovie<DVNTSCParser>(state, files().random, {0, 0, 480, 720}); }
void BM_DVCProHD1080i50Window(benchmark::State& state)
{
    // The frame is 1920 wide although the recording is encoded with 1440 samples a line.
    previewMovie<DVCProHDParser>(state, files().dvcpro, {0, 0, 1080, 1920});
}
void BM_DVCProHDRandom(benchmark::State& state)
{
    previewMovie<DVCProHDParser>(state, files().random, {0, 0, 1080, 1920});
}

// The counterpart of previewMovie for sound: a round counts as found when detectAudio returns
// something other than null. The count only keeps the compiler from dropping the work and is not
// reported.
void audio(benchmark::State& state, const QString& damaged)
{
    Session session(damaged);
    int found = 0;
    for (auto _ : state) {
        AudioOnlyParser parser(session.analyzer.get());
        parser.startPercentage_ = 0;
        parser.adjustScanToLength(kWindow);
        found += !parser.detectAudio().isNull();
    }
    benchmark::DoNotOptimize(found);
    state.SetBytesProcessed(int64_t(state.iterations()) * kWindow);
}

void BM_AudioOnlyPCMWindow(benchmark::State& state) { audio(state, files().pcm); }
void BM_AudioOnlyRandom(benchmark::State& state) { audio(state, files().random); }

}  // namespace

BENCHMARK(BM_DVPALWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DVPALRandom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DVNTSCWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DVNTSCRandom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DVCProHD1080i50Window)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DVCProHDRandom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioOnlyPCMWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioOnlyRandom)->Unit(benchmark::kMillisecond);
