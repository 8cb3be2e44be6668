/*
 * Rewrites recordings whose packets FFmpeg can find without a good file into a new movie, keeping
 * the compressed data as it is. remuxedContainer names the kind from the first bytes and boxes.
 * remux then chains the stages: a byte source (whole DV frames joined by Concatenation, or the
 * file itself) feeds Input, each packet goes to the Judge of its stream, and what passes reaches a
 * Sink, either MovieSink or MuxerSink. Judges hold packets back until a group is complete, so they
 * are finished before the sink is. Track numbers are shared by the sinks, remux and the summary,
 * and must stay in step.
 */
#include "repair/Remux.h"

#include "repair/Decoding.h"
#include "repair/Output.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace repair {

namespace {

// Big-endian, the byte order of movie boxes and MPEG start codes, whatever the machine's own is.
std::uint32_t be32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

const char* containerName(Container kind)
{
    switch (kind) {
    case Container::DV: return "raw DV";
    case Container::DVInMovie: return "DV in a movie";
    case Container::AVI: return "MJPEG AVI";
    case Container::TransportStream: return "MPEG transport stream";
    case Container::ProgramStream: return "MPEG program stream";
    case Container::FragmentedMP4: return "fragmented MP4";
    }
    return "";
}

// ---- DV frames, found by their DIF blocks --------------------------------------------

constexpr std::size_t kDifSequence = 150 * 80;
// Two channels of twelve sequences of 12000 bytes: 288000. dvFrames keeps that much at hand after
// a position where the file allows it, so that the end of its buffer does not cut a frame.
constexpr std::size_t kLargestDvFrame = 2 * 12 * kDifSequence;

// A DIF sequence of 150 blocks in their fixed order: the header, two subcode, three
// VAUX, then nine times an audio block and fifteen video blocks, each block's ID naming
// its section type, the sequence, the channel and its number.
bool difSequenceAt(const std::uint8_t* s, int sequence, int channel)
{
    // k counts blocks across all calls of next, so the order of the calls is the order of the
    // blocks: 1 + 2 + 3 + 9 * 16 = 150. The caller must have all 12000 bytes at s.
    int k = 0;
    auto next = [&](int type, int number) {
        const std::uint8_t* b = s + 80 * k++;
        // Byte 0 holds the type in its top three bits, byte 1 the sequence in its upper half and
        // the channel in bit 3, byte 2 the number. The bytes 1F 07 00 are thus type 0, sequence 0,
        // channel 0, number 0.
        return (b[0] >> 5) == type && (b[1] >> 4) == sequence && ((b[1] >> 3) & 1) == channel && b[2] == number;
    };
    if (!next(0, 0) || !next(1, 0) || !next(1, 1))
        return false;
    for (int i = 0; i < 3; ++i)
        if (!next(2, i))
            return false;
    for (int a = 0; a < 9; ++a) {
        if (!next(3, a))
            return false;
        // Video blocks are numbered through the whole sequence, regardless of the audio blocks
        // between them: a = 8 and v = 14 give 134, the last.
        for (int v = 0; v < 15; ++v)
            if (!next(4, a * 15 + v))
                return false;
    }
    return true;
}

// Bytes of the whole DV frame that starts `d` (n bytes at hand), 0 when none does: ten
// sequences (525 lines) or twelve (625), for one channel (25 Mbit/s) or two (50).
std::size_t dvFrameLength(const std::uint8_t* d, std::size_t n)
{
    // The four header bytes are tested first, which is cheap and turns away most positions. The
    // top bit of byte 3 is masked out because it tells the line system: 3F for 525 lines, BF for
    // 625.
    if (n < 4 || d[0] != 0x1F || d[1] != 0x07 || d[2] != 0x00 || (d[3] & 0x7F) != 0x3F)
        return 0;
    const int sequences = (d[3] & 0x80) ? 12 : 10;
    std::size_t length = 0;
    // A second channel that is missing, cut or damaged only ends the count, so the first channel's
    // frame still stands. The lengths that can come out are 120000 and 144000 for one channel,
    // 240000 and 288000 for two.
    for (int channel = 0; channel < 2; ++channel) {
        if (n < length + sequences * kDifSequence)
            break;
        bool whole = true;
        for (int s = 0; s < sequences && whole; ++s)
            whole = difSequenceAt(d + length + std::size_t(s) * kDifSequence, s, channel);
        if (!whole)
            break;
        length += sequences * kDifSequence;
    }
    return length;
}

// A stretch of the damaged file, in that file's own offsets.
struct Range {
    std::uint64_t offset = 0, length = 0;
};

// Every whole DV frame of the file, in order; what lies between (damage, other tracks'
// chunks, box headers) is passed over.
std::vector<Range> dvFrames(const movie::ByteSource& file, const std::function<void(double)>& progress)
{
    std::vector<Range> frames;
    const std::uint64_t size = file.size();
    // Read in blocks of 8 MiB plus one largest frame, so memory does not grow with the file.
    constexpr std::size_t kBlock = 8u << 20;
    std::vector<std::uint8_t> buffer;
    std::uint64_t bufferStart = 0;
    std::uint64_t pos = 0, reported = 0;
    while (pos + 4 <= size) {
        // Read anew when a largest frame at pos would pass the buffer's end. Near the end of the
        // file no refill can satisfy that; without the test below, each position there would read
        // the tail again.
        if (pos < bufferStart || pos + kLargestDvFrame > bufferStart + buffer.size()) {
            if (buffer.size() && bufferStart + buffer.size() == size && pos >= bufferStart) {
                // The tail is in memory already.
            } else {
                bufferStart = pos;
                buffer.resize(std::size_t(std::min<std::uint64_t>(kBlock + kLargestDvFrame, size - pos)));
                // Frames found before a failed read are still returned.
                if (!file.read(pos, buffer.data(), buffer.size()))
                    break;
            }
        }
        const std::uint8_t* here = buffer.data() + (pos - bufferStart);
        const std::size_t left = buffer.size() - std::size_t(pos - bufferStart);
        if (const std::size_t length = dvFrameLength(here, left)) {
            frames.push_back({pos, length});
            // The whole frame is jumped over, so a header pattern inside its own data does not
            // start another one.
            pos += length;
        } else {
            // On to the next byte that may begin a header block.
            const void* next = std::memchr(here + 1, 0x1F, left - 1);
            // The search starts behind the current byte, so pos advances even from a 1F that began
            // no frame. With no 1F left in the buffer, pos goes to its end and the next round
            // refills it.
            pos = next ? pos + std::uint64_t(static_cast<const std::uint8_t*>(next) - here) : bufferStart + buffer.size();
        }
        if (progress && pos > reported + size / 100) {
            reported = pos;
            // The search is the first half of the work; remux reports the second half itself.
            progress(0.5 * double(pos) / double(size));
        }
    }
    return frames;
}

// The frames one after the other, as a raw DV stream of their own.
class Concatenation : public movie::ByteSource {
public:
    Concatenation(std::shared_ptr<movie::ByteSource> base, std::vector<Range> parts)
        : base_(std::move(base)), parts_(std::move(parts))
    {
        // starts_[i] is where part i begins in the joined stream: three parts of 120000 bytes give
        // 0, 120000, 240000 and a size_ of 360000.
        for (const Range& p : parts_) {
            starts_.push_back(size_);
            size_ += p.length;
        }
    }
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void* out, std::size_t n) const override
    {
        // Written as a subtraction, so that offset + n cannot overflow. Past this test all n bytes
        // lie within the parts.
        if (offset > size_ || n > size_ - offset)
            return false;
        auto* to = static_cast<std::uint8_t*>(out);
        // The last part that starts at or before offset. With starts 0, 120000 and 240000, offset
        // 250000 falls into part 2, 10000 bytes in.
        std::size_t i = std::size_t(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
        while (n > 0) {
            const std::uint64_t within = offset - starts_[i];
            const std::size_t take = std::size_t(std::min<std::uint64_t>(n, parts_[i].length - within));
            if (!base_->read(parts_[i].offset + within, to, take))
                return false;
            to += take;
            offset += take;
            n -= take;
            // A request that spans frames goes on at the start of the next part, which is where
            // offset now points.
            ++i;
        }
        return true;
    }

private:
    std::shared_ptr<movie::ByteSource> base_;
    std::vector<Range> parts_;
    std::vector<std::uint64_t> starts_;
    std::uint64_t size_ = 0;
};

// ---- FFmpeg over a byte source ---------------------------------------------------------

struct PacketFree {
    // FFmpeg's free functions take the address of the pointer and null it; the deleter's own copy
    // serves for that.
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;

std::string errorText(int code)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// Reading goes through the source, so the damaged file is never open for writing.
struct SourceReader {
    std::shared_ptr<movie::ByteSource> source;
    std::uint64_t pos = 0;

    static int read(void* opaque, std::uint8_t* buf, int n)
    {
        auto* r = static_cast<SourceReader*>(opaque);
        const std::uint64_t size = r->source->size();
        // The end is told as AVERROR_EOF, while a read that crosses it gives the bytes there are.
        if (r->pos >= size)
            return AVERROR_EOF;
        const std::size_t take = std::size_t(std::min<std::uint64_t>(std::uint64_t(n), size - r->pos));
        if (!r->source->read(r->pos, buf, take))
            return AVERROR(EIO);
        r->pos += take;
        return int(take);
    }
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence)
    {
        auto* r = static_cast<SourceReader*>(opaque);
        const std::int64_t size = std::int64_t(r->source->size());
        // AVSEEK_SIZE asks for the size and must leave pos where it is. AVSEEK_FORCE is an extra
        // bit that would spoil the comparisons with SEEK_CUR and SEEK_END, so it is cleared.
        if (whence & AVSEEK_SIZE)
            return size;
        whence &= ~AVSEEK_FORCE;
        const std::int64_t base = whence == SEEK_CUR ? std::int64_t(r->pos) : whence == SEEK_END ? size : 0;
        if (base + offset < 0)
            return AVERROR(EINVAL);
        // A position past the end is accepted; the next read answers it with AVERROR_EOF.
        r->pos = std::uint64_t(base + offset);
        return std::int64_t(r->pos);
    }
};

// Joins a byte source to one of FFmpeg's demuxers and owns both contexts. The I/O context holds
// the address of reader_, so an Input has to stay where it is once it is open.
class Input {
public:
    ~Input()
    {
        // The format context goes first, since it still refers to io_, which custom I/O leaves to
        // its owner. The buffer is freed through io_ because FFmpeg may have replaced the one
        // given to it in open().
        avformat_close_input(&format_);
        if (io_)
            av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    bool open(std::shared_ptr<movie::ByteSource> source, const char* demuxer, int flags, std::string* why)
    {
        reader_.source = std::move(source);
        constexpr int kBuffer = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
        io_ = buffer ? avio_alloc_context(buffer, kBuffer, 0, &reader_, SourceReader::read, nullptr, SourceReader::seek)
                     : nullptr;
        format_ = avformat_alloc_context();
        if (!io_ || !format_) {
            // Only a buffer that no context took over is freed here; otherwise the destructor does
            // it through io_.
            if (!io_)
                av_free(buffer);
            *why = "out of memory";
            return false;
        }
        format_->pb = io_;
        format_->flags |= AVFMT_FLAG_CUSTOM_IO | flags;
        // The demuxer is named, not probed for, as damage can spoil a probe. On failure
        // avformat_open_input frees the context and nulls format_, which the destructor can take.
        if (const int e = avformat_open_input(&format_, nullptr, av_find_input_format(demuxer), nullptr); e < 0) {
            *why = "FFmpeg's " + std::string(demuxer) + " demuxer does not open it: " + errorText(e);
            return false;
        }
        if (const int e = avformat_find_stream_info(format_, nullptr); e < 0) {
            *why = "its tracks cannot be read: " + errorText(e);
            return false;
        }
        return true;
    }
    AVFormatContext* format() const { return format_; }
    // How far FFmpeg has read, which runs ahead of the packets it has given out.
    std::uint64_t position() const { return reader_.pos; }
    std::uint64_t size() const { return reader_.source->size(); }

private:
    SourceReader reader_;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
};

// ---- every packet kept decodes -----------------------------------------------------------

CodecPtr openDecoder(const AVCodecParameters* par)
{
    // FFmpeg may have no decoder for a codec. The result is then null, as when opening fails, and
    // Judge lets such a track's packets through without decoding them.
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    CodecPtr c(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!c || avcodec_parameters_to_context(c.get(), par) < 0)
        return nullptr;
    // Errors that a decoder would otherwise conceal are returned, and checksums in the data are
    // compared.
    c->err_recognition |= AV_EF_EXPLODE | AV_EF_CRCCHECK;
    // Pictures before the first key picture are put out too, so that they can be judged.
    c->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    // One thread: frame threading would hold back pictures and errors for several packets, while
    // decodes() blames the packet it has just sent.
    c->thread_count = 1;
    if (avcodec_open2(c.get(), codec, nullptr) < 0)
        return nullptr;
    return c;
}

// A track's packets go on only when they decode: an intra-coded track's one by one; a
// track that predicts pictures from others' by groups from one key packet to the next,
// each group as far as its first packet that fails (the later ones may refer to it).
// Pictures of a group shown before its key packet need the group before it whole.
class Judge {
public:
    using Keep = std::function<void(PacketPtr)>;
    // par is kept as a pointer and must outlive the judge. In remux it belongs to the Input, which
    // is declared before the judges and so destroyed after them.
    Judge(const AVCodecParameters* par, Keep keep) : par_(par), keep_(std::move(keep))
    {
        const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
        // Sound is judged packet by packet like intra video. A video codec without a descriptor is
        // taken to predict, so its packets are judged in groups.
        intra_ = par->codec_type != AVMEDIA_TYPE_VIDEO || (d && (d->props & AV_CODEC_PROP_INTRA_ONLY));
        // FFmpeg numbers the PCM codecs from AV_CODEC_ID_FIRST_AUDIO up to just before the ADPCM
        // ones.
        pcm_ = par->codec_id >= AV_CODEC_ID_FIRST_AUDIO && par->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
        if (intra_)
            decoder_ = openDecoder(par);
        frame_.reset(av_frame_alloc());
    }
    void take(PacketPtr p)
    {
        if (intra_) {
            // A packet that fails here costs only itself, as no other refers to it.
            if (decoder_ && !decodes(decoder_.get(), p.get(), nullptr))
                ++dropped;
            else
                keep_(std::move(p));
            return;
        }
        // Decoding times that jump tell of pictures lost: what follows, up to the next
        // key packet, refers to pictures that are not there.
        const bool lost = p->dts != AV_NOPTS_VALUE && lastDts_ != AV_NOPTS_VALUE && step_ > 0
            && p->dts - lastDts_ > step_ + step_ / 2;
        // With 25 pictures a second at 90 kHz step_ is 3600: a distance of 7200 passes the limit
        // of 5400 and is a loss, one of 3700 is not. A loss does not enter step_, which can only
        // shrink once it is set, so a first value that was too large corrects itself.
        if (p->dts != AV_NOPTS_VALUE) {
            if (lastDts_ != AV_NOPTS_VALUE && p->dts > lastDts_ && !lost)
                step_ = step_ ? std::min(step_, p->dts - lastDts_) : p->dts - lastDts_;
            else if (!step_ && p->duration > 0)
                step_ = p->duration;
            lastDts_ = p->dts;
        }
        // What was collected before the gap is judged as it stands. If this packet is itself a key
        // packet, the next test ends the wait at once, but previousWhole_ stays false, so pictures
        // shown before it are left out.
        if (lost) {
            if (!group_.empty())
                judgeGroup();
            previousWhole_ = false;
            awaitingKey_ = true;
        }
        // A group is complete only when the next key packet comes, so this is where the one before
        // it is judged.
        if (p->flags & AV_PKT_FLAG_KEY) {
            if (!group_.empty())
                judgeGroup();
            awaitingKey_ = false;
        }
        // Counted as dropped without decoding, because what they refer to is gone.
        if (awaitingKey_) {
            ++dropped;
            return;
        }
        groupBytes_ += std::uint64_t(p->size);
        group_.push_back(std::move(p));
        // Memory is bounded: a group longer than that (a stream without key packets) is
        // judged as far as it goes, and what follows waits for a key packet.
        if (group_.size() >= kLongestGroup || groupBytes_ >= kLargestGroup) {
            judgeGroup();
            previousWhole_ = false;
            awaitingKey_ = true;
        }
    }
    // Has to follow the last take(): the open group has no later key packet to close it, and its
    // packets would be lost.
    void finish()
    {
        if (!group_.empty())
            judgeGroup();
    }
    long long dropped = 0;

private:
    // Sends one packet (null: the end) and takes what comes out; false when anything of
    // it fails. Pictures that come out are marked by their time in `damaged`.
    bool decodes(AVCodecContext* c, const AVPacket* p, std::vector<std::int64_t>* damaged)
    {
        // A demuxer flags a whole packet that shares a damaged unit of its container
        // with another: the decoder judges those, the flag only PCM, which always decodes.
        if (p && (p->flags & AV_PKT_FLAG_CORRUPT) && pcm_)
            return false;
        // A decoder may log a fault without returning an error or flagging the picture, so the
        // count of logged errors is compared as well.
        const int logged = loggedFFmpegErrors();
        // A null packet starts the drain; what that send returns is no verdict on a packet.
        bool ok = avcodec_send_packet(c, p) == 0 || !p;
        // All that is ready is taken out, or a later send would be turned away with EAGAIN. With
        // reordering, the picture that comes out may belong to an earlier packet, which is why a
        // damaged one is noted by its time where the caller can match it.
        for (;;) {
            const int e = avcodec_receive_frame(c, frame_.get());
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF)
                break;
            if (e < 0) {
                ok = false;
                break;
            }
            if ((frame_->flags & AV_FRAME_FLAG_CORRUPT) || frame_->decode_error_flags) {
                if (damaged)
                    damaged->push_back(frame_->pts);
                else
                    ok = false;
            }
            av_frame_unref(frame_.get());
        }
        return ok && loggedFFmpegErrors() == logged;
    }

    void judgeGroup()
    {
        // Moved out before the work starts, leaving the members ready for the next group.
        std::vector<PacketPtr> group = std::move(group_);
        group_.clear();
        groupBytes_ = 0;
        const std::int64_t keyTime = group.front()->pts;
        // A packet with an earlier time than the key packet is shown before it but coded after it,
        // and may refer to the group before. With the key packet at 10800, packets at 3600 and
        // 7200 lead.
        auto leads = [&](const AVPacket* p) {
            return keyTime != AV_NOPTS_VALUE && p->pts != AV_NOPTS_VALUE && p->pts < keyTime;
        };
        const bool hasLeading = std::any_of(group.begin(), group.end(), [&](const PacketPtr& p) { return leads(p.get()); });
        const bool context = hasLeading && previousWhole_;
        // A new decoder for each group: the drain at the end leaves a decoder unable to take more
        // packets, and nothing of a damaged group is carried over.
        CodecPtr c = openDecoder(par_);
        std::size_t firstBad = group.size();
        std::vector<std::int64_t> damaged;
        if (c) {
            // The group before is decoded again only to supply the references of the leading
            // pictures. It was judged in its own turn, so the results are not looked at.
            if (context)
                for (const PacketPtr& p : previous_)
                    decodes(c.get(), p.get(), nullptr);
            damaged.clear();
            // Sending goes on after a failure, but firstBad keeps the first one. It is
            // group.size() while nothing has failed, also when no decoder opened.
            for (std::size_t i = 0; i < group.size(); ++i)
                if (!decodes(c.get(), group[i].get(), &damaged) && firstBad == group.size())
                    firstBad = i;
            // Brings out the pictures still held back for reordering; without it, damage in the
            // group's last ones would go unseen.
            decodes(c.get(), nullptr, &damaged);
            // A picture that came out damaged fails its packet.
            for (std::size_t i = 0; i < firstBad; ++i)
                if (std::find(damaged.begin(), damaged.end(), group[i]->pts) != damaged.end()) {
                    firstBad = i;
                    break;
                }
        }
        // Whole means that no packet failed. previous_ is filled only in that case and read only
        // while previousWhole_ is true.
        previousWhole_ = firstBad == group.size();
        previous_.clear();
        for (std::size_t i = 0; i < group.size(); ++i) {
            // In a group of 12 whose packet 7 fails, packets 0 to 6 go on and the other five are
            // dropped. A leading packet without the group before it is dropped even if it decoded.
            if (i >= firstBad || (leads(group[i].get()) && !context)) {
                ++dropped;
                continue;
            }
            // Cloned before keep_ takes the packet away; the clone shares the data.
            if (previousWhole_)
                previous_.emplace_back(av_packet_clone(group[i].get()));
            keep_(std::move(group[i]));
        }
    }

    const AVCodecParameters* par_;
    Keep keep_;
    bool intra_ = true, pcm_ = false;
    CodecPtr decoder_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::vector<PacketPtr> group_, previous_;
    // awaitingKey_ starts false, so packets before the stream's first key packet are collected as
    // well and left to the decoder's verdict.
    bool previousWhole_ = false, awaitingKey_ = false;
    static constexpr std::size_t kLongestGroup = 4096;
    static constexpr std::uint64_t kLargestGroup = 256u << 20;
    std::uint64_t groupBytes_ = 0;
    std::int64_t lastDts_ = AV_NOPTS_VALUE, step_ = 0;  // the least step between decoding times
};

// ---- where the packets go ----------------------------------------------------------------

struct TrackSummary {
    std::string codec;
    long long packets = 0;
    // The earliest start and the latest end of the track's packets; their difference is the length
    // reported.
    double first = 0, end = 0;  // seconds
};

// The calls come in a fixed order: addTrack for each stream, start once, then write, then finish.
// A track's number is how many addTrack calls answered true before its own. The caller adds one
// entry to summary for each of those, before any write, as tally finds the entry by that number.
class Sink {
public:
    virtual ~Sink() = default;
    // Takes the input's stream as a track; false (with why) when it cannot hold it.
    virtual bool addTrack(const AVStream* stream, std::string* why) = 0;
    virtual bool start(std::string* why) = 0;
    virtual bool write(int track, const AVPacket& p, std::string* why) = 0;
    virtual bool finish(std::string* why) = 0;

    // What went into the movie, track by track (the caller names the codecs).
    std::vector<TrackSummary> summary;

protected:
    void tally(int track, const AVPacket& p, AVRational timeBase)
    {
        TrackSummary& s = summary[std::size_t(track)];
        // The decoding time stands in when there is no presentation time; a packet with neither is
        // counted but moves no bound. Minimum and maximum are needed because packets come in
        // decoding order.
        const std::int64_t t = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
        if (t != AV_NOPTS_VALUE) {
            const double from = double(t) * av_q2d(timeBase), to = double(t + p.duration) * av_q2d(timeBase);
            s.first = s.packets ? std::min(s.first, from) : from;
            s.end = std::max(s.end, to);
        }
        ++s.packets;
    }
};

// The project's own movie writer: for the kinds whose sample descriptions are at hand
// (DV, JPEG, PCM, and a fragmented movie's own descriptions).
class MovieSink : public Sink {
public:
    // The header is borrowed and must outlive the sink. It is null unless the input is a
    // fragmented movie, and addTrack chooses by it where descriptions come from.
    MovieSink(const std::string& path, movie::FourCC dvCodec, const movie::Movie* header)
        : path_(path), dvCodec_(dvCodec), header_(header)
    {
    }
    bool addTrack(const AVStream* st, std::string* why) override
    {
        const AVCodecParameters* par = st->codecpar;
        Track t;
        t.timeBase = st->time_base;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && !header_) {
            // The code carries the byte order, sowt for little and twos for big endian, so the
            // samples are copied unchanged. Code 0 marks sound that is left out.
            const movie::FourCC code = par->codec_id == AV_CODEC_ID_PCM_S16LE ? movie::fourcc("sowt")
                : par->codec_id == AV_CODEC_ID_PCM_S16BE                       ? movie::fourcc("twos")
                : par->codec_id == AV_CODEC_ID_PCM_U8                          ? movie::fourcc("raw ")
                                                                               : 0;
            const int channels = par->ch_layout.nb_channels;
            if (!code || channels <= 0 || par->sample_rate <= 0) {
                *why = std::string(avcodec_get_name(par->codec_id)) + " sound has no description in the movie writer";
                return false;
            }
            const int bits = par->codec_id == AV_CODEC_ID_PCM_U8 ? 8 : 16;
            t.description = movie::SampleDescription::sound(code, std::uint16_t(channels), std::uint16_t(bits), par->sample_rate);
            // Stereo with 16 bits gives 2 * 16 / 8 = 4 bytes. A frameBytes other than 0 is also
            // what makes write() treat the track as PCM.
            t.frameBytes = std::uint32_t(channels * bits / 8);
            t.timeScale = std::uint32_t(par->sample_rate);
        } else if (par->codec_type == AVMEDIA_TYPE_VIDEO && !header_) {
            const movie::FourCC code = par->codec_id == AV_CODEC_ID_DVVIDEO ? dvCodec_
                : par->codec_id == AV_CODEC_ID_MJPEG                       ? movie::fourcc("jpeg")
                                                                           : 0;
            if (!code) {
                *why = std::string(avcodec_get_name(par->codec_id)) + " pictures have no description in the movie writer";
                return false;
            }
            t.description = movie::SampleDescription::video(code, std::uint16_t(par->width), std::uint16_t(par->height));
        } else {
            // A fragmented movie's tracks keep their own descriptions.
            const movie::Track* own = nullptr;
            // FFmpeg gives a movie's track ID as the stream's id, which ties the stream to its
            // track in the header.
            for (std::size_t i = 0; header_ && i < header_->trackCount(); ++i)
                if (header_->track(i).id() == std::uint32_t(st->id))
                    own = &header_->track(i);
            if (!own || own->firstSampleDescription().empty()) {
                *why = "track " + std::to_string(st->id) + " has no sample description in the movie's header";
                return false;
            }
            t.description = own->firstSampleDescription();
        }
        // Still 0 for tracks not described as PCM above. The time base's denominator becomes the
        // time scale, and its numerator the units in one tick: with 1001/30000, a tick is 1001
        // units at 30000 a second.
        if (!t.timeScale) {
            if (st->time_base.num <= 0 || st->time_base.den <= 0) {
                *why = "a track without a time base";
                return false;
            }
            t.timeScale = std::uint32_t(st->time_base.den);
        }
        t.video = par->codec_type == AVMEDIA_TYPE_VIDEO;
        t.width = par->width;
        t.height = par->height;
        tracks_.push_back(std::move(t));
        return true;
    }
    bool start(std::string* why) override
    {
        movie::Error e;
        writer_ = movie::MovieWriter::create(path_, &e);
        if (!writer_) {
            *why = e.message;
            return false;
        }
        std::uint32_t scale = 0;
        for (Track& t : tracks_) {
            t.writer = writer_->newTrack(t.video ? movie::fourcc("vide") : movie::fourcc("soun"), t.timeScale, t.width,
                                         t.height, t.video ? 0.0 : 1.0);
            t.writer->setSampleDescription(t.description);
            // The movie counts time in the first video track's units; a movie of sound alone gets
            // 600.
            if (t.video && !scale)
                scale = t.timeScale;
        }
        writer_->setTimeScale(scale ? scale : 600);
        return true;
    }
    bool write(int track, const AVPacket& p, std::string* why) override
    {
        Track& t = tracks_[std::size_t(track)];
        // Less than one PCM frame makes no sample, so it is passed over and not counted.
        if (t.frameBytes && std::size_t(p.size) < t.frameBytes)
            return true;
        tally(track, p, t.timeBase);
        // Cut down to whole frames: 4099 bytes at 4 bytes a frame become 1024 frames in 4096
        // bytes. Each lasts one unit, as the time scale is the sample rate.
        if (t.frameBytes)
            return t.writer->addSample(p.data, std::size_t(p.size) / t.frameBytes * t.frameBytes, 1, nullptr,
                                       std::uint32_t(std::size_t(p.size) / t.frameBytes), true, &error_)
                || failed(why);
        // A picture's duration is known when the next one comes.
        if (t.pending && !flush(t, p.dts, why))
            return false;
        // A reference of the sink's own, since the caller's packet is gone by the time the next
        // one comes.
        t.pending.reset(av_packet_clone(&p));
        return t.pending != nullptr;
    }
    bool finish(std::string* why) override
    {
        for (Track& t : tracks_) {
            // The last picture lasts until the reordered ones are shown: the edit that
            // starts late by the reordering ends as late.
            if (t.pending && !flush(t, AV_NOPTS_VALUE, why, true))
                return false;
            // A track that received nothing has no media for an edit to show.
            if (t.writer->sampleCount() == 0)
                continue;
            if (!t.offsets.empty())
                t.writer->setCompositionOffsets(compositionOffsets(t));  // written only when one is not zero
            // end is 0 for PCM, which does not go through flush, so such a track plays all its
            // media from 0. The min in the next call keeps the length from wrapping below zero.
            const std::uint64_t end = t.end ? std::min(t.end, t.writer->mediaDuration()) : t.writer->mediaDuration();
            if (!t.writer->insertMedia(0, t.start, end - std::min(end, t.start), 1.0, &error_))
                return failed(why);
        }
        return writer_->finish(&error_) || failed(why);
    }

private:
    struct Track {
        movie::SampleDescription description;
        AVRational timeBase{1, 1};
        std::uint32_t timeScale = 0, frameBytes = 0;
        bool video = false;
        double width = 0, height = 0;
        movie::TrackWriter* writer = nullptr;
        PacketPtr pending;
        std::uint32_t lastDuration = 1;
        std::vector<std::int64_t> offsets;        // presentation minus decoding, media units (not PCM)
        std::vector<std::uint64_t> decodeTimes;   // from the first packet's
        std::uint64_t start = 0, end = 0;         // the first presentation time, the last's end
    };
    static std::vector<std::uint32_t> compositionOffsets(const Track& t)
    {
        // The offsets are handed over unsigned, so all are shifted by the least: -1, 1, 0 become
        // 0, 2, 1. The shift moves all pictures alike, and flush works out the edit's start from
        // the shifted values. The list must not be empty.
        const std::int64_t least = *std::min_element(t.offsets.begin(), t.offsets.end());
        std::vector<std::uint32_t> ctts;
        for (std::int64_t o : t.offsets)
            ctts.push_back(std::uint32_t(o - least));
        return ctts;
    }
    // Answers false, so that a caller can return `done || failed(why)`.
    bool failed(std::string* why)
    {
        *why = error_.message;
        return false;
    }
    bool flush(Track& t, std::int64_t nextDts, std::string* why, bool last = false)
    {
        const AVPacket& p = *t.pending;
        const std::int64_t unit = t.timeBase.num;
        // The distance to the next packet comes before the packet's own duration, so that later
        // pictures keep their times across packets left out. A result of zero or less, or of 2^31
        // units and more, falls back to the duration used before it.
        std::int64_t ticks = nextDts != AV_NOPTS_VALUE && p.dts != AV_NOPTS_VALUE ? nextDts - p.dts : p.duration;
        std::uint32_t duration = ticks > 0 && ticks * unit < (std::int64_t(1) << 31) ? std::uint32_t(ticks * unit)
                                                                                      : t.lastDuration;
        t.lastDuration = duration;
        // Where this sample will begin; read before addSample lengthens the media.
        const std::uint64_t at = t.writer->mediaDuration();
        const std::int64_t offset = p.pts != AV_NOPTS_VALUE && p.dts != AV_NOPTS_VALUE ? (p.pts - p.dts) * unit : 0;
        t.offsets.push_back(offset);
        t.decodeTimes.push_back(at);
        if (last) {
            // The edit shows from the first presentation to the end of the last one; a
            // cut may have taken pictures shown between, so the span can pass the
            // decoding times' sum, and the last sample lasts until its end.
            const std::vector<std::uint32_t> ctts = compositionOffsets(t);
            // Four pictures one unit apart with offsets 1, 3, 0, 0 are shown at 1, 4, 2, 3, so
            // start is 1 and end is 5. Their decoding times add up to 4 only; the last sample gets
            // one unit more, and the media reaches the end of the edit.
            t.start = std::numeric_limits<std::uint64_t>::max();
            std::uint64_t end = 0;
            for (std::size_t i = 0; i < ctts.size(); ++i) {
                // A picture's length is the step to the next decoding time; the last one has its
                // own duration instead.
                const std::uint64_t next = i + 1 < ctts.size() ? t.decodeTimes[i + 1] : at + duration;
                t.start = std::min(t.start, t.decodeTimes[i] + ctts[i]);
                end = std::max(end, next + ctts[i]);
            }
            t.end = end;
            // Adds only what is missing, and nothing when the media is long enough. The limit of
            // 2^30 on top of a duration below 2^31 keeps the sum within 32 bits.
            duration += std::uint32_t(std::min<std::uint64_t>(end - std::min(end, at + duration), 1u << 30));
        }
        const bool ok = t.writer->addSample(p.data, std::size_t(p.size), duration, nullptr, 1,
                                            (p.flags & AV_PKT_FLAG_KEY) != 0, &error_);
        // p refers to the pending packet, so that is let go only after addSample has used it.
        t.pending.reset();
        return ok || failed(why);
    }

    std::string path_;
    movie::FourCC dvCodec_;
    const movie::Movie* header_;
    std::vector<Track> tracks_;
    std::unique_ptr<movie::MovieWriter> writer_;
    movie::Error error_;
};

// FFmpeg's MOV muxer, for streams whose descriptions are made from the stream itself
// (an H.264 configuration from Annex B parameter sets, AC-3's 'dac3', the MPEG video and
// audio descriptors), which the movie writer does not make. It writes through a file
// made here, never through a link.
class MuxerSink : public Sink {
public:
    explicit MuxerSink(const std::string& path) : path_(path)
    {
        // A failure leaves format_ null. addTrack then refuses each stream, and remux ends before
        // start.
        avformat_alloc_output_context2(&format_, nullptr, "mov", nullptr);
    }
    ~MuxerSink() override
    {
        // avformat_free_context does not free custom output, so its buffer and context go first.
        // finish() sets fd_ to -1, which keeps a closed descriptor from being closed again.
        if (format_ && format_->pb) {
            av_freep(&format_->pb->buffer);
            avio_context_free(&format_->pb);
        }
        avformat_free_context(format_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool addTrack(const AVStream* st, std::string* why) override
    {
        const AVCodecParameters* par = st->codecpar;
        if (!format_ || avformat_query_codec(format_->oformat, par->codec_id, FF_COMPLIANCE_NORMAL) != 1) {
            *why = std::string(avcodec_get_name(par->codec_id)) + " is not held by a MOV file";
            return false;
        }
        // A stream can be announced while no frame of it could be read; without a size or a rate
        // the movie could not describe it.
        const bool described = par->codec_type == AVMEDIA_TYPE_VIDEO ? par->width > 0 && par->height > 0
                                                                     : par->sample_rate > 0 && par->ch_layout.nb_channels > 0;
        if (!described) {
            *why = std::string(avcodec_get_name(par->codec_id)) + " without its parameters in the kept bytes";
            return false;
        }
        AVStream* out = avformat_new_stream(format_, nullptr);
        if (!out || avcodec_parameters_copy(out->codecpar, par) < 0) {
            *why = "out of memory";
            return false;
        }
        // A codec tag belongs to its container; 0 lets the MOV muxer choose its own.
        out->codecpar->codec_tag = 0;
        out->time_base = st->time_base;
        // Writing the header may change the output stream's time base, so the input's is kept here
        // for the rescaling in write().
        in_.push_back(st->time_base);
        lastDts_.push_back(AV_NOPTS_VALUE);
        return true;
    }
    bool start(std::string* why) override
    {
        ::unlink(path_.c_str());
        // A leftover of an earlier run was unlinked just before, and O_EXCL makes the open fail if
        // the name exists all the same. Mode 0600 holds until putInPlace sets the usual
        // permissions.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            *why = "cannot make " + path_ + ": " + std::strerror(errno);
            return false;
        }
        constexpr int kBuffer = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
        // The 1 makes the context one for writing, so it has no read function. Seeking is needed
        // because the MOV muxer goes back to fill in the size of the media data.
        format_->pb = buffer ? avio_alloc_context(buffer, kBuffer, 1, this, nullptr, writeBytes, seekTo) : nullptr;
        if (!format_->pb) {
            av_free(buffer);
            *why = "out of memory";
            return false;
        }
        // Keeps changing details such as the library's version out of the movie.
        format_->flags |= AVFMT_FLAG_BITEXACT;
        if (const int e = avformat_write_header(format_, nullptr); e < 0) {
            *why = "the movie's header cannot be made: " + errorText(e);
            return false;
        }
        return true;
    }
    bool write(int track, const AVPacket& p, std::string* why) override
    {
        // The muxer needs rising decoding times: packets without one, or out of order
        // after damage, are left out.
        std::int64_t& last = lastDts_[std::size_t(track)];
        // After 3600 and 7200, another 7200 is left out. That is no failure, and the packet does
        // not enter the tally.
        if (p.dts == AV_NOPTS_VALUE || (last != AV_NOPTS_VALUE && p.dts <= last))
            return true;
        last = p.dts;
        tally(track, p, in_[std::size_t(track)]);
        // The caller's packet is const, so index and times are changed on a copy that shares the
        // data.
        PacketPtr copy(av_packet_clone(&p));
        if (!copy) {
            *why = "out of memory";
            return false;
        }
        copy->stream_index = track;
        copy->pos = -1;
        // From the input's units to the muxer's, which are settled only once start() has written
        // the header.
        av_packet_rescale_ts(copy.get(), in_[std::size_t(track)], format_->streams[track]->time_base);
        // The muxer takes over the packet's reference and may hold it to interleave the tracks, so
        // a write can also fail at a later packet or at the trailer.
        if (const int e = av_interleaved_write_frame(format_, copy.get()); e < 0) {
            *why = "the movie cannot be written: " + errorText(e);
            return false;
        }
        return true;
    }
    bool finish(std::string* why) override
    {
        // A failed write is looked for even when the trailer reports success, and its errno makes
        // the clearer message.
        if (const int e = av_write_trailer(format_); e < 0 || writeFailed_) {
            *why = writeFailed_ ? std::string("the movie cannot be written: ") + std::strerror(writeFailed_)
                                : "the movie cannot be finished: " + errorText(e);
            return false;
        }
        // The flush may call writeBytes once more, so it comes before the close, and writeFailed_
        // is tested again after it. close can itself report a write that failed late.
        avio_flush(format_->pb);
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (!closed || writeFailed_) {
            *why = "the movie cannot be written";
            return false;
        }
        return true;
    }

private:
    static int writeBytes(void* opaque, std::uint8_t* buf, int n)
    {
        auto* s = static_cast<MuxerSink*>(opaque);
        // pwrite takes its position from pos_, so the descriptor's own does not matter and seekTo
        // has only to set a number.
        const ssize_t done = ::pwrite(s->fd_, buf, std::size_t(n), off_t(s->pos_));
        if (done != n) {
            // A short write sets no errno, so it is told as a full disk.
            s->writeFailed_ = done < 0 ? errno : ENOSPC;
            return AVERROR(EIO);
        }
        s->pos_ += std::uint64_t(n);
        // The size is the highest position written: after going back to fill in a field, pos_ lies
        // before it.
        s->end_ = std::max(s->end_, s->pos_);
        return n;
    }
    static std::int64_t seekTo(void* opaque, std::int64_t offset, int whence)
    {
        auto* s = static_cast<MuxerSink*>(opaque);
        if (whence & AVSEEK_SIZE)
            return std::int64_t(s->end_);
        whence &= ~AVSEEK_FORCE;
        const std::int64_t base = whence == SEEK_CUR ? std::int64_t(s->pos_) : whence == SEEK_END ? std::int64_t(s->end_) : 0;
        if (base + offset < 0)
            return AVERROR(EINVAL);
        s->pos_ = std::uint64_t(base + offset);
        return std::int64_t(s->pos_);
    }

    std::string path_;
    AVFormatContext* format_ = nullptr;
    std::vector<AVRational> in_;
    std::vector<std::int64_t> lastDts_;
    int fd_ = -1;
    std::uint64_t pos_ = 0, end_ = 0;
    int writeFailed_ = 0;
};

// Tells a movie's boxes from damage: remuxedContainer follows a size only when the type beside it
// is one of these.
bool isMovieBox(std::uint32_t type)
{
    using movie::fourcc;
    static constexpr movie::FourCC kTopLevel[] = {fourcc("ftyp"), fourcc("moov"), fourcc("mdat"), fourcc("free"),
                                                  fourcc("wide"), fourcc("skip"), fourcc("moof"), fourcc("styp"),
                                                  fourcc("sidx"), fourcc("uuid"), fourcc("pnot")};
    return std::find(std::begin(kTopLevel), std::end(kTopLevel), type) != std::end(kTopLevel);
}

// Whether `count` transport packets follow each other from `at` (188 bytes, or 192 with
// a time stamp before each).
bool transportPacketsAt(const std::vector<std::uint8_t>& head, std::size_t at, int count)
{
    for (const std::size_t packet : {188u, 192u}) {
        // In packets of 192 bytes the sync byte comes after the four of the time stamp. Three
        // packets from 0 need 47 at 0, 188 and 376, or at 4, 196 and 388. A head that ends before
        // count is reached gives no match.
        const std::size_t sync = at + (packet == 192 ? 4 : 0);
        int found = 0;
        while (found < count && sync + found * packet < head.size() && head[sync + found * packet] == 0x47)
            ++found;
        if (found == count)
            return true;
    }
    return false;
}

// The first box of `type` among the boxes in [from, to) of the head; its offset, or to.
std::size_t childBox(const std::vector<std::uint8_t>& head, std::size_t from, std::size_t to, movie::FourCC type)
{
    // All eight bytes of a box header have to lie before `to`, which the caller keeps within the
    // head.
    while (from + 8 <= to) {
        const std::uint32_t size = be32(head.data() + from);
        if (be32(head.data() + from + 4) == type)
            return from;
        // 0 and 1 are special sizes, to the end and 64-bit, and are not followed here. A size of 0
        // would also repeat the same box without end.
        if (size < 8)
            break;
        from += size;
    }
    return to;
}

}  // namespace

// nullopt sends the recording on to the rebuild with a good file. Signatures at byte 0 are tried
// first, then a walk over movie boxes; only when the very first box is not one is the head
// searched for a start behind damage.
std::optional<Container> remuxedContainer(const movie::ByteSource& damaged)
{
    // At most 4 MiB are held; box headers further on are read from the file one at a time.
    std::vector<std::uint8_t> head(std::size_t(std::min<std::uint64_t>(damaged.size(), 4u << 20)));
    if (head.size() < 16 || !damaged.read(0, head.data(), head.size()))
        return std::nullopt;
    const std::uint8_t* h = head.data();
    if (dvFrameLength(h, head.size()))
        return Container::DV;
    if (std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "AVI ", 4) == 0)
        return Container::AVI;
    // The pack start code that opens an MPEG program stream.
    if (be32(h) == 0x000001BA)
        return Container::ProgramStream;
    if (transportPacketsAt(head, 0, 3))
        return Container::TransportStream;
    // A movie: fragments among its top-level boxes, or DV frames in its media data.
    std::uint64_t at = 0;
    for (int boxes = 0; boxes < 64 && at + 16 <= damaged.size(); ++boxes) {
        std::uint8_t box[16];
        if (!damaged.read(at, box, sizeof box))
            break;
        const std::uint32_t type = be32(box + 4);
        if (!isMovieBox(type))
            break;
        if (type == movie::fourcc("moof"))
            return Container::FragmentedMP4;
        std::uint64_t size = be32(box);
        // Size 1 says that the real size is the 64-bit number after the type.
        if (size == 1)
            size = (std::uint64_t(be32(box + 8)) << 32) | be32(box + 12);
        // Looked into as far as the head reaches.
        const std::size_t from = std::size_t(std::min<std::uint64_t>(at + 8, head.size()));
        // Size 0 means up to the end of the file. For a box beyond the head, from and to are both
        // the head's size and nothing is searched.
        const std::size_t to = std::size_t(std::min<std::uint64_t>(size ? at + size : head.size(), head.size()));
        // mvex announces fragments, so the kind is known before a moof is reached.
        if (type == movie::fourcc("moov") && childBox(head, from, to, movie::fourcc("mvex")) != to)
            return Container::FragmentedMP4;
        if (type == movie::fourcc("mdat"))
            for (std::size_t i = from; i + 4 < to; ++i)
                if (h[i] == 0x1F && dvFrameLength(h + i, head.size() - i))
                    return Container::DVInMovie;
        // A box that runs to the end of the file has none after it, and another size under 8
        // cannot lead to one.
        if (size < 8)
            return std::nullopt;
        at += size;
    }
    // at has moved only over known boxes, so this is a movie in which neither fragments nor DV
    // frames turned up.
    if (at > 0)
        return std::nullopt;
    // Damage at the very start: the first whole DV frame, or a run of transport packets
    // long enough not to be chance.
    for (std::size_t i = 1; i + 4 < head.size(); ++i) {
        if (h[i] == 0x1F && dvFrameLength(h + i, head.size() - i))
            return Container::DV;
        if (h[i] == 0x47 && transportPacketsAt(head, i, 16))
            return Container::TransportStream;
    }
    return std::nullopt;
}

// Up to sink->start nothing is on disk and a plain refusal is enough. From there until the rename,
// failures leave through failed(), which removes the temporary file.
RebuildOutcome remux(Container kind, const RebuildRequest& r, std::shared_ptr<movie::ByteSource> damaged,
                     const std::function<void(double)>& progress)
{
    loggedFFmpegErrors();  // FFmpeg's log is counted from here, never printed
    const std::string name = containerName(kind);
    std::shared_ptr<movie::ByteSource> input = damaged;
    movie::FourCC dvCodec = 0;
    std::size_t dvFramesFound = 0;
    const bool dv = kind == Container::DV || kind == Container::DVInMovie;
    if (dv) {
        std::vector<Range> frames = dvFrames(*damaged, progress);
        if (frames.empty())
            return refusal(r, Refused, "no whole DV frame in " + r.damaged);
        std::uint8_t first[4];
        if (!damaged->read(frames.front().offset, first, sizeof first))
            return refusal(r, Failed, "cannot read the damaged file");
        // The first frame's line system and rate name the pictures' codec.
        const bool pal = first[3] & 0x80, fifty = frames.front().length > 12 * kDifSequence;
        // A length above 144000 bytes is possible only with two channels, which makes it 50
        // Mbit/s; the top bit of the fourth byte tells 625 lines from 525.
        dvCodec = movie::fourcc(fifty ? (pal ? "dv5p" : "dv5n") : (pal ? "dvcp" : "dvc "));
        // Counted before the move in the next line empties frames.
        dvFramesFound = frames.size();
        input = std::make_shared<Concatenation>(damaged, std::move(frames));
    }

    // A fragmented movie's header gives its tracks' descriptions.
    std::unique_ptr<movie::Movie> header;
    // MovieSink borrows this header. It is declared before the sink and therefore destroyed after
    // it.
    if (kind == Container::FragmentedMP4) {
        movie::Error e;
        header = movie::Movie::open(damaged, &e);
        if (!header)
            return refusal(r, Refused, "the fragmented movie's header does not read: " + e.message);
    }

    const char* demuxer = dv ? "dv"
        : kind == Container::AVI ? "avi"
        : kind == Container::TransportStream ? "mpegts"
        : kind == Container::ProgramStream ? "mpeg"
                                             : "mov";
    Input in;
    std::string why;
    // The AVI's index may be lost or wrong: its movi chunks are walked instead.
    if (!in.open(input, demuxer, kind == Container::AVI ? AVFMT_FLAG_IGNIDX : 0, &why))
        return refusal(r, Refused, "the " + name + " " + r.damaged + " cannot be read: " + why);
    AVFormatContext* format = in.format();
    // Refused as a whole: addTrack would only leave such pictures out, and the movie would be made
    // of the sound alone.
    if (kind == Container::AVI) {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVCodecParameters* par = format->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id != AV_CODEC_ID_MJPEG)
                return refusal(r, Refused, std::string("this AVI holds ") + avcodec_get_name(par->codec_id)
                                               + " pictures: only MJPEG AVI is rebuilt");
        }
    }

    const std::string folder = folderOf(r.output);
    struct statvfs space {};
    // What will be kept is not known yet, so the whole input's size is the estimate.
    const std::uint64_t needed = damaged->size() + damaged->size() / 50 + (4u << 20);
    if (::statvfs(folder.c_str(), &space) == 0 && std::uint64_t(space.f_bavail) * space.f_frsize < needed)
        return refusal(r, Refused, "not enough free space in " + folder + " for the repaired movie ("
                                       + std::to_string(needed >> 20) + " MB needed)");

    // Made under a temporary name, renamed once whole.
    const std::string temporary = folder + "/." + nameOf(r.output) + ".repairing";
    std::unique_ptr<Sink> sink;
    if (kind == Container::TransportStream || kind == Container::ProgramStream)
        sink = std::make_unique<MuxerSink>(temporary);
    else
        sink = std::make_unique<MovieSink>(temporary, dvCodec, header.get());
    // Track numbers run without gaps while stream numbers include what is left out; -1 marks a
    // stream without a track.
    std::vector<int> trackOf(format->nb_streams, -1);
    std::vector<std::string> leftOut;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* st = format->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        // Subtitle and data streams are passed over without being listed in leftOut.
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)
            continue;
        std::string notHeld;
        if (!sink->addTrack(st, &notHeld)) {
            leftOut.push_back("stream " + std::to_string(i) + ": " + notHeld);
            continue;
        }
        // The summary's size before the push is the new track's number, the same one the sink has
        // just given it.
        trackOf[i] = int(sink->summary.size());
        sink->summary.push_back({avcodec_get_name(st->codecpar->codec_id), 0, 0, 0});
    }
    if (sink->summary.empty())
        return refusal(r, Refused, "the " + name + " " + r.damaged + " holds no track a movie can hold"
                                       + (leftOut.empty() ? std::string() : ": " + leftOut.front()));
    // The sink is destroyed first, which ends its hold on the file, and only then is the name
    // removed.
    auto failed = [&](const std::string& message) {
        sink.reset();
        ::unlink(temporary.c_str());
        return refusal(r, Failed, message);
    };
    if (!sink->start(&why))
        return failed(why);

    // A judge's callback returns nothing, so this flag carries a failed write out of it. Later
    // packets are then ignored, and why keeps the first reason.
    bool writeFailed = false;
    std::vector<std::unique_ptr<Judge>> judges(format->nb_streams);
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const int track = trackOf[i];
        if (track < 0)
            continue;
        // track is captured by value, since the loop's variable is gone when the judge calls back.
        judges[i] = std::make_unique<Judge>(format->streams[i]->codecpar, [&, track](PacketPtr p) {
            if (!writeFailed && !sink->write(track, *p, &why))
                writeFailed = true;
        });
    }

    PacketPtr packet(av_packet_alloc());
    std::string stopped;
    std::uint64_t reported = 0;
    const std::uint64_t size = in.size();
    // A demuxer that fails on one packet (beyond a cut, inside damage) may read the next:
    // reading ends after a long run of failures, or at the end.
    constexpr int kFailuresInARow = 4096;
    for (int failures = 0;;) {
        const int e = av_read_frame(format, packet.get());
        if (e < 0) {
            // Only the first error before the end is kept for the report; reading goes on.
            if (e != AVERROR_EOF && stopped.empty())
                stopped = "a read failed at byte " + std::to_string(in.position()) + ": " + errorText(e);
            // The end of the file counts as a failure too, so an ordinary end is also reached
            // after 4096 such answers in a row.
            if (++failures == kFailuresInARow)
                break;
            continue;
        }
        failures = 0;
        const unsigned stream = unsigned(packet->stream_index);
        // Some demuxers add streams while reading. Those lie beyond the judges made at the start
        // and are passed over.
        if (stream < judges.size() && judges[stream]) {
            // The judge may hold a packet as long as a group lasts, so each gets its own, and
            // packet is used again for the next read.
            PacketPtr taken(av_packet_alloc());
            av_packet_move_ref(taken.get(), packet.get());
            judges[stream]->take(std::move(taken));
        }
        av_packet_unref(packet.get());
        if (writeFailed)
            return failed(why);
        if (progress && size > 0 && in.position() > reported + size / 100) {
            reported = in.position();
            // For DV this is the second half, after the search in dvFrames: it runs from 0.5 to
            // 1.0, for the others from 0 to 1.0.
            progress((dv ? 0.5 : 0.0) + (dv ? 0.5 : 1.0) * double(reported) / double(size));
        }
    }
    long long dropped = 0;
    for (const std::unique_ptr<Judge>& j : judges)
        if (j) {
            // Hands on each stream's last group, so it has to come before sink->finish, and
            // dropped is final only after it.
            j->finish();
            dropped += j->dropped;
        }
    if (writeFailed)
        return failed(why);
    const bool finished = sink->finish(&why);
    // Copied, because the sink is destroyed before the report is made.
    const std::vector<TrackSummary> summaries = sink->summary;
    long long kept = 0;
    for (const TrackSummary& s : summaries)
        kept += s.packets;
    // Looked at before `finished`: when nothing decoded, this reason tells more than the writer's.
    if (kept == 0)
        return failed("no packet of the " + name + " " + r.damaged + " decodes");
    if (!finished)
        return failed(why);
    // The sink lets go of the file before it is renamed.
    sink.reset();
    if (const std::string reason = putInPlace(temporary, r.output); !reason.empty())
        return refusal(r, Failed, "cannot put the repaired movie at " + r.output + ": " + reason);

    std::string tracksJson, summary;
    for (const TrackSummary& s : summaries) {
        if (s.packets == 0)
            continue;
        char seconds[32];
        // A track whose packets carried no times has first and end at 0 and is told as 0.000.
        std::snprintf(seconds, sizeof seconds, "%.3f", std::max(0.0, s.end - s.first));
        tracksJson += std::string(tracksJson.empty() ? "" : ", ") + "{\"codec\": " + jsonText(s.codec)
            + ", \"packets\": " + std::to_string(s.packets) + ", \"seconds\": " + seconds + "}";
        summary += std::string(summary.empty() ? "" : ", ") + s.codec + " " + std::to_string(s.packets) + " packets ("
            + seconds + " s)";
    }
    std::string leftOutJson;
    for (const std::string& s : leftOut)
        leftOutJson += std::string(leftOutJson.empty() ? "" : ", ") + jsonText(s);
    RebuildOutcome o;
    o.status = Repaired;
    o.message = "remuxed from " + name + ": " + summary;
    if (dv)
        o.message += "; " + std::to_string(dvFramesFound) + " whole DV frames found";
    // These are the packets the judges left out; those MuxerSink passed over for their decoding
    // times are not among them.
    if (dropped)
        o.message += "; " + std::to_string(dropped) + " packets that do not decode left out";
    if (!stopped.empty())
        o.message += "; " + stopped + ", reading went on";
    // "stopped" appears only when a read failed before the end, so a reader of the JSON has to
    // take it as optional.
    o.json = "{\"damaged\": " + jsonText(r.damaged) + ", \"output\": " + jsonText(r.output)
        + ", \"status\": \"repaired\", \"container\": " + jsonText(name) + ", \"tracks\": [" + tracksJson
        + "], \"packets left out\": " + std::to_string(dropped) + ", \"left out\": [" + leftOutJson + "]"
        + (stopped.empty() ? std::string() : ", \"stopped\": " + jsonText(stopped)) + "}";
    return o;
}

}  // namespace repair
