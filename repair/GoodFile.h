#pragma once
// What a good recording of the same camera tells the rebuild: its tracks, their sample
// descriptions, their timing and the parameter sets the damaged slices refer to.
#include "platform/bitstream/H264Syntax.h"
#include "platform/bitstream/HEVCSyntax.h"
#include "platform/movie/Movie.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace repair {

using Bytes = std::vector<std::uint8_t>;

// ProRes, DNxHD, AVC-Intra and MPEG-2 pictures are found by their frame headers.
enum class Codec { H264, HEVC, AAC, PCM, ProRes, DNxHD, AVCIntra, MPEG2 };
bool isVideoCodec(Codec c);

// The fields of a picture parameter set that a slice header's first fields depend on.
struct HevcPps {
    std::uint32_t spsId = 0;
    bool dependentSlices = false;
    bool outputFlag = false;
    std::uint32_t extraSliceHeaderBits = 0;
};

// The parameter sets a stream has announced so far, by their ids.
struct ParameterSets {
    std::map<std::uint32_t, h264::Sps> avcSps;
    std::map<std::uint32_t, h264::Pps> avcPps;
    std::map<std::uint32_t, hevc::Sps> hevcSps;
    std::map<std::uint32_t, HevcPps> hevcPps;

    // Takes in a parameter-set unit (header included); false when it does not parse.
    bool addAvc(const Bytes& nal);
    bool addHevc(const Bytes& nal);
};

struct TrackPlan {
    Codec codec = Codec::H264;
    std::uint32_t goodTrackId = 0;
    movie::FourCC mediaType = 0;
    movie::SampleDescription description;
    std::uint32_t timeScale = 0;
    std::uint32_t sampleDuration = 0;  // of one video frame or one audio packet / PCM frame
    double width = 0, height = 0;
    // Video: bytes of a NAL unit's length prefix and the configuration's sets.
    int nalLengthSize = 4;
    ParameterSets sets;
    std::vector<Bytes> configUnits;  // the sets as they stand in the configuration
    // Audio: AAC's decoder configuration, PCM's bytes per frame, channels, rate.
    Bytes audioConfig;
    std::uint32_t pcmFrameBytes = 0;
    std::uint32_t channels = 0;
    double sampleRate = 0;
    // Bytes of the largest chunk of this track in the good file (0: unknown), and the
    // greatest common divisor of its chunks' bytes.
    std::uint64_t largestChunk = 0;
    std::uint64_t chunkStep = 0;
    // Frames of a fixed size (DNxHD, AVC-Intra): the good file's sample sizes.
    std::vector<std::uint32_t> frameSizes;
    // Samples of this track per second of the good file.
    double samplesPerSecond = 0;
};

// A track the rebuild leaves out whose samples sit between the packets (timecode,
// telemetry, metadata): the walk steps over them by the sizes the good file gives.
struct ForeignTrack {
    std::vector<std::uint32_t> sizes;  // the distinct sample sizes, at most kMostSizes
    Bytes signature;                   // the first bytes every sample of it starts with (up to 4)
    static constexpr std::size_t kMostSizes = 64;
};

struct GoodFile {
    std::vector<TrackPlan> tracks;
    std::vector<std::string> skipped;  // tracks the rebuild leaves out, and why
    std::vector<ForeignTrack> foreign;
    // Bytes of the largest chunk of a track left out (timecode, telemetry): data of that
    // size between packets is theirs, not damage.
    std::uint64_t foreignChunk = 0;
    std::uint32_t movieTimeScale = 600;

    int videoTrack() const;  // index into tracks, -1 when none
};

// Reads the good file's header. Nullopt with `error` set when it holds no movie or no
// track the rebuild knows.
std::optional<GoodFile> readGoodFile(std::shared_ptr<movie::ByteSource> source, std::string* error);

// The decoder configuration (AudioSpecificConfig) inside an 'esds' payload; empty when absent.
Bytes decoderConfigOfEsds(const Bytes& esds);

}  // namespace repair
