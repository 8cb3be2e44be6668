#pragma once
// Pictures of the codecs whose every frame begins with a header of its own: ProRes
// (its size in the header), DNxHD and DNxHR (the size its compression ID gives, or the
// good file's, closed by the end marker), AVC-Intra access units in start-code form
// (the good file's fixed sizes) and MPEG-2 pictures (up to the next picture, sequence
// or group header; where other data lies between, the length that decodes cleanly).
// The walk asks at each place whether a frame begins there and chains it on as it
// chains NAL units.
#include "repair/GoodFile.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace repair {

class Decoder;

// The description's codec when it is one walked by frame headers; nullopt otherwise.
std::optional<Codec> frameCodec(const movie::SampleDescription& description);

struct Frame {
    std::uint32_t size = 0;
    bool key = true;          // decodes on its own
    bool reference = true;    // later pictures may refer to it (not an MPEG-2 B-picture)
    bool resetsOrder = true;  // presentation order starts anew with it
    std::optional<std::uint32_t> order = std::nullopt;  // MPEG-2's temporal reference
    // A key picture of an open group: the B-pictures after it refer to the one before.
    bool openGroup = false;
};

class FrameWalker {
public:
    // `read` gives the bytes at an offset, valid until its next call (nullptr past the end).
    using Read = std::function<const std::uint8_t*(std::uint64_t offset, std::size_t n)>;
    FrameWalker(const GoodFile& good, const TrackPlan& plan, Read read);
    ~FrameWalker();
    FrameWalker(const FrameWalker&) = delete;
    FrameWalker& operator=(const FrameWalker&) = delete;

    // The frame that begins at `pos` and ends by `end`; nullopt when none does.
    std::optional<Frame> frameAt(std::uint64_t pos, std::uint64_t end);

private:
    std::optional<Frame> find(std::uint64_t pos, std::uint64_t end);
    std::optional<Frame> proRes(std::uint64_t pos, std::uint64_t end);
    std::optional<Frame> dnx(std::uint64_t pos, std::uint64_t end);
    std::optional<Frame> avcIntra(std::uint64_t pos, std::uint64_t end);
    std::optional<Frame> mpeg2(std::uint64_t pos, std::uint64_t end);
    bool decodesCleanly(std::uint64_t pos, std::uint64_t length, bool key, bool reference);
    bool fitsRaster(int width, int height) const;

    const TrackPlan& plan_;
    Read read_;
    // The bytes a frame may reach over, and the step that data between frames comes in.
    std::uint64_t longest_ = 0;
    std::uint64_t otherStep_ = 0;
    std::unique_ptr<Decoder> decoder_;
    // MPEG-2 with AAC: its decoders, and the bytes of sound that may follow a picture.
    std::vector<std::unique_ptr<Decoder>> packetDecoders_;
    std::uint64_t packetReach_ = 0;
    std::vector<std::uint64_t> recentBacks_;  // MPEG-2: lengths of sound after the last pictures
    Bytes lastKey_;  // MPEG-2: the last key picture, which later ones are decoded after
    // The walk asks about a place several times: the last answers.
    struct Answer {
        std::uint64_t pos = ~std::uint64_t(0), end = 0;
        std::optional<Frame> frame;
    };
    std::array<Answer, 4> answers_{};
    std::size_t nextAnswer_ = 0;
    bool scanned_ = false;
};

}  // namespace repair
