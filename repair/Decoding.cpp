/*
 * Feeds FFmpeg's decoders bytes whose packet borders are uncertain and judges them by the frames
 * that come out and the errors that get logged. The constructor opens one strict, single-threaded
 * context; each trial flushes it and zeroes the thread's error count, so that it does not see what
 * an earlier one left. Audio goes through loadPacket as one packet, to find lengths; video goes
 * through decodesCleanly, where a run of units shares the decoder's state.
 */
#include "repair/Decoding.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>
#include <functional>

namespace repair {

namespace {

// Decoders say what they could not take only in their log: its errors are counted,
// nothing is printed.
thread_local int loggedErrors = 0;

void countErrors(void*, int level, const char*, va_list)
{
    if (level <= AV_LOG_ERROR)
        ++loggedErrors;
}

// The callback is one for the whole process; the static sets it once even when threads arrive
// together.
void quietLog()
{
    static const bool once = [] {
        av_log_set_callback(countErrors);
        return true;
    }();
    (void)once;
}

}  // namespace

int loggedFFmpegErrors()
{
    quietLog();
    return loggedErrors;
}

// Keeps a reference to the plan, which has to outlive the decoder. Each early return leaves
// context_ null, so valid() is false; for PCM that is the regular case.
Decoder::Decoder(const TrackPlan& plan) : plan_(plan)
{
    quietLog();
    AVCodecID id = AV_CODEC_ID_NONE;
    Bytes extradata;
    switch (plan.codec) {
    case Codec::AAC:
        id = AV_CODEC_ID_AAC;
        extradata = plan.audioConfig;
        break;
    case Codec::H264:
    case Codec::HEVC: {
        id = plan.codec == Codec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
        const movie::FourCC box = movie::fourcc(plan.codec == Codec::H264 ? "avcC" : "hvcC");
        extradata = plan.description.extension(box).value_or(Bytes());
        break;
    }
    case Codec::ProRes: id = AV_CODEC_ID_PRORES; break;
    case Codec::DNxHD: id = AV_CODEC_ID_DNXHD; break;
    case Codec::AVCIntra: id = AV_CODEC_ID_H264; break;  // its parameter sets are in its units
    case Codec::MPEG2: id = AV_CODEC_ID_MPEG2VIDEO; break;
    case Codec::PCM:
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec)
        return;
    context_ = avcodec_alloc_context3(codec);
    if (!context_)
        return;
    if (!extradata.empty()) {
        // The context owns this and frees it with itself, hence FFmpeg's allocator; the zeroed
        // padding is for readers that run past the end.
        context_->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(context_->extradata, extradata.data(), extradata.size());
        context_->extradata_size = int(extradata.size());
    }
    context_->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
    // The error count is per thread: with decoding on the calling thread, the errors land in the
    // count this object reads.
    context_->thread_count = 1;
    if (plan.codec == Codec::AAC) {
        context_->sample_rate = int(plan.sampleRate);
        av_channel_layout_default(&context_->ch_layout, int(std::max<std::uint32_t>(plan.channels, 1)));
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_ || avcodec_open2(context_, codec, nullptr) < 0)
        avcodec_free_context(&context_);
}

Decoder::~Decoder()
{
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
}

// A wrong stretch may still decode, but to a frame of another length: where the plan says 1024
// samples, one of 960 is refused.
bool Decoder::frameFits(const AVFrame* frame) const
{
    return std::uint32_t(frame->nb_samples) == plan_.sampleDuration;
}

// The bytes as one packet of a freshly flushed decoder, padded as FFmpeg reads past the end.
void Decoder::loadPacket(const std::uint8_t* data, std::size_t size)
{
    buffer_.assign(data, data + size);
    buffer_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    avcodec_flush_buffers(context_);
    packet_->data = buffer_.data();
    packet_->size = int(size);
    loggedErrors = 0;
}

// Needs a valid context. Bytes left over after the first frame do not make it fail; startsPacket
// and the search in audioPackets count on that.
bool Decoder::decodeOne(const std::uint8_t* data, std::size_t size)
{
    loadPacket(data, size);
    bool ok = avcodec_send_packet(context_, packet_) == 0 && avcodec_receive_frame(context_, frame_) == 0
        && frameFits(frame_);
    av_frame_unref(frame_);
    return ok && loggedErrors == 0;
}

std::vector<std::uint32_t> Decoder::audioPackets(const std::uint8_t* data, std::size_t size,
                                                 const std::function<bool(std::size_t)>& stop,
                                                 const std::function<bool(std::size_t)>& follows)
{
    std::vector<std::uint32_t> sizes;
    if (!context_ || size == 0 || size > (1u << 30))
        return sizes;
    loadPacket(data, size);
    // One packet of everything: the decoder takes one frame's bytes at a time and
    // tells, in each frame, how much of the packet was left when it began.
    std::vector<std::size_t> starts;
    bool stopped = false;
    if (avcodec_send_packet(context_, packet_) == 0) {
        while (avcodec_receive_frame(context_, frame_) == 0) {
            const bool clean = loggedErrors == 0 && frameFits(frame_) && frame_->pkt_size > 0
                && std::size_t(frame_->pkt_size) <= size;
            // pkt_size is what was left, this frame included: with 1000 bytes in all and 1000, 700
            // and 380 left, the packets start at 0, 300 and 620, and the sizes below are 300 and
            // 320.
            const std::size_t start = clean ? size - std::size_t(frame_->pkt_size) : 0;
            av_frame_unref(frame_);
            if (!clean || (!starts.empty() && start <= starts.back()))
                break;
            // The boundary goes into the list too, as it closes the packet before it; no last
            // length is then left to find.
            if (!starts.empty() && stop && stop(start)) {
                starts.push_back(start);
                stopped = true;
                break;
            }
            starts.push_back(start);
        }
    }
    avcodec_flush_buffers(context_);
    if (starts.empty() || starts.front() != 0)
        return sizes;
    for (std::size_t i = 1; i < starts.size(); ++i)
        sizes.push_back(std::uint32_t(starts[i] - starts[i - 1]));
    if (stopped)
        return sizes;
    // The last packet found ends where what follows it begins, when that can be told,
    // else at the least length that decodes on its own.
    const std::size_t from = starts.back();
    const std::size_t longest = std::min<std::size_t>(size - from, 1u << 16);
    if (follows) {
        for (std::size_t n = 1; n <= longest; ++n) {
            // Where a packet truly ends, eight bytes less no longer decode: a length
            // that reaches over other data and into further packets does.
            if (follows(from + n) && decodeOne(data + from, n) && (n <= 8 || !decodeOne(data + from, n - 8))) {
                sizes.push_back(std::uint32_t(n));
                return sizes;
            }
        }
    }
    std::size_t low = 1, high = longest;
    if (!decodeOne(data + from, high))
        return sizes;
    // high decodes throughout and lengths below low do not, given that a longer stretch decodes
    // when a shorter one does. With 8 bytes and a least length of 5, mid is 4, 6 and 5, and both
    // ends meet at 5.
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (decodeOne(data + from, mid))
            high = mid;
        else
            low = mid + 1;
    }
    sizes.push_back(std::uint32_t(low));
    return sizes;
}

bool Decoder::startsPacket(const std::uint8_t* data, std::size_t size)
{
    return context_ && size > 0 && decodeOne(data, size);
}

// The decoder is not flushed between units, so a unit may refer to those before it. One that
// yields no frame is not a failure in itself: the caller has to put the pictures it needs in
// front.
bool Decoder::decodesCleanly(const std::vector<Bytes>& units)
{
    if (!context_)
        return false;
    avcodec_flush_buffers(context_);
    loggedErrors = 0;
    bool ok = true;
    auto drain = [&] {
        while (avcodec_receive_frame(context_, frame_) == 0)
            av_frame_unref(frame_);
    };
    for (const Bytes& unit : units) {
        buffer_.assign(unit.begin(), unit.end());
        buffer_.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet_->data = buffer_.data();
        packet_->size = int(unit.size());
        if (avcodec_send_packet(context_, packet_) < 0)
            ok = false;
        // Frames are taken out after each unit; a full decoder would refuse the next one, and that
        // would pass for an error in the data.
        drain();
    }
    // A null packet asks for the frames still held back, so that their errors count as well; the
    // flush below lets the decoder take packets again.
    avcodec_send_packet(context_, nullptr);
    drain();
    avcodec_flush_buffers(context_);
    return ok && loggedErrors == 0;
}

}  // namespace repair
