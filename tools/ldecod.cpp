// ldecod -i FRAME.264 -o OUTPUT
// ldecod --serve    (request after request in one process, ServingMode.h)
//
// The decoder probe: decodes the first picture of an Annex B stream (parameter
// sets followed by one frame) and writes "trace_dec.txt" in the working folder
// with "MB " and the index of the last macroblock the decoder reached. Wrong
// parameter sets make the decoder fail early in the picture, so the index tells
// how well a set of parameters fits a frame. Nothing reached, nothing written:
// the caller reads a missing trace as "no decode". Decoded pictures are not kept
// (OUTPUT is accepted for the usual command line and never written).
//
// Where decoding stopped comes from the decoder itself. The sequence set is given
// a picture twice as tall, so a frame is not cut short by the set's height (a
// 1080-line frame under a 720-line set still fits): a slice that fails is named by the decoder at the macroblock where it
// failed; one that does not fail ends where its data ends, and the decoder's
// count of the macroblocks it had to conceal tells where that was. An intact
// frame of the set's width therefore answers with the index of its own last
// macroblock (3599 for 1280 x 720), whatever height up to twice its own the set
// gives.
#include "platform/bitstream/H264Syntax.h"
#include "platform/foundation/ServingMode.h"
#include "tools/ToolKit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t kMostBytes = 64 << 20;  // one frame is far smaller
const char* const kTrace = "trace_dec.txt";

struct Failure {
    int x = 0, y = 0;
};
// Every macroblock at which a slice failed, in decoding order, and the number of
// macroblocks the decoder had to conceal because no slice covered them (the
// decoder runs on this thread only).
std::vector<Failure> gFailures;
int64_t gConcealed = -1;

void logSink(void* avcl, int level, const char* format, va_list args)
{
    if (level > AV_LOG_INFO)
        return;
    char line[512];
    int prefix = 1;
    av_log_format_line(avcl, level, format, args, line, sizeof line, &prefix);
    const char* at = std::strstr(line, "error while decoding MB ");
    Failure f;
    if (at && std::sscanf(at, "error while decoding MB %d %d", &f.x, &f.y) == 2)
        gFailures.push_back(f);
    long long dc = 0;
    at = std::strstr(line, "concealing ");
    if (at && std::sscanf(at, "concealing %lld DC", &dc) == 1)
        gConcealed = dc;
}

// Decodes the stream; false when the decoder produced no picture at all.
bool decode(const h264::Bytes& stream)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx)
        return false;
    ctx->thread_count = 1;
    
    ctx->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    ctx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    bool pictured = false;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (packet && frame && avcodec_open2(ctx, codec, nullptr) == 0
        && av_new_packet(packet, int(stream.size())) == 0) {
        std::memcpy(packet->data, stream.data(), stream.size());
        avcodec_send_packet(ctx, packet);
        avcodec_send_packet(ctx, nullptr);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            pictured = true;
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return pictured;
}

}  // namespace

int probe(int argc, char** argv)
{
    // A served run starts as afresh as a program of its own.
    gFailures.clear();
    gConcealed = -1;
    const char* input = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "-i") == 0)
            input = argv[i + 1];
        else if (std::strcmp(argv[i], "-o") != 0)
            break;
    }
    if (!input || argc % 2 == 0) {
        std::fprintf(stderr, "usage: ldecod -i FRAME.264 -o OUTPUT\n");
        return 2;
    }
    // A trace left by an earlier run would be read as this run's answer.
    ::unlink(kTrace);

    uint64_t size = 0;
    const int fd = toolkit::openForReading(input, &size);
    if (fd < 0)
        return 1;
    h264::Bytes data(size_t(std::min<uint64_t>(size, kMostBytes)));
    data.resize(toolkit::readAt(fd, data.data(), data.size(), 0));
    ::close(fd);

    const h264::ProbePicture picture = h264::probePicture(h264::splitAnnexB(data.data(), data.size()));
    if (picture.sliceStarts.empty() || picture.macroblocks == 0) {
        std::fprintf(stderr, "%s: no parameter set and slice to decode\n", input);
        return 1;
    }

    av_log_set_callback(logSink);
    if (!decode(picture.stream)) {
        std::fprintf(stderr, "%s: the decoder reached no macroblock\n", input);
        return 1;
    }

    // The last slice in decoding order decides: where it failed, or where the
    // frame's data ended (what the decoder did not have to conceal of the tall
    // picture).
    const int64_t tall = picture.tallMacroblocks;
    int64_t reached = gConcealed >= 0 ? int64_t(picture.sliceStarts.front()) + tall - gConcealed - 1 : tall - 1;
    for (const Failure& f : gFailures) {
        const int64_t index = int64_t(f.y) * picture.widthMbs + f.x;
        if (index >= int64_t(picture.sliceStarts.back()))
            reached = std::min(reached, index);
    }
    if (reached < 0) {
        std::fprintf(stderr, "%s: the decoder reached no macroblock\n", input);
        return 1;
    }
    if (!toolkit::writeTextFile(kTrace, "MB " + std::to_string(reached) + "\n")) {
        std::perror(kTrace);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0)
        return fsutil::serveRequests("ldecod", probe);
    if (argc == 2 && std::strcmp(argv[1], "--fork-server") == 0)
        return fsutil::serveForks("ldecod", probe);
    return probe(argc, argv);
}
