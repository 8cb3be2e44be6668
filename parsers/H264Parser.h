#pragma once
// H.264 stored as length-prefixed NAL units (the sample data of MP4 and QuickTime
// files): the frame-size search, the walk that cuts key frames out of the damaged
// bytes for the preview movie, the probes with the bundle's H.264 tools and the
// recognition of the camera that recorded the stream.
#include "parsers/NalStream.h"
#include "parsers/VideoParser.h"

#include <QByteArray>
#include <QSize>
#include <array>
#include <optional>
#include <vector>

class H264Parser : public VideoParser {
public:
    explicit H264Parser(ParserHost* analyzer) : VideoParser(analyzer) {}

    static int optimalChunkSize() { return 31457280; }
    float timeUnits() override { return 3; }

    QVariantMap scanTestAllSizes(float location, bool testAllSizes) override;
    void QTVideo_AddVideoSamplesToMedia(movie::TrackWriter& media, const FrameRect& frame) override;
    // The window's chains of units, whatever frames the walk took.
    std::optional<std::vector<Region>> unitsFound() override;
    // Whether the scan window holds a chain of H.264 units (and none of HEVC's).
    bool windowHoldsStream();

    // The last macroblock the reference decoder reached on profile + frame; -1 when it
    // left no trace. `profile` starts with the length of the bytes that follow.
    int decodeWithProfile(const QByteArray& profile, const QByteArray& frame);
    // The same for several profiles, decoded side by side; the answers in their order.
    std::vector<int> decodeWithProfiles(const QList<QByteArray>& profiles, const QByteArray& frame);
    // A sample description for a length-prefixed SPS and PPS; empty when the dumper
    // could not read them.
    QByteArray configureH264With(const QByteArray& parameterSets);

    // ---- Bit-level rules, usable on their own
    // ue(v) at the top of a 24-bit field (first_mb_in_slice after the header byte);
    // nullopt when it needs more than 11 leading zero bits.
    static std::optional<int> firstMacroblock(quint32 bits24);
    // The frame size that a macroblock estimate stands for; nullopt for other counts.
    static std::optional<QSize> frameSizeForMacroblocks(int estimate);
    // The first fields of a slice header (first_mb_in_slice, slice_type,
    // pic_parameter_set_id), read from the bytes after the NAL header byte; nullopt
    // when they do not parse or lie out of range. frameNumMayBeZero: the four bits
    // after them, where frame_num begins (at least four bits long), are zero, as an
    // IDR picture's frame_num must be.
    struct SliceStart {
        int firstMb = 0, sliceType = 0, pps = 0;
        bool frameNumMayBeZero = false;
    };
    static std::optional<SliceStart> sliceStart(const unsigned char* bytes, int size);
    // What the first bytes of a unit (its header byte first) are in a chain of the
    // stream: a slice (an IDR slice a reference and intra), its header fields in
    // range; SEI, delimiter, parameter set or filler with the reference bits and
    // the bytes of their kind; else no unit of a stream.
    static NalUnitKind chainUnitKind(const unsigned char* unit, quint32 length);
    // The token string of a header histogram (slots 11 and 12 hold the token pass's
    // special counts); empty when no slice pair dominates.
    static QString tokenString(const std::array<int, 256>& histogram);
    // The non-IDR and IDR headers that dominate a histogram, and the count of header-1
    // slices above which they count as present; nullopt when no pair dominates.
    struct DominantPair {
        int nonIdr = 0, idr = 0, threshold = 0;
    };
    static std::optional<DominantPair> dominantPair(const std::array<int, 256>& histogram);
    // The decoding profiles tried on a first frame (length byte first).
    static QByteArray profile(const QString& name);
    // "(width" on line 1, ": height" on line 2 of the dumper's output; nullopt when
    // fewer than two lines.
    static std::optional<QSize> dumpedFrameSize(const QByteArray& avcText);
    // The number after the last "MB " of a decoder trace; -1 when the trace is empty.
    static int lastMacroblockOfTrace(const QByteArray& trace);

    bool withHint_ = false;
    // Where the first key frame of the last walk lay.
    quint64 firstKeyFrame_ = 0;

    // Recognition flags and state of one walk; public for the tests of the rules.
    struct Recognition {
        bool canon = false, nikon = false, samsung480 = false, samsung720 = false, goPro = false,
             contour = false, contour2021 = false, aiptekCandidate = false, uuid = false,
             aacTolerant = false, wirecast = false, mobile4 = false;
        quint64 mdatPos = 0;
        quint32 lengthMask = 0xFFF80000;
    };
    // The walk's description in use and what recognition chose (names in order).
    struct WalkState {
        Recognition flags;
        QByteArray description;
        QStringList chosen;
        movie::TrackWriter* media = nullptr;
        int right = 0;
        quint64 fileLen = 0;
        std::array<int, 256> histogram{};
        int frames = 0;
        int maxMB = 0;  // largest first-macroblock number seen
        int estMB = 0;  // extrapolated macroblock count of a picture
        int soundLookups = 0;  // looks past sound so far (each reads up to 192 KiB)
        int largeFrameLookups = 0;  // the same for key frames over the length mask
        int maxFrames = 4;        // key frames a walk takes
        bool reaching = false;    // a walk past the window, for one key frame to show
    };
    // Camera recognition from the file header (before the walk), on the first
    // accepted frame (data F with header byte h) and after the walk.
    void recognizeFromHeader(WalkState& state);
    void recognizeFirstFrame(WalkState& state, const QByteArray& frame, int header);
    void recognizeAfterScan(WalkState& state);
    // Gives the samples the first description of reference movie `name`, and
    // returns it (empty, and nothing chosen, when the movie has none).
    movie::SampleDescription chooseReference(WalkState& state, const QString& name);
    void choose(WalkState& state, const QByteArray& description, const QString& name = {});

    // Audio between frames, through the framework's AAC and PCM validation.
    virtual bool aacFollows(quint64 address, bool tolerant);
    virtual void recordPCMBefore(quint64 address, int length, int minBlockSize);

    // The main scan and token pass over [start, end) of the damaged file; adds samples
    // to state.media when set. Public so that it can be measured on its own.
    void walk(WalkState& state, quint64 start, quint64 end);

private:
    quint32 word(quint64 address) { return reader().word(address); }
    int runProbe(const QString& tool, const QStringList& arguments, QByteArray* output);
    void estimateFrameSize(WalkState& state);
    bool acceptFrame(WalkState& state, quint64 pos, quint32 length, int header, int& layout, int& slices,
                     quint64& next);
    // A key frame longer than the length mask allows (up to 4 MiB).
    bool acceptLargeFrame(WalkState& state, quint64 pos, quint32 length, int header, quint64& next);
    // Adds an accepted frame of frameLength bytes at pos to the media.
    void takeFrame(WalkState& state, quint64 pos, quint64 frameLength, int header);
    // The NAL unit at `at` when it goes on with the key frame's stream: a slice of
    // its parameter set (after up to three parameter sets, SEI or delimiters); its
    // end, and whether it is another slice of the key frame's own picture.
    struct StreamUnit {
        quint64 end = 0;
        bool sameIdrPicture = false;
    };
    std::optional<StreamUnit> streamUnitAt(const WalkState& state, quint64 at, const SliceStart& key);
    // Whether the first slices of the next pictures of the key frame's stream (slice
    // start `key`) follow `from`, each past up to 64 KiB of sound; `lookups` counts
    // the looks, which are limited per walk.
    bool slicesFollowSound(WalkState& state, quint64 from, const SliceStart& key, int& lookups);
    std::optional<SliceStart> sliceStartAt(quint64 address);
    void tokenPass(WalkState& state, quint64 start, quint64 end, int lastSlices);
    void skipHintPacket(quint64& pos);
    // Reports progress (where a stop takes effect) and sets when to do it next.
    void lookForStop(quint64 pos, quint64& nextCheck);
    FrameBuffer sampleBuffer_;  // the frame cut out of the damaged file
    // The size the stream's parameter sets declare, once a walk of this scan met them.
    std::optional<QSize> streamSize_;
};
