#include "parsers/NalStream.h"

#include "parsers/AudioChecks.h"
#include "parsers/ByteReader.h"
#include "parsers/VideoParser.h"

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
// The escaped look at a unit covers its first bytes (another format's start codes
// and small lengths come every few KiB), and a scan's looks together cover at most
// a few times its bytes: hostile bytes made of unit look-alikes end it quickly.
constexpr quint64 kEscapedLook = 4096;
constexpr quint64 kLooksPerByte = 16;

struct Unit {
    quint32 length = 0;
    NalUnitKind kind = NalUnitKind::None;
};

// Sound the recorder wrote between samples. AAC says where it begins; other sound
// (PCM of any level, silence) comes in packets of one size, one or two between
// samples, so the gaps of a stream repeat.
struct SoundGaps {
    static constexpr int kKept = 4;
    std::array<quint64, kKept> lengths{};
    int count = 0;
    int kept() const { return std::min(count, kKept); }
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

// One scan for units of a codec in [.., limit).
struct UnitScan {
    ByteReader& bytes;
    quint64 limit;
    NalUnitRule rule;
    quint32 maxLength;
    quint64 budget;  // bytes the escaped looks may still cover

    // The unit at `at`; a real one is escaped (start codes, zero runs and small
    // lengths of other data are not).
    Unit unitAt(quint64 at)
    {
        if (at + 12 > limit || budget == 0)
            return {};
        const quint32 length = bytes.word(at);
        if (length < kMinUnit || length >= maxLength || at + 4 + length > limit)
            return {};
        std::array<unsigned char, 8> head{};
        bytes.read(at + 4, head.data(), int(head.size()));
        const NalUnitKind kind = rule(head.data(), length);
        if (kind == NalUnitKind::None)
            return {};
        const quint64 looked = std::min<quint64>(length, kEscapedLook);
        budget -= std::min(budget, looked);
        if (!escapedThroughout(bytes, at + 5, at + 4 + looked))
            return {};
        return {length, kind};
    }
    bool isUnit(quint64 at) { return unitAt(at).kind != NalUnitKind::None; }

    // Whether the stream goes on after a unit that ends at `end` and followed sound
    // of `gap` bytes: another unit at once, AAC, or a unit past sound of the same rhythm.
    bool streamGoesOn(quint64 end, quint64 gap, const SoundGaps& gaps)
    {
        if (isUnit(end) || audio::confirmAAC(bytes, end, false))
            return true;
        for (const quint64 g : {gap, 2 * gap, gap / 2})
            if (g > 0 && isUnit(end + g))
                return true;
        for (int k = 0; k < gaps.kept(); ++k)
            if (isUnit(end + gaps.lengths[size_t(k)]))
                return true;
        return false;
    }

    // The unit after sound that begins at `from`: past a gap the stream had
    // before, or the first within kChainGap bytes, a slice or parameter set of at
    // least 16 bytes (or a delimiter), after which the stream goes on. Sound holds
    // unit look-alikes; they lead nowhere.
    std::optional<quint64> unitAfterSound(quint64 from, SoundGaps& gaps)
    {
        for (int k = 0; k < gaps.kept(); ++k) {
            const quint64 at = from + gaps.lengths[size_t(k)];
            if (isUnit(at) && soundsLikePCM(bytes, from, at))
                return at;
        }
        const quint64 last = std::min(limit, from + kChainGap);
        // A length below maxLength (at most 16 MiB) starts with a zero byte.
        for (quint64 p = bytes.nextZeroByte(from, last); p < last && budget > 0; p = bytes.nextZeroByte(p + 1, last)) {
            const Unit u = unitAt(p);
            const bool delimiter = u.length == 2 && u.kind == NalUnitKind::Other;
            if (u.kind == NalUnitKind::None || (u.length < kMinUnitAfterSound && !delimiter))
                continue;
            // Past AAC, or past sound in packets whose bytes read as PCM.
            const bool sound = audio::confirmAAC(bytes, from, false) || soundsLikePCM(bytes, from, p);
            if (sound && streamGoesOn(p + 4 + u.length, p - from, gaps)) {
                gaps.add(p - from);
                return p;
            }
        }
        return std::nullopt;
    }

    // The unit at `at`, or the first past sound from there.
    std::optional<std::pair<quint64, Unit>> next(quint64 at, SoundGaps& gaps, bool pastSound)
    {
        if (const Unit u = unitAt(at); u.kind != NalUnitKind::None)
            return std::pair{at, u};
        const std::optional<quint64> after = pastSound ? unitAfterSound(at, gaps) : std::nullopt;
        if (!after)
            return std::nullopt;
        return std::pair{*after, unitAt(*after)};
    }
};

}  // namespace

bool streamFollows(ByteReader& bytes, quint64 from, quint64 limit, NalUnitRule rule, quint32 maxLength, int units)
{
    UnitScan scan{bytes, std::min(limit, bytes.size()), rule, maxLength, kLooksPerByte * kChainGap * quint64(units)};
    SoundGaps gaps;
    quint64 at = from;
    for (int n = 0; n < units; ++n) {
        const auto u = scan.next(at, gaps, true);
        if (!u)
            return false;
        at = u->first + 4 + u->second.length;
    }
    return true;
}

bool isFootage(const NalChain& chain)
{
    return chain.units >= kMinChainUnits && chain.slices >= kMinChainSlices && chain.kinds >= kMinSliceHeads;
}

namespace {

// nalChainIn; with `whole`, a chain of footage is followed on to its last unit
// instead of ending where it became footage.
NalChain chainIn(ByteReader& bytes, quint64 start, quint64 end, quint64 limit, NalUnitRule rule, quint32 maxLength,
                 bool whole)
{
    NalChain best;
    limit = std::min(limit, bytes.size());
    end = std::min(end, limit);
    UnitScan scan{bytes, limit, rule, maxLength, kLooksPerByte * (end > start ? end - start : 0) + kEscapedLook};
    for (quint64 pos = bytes.nextZeroByte(start, end); pos < end && scan.budget > 0;
         pos = bytes.nextZeroByte(pos, end)) {
        NalChain chain;
        chain.start = chain.end = pos;
        SoundGaps gaps;
        quint64 previous = 0;  // the length and first bytes of the last unit
        for (quint64 at = pos;;) {
            const auto next = scan.next(at, gaps, chain.units > 0);
            if (!next)
                break;
            const auto& [unitPos, u] = *next;
            // The same unit over and over is the repeating block of another format:
            // a stream's pictures differ in length or in their first fields.
            const quint32 head = bytes.word(unitPos + 4);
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
            at = unitPos + 4 + u.length;
            chain.end = at;
            if (isFootage(chain) && (!whole || at >= end))
                return chain;
        }
        if (whole && isFootage(chain))
            return chain;
        if (chain.units > best.units)
            best = chain;
        // Past a chain that went somewhere; one byte on from a lone start.
        pos = chain.units > 1 ? chain.end : pos + 1;
    }
    return best;
}

}  // namespace

NalChain nalChainIn(ByteReader& bytes, quint64 start, quint64 end, quint64 limit, NalUnitRule rule,
                    quint32 maxLength)
{
    return chainIn(bytes, start, end, limit, rule, maxLength, false);
}

std::vector<Region> nalChainRuns(ByteReader& bytes, quint64 start, quint64 end, NalUnitRule rule, quint32 maxLength)
{
    std::vector<Region> runs;
    // A window breaks into a few chains at most (sound the walk does not pass);
    // bytes that break it into more hold no stream to speak of.
    constexpr int kMostChains = 64;
    for (quint64 from = start; from < end && runs.size() < size_t(kMostChains);) {
        // A chain that begins in a short window may reach its tenth unit past it.
        const NalChain chain = chainIn(bytes, from, end, end + kKeyFrameReach, rule, maxLength, true);
        if (!isFootage(chain))
            break;
        runs.push_back({chain.start, std::min(chain.end, end)});
        from = chain.end;
    }
    return runs;
}

bool windowHoldsNalChain(VideoParser& parser, NalUnitRule rule, quint32 maxLength)
{
    const auto [start, end] = parser.scanWindow();
    // A chain that begins near the window's end may finish past it.
    return isFootage(nalChainIn(parser.reader(), start, end, end + kChainGap * kMinChainUnits, rule, maxLength));
}
