#pragma once
// ProRes frames: each begins with its own size and the signature "icpf", followed
// by the frame header with the picture's width and height and its chroma format.
// One parser for the family: 4:4:4 frames are ProRes 4444, named so.
#include "codecs/CodecParser.h"
#include "platform/bitstream/FrameHeaders.h"

class ProRes422Parser : public CodecParser {
public:
    explicit ProRes422Parser(ParserHost* analyzer);
    static int optimalChunkSize() { return 83886080; }
    static const CodecSettings& settings();

    // The dimension word at offset 16 of a frame: width in the upper half (320 to
    // 4095), height in the lower (240 to 4095).
    static bool validDimensions(quint32 word) { return frames::prores::validDimensions(word); }
    // The sample length a size word gives (its top byte is not part of it).
    static quint32 frameLength(quint32 sizeWord) { return frames::prores::frameLength(sizeWord); }

    QVariantMap scan(float location) override;

    // The family member's name: the good file's code says it exactly ('ap4h', 'ap4x');
    // without one, the chroma format of the frame header's byte 20 (3 in its top bits:
    // 4:4:4) tells 4444 from 422. 4444 XQ differs from 4444 only by its data rate.
    static QString formatName(movie::FourCC goodCodec, quint8 frameFlags);

protected:
    QString mediaLabel() const override { return QStringLiteral("Media: ") + missingCodecName(); }
    QString missingCodecName() const override { return format_.isEmpty() ? settings_.missingCodec : format_; }
    void chooseDescription(movie::SampleDescription& description) override;
    void addFrames(SampleRun& run) override;

private:
    movie::FourCC goodCodec_ = 0;  // the good file's ProRes code, if it has one
    QString format_;               // the first frame's member of the family
};
