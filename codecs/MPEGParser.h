#pragma once
// MPEG program streams (MPEG-1 or MPEG-2 video with sound): judged by their start
// codes from the first pack header that a system header follows, then copied into
// "sample.mpg" and converted into "sample.mov".
#include "codecs/MPEGTranscodingParser.h"
#include "platform/bitstream/FrameHeaders.h"

#include <array>

class MPEGParser : public MPEGTranscodingParser {
public:
    explicit MPEGParser(ParserHost* analyzer);
    static int optimalChunkSize() { return 20971520; }
    static const CodecSettings& settings();

    static bool isStartCode(quint32 word) { return frames::mpegvideo::isStartCode(word); }

    // The judgement of a run of start codes, fed one start code at a time.
    struct Judge {
        std::array<int, 256> counts{};   // per last byte of the start code
        int packState = 0;
        quint64 candidate = 0;
        std::optional<quint64> firstPack;  // the pack header a system header follows
        int score = 0;
        static constexpr int kThreshold = 99;  // judged good above it
        bool judged() const { return score > kThreshold; }
        // The start code `code` at `position`; `next` is the word after it and
        // `dense` whether the 2,000 bytes from it hold at most 200 of 0x00 or 0xFF.
        // dense is asked for only when needed.
        void see(quint32 code, quint64 position, quint32 next, const std::function<bool()>& dense);
    };

protected:
    void addFrames(SampleRun& run) override;
};
