// Writing the preview movie, the fallback sample descriptions and the reference
// movies' descriptions.
#include "parsers/PreviewMovie.h"
#include "platform/foundation/Log.h"
#include "platform/movie/FFmpegLibrary.h"

#include "parsers/VideoParser.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Resources.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QtEndian>
#include <cstdio>
#include <future>

std::vector<std::uint8_t> avcConfiguration(const uint8_t* data, int size)
{
    if (size > 0 && data[0] == 1)
        return {data, data + size};
    std::vector<std::vector<std::uint8_t>> sps, pps;
    int i = 0;
    auto startCodeAt = [&](int at) { return at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1; };
    while (i < size && !startCodeAt(i))
        ++i;
    while (i < size) {
        const int begin = i + 3;
        int end = begin;
        while (end < size && !startCodeAt(end))
            ++end;
        int last = end;
        while (last > begin && data[last - 1] == 0)  // the zero before a 4-byte start code
            --last;
        if (last > begin) {
            const int type = data[begin] & 0x1f;
            if (type == 7)
                sps.emplace_back(data + begin, data + last);
            else if (type == 8)
                pps.emplace_back(data + begin, data + last);
        }
        i = end;
    }
    if (sps.empty() || pps.empty() || sps[0].size() < 4)
        return {};
    std::vector<std::uint8_t> out = {1, sps[0][1], sps[0][2], sps[0][3], 0xff, std::uint8_t(0xe0 | sps.size())};
    auto put = [&out](const std::vector<std::uint8_t>& nal) {
        out.push_back(std::uint8_t(nal.size() >> 8));
        out.push_back(std::uint8_t(nal.size()));
        out.insert(out.end(), nal.begin(), nal.end());
    };
    for (const auto& s : sps)
        put(s);
    out.push_back(std::uint8_t(pps.size()));
    for (const auto& p : pps)
        put(p);
    return out;
}

namespace {

using movie::ffmpeg::Library;

movie::SampleDescription encodeBlackFrame(const Library& av, const AVCodec* encoder, AVPixelFormat format,
                                          movie::FourCC codecType, int width, int height);

// Encodes one black frame (of H.264 only opens the encoder); answers the description,
// or an empty one when the encoder does not exist or refuses the size.
movie::SampleDescription blackFrameDescription(const Library& av, AVCodecID id, movie::FourCC codecType, int width,
                                               int height)
{
    const AVCodec* encoder = av.avcodec_find_encoder(id);
    if (!encoder || width <= 0 || height <= 0)
        return {};
    // Some encoders take a size only in one of their pixel formats (DV: 4:2:0 for
    // PAL, 4:1:1 for NTSC): try them in turn.
    const AVPixelFormat fallback[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    const AVPixelFormat* formats = encoder->pix_fmts ? encoder->pix_fmts : fallback;
    for (; *formats != AV_PIX_FMT_NONE; ++formats) {
        const movie::SampleDescription d = encodeBlackFrame(av, encoder, *formats, codecType, width, height);
        if (!d.empty())
            return d;
    }
    return {};
}

movie::SampleDescription encodeBlackFrame(const Library& av, const AVCodec* encoder, AVPixelFormat format,
                                          movie::FourCC codecType, int width, int height)
{
    const AVCodecID id = encoder->id;
    AVCodecContext* ctx = av.avcodec_alloc_context3(encoder);
    AVFrame* picture = av.av_frame_alloc();
    AVPacket* packet = av.av_packet_alloc();
    movie::SampleDescription description;
    ctx->width = width;
    ctx->height = height;
    ctx->time_base = AVRational{1, 25};
    ctx->pix_fmt = format;
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->thread_count = 1;
    AVDictionary* options = nullptr;
    if (id == AV_CODEC_ID_H264)
        av.av_dict_set(&options, "preset", "ultrafast", 0);
    if (av.avcodec_open2(ctx, encoder, &options) == 0) {
        picture->format = ctx->pix_fmt;
        picture->width = width;
        picture->height = height;
        if (av.av_frame_get_buffer(picture, 0) == 0) {
            ptrdiff_t lines[4];
            for (int k = 0; k < 4; ++k)
                lines[k] = picture->linesize[k];
            av.av_image_fill_black(picture->data, lines, ctx->pix_fmt, AVCOL_RANGE_MPEG, width, height);
            // H.264's description holds only its parameter sets, the encoder's global
            // header, there once it is open: its picture is never encoded.
            bool encoded = id == AV_CODEC_ID_H264 || (av.avcodec_send_frame(ctx, picture) == 0 &&
                                                      av.avcodec_send_frame(ctx, nullptr) == 0 &&
                                                      av.avcodec_receive_packet(ctx, packet) == 0);
            if (encoded) {
                std::vector<std::uint8_t> extensions;
                if (id == AV_CODEC_ID_H264) {
                    const auto config = avcConfiguration(ctx->extradata, ctx->extradata_size);
                    if (config.empty())
                        encoded = false;
                    else
                        extensions = movie::makeBox(movie::fourcc("avcC"), config);
                }
                if (encoded)
                    description = movie::SampleDescription::video(codecType, std::uint16_t(width),
                                                                  std::uint16_t(height), 24, {}, extensions);
            }
        }
    }
    av.av_dict_free(&options);
    av.av_packet_free(&packet);
    av.av_frame_free(&picture);
    av.avcodec_free_context(&ctx);
    return description;
}

movie::SampleDescription withCodecType(const movie::SampleDescription& d, movie::FourCC codecType)
{
    std::vector<std::uint8_t> bytes = d.bytes();
    if (bytes.size() < 8)
        return d;
    for (int k = 0; k < 4; ++k)
        bytes[4 + k] = std::uint8_t(codecType >> (24 - 8 * k));
    return movie::SampleDescription(std::move(bytes));
}

}  // namespace

FrameBuffer frameBufferFor(const FrameRect& frame)
{
    // Room for the largest frame a sample adder may meet: a raw 32-bit picture.
    const int width = frame.width();
    const int height = frame.height();
    return FrameBuffer(std::max<qsizetype>(3000000, qsizetype(std::max(width, 0)) * std::max(height, 0) * 4 + 4096));
}

CompressedFrame QTVideo_CompressFrame(const FrameRect& frame, movie::FourCC codecType)
{
    CompressedFrame out;
    const int width = frame.width();
    const int height = frame.height();
    out.data = frameBufferFor(frame);

    // Encoders are slow to start; each codec and size is made once per process. The
    // locations tested side by side ask for the same one at once: the first makes it,
    // the others wait for it.
    static QMutex cacheLock;
    static QHash<QString, std::shared_future<movie::SampleDescription>> cache;
    const QString key = QStringLiteral("%1:%2x%3").arg(codecType).arg(width).arg(height);
    std::promise<movie::SampleDescription> made;
    {
        QMutexLocker lock(&cacheLock);
        if (const auto it = cache.constFind(key); it != cache.constEnd()) {
            const std::shared_future<movie::SampleDescription> ready = *it;
            lock.unlock();
            out.description = ready.get();
            out.status = out.description.empty() ? -1 : 0;
            return out;
        }
        cache.insert(key, made.get_future().share());
    }
    movie::SampleDescription description;
    try {
        // Without FFmpeg there is no black frame to describe (and that was said once).
        if (const movie::ffmpeg::Library* av = movie::ffmpeg::library()) {
            // FFmpeg's own chatter (sizes an encoder refuses, ...) is not for our users.
            av->av_log_set_level(AV_LOG_QUIET);
            // FFmpeg's tags hold the first character in the low byte.
            const AVCodecTag* const tables[] = {av->avformat_get_mov_video_tags(), nullptr};
            const AVCodecID id = av->av_codec_get_id(tables, qbswap(quint32(codecType)));
            description = blackFrameDescription(*av, id, codecType, width, height);
            if (description.empty())
                description = withCodecType(
                    blackFrameDescription(*av, AV_CODEC_ID_MJPEG, movie::fourcc("jpeg"), width, height), codecType);
        }
    } catch (...) {
        // Made again by the next that asks; those waiting now fail as this one does.
        made.set_exception(std::current_exception());
        QMutexLocker lock(&cacheLock);
        cache.remove(key);
        throw;
    }
    made.set_value(description);
    out.description = description;
    out.status = description.empty() ? -1 : 0;
    return out;
}

// ---------------------------------------------------------------- VideoParser

QString VideoParser::createMovieWithFrame(const FrameRect& frame)
{
    const QString path = fsutil::join(myRepairFolder_, QStringLiteral("RepairedVideo.mov"));
    if (path.isEmpty())
        return {};
    movie::Error error;
    std::unique_ptr<movie::MovieWriter> writer = movie::MovieWriter::create(QFile::encodeName(path).toStdString(), &error);
    if (!writer) {
        vFrameSize_ = QSizeF(0, 0);
        return {};
    }
    writer->setTimeScale(90000);
    if (QTVideo_CreateMyVideoTrackInMovie(*writer, frame) != 0) {
        writer.reset();
        QFile::remove(path);
        return {};
    }
    if (!writer->finish(&error))
        qCWarning(kestrovaLog, "..Error %d", int(error.code));  // the safe opener then judges the file
    return path;
}

int VideoParser::QTVideo_CreateMyVideoTrackInMovie(movie::MovieWriter& movie, const FrameRect& frame)
{
    vFrameSize_ = QSizeF(0, 0);
    movie::TrackWriter* media = movie.newTrack(movie::fourcc("vide"), 90000, frame.right, frame.bottom, 0);
    if (!media)
        return -1;
    QTVideo_AddVideoSamplesToMedia(*media, frame);
    movie::Error error;
    // A media without samples is refused here: a scan that found nothing makes no movie.
    if (!media->insertMedia(0, 0, std::nullopt, 1.0, &error))
        return error.code == movie::ErrorCode::None ? -1 : int(error.code);
    const movie::SampleDescription description = media->sampleDescription(1);
    vFrameSize_ = QSizeF(description.width(), description.height());
    return 0;
}

void VideoParser::QTVideo_AddVideoSamplesToMedia(movie::TrackWriter&, const FrameRect&)
{
}

movie::SampleDescription VideoParser::getSampleDescriptionFrom(const QString& name)
{
    const QString path = resources::pathForResource(name, QStringLiteral("mov"));
    if (path.isEmpty())
        return {};
    const std::unique_ptr<movie::Movie> reference = movie::Movie::open(QFile::encodeName(path).toStdString());
    const movie::Track* video = reference ? reference->indTrackType(1, movie::fourcc("vide")) : nullptr;
    return video ? video->firstSampleDescription() : movie::SampleDescription();
}
