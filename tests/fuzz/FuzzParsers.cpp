// Any bytes as the damaged file of an H.264 scan: camera recognition from the
// header, the sample walk with its token pass, and the AAC and PCM checks the walk
// relies on, all without reading outside the file's cache or buffers; and as the
// window of the codec family's sample adders (ProRes 422, JPEG, MPEG-4, Intermediate,
// HDV, program streams, AVCHD). The host has no repair folder, so the probes and
// the converter never run: a child being asked for is a fault.
#include "AVCHDParser.h"
#include "H264Parser.h"
#include "HDVParser.h"
#include "IntermediateParser.h"
#include "JPEGParser.h"
#include "MPEG4Parser.h"
#include "MPEGParser.h"
#include "ProRes422Parser.h"

#include <QtGlobal>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The analyzer as a fuzzed scan sees it: one file, nothing else to give.
class FuzzHost : public ParserHost {
public:
    explicit FuzzHost(QString file) : file_(std::move(file)) {}
    QString brokenFile() override { return file_; }
    QString goodFile() override { return {}; }
    QString repairFolder() override { return {}; }
    QSizeF nextFrameSize() override { return {0, 0}; }
    float sizeProgress() override { return 0; }
    void addFrameSize(QSizeF) override {}
    void promoteCurrentSizeToDefault() override {}
    void reportProgress(double) override {}
    void addHintToFindings(const QString&, const QString&) override {}
    void addFinding(const QString&, const QString&, float) override {}
    void addBrandToFindings(const QString&) override {}
    void addPCMInfo(const PCMInfo& info) override
    {
        // Recorded: a stretch of some length, over a tenth of the region (a 24-bit
        // one without its rhythm keeps its length, with a count of 0).
        if (info.type.isNull() || info.blockLength <= 0 || info.blockLength <= 0.1 * info.runLength
            || info.runLength == 100000)
            std::abort();
    }
    bool hasHint(const QString&) override { return false; }
    std::optional<QImage> getPreviewSafely(const QString&) override { return std::nullopt; }
    SubprocessPtr runTask(const SubprocessSpec&, const QString&, int, const std::function<void()>&,
                          QString*) override
    {
        __builtin_trap();  // a probe without a repair folder to run in
    }

private:
    QString file_;
};

// The input as a file, in memory: one descriptor for the whole run, rewritten per input.
int newInputFile()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const int f = ::memfd_create("kestrova-fuzz-input", MFD_CLOEXEC);
    if (f < 0)
        std::abort();
    return f;
}

int inputFile()
{
    static const int fd = newInputFile();
    return fd;
}

// A codec parser's sample adder over [start, end) of its file: the frames it adds
// lie in the file, in order, within its limits.
template <class Parser>
void sampleAdder(ParserHost* host, float start, float end, quint64 fileSize, size_t limit, quint32 shortest,
                 quint32 longest)
{
    // One frame buffer per parser for the whole run: making one per input costs more
    // than the scan under the sanitizers.
    static CompressedFrame record;
    Parser parser(host);
    parser.startPercentage_ = start;
    parser.percentage_ = end;
    parser.runSampleAdder(nullptr, FrameRect{0, 0, 240, 320}, &record);
    const auto& frames = parser.addedFrames();
    if (frames.size() > limit)
        std::abort();
    quint64 next = 0;
    for (const CodecParser::AddedFrame& f : frames) {
        if (f.offset < next || f.length < shortest || f.length > longest || f.offset >= fileSize)
            std::abort();
        if (f.description.empty() || f.description.dataSize() != f.length)
            std::abort();
        next = f.offset + 1;
    }
}

// ProRes, Intermediate and the program-stream judgement look for nothing within
// 100,004 bytes of their window's end and report progress every 100,000 bytes: the
// input is placed so that it ends just before a multiple of 100,000 and is followed
// by that reach of zeros, so that the scan covers all of it and its searches end
// just after it.
template <class Parser>
void reachScan(const uint8_t* data, size_t size, size_t limit, quint32 shortest, quint32 longest)
{
    static const int fd = newInputFile();
    const quint64 lead = (size + 4 + 99999) / 100000 * 100000 - size - 4;
    const quint64 fileSize = lead + size + 100008;
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, off_t(fileSize)) != 0
        || ::pwrite(fd, data, size, off_t(lead)) != ssize_t(size))
        std::abort();
    FuzzHost host(QStringLiteral("/proc/self/fd/%1").arg(fd));
    sampleAdder<Parser>(&host, float(double(lead) * 100.0 / double(fileSize)), 100, fileSize, limit, shortest,
                        longest);
}

quint64 tailWord(const uint8_t* data, size_t size, size_t back)
{
    quint64 v = 0;
    for (size_t i = 0; i < 4 && back + i < size; ++i)
        v = v << 8 | data[size - 1 - back - i];
    return v;
}

void checkPCM(const PCMInfo& info, quint64 address, int length)
{
    if (info.address != address || info.runLength != length || info.blockCount < 0 || info.silentRuns < 0)
        std::abort();
    if (info.blockCount > 0 && info.blockLength < info.minBlockLength)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = inputFile();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size))
        std::abort();
    FuzzHost host(QStringLiteral("/proc/self/fd/%1").arg(fd));

    {
        H264Parser parser(&host);
        H264Parser::WalkState state;
        state.fileLen = size;
        state.right = (size & 1) ? 1280 : 0;  // the Flip and Mobile profiles are tried at 1280 only
        parser.recognizeFromHeader(state);
        parser.walk(state, 0, size);
        if (state.frames < 0 || state.chosen.size() > 64)
            std::abort();
    }

    // The codec family's frame rules.
    sampleAdder<JPEGParser>(&host, 0, 100, size, 5, 3000, 166999);
    sampleAdder<MPEG4Parser>(&host, 0, 100, size, 5, 3000, 166999 + 200);
    reachScan<ProRes422Parser>(data, size, 15, 20, 3000000);
    reachScan<IntermediateParser>(data, size, 5, 10000, 1048575);
    // Without a repair folder the stream members copy and convert nothing.
    reachScan<MPEGParser>(data, size, 0, 0, 0);
    sampleAdder<HDVParser>(&host, 0, 100, size, 4 * 100, 1, 3000000);
    sampleAdder<AVCHDParser>(&host, 0, 100, size, 0, 0, 0);
    (void)JPEGParser::frameHeader(data, int(std::min<size_t>(size, 1 << 20)));

    // The checks on their own, at places the input's last bytes choose.
    VideoParser parser(&host);
    const int file = parser.brokenFileDescriptor();
    if (file < 0)
        std::abort();
    const quint64 span = size + 1;
    for (const quint64 at : {quint64(1), quint64(48), tailWord(data, size, 0) % span, tailWord(data, size, 4) % span})
        for (const bool tolerant : {false, true})
            (void)parser.confirmAACinFile(file, at, tolerant);
    if (parser.confirmAACinFile(file, 0, true))
        std::abort();  // address 0 is never audio between frames

    // PCM over at most 128 KiB, which keeps a run short under the sanitizers.
    const quint64 pcmAt = tailWord(data, size, 8) % span;
    const int pcmLength = int(std::min<quint64>(size - std::min<quint64>(pcmAt, size), 131072));
    checkPCM(parser.confirmPCMinFile(file, pcmAt, pcmLength, 0), pcmAt, pcmLength);
    (void)parser.isEmbeddedAudioSilent(file, 0, int(std::min<size_t>(size, 262144)));
    return 0;
}
