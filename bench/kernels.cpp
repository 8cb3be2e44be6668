// The kernels every parser leans on: reading through the 16 KiB cache, the
// masked pattern search, the PCM and AAC checks between frames, and the movie
// writer.
//
//   build/bench/kernels [--benchmark_filter=...]
#include "engine/Analyzer.h"
#include "engine/HeadlessController.h"
#include "parsers/VideoParser.h"
#include "platform/movie/Movie.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cmath>
#include <memory>

namespace {

constexpr int kBytes = 4 << 20;

// 4 MiB of random bytes (nothing to find), then 1 MiB of 16-bit stereo tone.
struct Fixture {
    QTemporaryDir dir, kestrova;
    QString file;
    // Declaration order matters: the analyzer is built on a raw pointer to the controller and the
    // parser on one to the analyzer. Members are destroyed in reverse, so the parser goes first
    // and the directories last.
    std::unique_ptr<HeadlessController> controller;
    std::unique_ptr<Analyzer> analyzer;
    std::unique_ptr<VideoParser> parser;
    Fixture()
    {
        QByteArray bytes(kBytes, '\0');
        // The fixed seed gives the same noise in every run, which keeps timings comparable between
        // runs.
        QRandomGenerator rng(7);
        rng.fillRange(reinterpret_cast<quint32*>(bytes.data()), kBytes / 4);
        QByteArray tone(1 << 20, '\0');
        for (int i = 0; i + 3 < tone.size(); i += 4) {
            // i / 4 is the index of the stereo frame, so one period takes 48000 / 440, about 109
            // frames, and the peak of 8000 stays well inside 16 bits.
            const qint16 v = qint16(8000 * std::sin(i / 4 * 2 * M_PI * 440 / 48000));
            // Both channels get the same sample, low byte first.
            tone[i] = tone[i + 2] = char(v & 0xff);
            tone[i + 1] = tone[i + 3] = char(v >> 8);
        }
        file = dir.filePath(QStringLiteral("damaged.mov"));
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write(bytes + tone);
        // Closing writes out what is still buffered, so the whole file is on disk before the
        // controller is given its path.
        f.close();
        controller = std::make_unique<HeadlessController>(file, kestrova.path());
        analyzer = std::make_unique<Analyzer>(controller.get());
        parser = std::make_unique<VideoParser>(analyzer.get());
    }
};

Fixture& fixture()
{
    // Built on the first call and shared by the benchmarks; they call it ahead of their timed
    // loops, so the setup is not measured.
    static Fixture f;
    return f;
}

void BM_ReadLongThroughCache(benchmark::State& state)
{
    VideoParser& p = *fixture().parser;
    const int fd = p.brokenFileDescriptor();
    quint32 w = 0, sum = 0;
    for (auto _ : state) {
        // One pass makes 1,048,576 reads of adjacent words; the unsigned sum may wrap, as it only
        // keeps the reads in use.
        for (quint64 a = 0; a < quint64(kBytes); a += 4) {
            p.readLongInFile(fd, a, &w);
            sum += w;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

void BM_FindPatternWindows(benchmark::State& state)
{
    VideoParser& p = *fixture().parser;
    const int fd = p.brokenFileDescriptor();
    quint64 match = 0;
    int found = 0;
    // One pass covers the noise in 256 windows that do not overlap.
    for (auto _ : state)
        for (quint64 a = 0; a < quint64(kBytes); a += 16384)
            found += p.findPattern(0x000001B3, 0xFFFFFFFF, fd, a, 16384, &match);
    benchmark::DoNotOptimize(found);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

void BM_PCMCheck200000(benchmark::State& state)
{
    VideoParser& p = *fixture().parser;
    const int fd = p.brokenFileDescriptor();
    // The checked range lies wholly in the tone, from 100000 to 300000 of its 1048576 bytes, and
    // begins on a stereo frame because 100000 is a multiple of 4.
    for (auto _ : state)
        benchmark::DoNotOptimize(p.confirmPCMinFile(fd, kBytes + 100000, 200000, 80000));
    state.SetBytesProcessed(int64_t(state.iterations()) * 200000);
}

void BM_AACCheck(benchmark::State& state)
{
    VideoParser& p = *fixture().parser;
    const int fd = p.brokenFileDescriptor();
    int accepted = 0;
    quint64 a = 0;
    for (auto _ : state) {
        accepted += p.confirmAACinFile(fd, a, false);
        // The address carries over between iterations. 4093 shares no factor with the modulus, so
        // every address comes up before one repeats, and at least 2048 bytes of noise follow each.
        a = (a + 4093) % (kBytes - 2048);
    }
    benchmark::DoNotOptimize(accepted);
}

void BM_MovieWriter300Samples(benchmark::State& state)
{
    const std::vector<std::uint8_t> sample(20000, 0x55);
    const movie::SampleDescription description = movie::SampleDescription::video(movie::fourcc("avc1"), 1280, 720);
    const std::string path = QFile::encodeName(fixture().dir.filePath(QStringLiteral("written.mov"))).toStdString();
    for (auto _ : state) {
        auto writer = movie::MovieWriter::create(path);
        movie::TrackWriter* track = writer->newTrack(movie::fourcc("vide"), 90000, 1280, 720);
        // Samples 0, 15, 30 and so on up to 285 are sync samples, 20 of the 300.
        for (int i = 0; i < 300; ++i)
            track->addSample(sample.data(), sample.size(), 3000, &description, 1, i % 15 == 0);
        track->insertMedia();
        writer->finish();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 300 * 20000);
}

}  // namespace

BENCHMARK(BM_ReadLongThroughCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindPatternWindows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PCMCheck200000)->Unit(benchmark::kMillisecond);
// An iteration here is a single check at one address, not a pass over megabytes, hence the finer
// unit.
BENCHMARK(BM_AACCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MovieWriter300Samples)->Unit(benchmark::kMillisecond);
