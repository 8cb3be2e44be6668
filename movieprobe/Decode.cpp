// The current frame of a movie: FFmpeg decodes the first picture of its first
// video track.
#include "movieprobe/Probe.h"

#include "platform/foundation/FileSystemPosix.h"
#include "platform/movie/Decoders.h"
#include "platform/movie/Movie.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace movieprobe {

namespace {

// The containers a movie framework opens as movies. Raw elementary streams (H.264,
// MPEG video, MP3 ...) are left out: FFmpeg would find them in almost any bytes,
// a damaged movie's media data included.
constexpr const char* kMovieContainers = "mov,avi,dv,mpeg,wav,aiff";

// How many packets of the video track may pass before we give up on a picture.
constexpr int kPacketBudget = 64;
constexpr int kTolerantPacketBudget = 1024;

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// The file's bytes from `base` on, for FFmpeg: reads and seeks never leave the window.
struct FileWindow {
    int fd = -1;
    std::int64_t base = 0;
    std::int64_t size = 0;  // of the window
    std::int64_t pos = 0;
    // Reads past this many bytes fail (a negative limit: none), and say so.
    std::int64_t readLimit = -1;
    std::int64_t bytesRead = 0;
    bool overLimit = false;
    ~FileWindow()
    {
        if (fd >= 0)
            ::close(fd);
    }

    static int read(void* opaque, std::uint8_t* buf, int n)
    {
        auto* w = static_cast<FileWindow*>(opaque);
        const std::int64_t left = w->size - w->pos;
        if (left <= 0)
            return AVERROR_EOF;
        if (w->readLimit >= 0 && w->bytesRead + n > w->readLimit) {
            w->overLimit = true;
            return AVERROR_EXIT;
        }
        const ssize_t got = ::pread(w->fd, buf, size_t(std::min<std::int64_t>(n, left)), w->base + w->pos);
        if (got <= 0)
            return got == 0 ? AVERROR_EOF : AVERROR(errno);
        w->pos += got;
        w->bytesRead += got;
        return int(got);
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence)
    {
        auto* w = static_cast<FileWindow*>(opaque);
        std::int64_t to = 0;
        switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return w->size;
        case SEEK_SET: to = offset; break;
        case SEEK_CUR: to = w->pos + offset; break;
        case SEEK_END: to = w->size + offset; break;
        default: return AVERROR(EINVAL);
        }
        if (to < 0)
            return AVERROR(EINVAL);
        w->pos = to;
        return to;
    }
};

// A decoder fed packet by packet until it gives its first picture.
class FrameDecoder {
public:
    bool open(const AVCodecParameters* parameters, bool tolerant)
    {
        const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
        if (!codec)
            return false;
        context_.reset(avcodec_alloc_context3(codec));
        if (!context_ || avcodec_parameters_to_context(context_.get(), parameters) < 0)
            return false;
        // One thread: the first picture comes out at once, and starting a thread per
        // core costs more than it saves on one picture.
        context_->thread_count = 1;
        if (tolerant)
            context_->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
        frame_.reset(av_frame_alloc());
        return frame_ && avcodec_open2(context_.get(), codec, nullptr) >= 0;
    }

    // Feeds one packet (null drains the decoder at the end of the data) and answers
    // true once the picture wanted is out: the first one after `skip` others.
    bool feed(const AVPacket* packet, std::uint32_t* skip = nullptr)
    {
        const int sent = avcodec_send_packet(context_.get(), packet);
        if (sent < 0 && sent != AVERROR(EAGAIN) && packet)
            return false;  // a damaged packet: try the next one
        while (avcodec_receive_frame(context_.get(), frame_.get()) >= 0) {
            if (!skip || *skip == 0)
                return true;
            --*skip;
        }
        return false;
    }

    // After an intra-only track's packet: its picture, drained out at once (no
    // later packet can come before it); nothing drained leaves the decoder ready
    // for the next packet.
    bool drain()
    {
        if (feed(nullptr))
            return true;
        avcodec_flush_buffers(context_.get());
        return false;
    }

    std::optional<RgbImage> picture() const
    {
        const AVFrame* f = frame_.get();
        if (f->width <= 0 || f->height <= 0 || f->format < 0)
            return std::nullopt;
        SwsContext* sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                         AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws)
            return std::nullopt;
        RgbImage image;
        image.width = f->width;
        image.height = f->height;
        // The frame's own pixel shape, else the stream's (DV says it once).
        AVRational aspect = f->sample_aspect_ratio;
        if (aspect.num <= 0 || aspect.den <= 0)
            aspect = context_->sample_aspect_ratio;
        if (aspect.num > 0 && aspect.den > 0 && aspect.num <= 255 * aspect.den && aspect.den <= 255 * aspect.num) {
            image.aspectNum = aspect.num;
            image.aspectDen = aspect.den;
        }
        image.rgb.resize(std::size_t(f->width) * std::size_t(f->height) * 3);
        std::uint8_t* planes[4] = {image.rgb.data(), nullptr, nullptr, nullptr};
        int strides[4] = {f->width * 3, 0, 0, 0};
        const int rows = sws_scale(sws, f->data, f->linesize, 0, f->height, planes, strides);
        sws_freeContext(sws);
        if (rows != f->height)
            return std::nullopt;
        return image;
    }

private:
    std::unique_ptr<AVCodecContext, CodecCloser> context_;
    FramePtr frame_;
};

// Whether the container marks every sample of the track a key frame.
bool intraOnly(AVStream* stream)
{
    const int n = avformat_index_get_entries_count(stream);
    for (int i = 0; i < n; ++i)
        if (!(avformat_index_get_entry(stream, i)->flags & AVINDEX_KEYFRAME))
            return false;
    return n > 0;
}

// Whether an H.264 sample in length-prefixed form (`lengthSize` bytes a length) is
// made of whole NAL units none of which is a sequence parameter set; false too for
// a sample the decoder would take for a decoder configuration of its own.
bool withoutSequenceSets(const std::uint8_t* data, int size, int lengthSize)
{
    if (size >= 9 && data[0] == 1 && data[2] == 0 && (data[4] & 0xFC) == 0xFC)
        return false;
    int at = 0;
    while (at < size) {
        if (size - at < lengthSize)
            return false;
        std::uint32_t length = 0;
        for (int k = 0; k < lengthSize; ++k)
            length = (length << 8) | data[at + k];
        at += lengthSize;
        if (length == 0 || length > std::uint32_t(size - at))
            return false;
        const int type = data[at] & 0x1F;
        if (type == 7 || type == 13 || type == 15)
            return false;
        at += int(length);
    }
    return true;
}

// The NAL length size of an 'avcC' configuration that holds exactly one sequence
// parameter set; 0 for any other configuration.
int singleSetLengthSize(const AVCodecParameters* parameters)
{
    const std::uint8_t* c = parameters->extradata;
    if (!c || parameters->extradata_size < 7 || c[0] != 1 || (c[5] & 0x1F) != 1)
        return 0;
    return (c[4] & 3) + 1;
}

// The most samples a movie may have for the quick look below.
constexpr int kQuickSamples = 64;

// The first picture of a key-frames-only H.264 movie (a preview movie as the
// parsers write it), without FFmpeg's stream analysis, which decodes pictures only
// to learn what the sample description already says. Taken only where it cannot
// differ from the analysed look: one track, its decoder configuration with one
// sequence parameter set and no sample with a set of its own (so no later set can
// change the range or colour space the first picture's pixel format follows), and
// the picture from the very first sample (which the analysis would have decoded
// too, finding the stream's parameters).
struct QuickLook {
    bool tried = false;  // samples were read: the analysed look must open the movie afresh
    std::optional<RgbImage> picture;
};

QuickLook quickFirstFrame(AVFormatContext* format)
{
    QuickLook look;
    if (format->nb_streams != 1 || std::strncmp(format->iformat->name, "mov,", 4) != 0)
        return look;
    AVStream* stream = format->streams[0];
    const AVCodecParameters* parameters = stream->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_VIDEO || parameters->codec_id != AV_CODEC_ID_H264 ||
        (stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
        return look;
    const int lengthSize = singleSetLengthSize(parameters);
    const int samples = avformat_index_get_entries_count(stream);
    if (lengthSize == 0 || samples > kQuickSamples || !intraOnly(stream))
        return look;

    PacketPtr packet(av_packet_alloc());
    FrameDecoder decoder;
    if (!packet || !decoder.open(parameters, false))
        return look;
    look.tried = true;
    if (av_read_frame(format, packet.get()) < 0)
        return look;
    const bool clean = withoutSequenceSets(packet->data, packet->size, lengthSize);
    const bool got = clean && (decoder.feed(packet.get()) || decoder.drain());
    av_packet_unref(packet.get());
    if (!got)
        return look;
    int read = 1;
    while (av_read_frame(format, packet.get()) >= 0) {
        const bool ok = ++read <= kQuickSamples && withoutSequenceSets(packet->data, packet->size, lengthSize);
        av_packet_unref(packet.get());
        if (!ok)
            return look;
    }
    look.picture = decoder.picture();
    return look;
}

#if LIBAVFORMAT_VERSION_MAJOR <= 60  // the probe functions are reachable up to here
// Whether FFmpeg would fail to open the window as a movie, known cheaply: where no
// format's signature is found FFmpeg's probe tries each of the formats it knows at
// every doubling of the data up to 1 MiB (tens of milliseconds), to pick at last the
// QuickTime reader for the file's name, which then fails on the data. The answer is
// certain when none of our movie formats but QuickTime's can be picked at any probe
// size (they all score nothing) and QuickTime's reader, told to read the window,
// fails: whichever format the probe picks, the opening fails. False otherwise (the
// full opening then decides).
bool certainlyNoMovie(const FileWindow& window, const char* path)
{
    constexpr std::int64_t kProbeMin = 2048, kProbeMax = 1 << 20;
    const std::int64_t available = std::min(window.size, kProbeMax);
    std::vector<std::uint8_t> data(std::size_t(available) + AVPROBE_PADDING_SIZE, 0);
    const std::int64_t head = std::min(available, kProbeMin);
    if (::pread(window.fd, data.data(), std::size_t(head), window.base) != head ||
        (head >= 3 && std::memcmp(data.data(), "ID3", 3) == 0))
        return false;
    const AVInputFormat* quickTime = nullptr;
    std::vector<const AVInputFormat*> others;
    void* at = nullptr;
    while (const AVInputFormat* f = av_demuxer_iterate(&at)) {
        if (av_match_list(f->name, kMovieContainers, ',') <= 0)
            continue;
        if (std::strcmp(f->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0)
            quickTime = f;
        else if (!f->read_probe || (f->extensions && av_match_ext(path, f->extensions)))
            return false;  // it may score without its signature
        else
            others.push_back(f);
    }
    if (!quickTime || !quickTime->read_probe)
        return false;
    // A movie's own signature ends the probe at once: nothing to save.
    AVProbeData first{};
    first.filename = path;
    first.buf = data.data();
    first.buf_size = int(head);
    if (quickTime->read_probe(&first) > AVPROBE_SCORE_RETRY)
        return false;
    if (available > head &&
        ::pread(window.fd, data.data() + head, std::size_t(available - head), window.base + head) != available - head)
        return false;
    for (std::int64_t size = kProbeMin;; size *= 2) {
        const std::int64_t n = std::min(size, available);
        std::vector<std::uint8_t> buffer(data.begin(), data.begin() + n);
        buffer.resize(std::size_t(n) + AVPROBE_PADDING_SIZE, 0);
        AVProbeData probe{};
        probe.filename = path;
        probe.buf = buffer.data();
        probe.buf_size = int(n);
        for (const AVInputFormat* f : others)
            if (f->read_probe(&probe) != 0)
                return false;
        if (n == available)
            break;
    }

    // A reader that fails on what is no movie reads little: one that reads on (a
    // chain of small boxes through the whole file) is left to the full opening.
    constexpr int kBufferSize = 1 << 20;
    constexpr std::int64_t kReadLimit = 4 << 20;
    FileWindow copy;
    copy.fd = ::dup(window.fd);
    copy.base = window.base;
    copy.size = window.size;
    copy.readLimit = kReadLimit;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
    AVIOContext* io = buffer && copy.fd >= 0 ? avio_alloc_context(buffer, kBufferSize, 0, &copy, &FileWindow::read,
                                                                 nullptr, &FileWindow::seek)
                                             : nullptr;
    if (!io) {
        av_free(buffer);
        return false;
    }
    AVFormatContext* raw = avformat_alloc_context();
    bool fails = false;
    if (raw) {
        raw->pb = io;
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;
        // A failed opening frees the context itself.
        fails = avformat_open_input(&raw, path, quickTime, nullptr) < 0;
        if (!fails)
            avformat_close_input(&raw);
    }
    av_freep(&io->buffer);
    avio_context_free(&io);
    return fails && !copy.overLimit;
}
#endif

}  // namespace

std::optional<RgbImage> firstFrameWithFFmpeg(const std::string& path, std::int64_t offset, bool* opened,
                                             bool tolerant, bool quickTried)
{
    *opened = false;
    av_log_set_level(AV_LOG_QUIET);

    auto window = std::make_unique<FileWindow>();
    window->fd = fsutil::openRegular(path.c_str());
    struct stat st {};
    if (window->fd < 0 || ::fstat(window->fd, &st) != 0 || st.st_size <= offset)
        return std::nullopt;
    window->base = offset;
    window->size = st.st_size - offset;
#if LIBAVFORMAT_VERSION_MAJOR <= 60
    if (!tolerant && !quickTried && certainlyNoMovie(*window, path.c_str()))
        return std::nullopt;
#endif

    constexpr int kBufferSize = 1 << 20;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
    if (!buffer)
        return std::nullopt;
    AVIOContext* io = avio_alloc_context(buffer, kBufferSize, 0, window.get(), &FileWindow::read, nullptr,
                                         &FileWindow::seek);
    if (!io) {
        av_free(buffer);
        return std::nullopt;
    }
    struct IoFree {
        void operator()(AVIOContext* c) const
        {
            av_freep(&c->buffer);
            avio_context_free(&c);
        }
    };
    std::unique_ptr<AVIOContext, IoFree> ioOwner(io);

    AVFormatContext* raw = avformat_alloc_context();
    if (!raw)
        return std::nullopt;
    raw->pb = io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->format_whitelist = av_strdup(kMovieContainers);
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return std::nullopt;  // the context is freed on failure
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    if (!tolerant && !quickTried) {
        QuickLook look = quickFirstFrame(format.get());
        if (look.picture) {
            *opened = true;
            return look.picture;
        }
        if (look.tried) {
            // The analysed look from the start, as if the quick one had never been.
            format.reset();
            return firstFrameWithFFmpeg(path, offset, opened, tolerant, true);
        }
    }
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        return std::nullopt;
    *opened = true;

    int stream = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* s = format->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            stream = int(i);
            break;
        }
    }
    if (stream < 0)
        return std::nullopt;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (int(i) != stream)
            format->streams[i]->discard = AVDISCARD_ALL;

    FrameDecoder decoder;
    if (!decoder.open(format->streams[stream]->codecpar, tolerant))
        return std::nullopt;
    PacketPtr packet(av_packet_alloc());
    if (!packet)
        return std::nullopt;
    int budget = tolerant ? kTolerantPacketBudget : kPacketBudget;
    // Key frames only (a preview movie's samples): the first picture is the first
    // packet's, without waiting for the reordering delay its stream declares.
    const bool intra = intraOnly(format->streams[stream]);
    while (budget > 0 && av_read_frame(format.get(), packet.get()) >= 0) {
        const bool ours = packet->stream_index == stream;
        const bool got = ours && (decoder.feed(packet.get()) || (intra && decoder.drain()));
        av_packet_unref(packet.get());
        if (got)
            return decoder.picture();
        budget -= ours;
    }
    if (decoder.feed(nullptr))
        return decoder.picture();
    return std::nullopt;
}

std::optional<RgbImage> firstFrameFromSamples(const std::string& moviePath, bool tolerant)
{
    av_log_set_level(AV_LOG_QUIET);
    std::unique_ptr<movie::Movie> m = movie::Movie::open(moviePath);
    if (!m)
        return std::nullopt;
    movie::Track* track = m->indTrackType(1, movie::fourcc("vide"));
    if (!track)
        return std::nullopt;
    const movie::SampleDescription description = track->firstSampleDescription();
    const std::optional<movie::DecoderComponent> component = movie::findImporterComponent(description.codecType());
    if (!component || !component->video)
        return std::nullopt;

    struct ParametersFree {
        void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
    };
    std::unique_ptr<AVCodecParameters, ParametersFree> parameters(avcodec_parameters_alloc());
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = AVCodecID(component->codecId);
    parameters->codec_tag = description.codecType();
    parameters->width = description.width();
    parameters->height = description.height();
    // The decoder configuration that some codecs keep beside their description.
    for (const movie::FourCC box : {movie::fourcc("avcC"), movie::fourcc("hvcC"), movie::fourcc("glbl")}) {
        const auto extension = description.extension(box);
        if (!extension || extension->empty())
            continue;
        parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(extension->size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!parameters->extradata)
            return std::nullopt;
        std::memcpy(parameters->extradata, extension->data(), extension->size());
        parameters->extradata_size = int(extension->size());
        break;
    }

    // The current frame is the one at movie time 0: where the track's first edit
    // that shows media begins. Decoding starts at the sync sample before it.
    const movie::SampleTable& table = track->samples();
    std::uint64_t mediaStart = 0;
    for (const movie::Edit& edit : track->edits()) {
        if (edit.mediaTime >= 0 && edit.duration > 0) {
            mediaStart = std::uint64_t(edit.mediaTime);
            break;
        }
    }
    const std::uint32_t target = table.sampleAtTime(mediaStart).value_or(1);
    std::uint32_t first = target;
    while (first > 1 && !table.isSync(first).value_or(true))
        --first;
    std::uint32_t skip = target - first;

    FrameDecoder decoder;
    if (!decoder.open(parameters.get(), tolerant))
        return std::nullopt;
    PacketPtr packet(av_packet_alloc());
    std::vector<std::uint8_t> bytes;
    const std::uint64_t budget = std::uint64_t(skip) + (tolerant ? kTolerantPacketBudget : kPacketBudget);
    const std::uint32_t last = std::uint32_t(std::min<std::uint64_t>(table.sampleCount(), first + budget));
    for (std::uint32_t sample = first; sample <= last; ++sample) {
        if (!m->readSample(*track, sample, bytes) || bytes.empty())
            continue;
        if (av_new_packet(packet.get(), int(bytes.size())) < 0)
            return std::nullopt;
        std::memcpy(packet->data, bytes.data(), bytes.size());
        packet->pts = packet->dts = sample;
        const bool got = decoder.feed(packet.get(), &skip);
        av_packet_unref(packet.get());
        if (got)
            return decoder.picture();
    }
    if (decoder.feed(nullptr, &skip))
        return decoder.picture();
    return std::nullopt;
}

}  // namespace movieprobe
