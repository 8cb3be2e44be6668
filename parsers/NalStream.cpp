#include "NalStream.h"

#include "AudioChecks.h"
#include "ByteReader.h"
#include "VideoParser.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

bool windowOpensOnZeros(VideoParser& parser, quint64 start, quint64 end, quint64 fileLen)
{
    const quint64 probe = start > 0 ? start : end + 2000 <= fileLen ? end : end / 2;
    std::array<unsigned char, 2000> head{};
    parser.readBufferInFile(parser.brokenFileDescriptor(), probe, head.data(), int(head.size()));
    return std::count(head.begin(), head.end(), 0) > 200;
}

qint64 nalJpegThreshold(const FrameRect& frame)
{
    return qint64(0.038 * frame.width() * frame.height() + 3600);
}

std::vector<Region> regionsWithinReach(quint64 start, quint64 end, quint64 fileLen)
{
    // After the window at once (a key frame follows within one group of pictures);
    // before it step by step back, the nearest step first.
    std::vector<Region> regions;
    if (end < fileLen)
        regions.push_back({end, std::min(fileLen, end + kKeyFrameReach)});
    for (quint64 back = 0; back < kKeyFrameReach && back < start; back += kReachStep)
        regions.push_back({start - std::min(start, back + kReachStep), start - back});
    return regions;
}

bool escapedThroughout(ByteReader& bytes, quint64 from, quint64 end)
{
    // Start codes, zero runs and small big-endian lengths in other data hold them.
    for (quint64 p = bytes.nextZeroByte(from, end); p + 2 < end; p = bytes.nextZeroByte(p + 1, end))
        if ((bytes.word(p) >> 8) <= 2)
            return false;
    return true;
}

namespace {

constexpr quint32 kMinUnit = 2;  // a delimiter: its header and one byte
constexpr quint32 kMinUnitAfterSound = 16;

struct Unit {
    quint32 length = 0;
    NalUnitKind kind = NalUnitKind::None;
};

// The unit at `at`; a real one is escaped throughout (start codes, zero runs and
// small lengths of other data are not).
Unit unitAt(ByteReader& bytes, quint64 at, quint64 limit, NalUnitRule rule, quint32 maxLength)
{
    if (at + 12 > limit)
        return {};
    const quint32 length = bytes.word(at);
    if (length < kMinUnit || length >= maxLength || at + 4 + length > limit)
        return {};
    std::array<unsigned char, 8> head{};
    bytes.read(at + 4, head.data(), int(head.size()));
    const NalUnitKind kind = rule(head.data(), length);
    if (kind == NalUnitKind::None || !escapedThroughout(bytes, at + 5, at + 4 + length))
        return {};
    return {length, kind};
}

// Sound the recorder wrote between samples. AAC says where it begins; other sound
// (PCM of any level, silence) comes in packets of one size, one or two between
// samples, so the gaps of a stream repeat.
struct SoundGaps {
    static constexpr int kKept = 4;
    std::array<quint64, kKept> lengths{};
    int count = 0;
    void add(quint64 gap)
    {
        if (std::find(lengths.begin(), lengths.end(), gap) == lengths.end())
            lengths[size_t(count++ % kKept)] = gap;
    }
};

// Whether [from, to) reads as 16-bit sound, mono or stereo, of either byte order:
// most samples' high bytes differ little from the same channel's last. Coded
// bytes (another frame's) differ at random.
bool soundsLikePCM(ByteReader& bytes, quint64 from, quint64 to)
{
    constexpr quint64 kLooked = 4096;
    std::array<unsigned char, kLooked> b{};
    const int n = int(std::min<quint64>(kLooked, to - from));
    if (n < 16)
        return true;  // too little to tell
    bytes.read(from, b.data(), n);
    for (const int high : {0, 1})
        for (const int stride : {2, 4}) {
            int smooth = 0, pairs = 0;
            for (int i = high; i + stride < n; i += stride, ++pairs)
                smooth += std::abs(int(qint8(b[size_t(i + stride)] - b[size_t(i)]))) <= 16;
            if (pairs > 0 && 10 * smooth >= 6 * pairs)
                return true;
        }
    return false;
}

bool isUnit(ByteReader& bytes, quint64 at, quint64 limit, NalUnitRule rule, quint32 maxLength)
{
    return unitAt(bytes, at, limit, rule, maxLength).kind != NalUnitKind::None;
}

// Whether the stream goes on after a unit that ends at `end` and followed sound of
// `gap` bytes: another unit at once, AAC, or a unit past sound of the same rhythm.
bool streamGoesOn(ByteReader& bytes, quint64 end, quint64 gap, const SoundGaps& gaps, quint64 limit,
                  NalUnitRule rule, quint32 maxLength)
{
    if (isUnit(bytes, end, limit, rule, maxLength) || audio::confirmAAC(bytes, end, false))
        return true;
    for (const quint64 g : {gap, 2 * gap, gap / 2})
        if (g > 0 && isUnit(bytes, end + g, limit, rule, maxLength))
            return true;
    for (int k = 0; k < std::min(gaps.count, SoundGaps::kKept); ++k)
        if (isUnit(bytes, end + gaps.lengths[size_t(k)], limit, rule, maxLength))
            return true;
    return false;
}

// The unit after sound that begins at `from`: past a gap the stream had before, or
// the first within kChainGap bytes, a slice or parameter set of at least 16 bytes
// (or a delimiter), after which the stream goes on. Sound holds unit look-alikes;
// they lead nowhere.
std::optional<quint64> unitAfterSound(ByteReader& bytes, quint64 from, SoundGaps& gaps, quint64 limit,
                                      NalUnitRule rule, quint32 maxLength)
{
    for (int k = 0; k < std::min(gaps.count, SoundGaps::kKept); ++k)
        if (isUnit(bytes, from + gaps.lengths[size_t(k)], limit, rule, maxLength)
            && soundsLikePCM(bytes, from, from + gaps.lengths[size_t(k)]))
            return from + gaps.lengths[size_t(k)];
    const quint64 last = std::min(limit, from + kChainGap);
    // A length below maxLength (at most 16 MiB) starts with a zero byte.
    for (quint64 p = bytes.nextZeroByte(from, last); p < last; p = bytes.nextZeroByte(p + 1, last)) {
        const Unit u = unitAt(bytes, p, limit, rule, maxLength);
        const bool delimiter = u.length == 2 && u.kind == NalUnitKind::Other;
        if (u.kind == NalUnitKind::None || (u.length < kMinUnitAfterSound && !delimiter))
            continue;
        // Past AAC, or past sound in packets whose bytes read as PCM.
        const bool sound = audio::confirmAAC(bytes, from, false) || soundsLikePCM(bytes, from, p);
        if (sound && streamGoesOn(bytes, p + 4 + u.length, p - from, gaps, limit, rule, maxLength)) {
            gaps.add(p - from);
            return p;
        }
    }
    return std::nullopt;
}

}  // namespace

bool streamFollows(ByteReader& bytes, quint64 from, quint64 limit, NalUnitRule rule, quint32 maxLength, int units)
{
    SoundGaps gaps;
    limit = std::min(limit, bytes.size());
    quint64 at = from;
    for (int n = 0; n < units; ++n) {
        Unit u = unitAt(bytes, at, limit, rule, maxLength);
        if (u.kind == NalUnitKind::None) {
            const std::optional<quint64> next = unitAfterSound(bytes, at, gaps, limit, rule, maxLength);
            if (!next)
                return false;
            at = *next;
            u = unitAt(bytes, at, limit, rule, maxLength);
        }
        at += 4 + u.length;
    }
    return true;
}

bool isFootage(const NalChain& chain)
{
    return chain.units >= kMinChainUnits && chain.slices >= kMinChainSlices && chain.kinds >= kMinSliceHeads;
}

NalChain nalChainIn(ByteReader& bytes, quint64 start, quint64 end, quint64 limit, NalUnitRule rule,
                    quint32 maxLength)
{
    NalChain best;
    limit = std::min(limit, bytes.size());
    end = std::min(end, limit);
    for (quint64 pos = bytes.nextZeroByte(start, end); pos < end; pos = bytes.nextZeroByte(pos, end)) {
        NalChain chain;
        chain.start = chain.end = pos;
        SoundGaps gaps;
        quint64 at = pos;
        quint64 previous = 0;  // the length and first bytes of the last unit
        for (;;) {
            Unit u = unitAt(bytes, at, limit, rule, maxLength);
            if (u.kind == NalUnitKind::None) {
                const std::optional<quint64> next =
                    chain.units == 0 ? std::nullopt : unitAfterSound(bytes, at, gaps, limit, rule, maxLength);
                if (!next)
                    break;
                at = *next;
                u = unitAt(bytes, at, limit, rule, maxLength);
            }
            // The same unit over and over is the repeating block of another format:
            // a stream's pictures differ in length or in their first fields.
            const quint32 head = bytes.word(at + 4);
            const quint64 seen = quint64(u.length) << 32 | head;
            if (seen != previous) {
                chain.units += 1;
                chain.slices += u.kind == NalUnitKind::Slice;
                // Pictures differ in their first fields (frame number, picture order,
                // kind); another format's frames repeat one header.
                const auto known = chain.sliceHeads.begin() + chain.kinds;
                if (u.kind == NalUnitKind::Slice && chain.kinds < kMinSliceHeads
                    && std::find(chain.sliceHeads.begin(), known, head) == known)
                    chain.sliceHeads[size_t(chain.kinds++)] = head;
            }
            previous = seen;
            at += 4 + u.length;
            chain.end = at;
            if (isFootage(chain))
                return chain;
        }
        if (chain.units > best.units)
            best = chain;
        // Past a chain that went somewhere; one byte on from a lone start.
        pos = chain.units > 1 ? chain.end : pos + 1;
    }
    return best;
}

bool windowHoldsNalChain(VideoParser& parser, NalUnitRule rule, quint32 maxLength)
{
    const auto [start, end] = parser.scanWindow();
    // A chain that begins near the window's end may finish past it.
    return isFootage(nalChainIn(parser.reader(), start, end, end + kChainGap * kMinChainUnits, rule, maxLength));
}
