#pragma once
// DNxHD: frames of three fixed sizes, each beginning with the header prefix
// 00 00 02 80 01; the header's line width, bit depth and scan choose the
// reference movie the samples are described by.
#include "CodecParser.h"

class DNxHDParser : public CodecParser {
public:
    explicit DNxHDParser(ParserHost* analyzer);
    static int optimalChunkSize() { return 83886080; }
    static const CodecSettings& settings();

    QVariantMap scan(float location) override;

    // The header prefix as found one byte into the header.
    static constexpr quint32 kHeaderWord = 0x00028001;
    static constexpr quint32 kEndMarker = 0x600DC0DE;
    // In the order they are tried: the last that matches wins.
    static constexpr std::array<quint32, 3> kFrameSizes{917504, 606208, 188416};
    struct Header {
        int samplesPerLine = 0;
        bool tenBit = false;
        bool interlaced = false;
    };
    // From the words at P + 0x17 and P + 0x1E, P one byte into the header.
    static Header header(quint32 wordAt17, quint32 wordAt1E);
    static QString referenceMovie(quint32 frameSize, const Header& header);

protected:
    QVariantMap reportMovie(const QString& movie) override;
    void addFrames(SampleRun& run) override;

private:
    QString descr_;  // "DNxHD" once a frame was recognised, else empty
};
