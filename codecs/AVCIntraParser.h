#pragma once
// AVC-Intra: H.264 intra access units of a few fixed sizes, each beginning with a
// delimiter (or filler) NAL unit followed by an SEI of payload type 5, or by the
// parameter sets of an intra profile where the encoder repeats them in every unit;
// with start codes, as cameras' streams and MXF essence hold them, or with 4-byte
// lengths, as QuickTime holds FFmpeg's encoder's units.
#include "codecs/CodecParser.h"
#include "parsers/AVCIntraUnits.h"

#include <QSize>

class AVCIntraParser : public CodecParser {
public:
    explicit AVCIntraParser(ParserHost* analyzer);
    static int optimalChunkSize() { return 41943040; }
    static const CodecSettings& settings();

    // The word at an access unit's start and the word 8 bytes on, with start codes.
    static bool isAccessUnitStart(quint32 word, quint32 wordAt8)
    {
        return isDelimiter(word) && (wordAt8 == kSEIMarker || isIntraSPS(wordAt8));
    }
    // 00 00 01 and a NAL type of 8 to 15 (the delimiter, 9, and its neighbours).
    static bool isDelimiter(quint32 word) { return (word & 0xFFFFFFF8) == 0x00000108; }
    static constexpr quint32 kSEIMarker = 0x010605FF;
    // 01 67 and the profile of AVC-Intra's classes: High 10 Intra (110, class 50) or
    // High 4:2:2 Intra (122, class 100), intra-only by constraint_set3_flag (0x10 of the
    // byte after); the same profiles without it are long-GOP streams.
    static bool isIntraSPS(quint32 w)
    {
        return (w >> 16) == 0x0167 && (((w >> 8) & 0xFF) == 110 || ((w >> 8) & 0xFF) == 122) && (w & 0x10) != 0;
    }

protected:
    void chooseDescription(movie::SampleDescription& description) override;
    movie::FourCC codecToCheck() const override { return goodCodec_ != 0 ? goodCodec_ : settings_.codecCheck; }
    void addFrames(SampleRun& run) override;

private:
    // Does an access unit's start code (00 00 01 09 or its neighbours) begin at `at`?
    bool startsAt(quint64 at);

    movie::FourCC goodCodec_ = 0;  // the good file's H.264 code, whose description is used
};
