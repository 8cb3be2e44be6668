#pragma once
// AVC-Intra: H.264 intra access units of a few fixed sizes, each beginning with a
// delimiter (or filler) NAL unit followed by an SEI of payload type 5, or by the
// parameter sets of an intra profile where the encoder repeats them in every unit;
// with start codes, as cameras' streams and MXF essence hold them, or with 4-byte
// lengths, as QuickTime holds FFmpeg's encoder's units.
#include "codecs/CodecParser.h"
#include "platform/bitstream/FrameHeaders.h"
#include "parsers/AVCIntraUnits.h"

#include <QSize>

class AVCIntraParser : public CodecParser {
public:
    explicit AVCIntraParser(ParserHost* analyzer);
    static int optimalChunkSize() { return 41943040; }
    static const CodecSettings& settings();

    // The word at an access unit's start and the word 8 bytes on, with start codes.
    static bool isAccessUnitStart(quint32 word, quint32 wordAt8) { return frames::avcintra::isAccessUnitStart(word, wordAt8); }
    static bool isDelimiter(quint32 word) { return frames::avcintra::isDelimiter(word); }
    static constexpr quint32 kSEIMarker = frames::avcintra::kSEIMarker;
    static bool isIntraSPS(quint32 w) { return frames::avcintra::isIntraSPS(w); }

protected:
    void chooseDescription(movie::SampleDescription& description) override;
    movie::FourCC codecToCheck() const override { return goodCodec_ != 0 ? goodCodec_ : settings_.codecCheck; }
    void addFrames(SampleRun& run) override;

private:
    // Does an access unit's start code (00 00 01 09 or its neighbours) begin at `at`?
    bool startsAt(quint64 at);

    movie::FourCC goodCodec_ = 0;  // the good file's H.264 code, whose description is used
};
