/*
 * Looks up FFmpeg decoders by QuickTime codec code and compares the answers with a fixed table of
 * expected names. Each code is packed into a FourCC, passed to findImporterComponent, and the
 * result is checked field by field, with rows that expect no decoder ending at the empty answer.
 */
#include "platform/movie/Decoders.h"

#include <gtest/gtest.h>

using namespace movie;

namespace {

TEST(Decoders, FindsFfmpegDecodersByCodecCode)
{
    struct Case {
        const char* code;
        const char* decoder;  // FFmpeg's decoder name; null: none
        bool video;
    };
    const Case cases[] = {
        {"avc1", "h264", true},       {"mp4v", "mpeg4", true},   {"jpeg", "mjpeg", true},
        {"apcn", "prores", true},     {"apch", "prores", true},  {"dvc ", "dvvideo", true},
        {"dvcp", "dvvideo", true},    {"dvh5", "dvvideo", true}, {"dv5p", "dvvideo", true},
        {"AVdn", "dnxhd", true},      {"icod", "aic", true},     {"hdv4", "mpeg2video", true},
        {"xdve", "mpeg2video", true}, {"CFHD", "cfhd", true},    {"ai5q", "h264", true},
        {"avc3", "h264", true},       {"mp4a", "aac", false},    {"sowt", "pcm_s16le", false},
        {"REDC", nullptr, true},      {"zq9!", nullptr, true},   {"\0\0\0\0", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The first character lands in the top byte, so "avc1" becomes 0x61766331. Going through
        // uint8_t first keeps a character above 0x7F from being sign-extended over the bytes
        // beside it.
        FourCC code = (FourCC(std::uint8_t(c.code[0])) << 24) | (FourCC(std::uint8_t(c.code[1])) << 16)
            | (FourCC(std::uint8_t(c.code[2])) << 8) | FourCC(std::uint8_t(c.code[3]));
        auto found = findImporterComponent(code);
        // A null decoder name expects an empty optional. A mismatch ends the test here, before
        // found is dereferenced.
        ASSERT_EQ(found.has_value(), c.decoder != nullptr);
        if (!found)
            continue;
        EXPECT_EQ(found->name, c.decoder);
        EXPECT_EQ(found->codecType, code);
        EXPECT_EQ(found->video, c.video);
        EXPECT_FALSE(found->longName.empty());
        // A second question gets the same answer.
        EXPECT_EQ(findImporterComponent(code)->codecId, found->codecId);
    }
}

TEST(Decoders, MpegFourDecoderCountsAsPresent)
{
    // This machine's libavcodec has an MPEG-4 Visual decoder.
    EXPECT_TRUE(isPerianActive());
}

}  // namespace
