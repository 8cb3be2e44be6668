#pragma once
// Standard-definition DV (the DIF stream of tape camcorders): whole frames of a
// fixed length found by their first header block and checked by the header of a
// later DIF sequence. PAL and NTSC differ only in their constants and in where the
// gaps between frames are offered to the PCM detection.
#include "parsers/VideoParser.h"

#include <functional>

class DVParser : public VideoParser {
public:
    struct Format {
        int frameLength;
        qint16 width, height;
        movie::FourCC codecType;
        int secondHeaderOffset;
        quint32 secondHeaderMask, secondHeaderValue;
        QString label;
        // NTSC offers the gap before every frame start it meets, PAL only before the
        // frames it accepts.
        bool pcmAtEveryStart;
        // The DSF bit of the frame's first header must say 525 lines: without it a
        // PAL frame passes NTSC's second-header test (its tenth sequence sits there).
        bool needs525Lines;
    };

    static int optimalChunkSize() { return 10485760; }
    static constexpr int kScanLength = 4000000;

    QVariantMap scan(float location) override;
    void QTVideo_AddVideoSamplesToMedia(movie::TrackWriter& media, const FrameRect& frame) override;

    // ---- Bit-level rules
    // The first header block of a frame: bytes 1F 07 00 xx, then xx and the three
    // application IDs, all 78 (consumer DV, application ID 0) or all 79 (DVCPRO25
    // and the 525-line DV25 of SMPTE 314M, application ID 1).
    static bool startsFrame(quint32 w0, quint32 w1);
    // Where a frame's VAUX source pack lies (its signal type in the low five bits of
    // its fourth byte).
    static constexpr int kSourcePackOffset = 448;
    // Whether a frame of that first header block (w1, its second word) is of 25
    // Mbit/s: application ID 1 is shared with DVCPRO50 and DVCPRO HD, told apart by
    // the source pack's signal type (0 for DV25).
    static bool isDV25(quint32 w1, quint32 sourcePack);
    // The later sequence header (the word at the format's offset into the frame),
    // with the frame's first word for the line-system check.
    static bool secondHeaderPasses(const Format& format, quint32 w0, quint32 second);

    // The frame walk over [start, end) of the damaged file: every accepted frame's
    // position goes to `accept` (which may read it), the gaps between frames to the
    // PCM detection. Answers the number of frames accepted.
    int walk(quint64 start, quint64 end, const std::function<void(quint64 pos)>& accept);

    const Format& format() const { return format_; }

protected:
    DVParser(ParserHost* analyzer, const Format& format) : VideoParser(analyzer), format_(format) {}

private:
    void offerGap(int fd, quint64 from, quint64 to);
    Format format_;
};

class DVPALParser : public DVParser {
public:
    explicit DVPALParser(ParserHost* analyzer);
    static const Format kFormat;
};

class DVNTSCParser : public DVParser {
public:
    explicit DVNTSCParser(ParserHost* analyzer);
    static const Format kFormat;
    QVariantMap scan(float location) override;
};

// The answer of a DV-family scan that built the preview movie at `movie`: its
// picture with the label, or, when no picture could be taken, the label with the
// frame size and flags (a nil picture would drop those).
QVariantMap previewResult(VideoParser& parser, const QString& label, const QString& movie);

// A sample description with its data size (offset 44) set.
movie::SampleDescription withDataSize(const movie::SampleDescription& description, quint32 size);
