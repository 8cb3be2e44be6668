#pragma once
// The decoder registry: which codec codes this machine can decode. A decoder here is one
// of FFmpeg's libavcodec, found through FFmpeg's QuickTime tag tables and a small table of
// our own for codes those tables lack.
#include "platform/movie/Movie.h"

#include <optional>
#include <string>

namespace movie {

struct DecoderComponent {
    FourCC codecType = 0;
    std::string name;        // FFmpeg's decoder name: "h264", "prores", "dvvideo", ...
    std::string longName;    // FFmpeg's descriptive name
    int codecId = 0;         // FFmpeg's AVCodecID
    bool video = true;       // false for a sound decoder
};

// The decoder registered for a codec code, or none ('REDC' has none here).
std::optional<DecoderComponent> findImporterComponent(FourCC codec);

// Whether an MPEG-4 Visual ('mp4v') decoder is present.
bool isPerianActive();

}  // namespace movie
