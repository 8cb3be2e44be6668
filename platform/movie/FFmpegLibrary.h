#pragma once
// FFmpeg's libraries, opened at run time rather than linked: libavcodec alone pulls
// in about a hundred and thirty libraries, whose symbols the loader would resolve
// before main() of every run, while a diagnostic needs them only for the decoder
// registry and for the black frame of a preview movie's description. A run starts
// the loading early on a thread of its own (preload) and the first use waits for it.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include <memory>
#include <string>

namespace movie::ffmpeg {

// The functions this program calls, typed by FFmpeg's own declarations.
struct Library {
    // libavutil
    decltype(&::av_log_set_level) av_log_set_level;
    decltype(&::av_dict_set) av_dict_set;
    decltype(&::av_dict_free) av_dict_free;
    decltype(&::av_frame_alloc) av_frame_alloc;
    decltype(&::av_frame_free) av_frame_free;
    decltype(&::av_frame_get_buffer) av_frame_get_buffer;
    decltype(&::av_image_fill_black) av_image_fill_black;
    // libavcodec
    decltype(&::avcodec_find_decoder) avcodec_find_decoder;
    decltype(&::avcodec_find_encoder) avcodec_find_encoder;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
    decltype(&::avcodec_free_context) avcodec_free_context;
    decltype(&::avcodec_open2) avcodec_open2;
    decltype(&::avcodec_send_frame) avcodec_send_frame;
    decltype(&::avcodec_receive_packet) avcodec_receive_packet;
    decltype(&::av_packet_alloc) av_packet_alloc;
    decltype(&::av_packet_free) av_packet_free;
    // libavformat: the QuickTime tag tables
    decltype(&::avformat_get_mov_video_tags) avformat_get_mov_video_tags;
    decltype(&::avformat_get_mov_audio_tags) avformat_get_mov_audio_tags;
    decltype(&::av_codec_get_id) av_codec_get_id;
};

// The library file names of the FFmpeg this program was built against.
struct LibraryNames {
    std::string avutil;
    std::string avcodec;
    std::string avformat;
};
LibraryNames builtAgainst();

// Opens the three libraries and finds every function; on failure answers null and
// says why in `error` (the library or function missing, with the loader's words).
std::unique_ptr<Library> load(const LibraryNames& names, std::string* error);

// Starts opening this program's FFmpeg on a thread of its own; a second call does nothing.
void preload();

// This process's FFmpeg, waiting for the loading when it is still under way; null
// when it cannot be loaded, which is said once on standard error.
const Library* library();

}  // namespace movie::ffmpeg
