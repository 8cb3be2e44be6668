#pragma once
// HEVC (H.265) stored as length-prefixed NAL units, as phones, drones and action
// cameras record it in MP4 and QuickTime files: the walk that cuts key frames out
// of the damaged bytes for the preview movie, the parameter sets found in the
// stream, the frame size and the recorder's brand.
#include "parsers/NalStream.h"
#include "parsers/VideoParser.h"

#include <QByteArray>
#include <QSize>
#include <array>
#include <optional>

class HEVCParser : public VideoParser {
public:
    explicit HEVCParser(ParserHost* analyzer) : VideoParser(analyzer) {}

    static int optimalChunkSize() { return 31457280; }
    static constexpr int kScanLength = 4000000;
    // A unit's length stays below this: a key frame of a 4K recording at a high
    // bitrate is below 4 MiB.
    static constexpr quint32 kMaxUnit = 0x400000;
    float timeUnits() override { return 3; }

    QVariantMap scanTestAllSizes(float location, bool testAllSizes) override;
    void QTVideo_AddVideoSamplesToMedia(movie::TrackWriter& media, const FrameRect& frame) override;
    // The window's chains of units, whatever frames the walk took.
    std::optional<std::vector<Region>> unitsFound() override;

    // ---- Rules, usable on their own
    // The frame size a sequence parameter set unit (two header bytes first) declares,
    // after its conformance window; nullopt when it cannot be read.
    static std::optional<QSize> frameSizeOfSps(const QByteArray& sps);
    // An 'hvc1' sample description with an 'hvcC' for the units; empty when the
    // SPS cannot be read.
    static QByteArray descriptionFor(const QByteArray& vps, const QByteArray& sps, const QByteArray& pps);
    // What the first bytes of a unit (its two header bytes first) are in a chain of
    // the stream: a slice segment of any picture kind (intra random access ones at
    // TemporalId 0), a parameter set, delimiter, SEI or filler; else no unit.
    static NalUnitKind chainUnitKind(const unsigned char* unit, quint32 length);
    // The token of a stream's NAL structure from the counts of its unit types: the
    // key-frame type that dominates, the kinds of a tenth or more of the other
    // pictures, then whether delimiters (35), SEI (39) and parameter sets (32) are
    // present, for example "HEVC NAL [19] [0 1] ![35] [39] [32]"; empty without a
    // key frame.
    static QString tokenString(const std::array<int, 64>& types);
    // The brand the file's header names: its ftyp brands and the names of its media
    // handlers (as far as `head` holds them); empty when none is known.
    static QString brandOfHeader(const QByteArray& head);

    bool withHint_ = false;
    // Where the first key frame of the last walk lay.
    quint64 firstKeyFrame_ = 0;

    struct WalkState {
        movie::TrackWriter* media = nullptr;
        quint64 fileLen = 0;
        QByteArray description;  // of the samples added
        int frames = 0;          // key frames accepted
        std::array<int, 64> types{};  // units by type, counted by the token pass
        QByteArray lastSps;  // the set the description was built from
        int configurations = 0;
        int maxFrames = 4;      // key frames a walk takes
        bool reaching = false;  // a walk past the window, for one key frame to show
    };
    // The scan over [start, end) of the damaged file; adds samples to state.media
    // when set. Public so that it can be measured and fuzzed on its own.
    void walk(WalkState& state, quint64 start, quint64 end);
    // Brands from the first and last bytes of the file.
    void recognizeFromHeader(quint64 fileLen);

private:
    quint32 word(quint64 address);
    QByteArray unitAt(quint64 address, quint32 length);
    quint64 takeParameterSets(WalkState& state, quint64 pos);
    void tokenPass(WalkState& state, quint64 start, quint64 end);
    bool acceptFrame(WalkState& state, quint64 pos, quint32 length, int type, quint64& next);
    QByteArray sampleBuffer_;  // the frame cut out of the damaged file, grown to the largest
};
