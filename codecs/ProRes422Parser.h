#pragma once
// ProRes 422 frames: each begins with its own size and the signature "icpf",
// followed by the frame header with the picture's width and height.
#include "CodecParser.h"

class ProRes422Parser : public CodecParser {
public:
    explicit ProRes422Parser(ParserHost* analyzer);
    static int optimalChunkSize() { return 83886080; }
    static const CodecSettings& settings();

    // The dimension word at offset 16 of a frame: width in the upper half (320 to
    // 4095), height in the lower (240 to 4095).
    static bool validDimensions(quint32 word);
    // The sample length a size word gives (its top byte is not part of it).
    static quint32 frameLength(quint32 sizeWord) { return sizeWord & 0x00FFFFFF; }

protected:
    void chooseDescription(movie::SampleDescription& description) override;
    void addFrames(SampleRun& run) override;
};
