#pragma once
// movieprobe: opens a movie in a process of its own, so that a decoder that
// crashes on damaged data takes only this process down, and leaves its answer in
// files of a folder: "logQT.txt" (the outcome), "frame.tiff" (the current frame)
// and, for XDCAM EX files whose movie header does not open, "refQT.mov".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movieprobe {

// A decoded picture, 8-bit RGB, rows top to bottom without padding.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    // The shape of one pixel, width to height (DV NTSC 4:3: 8 to 9).
    int aspectNum = 1;
    int aspectDen = 1;
};

// Writes a baseline TIFF (uncompressed RGB, one strip), the pixel's shape in its
// two resolutions (72 dpi down, 72 / aspect across). False when it cannot be written.
bool writeTiff(const std::string& path, const RgbImage& image);

// The codec of an XDCAM EX recording, as its metadata names it.
struct XdcamFormat {
    std::uint32_t codec = 0;  // 'xdv1' ... 'xdvf'
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// The format for the values of the videoCodec and captureFps attributes (both
// compared by prefix); none for any other value.
std::optional<XdcamFormat> xdcamFormatFor(std::string_view videoCodec, std::string_view captureFps);

// Scans the end of a file for XML documents naming an XDCAM EX format: at each
// "<?xm", the attribute values from there to the end of `tail`. Answers the
// formats in order; the scan stops at the first document that lacks an attribute
// or names no known format.
std::vector<XdcamFormat> scanXdcamMetadata(std::string_view tail);

// The 86-byte video sample description of the repaired movie, in file order.
std::vector<std::uint8_t> xdcamSampleDescription(const XdcamFormat& format);

// The first picture of a movie opened by FFmpeg from the file's bytes at `offset`
// on. `opened` tells whether the bytes opened as a movie at all. `tolerant`
// accepts pictures decoded before the first key frame and reads further.
// `quickTried` skips the quick look at a preview movie (the analysed look only).
std::optional<RgbImage> firstFrameWithFFmpeg(const std::string& path, std::int64_t offset, bool* opened,
                                             bool tolerant, bool quickTried = false);

// The first picture of the first video track of a movie opened by the movie
// reader, whose samples may lie in another file (a reference movie).
std::optional<RgbImage> firstFrameFromSamples(const std::string& moviePath, bool tolerant);

// The whole program; answers the exit status.
int run(int argc, char** argv);

}  // namespace movieprobe
