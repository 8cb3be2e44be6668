#pragma once
// DNxHD: frames of three fixed sizes, each beginning with the header prefix
// 00 00 02 80 01; the header's line width, bit depth and scan choose the
// reference movie the samples are described by. DNxHR, its resolution-independent
// successor, begins 00 00 and the data offset, then 03; its frame size follows
// from its compression ID and the raster.
#include "codecs/CodecParser.h"
#include "platform/bitstream/FrameHeaders.h"

class DNxHDParser : public CodecParser {
public:
    explicit DNxHDParser(ParserHost* analyzer);
    static int optimalChunkSize() { return 83886080; }
    static const CodecSettings& settings();

    QVariantMap scan(float location) override;

    // The header prefix as found one byte into the header.
    static constexpr quint32 kHeaderWord = frames::dnx::kHeaderWord;
    static constexpr quint32 kEndMarker = frames::dnx::kEndMarker;
    // In the order they are tried: the last that matches wins.
    static constexpr std::array<quint32, 3> kFrameSizes = frames::dnx::kFrameSizes;
    struct Header {
        int samplesPerLine = 0;
        bool tenBit = false;
        bool interlaced = false;
    };
    // From the words at P + 0x17 and P + 0x1E, P one byte into the header.
    static Header header(quint32 wordAt17, quint32 wordAt1E);
    static QString referenceMovie(quint32 frameSize, const Header& header);

    // The word one byte into a DNxHR header: 00, the data offset (0x280 to 0x2170, a
    // multiple of 4), 03.
    static bool isHRHeaderWord(quint32 word) { return frames::dnx::isHRHeaderWord(word); }
    // The frame size of DNxHR compression ID `cid` (1270 to 1274) at a raster of
    // width x height; 0 for another ID or an empty raster.
    static quint32 hrFrameSize(quint32 cid, int width, int height) { return frames::dnx::hrFrameSize(cid, width, height); }
    // DNxHR's reference: the raster's, at the depth of the frame (more than 8 bits: the
    // 10-bit movies).
    static QString hrReferenceMovie(const Header& header, bool deep);

protected:
    QVariantMap reportMovie(const QString& movie) override;
    void addFrames(SampleRun& run) override;

private:
    QString descr_;  // "DNxHD" or "DNxHR" once a frame was recognised, else empty
};
