#pragma once
// REDCODE RAW frames carry their own size and the signature "REDV" at offset 4,
// with the picture's width and height at offsets 24 and 28.
#include "codecs/CodecParser.h"

class REDCODEParser : public CodecParser {
public:
    explicit REDCODEParser(ParserHost* analyzer);
    static int optimalChunkSize() { return 83886080; }
    static const CodecSettings& settings();

    // A width or height word that is a picture dimension (201 to 65535).
    static bool plausibleDimension(quint32 word) { return word >= 201 && word <= 65535; }
    // The search's test at a position: the word there, and the one after it when
    // the first could be a frame size (below 64 MiB), with the last byte's bits
    // other than 0x40 cleared; a frame may begin where this gives "RED@".
    static bool mayStartFrame(quint32 word, quint32 nextWord);
    static bool plausibleSize(quint32 word) { return (qint32(word) >> 26) == 0; }

protected:
    void addFrames(SampleRun& run) override;
};
