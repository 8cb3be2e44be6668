/*
 * Decodes a movie from end to end with FFmpeg and reports how that went. checkMovie opens the
 * file, sets up a decoder for each video and audio stream that has one, sends the packets in the
 * order they are read and finally flushes the decoders. Errors do not stop the decoding: they are
 * counted, and the first one's text is kept. On the way a picture near the middle of the video is
 * held by reference, to be written as a PNG at the end. One frame and one packet serve the whole
 * run, so each is released before its next use.
 */
#include "repair/MovieCheck.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <memory>
#include <vector>

namespace repair {

namespace {

// These FFmpeg functions take the address of a pointer and null it. The deleters get the pointer
// by value and pass the address of that copy.
struct FormatDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Codec = std::unique_ptr<AVCodecContext, CodecDeleter>;

std::string errorText(int code)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// One picture as a PNG file, through RGB.
bool writeStill(const AVFrame* picture, const std::string& path)
{
    const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!png || picture->width <= 0 || picture->height <= 0)
        return false;
    Codec encoder(avcodec_alloc_context3(png));
    Frame rgb(av_frame_alloc());
    Packet out(av_packet_alloc());
    if (!encoder || !rgb || !out)
        return false;
    encoder->width = picture->width;
    encoder->height = picture->height;
    encoder->pix_fmt = AV_PIX_FMT_RGB24;
    // The encoder wants a time base even for a single picture; its value does not change the
    // image.
    encoder->time_base = {1, 25};
    if (avcodec_open2(encoder.get(), png, nullptr) < 0)
        return false;
    // Format and size must be set before av_frame_get_buffer, which works out the planes from
    // them.
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = picture->width;
    rgb->height = picture->height;
    if (av_frame_get_buffer(rgb.get(), 0) < 0)
        return false;
    // Both sides have the same size, so just the pixel format changes.
    SwsContext* scale = sws_getContext(picture->width, picture->height, AVPixelFormat(picture->format), rgb->width,
                                       rgb->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scale)
        return false;
    sws_scale(scale, picture->data, picture->linesize, 0, picture->height, rgb->data, rgb->linesize);
    sws_freeContext(scale);
    // PNG codes each picture by itself, so one frame in gives one packet out and no flush is
    // needed.
    if (avcodec_send_frame(encoder.get(), rgb.get()) < 0 || avcodec_receive_packet(encoder.get(), out.get()) < 0)
        return false;
    // Made whole under a temporary name, then put in place.
    const std::string temporary = path + ".writing";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(out->data, 1, std::size_t(out->size), f) == std::size_t(out->size);
    // fclose comes first so that the file is closed in every case, and because buffered bytes may
    // fail to reach the disk only then. Any failure removes the temporary file and leaves `path`
    // as it was.
    if (std::fclose(f) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

MovieCheck checkMovie(const std::string& movie, const std::string& still, const std::function<void(double)>& progress)
{
    MovieCheck check;
    AVFormatContext* opened = nullptr;
    if (const int e = avformat_open_input(&opened, movie.c_str(), nullptr, nullptr); e < 0) {
        check.why = "the movie does not open: " + errorText(e);
        return check;
    }
    // Taken over only now, as avformat_open_input frees the context itself when it fails.
    std::unique_ptr<AVFormatContext, FormatDeleter> format(opened);
    if (const int e = avformat_find_stream_info(format.get(), nullptr); e < 0) {
        check.why = "the movie's tracks cannot be read: " + errorText(e);
        return check;
    }
    check.opened = true;
    // The duration counts in units of AV_TIME_BASE, a millionth of a second: 12500000 gives 12.5.
    // An unknown one is negative and leaves the field alone.
    if (format->duration > 0)
        check.seconds = double(format->duration) / AV_TIME_BASE;

    // A decoder for each picture and sound track, refusing any damage it notices.
    std::vector<Codec> decoders(format->nb_streams);
    int video = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* par = format->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        // A stream whose decoder cannot be set up keeps an empty slot, and its packets are passed
        // over below without counting as errors.
        Codec c(codec ? avcodec_alloc_context3(codec) : nullptr);
        if (!c || avcodec_parameters_to_context(c.get(), par) < 0)
            continue;
        // Set before avcodec_open2: damage is to come back as an error and embedded checksums are
        // to be compared. SHOW_ALL also brings out the frames before the first key frame, which
        // would otherwise be dropped unseen.
        c->err_recognition |= AV_EF_EXPLODE | AV_EF_CRCCHECK;
        c->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
        if (avcodec_open2(c.get(), codec, nullptr) < 0)
            continue;
        if (video < 0 && par->codec_type == AVMEDIA_TYPE_VIDEO)
            video = int(i);
        decoders[i] = std::move(c);
    }
    // Zero when the container does not give the count.
    const long long pictures = video >= 0 ? format->streams[video]->nb_frames : 0;
    long long picturesSeen = 0;
    Frame frame(av_frame_alloc());
    Frame middle(av_frame_alloc());
    Packet packet(av_packet_alloc());
    if (!frame || !middle || !packet) {
        check.why = "out of memory";
        return check;
    }
    const std::int64_t size = format->pb ? avio_size(format->pb) : 0;
    std::int64_t reported = 0;

    // Counts every failure but keeps the first text, which later ones often merely follow from.
    auto failed = [&](const std::string& what) {
        if (check.errors++ == 0)
            check.why = what;
    };
    auto drain = [&](unsigned track) {
        AVCodecContext* c = decoders[track].get();
        for (;;) {
            const int e = avcodec_receive_frame(c, frame.get());
            // Neither is a failure: the decoder wants another packet, or it has been flushed to
            // its end.
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF)
                return;
            if (e < 0)
                return failed("a packet of track " + std::to_string(track) + " does not decode: " + errorText(e));
            if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags)
                failed("a frame of track " + std::to_string(track) + " decodes damaged");
            if (int(track) == video && !still.empty()) {
                // The picture nearest the middle, or the last one when the count is unknown.
                if (pictures <= 0 || picturesSeen <= pictures / 2) {
                    // With 100 pictures this runs while picturesSeen is 0 to 50, so the 51st
                    // stays. The old reference must go before av_frame_ref fills the frame again;
                    // the new one keeps the picture's buffer alive without copying it.
                    av_frame_unref(middle.get());
                    av_frame_ref(middle.get(), frame.get());
                }
                ++picturesSeen;
            }
            av_frame_unref(frame.get());
        }
    };
    auto send = [&](unsigned track, const AVPacket* p) {
        // Draining after each packet makes room in the decoder for the next.
        if (const int e = avcodec_send_packet(decoders[track].get(), p); e < 0 && e != AVERROR_EOF)
            failed("a packet of track " + std::to_string(track) + " does not decode: " + errorText(e));
        drain(track);
    };

    for (;;) {
        const int e = av_read_frame(format.get(), packet.get());
        if (e == AVERROR_EOF)
            break;
        // A read error ends the loop, but the decoders are still flushed and the still is still
        // written.
        if (e < 0) {
            failed("the movie cannot be read to its end: " + errorText(e));
            break;
        }
        const unsigned track = unsigned(packet->stream_index);
        if (track < decoders.size() && decoders[track]) {
            ++check.packets;
            send(track, packet.get());
        }
        // Reports about once per hundredth of the file: with 50000000 bytes, when the position has
        // moved more than 500000 past the last report. Requiring that advance keeps the values
        // rising, and an unknown position of -1 reports nothing.
        if (progress && size > 0 && packet->pos > reported + size / 100) {
            reported = packet->pos;
            progress(double(packet->pos) / double(size));
        }
        av_packet_unref(packet.get());
    }
    // A null packet flushes a decoder, bringing out the pictures it held back for reordering.
    for (unsigned i = 0; i < decoders.size(); ++i)
        if (decoders[i])
            send(i, nullptr);
    if (check.packets == 0 && check.why.empty())
        check.why = "the movie has no picture or sound to decode";
    // The width is still 0 when no picture was decoded. A still that cannot be written shows in
    // stillWritten and does not count as an error of the movie.
    if (!still.empty() && middle->width > 0)
        check.stillWritten = writeStill(middle.get(), still);
    if (progress)
        progress(1.0);
    return check;
}

}  // namespace repair
