#pragma once
// DVCPRO HD and DVCPRO50: DIF streams whose flavour (frame size, frame length,
// line system) is read from the first frame header met. A first pass assumes
// 720p60; a stream of another flavour is scanned again with its own settings.
#include "parsers/VideoParser.h"

#include <functional>

class DVCProHDParser : public VideoParser {
public:
    explicit DVCProHDParser(ParserHost* analyzer) : VideoParser(analyzer) {}

    static int optimalChunkSize() { return 52428800; }
    static constexpr int kScanLength = 2800000;

    struct Flavour {
        movie::FourCC code;
        qint16 width, height;
        int frameLength;
        quint32 headerMask, headerValue;
        const char* name;              // the media label after "Media: "
        movie::FourCC createdAs;       // the code the description is made with
    };
    // The flavour of `compressor_` (0 stands for 'dvhp'); null for another code.
    static const Flavour* flavourOf(movie::FourCC code);

    QVariantMap scan(float location) override;
    void QTVideo_AddVideoSamplesToMedia(movie::TrackWriter& media, const FrameRect& frame) override;

    // ---- Bit-level rules
    // Bytes 4 to 7 of a header block of these streams: each 0x79 or 0xF9.
    static bool isFiller(quint32 w) { return (w & 0x7F7F7F7F) == 0x79797979; }
    // The flavour that signal type (low five bits of the byte 451 bytes into the
    // header) plus the 50 Hz flag (bit 7 of the header's fourth byte) select; 0 when none.
    static movie::FourCC flavourFor(quint8 signalTypeByte, quint32 headerWord);
    // Whether the header of a frame's last DIF sequence is there.
    static bool lastSequenceHeaderPasses(quint32 w) { return (w & 0xFF00FF7F) == 0x1F00003F; }

    // In the written movie, the last "dvhp" or "jpeg" (or "dvh6") before its last 5
    // bytes becomes `code`'s name; false when none was found or the file cannot be written.
    static bool patchCodecType(const QString& movie, movie::FourCC createdAs, movie::FourCC code);

    // The walk over [start, end) with the flavour of `compressor_`: accepted frames
    // go to `accept`. Answers false when it met a frame of another flavour (which
    // is then in `compressor_`).
    bool walk(quint64 start, quint64 end, quint64 fileSize, const std::function<void(quint64 pos)>& accept);

private:
    quint32 word(quint64 address);
};
