#pragma once
// MPEG-4 Visual: an intra VOP runs from its start code to the next VOP start code,
// with the headers just before it. The frame size is searched through the
// analyzer's list until a picture comes out; a few recorders are told by the
// file's header.
#include "codecs/CodecParser.h"

class MPEG4Parser : public CodecParser {
public:
    explicit MPEG4Parser(ParserHost* analyzer);
    static int optimalChunkSize() { return 31457280; }
    static const CodecSettings& settings();
    float timeUnits() override { return 3; }

    QVariantMap scanTestAllSizes(float location, bool testAllSizes) override;

    // The word after a VOP start code begins an intra VOP.
    static bool isIntraVOP(quint32 wordAfterStartCode)
    {
        return (wordAfterStartCode >> 30) == 0 && (wordAfterStartCode >> 16) != 0;
    }
    static bool isHeaderStartCode(quint32 word) { return (word & 0xFFFFFFF0) == 0x000001B0; }
    // The word after a VOP start code begins a VOP of any coding type: its modulo
    // time base (a second's one bits, ended by a zero) and the marker bit after it.
    static bool startsVOP(quint32 wordAfterStartCode);
    // Whether the bytes hold a chain of VOPs: start codes of kChainLength VOPs,
    // each no further than kFarthestVOP from the one before (the sound of the
    // container may lie between them). The stream's header is not needed.
    static constexpr int kChainLength = 3;
    static constexpr qsizetype kFarthestVOP = 1000000;
    static bool holdsVOPChain(const uchar* data, qsizetype length);
    // The signed difference of red + green + blue between the rows at 20 % and 80 %
    // of the height, over four columns; 0 for a nil picture.
    static int contrast(const std::optional<QImage>& picture);
    // Whether a picture decoded from frames of the size tried shows the recording.
    static bool goodPicture(const std::optional<QImage>& picture, const QSize& frame);
    // The brands a file's header words (at 0, 8, 16, 20, 32, 36, 48) name for a
    // frame of this size.
    struct HeaderWords {
        quint32 w0 = 0, w8 = 0, w16 = 0, w20 = 0, w32 = 0, w36 = 0, w48 = 0;
    };
    static QStringList brandsFromHeader(const HeaderWords& words, const QSize& frame);

protected:
    void chooseDescription(movie::SampleDescription& description) override;
    void addFrames(SampleRun& run) override;

private:
    // The answer when no picture came of the location: the media when this scan
    // made a movie of it or its window holds a chain of VOPs.
    QVariantMap withoutPicture();
    bool withHint_ = false;
};
