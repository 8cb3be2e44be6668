#pragma once
// What the walks over length-prefixed NAL units (the sample data of MP4 and
// QuickTime files: H.264, HEVC) share: the look at the bytes a scan window opens
// on, the chains of units that make a window footage of the codec, and the JPEG
// threshold of a preview built from the frames found.
#include "parsers/PreviewMovie.h"

#include <QtGlobal>
#include <array>
#include <vector>

class ByteReader;
class VideoParser;

// Whether the window [start, end) of a file of fileLen bytes opens on zeros (a
// wiped head, a sparse hole): more than 200 of 2000 bytes. At the start of the
// file the header is looked past, to the bytes after the window; a window that is
// the whole file has none, and its middle is looked at.
bool windowOpensOnZeros(VideoParser& parser, quint64 start, quint64 end, quint64 fileLen);

// The JPEG size (quality 50) at or above which a preview of the frame is taken for
// a decoded picture without a further look: 0.038 bytes per pixel plus 3600.
qint64 nalJpegThreshold(const FrameRect& frame);

// Whether the bytes of [from, end) could be the inside of a NAL unit: none of the
// three-byte patterns an encoder escapes (00 00 00, 00 00 01, 00 00 02).
bool escapedThroughout(ByteReader& bytes, quint64 from, quint64 end);

// ---- The nearest key frame
// How far past a scan window (and before it) a walk looks for a key frame when the
// window holds none; the regions, nearest first.
constexpr quint64 kKeyFrameReach = 8u << 20;
constexpr quint64 kReachStep = 1u << 20;
struct Region {
    quint64 start = 0, end = 0;
};
std::vector<Region> regionsWithinReach(quint64 start, quint64 end, quint64 fileLen);
// Walks the regions within reach of the window [start, end), nearest first, until
// `frames` (which `walk` counts up) is no longer 0.
template <class Walk>
void reachForKeyFrame(quint64 start, quint64 end, quint64 fileLen, const int& frames, Walk walk)
{
    for (const Region& r : regionsWithinReach(start, end, fileLen))
        if (frames == 0)
            walk(r.start, r.end);
}

// ---- Chains of units
// What a codec makes of the first bytes of a unit (its header first) of `length`
// bytes: no unit of the codec, a unit of another kind, or a slice.
enum class NalUnitKind { None, Other, Slice };
using NalUnitRule = NalUnitKind (*)(const unsigned char* unit, quint32 length);

// A chain holds this many units, slices among them, and slices of this many
// different first bytes, before a window is footage.
constexpr int kMinChainUnits = 10;
constexpr int kMinChainSlices = 6;
constexpr int kMinSliceHeads = 4;
struct NalChain {
    int units = 0;
    int slices = 0;
    quint64 start = 0, end = 0;  // of its first unit, and past its last
    std::array<quint32, kMinSliceHeads> sliceHeads{};  // the header and first bytes of slices
    int kinds = 0;                                     // of sliceHeads
};

// The first chain of [start, end) long enough to make the window footage of the
// codec (kMinChainUnits, kMinChainSlices), else the longest one met; a chain may
// run past end, up to limit. Each unit's length ends where the next unit begins, or
// where sound does that the recorder wrote between samples (AAC, PCM of any
// level): then the next unit, an escaped slice or parameter set of at least 16
// bytes (or a delimiter), begins within kChainGap bytes.
constexpr quint64 kChainGap = 16384;
NalChain nalChainIn(ByteReader& bytes, quint64 start, quint64 end, quint64 limit, NalUnitRule rule,
                    quint32 maxLength);
bool isFootage(const NalChain& chain);
// The runs of [start, end) that chains of footage cover, each from its first unit
// to past its last (the sound between units inside it), in file order.
std::vector<Region> nalChainRuns(ByteReader& bytes, quint64 start, quint64 end, NalUnitRule rule,
                                 quint32 maxLength);
// Whether `units` units of the codec follow `from`, at once or past sound.
bool streamFollows(ByteReader& bytes, quint64 from, quint64 limit, NalUnitRule rule, quint32 maxLength, int units);
// Whether the parser's scan window holds footage of the codec.
bool windowHoldsNalChain(VideoParser& parser, NalUnitRule rule, quint32 maxLength);
