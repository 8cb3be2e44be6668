// zipTest FILE TMPFOLDER
//
// Cuts FILE into slices and prints how well each slice compresses, as a
// percentage saved: compressed footage gives about 0, zeros about 100. Large
// slices are sampled at evenly spread places, so the whole test reads far less
// than the file; the samples are compressed on every core.
//
// Report (standard output): a title line, the slice count, a line describing
// the sampling, one integer rate per slice in file order, a final line break.
// While it works, the tool grows a scratch file in TMPFOLDER in step with the
// work done (up to 300,000,000 bytes, logically: the file is sparse and costs
// no disk space), which is what the caller measures as progress; it is removed
// at the end.
#include "tools/ToolKit.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSlices = 25;
constexpr size_t kUnit = 256 << 10;           // bytes compressed in one piece
constexpr uint64_t kSliceBudget = 8 * kUnit;  // most bytes sampled per slice
// Deflating incompressible data runs about 150 times slower than reading a
// cached file, so each core may compress this share of the file and the test
// still costs no more than one read of it.
constexpr double kSharePerCore = 0.006;
constexpr uint64_t kProgressSpan = 300000000;  // the caller's 100 percent

struct Unit {
    int slice;
    uint64_t offset;
    size_t length;
};

// The places of one slice that are compressed: all of it when it is small,
// else `pieces` units spread from its start to its end.
void planSlice(int slice, uint64_t start, uint64_t length, int pieces, std::vector<Unit>& units)
{
    if (length <= uint64_t(pieces) * kUnit) {
        for (uint64_t at = 0; at < length; at += kUnit)
            units.push_back({slice, start + at, size_t(std::min<uint64_t>(kUnit, length - at))});
        return;
    }
    const uint64_t room = length - kUnit;
    for (int j = 0; j < pieces; ++j) {
        uint64_t at = start + (pieces > 1 ? room * uint64_t(j) / uint64_t(pieces - 1) : room / 2);
        at = std::max(start, at & ~uint64_t(4095));  // page-aligned reads
        units.push_back({slice, at, kUnit});
    }
}

class Compressor {
public:
    Compressor()
    {
        // Raw deflate at the default level: what a zip archiver would achieve.
        deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        out_.resize(deflateBound(&stream_, kUnit));
    }
    ~Compressor() { deflateEnd(&stream_); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    size_t compressedSize(unsigned char* data, size_t length)
    {
        deflateReset(&stream_);
        stream_.next_in = data;
        stream_.avail_in = uInt(length);
        stream_.next_out = out_.data();
        stream_.avail_out = uInt(out_.size());
        deflate(&stream_, Z_FINISH);
        return out_.size() - stream_.avail_out;
    }

private:
    z_stream stream_{};
    std::vector<unsigned char> out_;
};

}  // namespace

int main(int argc, char** argv)
{
    uint64_t size = 0;
    int status = 0;
    const int fd = toolkit::openFileArgument(argc, argv, 2, "zipTest FILE TMPFOLDER", &size, &status);
    if (fd < 0)
        return status;

    const int slices = size == 0 ? 0 : int(std::min<uint64_t>(kSlices, (size + kUnit - 1) / kUnit));
    const unsigned cores = toolkit::workerCount();
    const double perSlice = slices ? double(size) * kSharePerCore * cores / slices : 0;
    const int pieces = int(std::clamp(perSlice / kUnit, 1.0, double(kSliceBudget / kUnit)));
    std::vector<Unit> units;
    for (int i = 0; i < slices; ++i) {
        const uint64_t start = size * uint64_t(i) / uint64_t(slices);
        const uint64_t end = size * uint64_t(i + 1) / uint64_t(slices);
        planSlice(i, start, end - start, pieces, units);
    }
    uint64_t planned = 0;
    for (const Unit& u : units)
        planned += u.length;

    std::vector<std::atomic<uint64_t>> sampled(static_cast<size_t>(slices)), packed(static_cast<size_t>(slices));
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> done{0};
    std::atomic<bool> unreadable{false};
    std::mutex lock;
    std::condition_variable finished;
    // The count to start is fixed first: the workers already started count `running`
    // down while later ones are being made.
    const unsigned workerTotal = std::max(1u, std::min<unsigned>(cores, unsigned(units.size())));
    unsigned running = workerTotal;

    std::vector<std::thread> workers;
    for (unsigned w = 0; w < workerTotal; ++w)
        workers.emplace_back([&] {
            Compressor compressor;
            std::unique_ptr<unsigned char[]> buffer(new unsigned char[kUnit]);
            for (size_t i; (i = next.fetch_add(1)) < units.size();) {
                const Unit& u = units[i];
                const size_t got = toolkit::readAt(fd, buffer.get(), u.length, u.offset);
                if (got < u.length)
                    unreadable = true;
                if (got > 0) {
                    sampled[size_t(u.slice)] += got;
                    packed[size_t(u.slice)] += compressor.compressedSize(buffer.get(), got);
                }
                done += u.length;
            }
            std::lock_guard<std::mutex> l(lock);
            if (--running == 0)
                finished.notify_all();
        });

    // Progress: the scratch file follows the share of the work done.
    const std::string progressPath = toolkit::joinPath(argv[2], "zipTest-progress");
    const int progress = toolkit::createFresh(progressPath);
    {
        std::unique_lock<std::mutex> l(lock);
        while (running > 0) {
            finished.wait_for(l, std::chrono::milliseconds(50));
            if (progress >= 0 && planned > 0)
                (void)::ftruncate(progress, off_t(kProgressSpan * (done.load() / double(planned))));
        }
    }
    for (std::thread& t : workers)
        t.join();
    if (progress >= 0) {
        ::close(progress);
        ::unlink(progressPath.c_str());
    }
    ::close(fd);
    if (unreadable)
        std::fprintf(stderr, "some parts of the file could not be read; they are left out\n");

    std::printf("zipTest: compression rates of %llu bytes\n%d\n", (unsigned long long)size, slices);
    std::printf("slices of %llu bytes, up to %llu bytes of each compressed\n",
                (unsigned long long)(slices ? size / uint64_t(slices) : 0), (unsigned long long)(pieces * kUnit));
    for (int i = 0; i < slices; ++i) {
        const double in = double(sampled[size_t(i)].load());
        const double saved = in > 0 ? 100.0 * (1.0 - double(packed[size_t(i)].load()) / in) : 0.0;
        std::printf("%d\n", int(std::lround(std::clamp(saved, 0.0, 100.0))));
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
