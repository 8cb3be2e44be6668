#pragma once
// The last parser tried: whether a sample of the file is plain sound (linear PCM,
// Apple Lossless or AAC) with no picture to go with it.
#include "parsers/VideoParser.h"

class AudioOnlyParser : public VideoParser {
public:
    explicit AudioOnlyParser(ParserHost* analyzer) : VideoParser(analyzer) {}

    static int optimalChunkSize() { return 5242880; }
    static constexpr int kScanLength = 100000;

    QVariantMap scan(float location) override;
    // "Linear PCM", "Apple Lossless", "AAC", or null.
    QString detectAudio();

    // ---- Bit-level rules
    // The first two words of an Apple Lossless frame: a mono or stereo element
    // header, then the shift and sample-size fields of a compressed frame.
    static bool startsLosslessFrame(quint32 w, quint32 next)
    {
        return (w & 0xDFFFFFFB) == 0 && (next & 0xF9FFE7F0) == 0x00130000;
    }
    // The first byte of a raw AAC block holding a mono or stereo element.
    static bool mayStartAACBlock(quint8 first) { return (first & 0xDE) == 0; }
    // Whether a PCM detection over a window of `windowLength` bytes says it is all PCM.
    static bool isLinearPCM(const PCMInfo& info, qint64 windowLength)
    {
        return info.blockLength > 0.9 * double(windowLength) && (info.flags & (2 | 4)) == 0;
    }
    static constexpr int kLosslessFramesNeeded = 6;

private:
    static constexpr int kAACBlocksNeeded = 101;
};
