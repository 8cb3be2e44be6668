#include "platform/movie/FFmpegLibrary.h"

#include <gtest/gtest.h>

using namespace movie::ffmpeg;

namespace {

TEST(FFmpegLibrary, OpensTheFfmpegItWasBuiltAgainst)
{
    std::string error;
    const std::unique_ptr<Library> library = load(builtAgainst(), &error);
    ASSERT_TRUE(library) << error;
    // Its functions answer as FFmpeg does: the QuickTime tables know 'avc1'.
    const AVCodecTag* tables[] = {library->avformat_get_mov_video_tags(), nullptr};
    EXPECT_EQ(library->av_codec_get_id(tables, MKTAG('a', 'v', 'c', '1')), AV_CODEC_ID_H264);
    EXPECT_NE(library->avcodec_find_encoder(AV_CODEC_ID_MJPEG), nullptr);
    // The process's own copy is the same one.
    EXPECT_NE(movie::ffmpeg::library(), nullptr);
}

TEST(FFmpegLibrary, AMissingLibraryOrFunctionIsNamed)
{
    const LibraryNames built = builtAgainst();
    struct Case {
        LibraryNames names;
        std::string said;
    };
    const Case cases[] = {
        {{built.avutil, "libavcodec.so.1", built.avformat}, "libavcodec.so.1: cannot open shared object file"},
        {{"libavutil-none.so", built.avcodec, built.avformat}, "libavutil-none.so: cannot open shared object file"},
        // A library of another kind where libavcodec belongs lacks its functions.
        {{built.avutil, built.avutil, built.avformat}, built.avutil + " has no avcodec_find_decoder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        std::string error;
        EXPECT_FALSE(load(c.names, &error));
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
}

}  // namespace
