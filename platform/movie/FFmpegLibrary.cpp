/*
 * Opens FFmpeg's three libraries with dlopen and fills a table of function pointers, which the
 * rest of the program calls through. The work runs once, on a thread started by whichever of
 * preload() and library() is called first. Its result travels through a shared future, so
 * library() blocks until the table is ready and later calls return the same pointer. A failure is
 * kept the same way: it is reported once and is not tried again.
 */
#include "platform/movie/FFmpegLibrary.h"

#include <libavutil/macros.h>

#include <cstdio>
#include <dlfcn.h>
#include <future>
#include <mutex>
#include <type_traits>

namespace movie::ffmpeg {

LibraryNames builtAgainst()
{
    // The major version is part of the file name because the structures compiled in from the
    // headers fit only libraries of that major version.
    return {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
            "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};
}

// All or nothing: a table with a null entry is not handed out. Libraries opened before a failure
// stay open.
std::unique_ptr<Library> load(const LibraryNames& names, std::string* error)
{
    auto fail = [error](const std::string& what) {
        if (error)
            *error = what;
        return std::unique_ptr<Library>();
    };
    // Opened for the life of the process (FFmpeg keeps registries of its own), local
    // so that none of its symbols reaches this program's other lookups.
    void* avutil = dlopen(names.avutil.c_str(), RTLD_LAZY | RTLD_LOCAL);
    // dlerror() describes the latest failure and is cleared by reading, so it is taken before any
    // other loader call.
    if (!avutil)
        return fail(dlerror());
    void* avcodec = dlopen(names.avcodec.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!avcodec)
        return fail(dlerror());
    void* avformat = dlopen(names.avformat.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!avformat)
        return fail(dlerror());

    auto library = std::make_unique<Library>();
    std::string missing;
    // The search goes on after a miss, but just the first one is kept for the message.
    auto find = [&missing](void* handle, const char* name, const std::string& file, auto& function) {
        using Function = std::remove_reference_t<decltype(function)>;
        function = reinterpret_cast<Function>(dlsym(handle, name));
        if (!function && missing.empty())
            missing = file + " has no " + name;
    };
// One name does three jobs: the local handle, the field of LibraryNames, and, for the function,
// both the symbol and the field of Library. The locals above must therefore keep the names of
// those fields. A function added to Library needs its line here, or its pointer is left null
// unnoticed.
#define KESTROVA_FIND(handle, name) find(handle, #name, names.handle, library->name)
    KESTROVA_FIND(avutil, av_log_set_level);
    KESTROVA_FIND(avutil, av_dict_set);
    KESTROVA_FIND(avutil, av_dict_free);
    KESTROVA_FIND(avutil, av_frame_alloc);
    KESTROVA_FIND(avutil, av_frame_free);
    KESTROVA_FIND(avutil, av_frame_get_buffer);
    KESTROVA_FIND(avutil, av_image_fill_black);
    KESTROVA_FIND(avcodec, avcodec_find_decoder);
    KESTROVA_FIND(avcodec, avcodec_find_encoder);
    KESTROVA_FIND(avcodec, avcodec_alloc_context3);
    KESTROVA_FIND(avcodec, avcodec_free_context);
    KESTROVA_FIND(avcodec, avcodec_open2);
    KESTROVA_FIND(avcodec, avcodec_send_frame);
    KESTROVA_FIND(avcodec, avcodec_receive_packet);
    KESTROVA_FIND(avcodec, av_packet_alloc);
    KESTROVA_FIND(avcodec, av_packet_free);
    KESTROVA_FIND(avformat, avformat_get_mov_video_tags);
    KESTROVA_FIND(avformat, avformat_get_mov_audio_tags);
    KESTROVA_FIND(avformat, av_codec_get_id);
#undef KESTROVA_FIND
    if (!missing.empty())
        return fail(missing);
    return library;
}

namespace {

struct Loading {
    std::once_flag started;
    // Shared, because get() may be called many times and from several threads.
    std::shared_future<const Library*> result;
};

// Made on first call, so it is ready even for a caller that runs during static initialization.
Loading& loading()
{
    static Loading state;
    return state;
}

const Library* loadThisProgramsFFmpeg()
{
    std::string error;
    // Kept for the life of the process: every later use reads it without a lock.
    static const std::unique_ptr<Library> library = load(builtAgainst(), &error);
    if (!library)
        std::fprintf(stderr,
                     "FFmpeg's libraries could not be loaded (%s): no decoder is known to this run and no "
                     "preview movie can be written.\n",
                     error.c_str());
    return library.get();
}

// When this returns the future is set, whichever thread won the race; the loading itself may still
// be running.
void start()
{
    Loading& state = loading();
    std::call_once(state.started, [&state] {
        // The future of std::async waits for its thread when the process ends.
        state.result = std::async(std::launch::async, loadThisProgramsFFmpeg).share();
    });
}

}  // namespace

void preload()
{
    start();
}

const Library* library()
{
    // Needed even after preload() was skipped: get() on a future that was never set is undefined.
    start();
    return loading().result.get();
}

}  // namespace movie::ffmpeg
