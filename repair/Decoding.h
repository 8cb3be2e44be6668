#pragma once
// FFmpeg's decoders, where a packet's own syntax has no length: an AAC packet ends
// where its decoder stops reading, and a good file's parameter sets are right for
// the damaged slices when the decoder takes them without an error.
#include "repair/GoodFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace repair {

// FFmpeg's errors logged on this thread so far (decoders and demuxers alike); nothing
// is printed. A difference of two counts tells whether what ran between them erred.
int loggedFFmpegErrors();

class Decoder {
public:
    // A decoder for the plan's codec and configuration; valid() false when FFmpeg has none.
    explicit Decoder(const TrackPlan& plan);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    bool valid() const { return context_ != nullptr; }

    // AAC: the packets that follow each other from the start of `data`, as sizes, up to
    // the first that does not decode cleanly. `stop(offset)` ends the list early at a
    // packet boundary. The last one ends at the first offset where `follows` (a cheaper
    // check) holds and it decodes, else at the least length that decodes.
    std::vector<std::uint32_t> audioPackets(const std::uint8_t* data, std::size_t size,
                                            const std::function<bool(std::size_t)>& stop,
                                            const std::function<bool(std::size_t)>& follows);
    // AAC: whether a packet that decodes cleanly starts `data`.
    bool startsPacket(const std::uint8_t* data, std::size_t size);
    // Video: whether these access units (length-prefixed, as in the movie) decode in
    // order without a single error.
    bool decodesCleanly(const std::vector<Bytes>& units);

private:
    void loadPacket(const std::uint8_t* data, std::size_t size);
    bool decodeOne(const std::uint8_t* data, std::size_t size);
    bool frameFits(const AVFrame* frame) const;
    const TrackPlan& plan_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace repair
