#pragma once
// AVC-Intra: H.264 intra access units of a few fixed sizes, each beginning with a
// delimiter (or filler) NAL unit followed by an SEI of payload type 5.
#include "CodecParser.h"

#include <QSize>

class AVCIntraParser : public CodecParser {
public:
    explicit AVCIntraParser(ParserHost* analyzer);
    static int optimalChunkSize() { return 41943040; }
    static const CodecSettings& settings();

    // The word at an access unit's start and the word 8 bytes on.
    static bool isAccessUnitStart(quint32 word, quint32 wordAt8) { return isDelimiter(word) && wordAt8 == kSEIMarker; }
    // 00 00 01 and a NAL type of 8 to 15 (the delimiter, 9, and its neighbours).
    static bool isDelimiter(quint32 word) { return (word & 0xFFFFFFF8) == 0x00000108; }
    static constexpr quint32 kSEIMarker = 0x010605FF;
    struct SizeClass {
        quint32 size;
        QSize picture;
    };
    // In the order they are tried.
    static const std::array<SizeClass, 4>& sizeClasses();

protected:
    void addFrames(SampleRun& run) override;
};
