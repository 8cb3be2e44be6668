// The decoder registry, answered from FFmpeg's QuickTime tag tables and the decoders
// libavcodec has on this machine.
#include "platform/movie/Decoders.h"
#include "platform/movie/FFmpegLibrary.h"

#include <map>
#include <mutex>

namespace movie {

namespace {

// Codes the QuickTime tag tables lack, with the codec that decodes them.
const std::map<FourCC, AVCodecID>& ownTable()
{
    static const std::map<FourCC, AVCodecID> table = {
        {fourcc("CFHD"), AV_CODEC_ID_CFHD},
    };
    return table;
}

std::optional<DecoderComponent> lookUp(FourCC codec)
{
    // Without FFmpeg no decoder is known (and that was said once).
    const ffmpeg::Library* av = ffmpeg::library();
    if (!av)
        return std::nullopt;
    // FFmpeg's tags are the four characters in memory order, i.e. little-endian.
    const unsigned tag = ((codec & 0xFF) << 24) | ((codec & 0xFF00) << 8) | ((codec >> 8) & 0xFF00) | (codec >> 24);
    const AVCodecTag* video[] = {av->avformat_get_mov_video_tags(), nullptr};
    const AVCodecTag* audio[] = {av->avformat_get_mov_audio_tags(), nullptr};
    bool isVideo = true;
    AVCodecID id = av->av_codec_get_id(video, tag);
    if (id == AV_CODEC_ID_NONE) {
        id = av->av_codec_get_id(audio, tag);
        isVideo = id == AV_CODEC_ID_NONE;
    }
    if (id == AV_CODEC_ID_NONE) {
        auto it = ownTable().find(codec);
        if (it == ownTable().end())
            return std::nullopt;
        id = it->second;
        isVideo = true;
    }
    const AVCodec* decoder = av->avcodec_find_decoder(id);
    if (!decoder)
        return std::nullopt;
    DecoderComponent c;
    c.codecType = codec;
    c.name = decoder->name;
    c.longName = decoder->long_name ? decoder->long_name : decoder->name;
    c.codecId = int(id);
    c.video = isVideo;
    return c;
}

}  // namespace

std::optional<DecoderComponent> findImporterComponent(FourCC codec)
{
    static std::mutex lock;
    static std::map<FourCC, std::optional<DecoderComponent>> known;
    std::lock_guard<std::mutex> guard(lock);
    auto it = known.find(codec);
    if (it == known.end())
        it = known.emplace(codec, lookUp(codec)).first;
    return it->second;
}

bool isPerianActive()
{
    return findImporterComponent(fourcc("mp4v")).has_value();
}

}  // namespace movie
