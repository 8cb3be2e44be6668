#pragma once
// Intermediate ('icod') frames carry a small header with their length and picture
// size. The size is learnt from three sightings of one header shape first; then the
// window is cut again from its start, jumping over the sound chunks that sit between
// frames.
#include "codecs/CodecParser.h"

class IntermediateParser : public CodecParser {
public:
    explicit IntermediateParser(ParserHost* analyzer);
    static int optimalChunkSize() { return 83886080; }
    static const CodecSettings& settings();

    // 01 16 and the top bits of a length under 1,048,576.
    static bool isHeaderWord(quint32 word) { return (word & 0xFFFFFFF0) == 0x01160000; }
    // Width and height below 8192, the height above 256.
    static bool validDimensions(quint32 word) { return (word & 0xE000E000) == 0 && (word & 0x1FFF) > 256; }
    // A frame is at least this long.
    static constexpr qint32 kShortestFrame = 10000;

protected:
    QVariantMap reportMovie(const QString& movie) override;
    void addFrames(SampleRun& run) override;
};
