// Uncompressed audio between video frames, told by byte statistics alone: 16-bit
// samples keep every other byte close to its neighbour two bytes on, 24-bit samples
// of low level have small high bytes three bytes apart.
#include "parsers/AudioChecks.h"
#include "parsers/VideoParser.h"

#include <algorithm>
#include <vector>

namespace {

const QString kSowt16 = QStringLiteral("sowt16");
const QString kTwos16 = QStringLiteral("twos16");
const QString kIn24 = QStringLiteral("in24");

constexpr quint32 kUniversalLabel = 0x060E2B34;  // first bytes of an SMPTE label: MXF
constexpr int kScoreMax = 30;
constexpr int kStretchLead = 20;  // a score needs about this many bytes to reach its top

bool isSilenceWord(quint32 w)
{
    switch (w) {
    case 0xFFFFFFFF:
    case 0x00000000:
    case 0x000000FF:
    case 0x0000FF00:
    case 0x0000FFFF:
    case 0x00FF00FF:
        return true;
    default:
        return false;
    }
}

// A stretch of evidence: opened when its score tops out, closed when it has fallen
// away or the region ends. The score lags the data, so the length is corrected by
// how far the score has come down.
struct Stretch {
    bool open = false;
    qint64 start = 0;

    // True when it was closed at this position; *length is then its estimated length.
    bool step(qint64 i, int score, bool last, PCMInfo& info, qint64* length)
    {
        if (!open && score == kScoreMax) {
            open = true;
            start = std::max<qint64>(0, i - kStretchLead);
            info.blockCount += 1;
        }
        if (!open || (score > 5 && !last))
            return false;
        open = false;
        *length = (i - start) - (kStretchLead - (2 * score) / 3);
        return true;
    }
};

void noteLength(PCMInfo& info, qint64 length)
{
    const qint32 l = qint32(std::clamp<qint64>(length, INT32_MIN, INT32_MAX));
    info.blockLength = std::max(info.blockLength, l);
    info.minBlockLength = std::min(info.minBlockLength, l);
}

}  // namespace

namespace {

int bounded(int score)
{
    return score < 0 ? 0 : score > kScoreMax ? kScoreMax : score;
}

// The 16-bit and the 24-bit pass over [address, address + length) in one walk:
// what both passes count (labels, zero bytes, silence) is counted once, and each
// pass keeps its own scores and stretches. A pass not wanted is left empty.
struct Passes {
    PCMInfo p16, p24;
};

// One instance per choice of passes, so that the walk over every byte carries no
// test for a pass that is not wanted.
template <bool want16, bool want24>
Passes detectWith(ByteReader& bytes, quint64 address, int length)
{
    Passes out;
    PCMInfo& i16 = out.p16;
    PCMInfo& i24 = out.p24;
    const qint64 L = length;
    int score16 = 0, score24 = 0, silence = 0;
    qint64 t2[2] = {0, 0}, t3[3] = {0, 0, 0};
    qint64 mxfCount = 0, zeroRun = 0, zeroPairs = 0;
    int flags = 0, silentRuns = 0;
    bool silentOpen = false;
    Stretch pcm16, pcm24;
    // Whether the word 8 positions back began with a zero byte: pairs are counted
    // when the later byte is met, so that the read cache only ever moves forward.
    bool zeroLeads[8] = {};
    // The region is read in blocks (the word at every byte position, as the read
    // cache would give it, bytes past the end of the file as zeros).
    constexpr qint64 kBlock = 65536;
    // A region shorter than a block is read whole, into no more than it needs.
    std::vector<unsigned char> block(size_t(std::min<qint64>(std::max<qint64>(L, 0), kBlock) + 3));
    qint64 blockStart = -kBlock;
    const double longZeroRun = 0.75 * double(L);
    // (L - i) % 3 and (L - i) % 2, kept as i advances.
    int phase3 = L > 0 ? int(L % 3) : 0;
    int phase2 = L > 0 ? int(L % 2) : 0;
    for (qint64 i = 0; i <= L - 4; ++i, phase3 = phase3 == 0 ? 2 : phase3 - 1, phase2 ^= 1) {
        if (i >= blockStart + kBlock) {
            blockStart = i;
            bytes.read(address + quint64(i), block.data(), int(block.size()));
        }
        const unsigned char* b = block.data() + (i - blockStart);
        const quint32 w = (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
        const quint32 first = w >> 24;
        const bool last = i == L - 4;

        if (w == kUniversalLabel)
            ++mxfCount;
        if (first == 0x00 || first == 0xFF) {
            if constexpr (want24)
                t3[phase3] += 1;
            if (++zeroRun >= longZeroRun)
                flags |= 2;
        } else {
            zeroRun = 0;
        }
        bool& zeroLead = zeroLeads[size_t(i) & 7];
        if (i >= 8 && zeroLead && first == 0 && i - 8 < L - 11)
            ++zeroPairs;
        zeroLead = first == 0;

        if (isSilenceWord(w)) {
            silence = std::min(silence + 4, kScoreMax);
        } else {
            silence = std::max(silence - 1, 0);
            if constexpr (want24) {
                // Bytes i and i + 3 both within -16..15: the high bytes of quiet 24-bit samples.
                if (((w + 0x10000010u) & 0xE00000E0u) == 0) {
                    score24 += 6;
                    t3[phase3] += 1;
                } else {
                    score24 -= 1;
                }
                score24 = bounded(score24);
            }
            if constexpr (want16) {
                const quint32 d = ((w & 0xFF) - ((w >> 16) & 0xFF) + 5) & 0xFF;
                if (d > 10) {
                    score16 -= 1;
                } else if (((w + 0x00200020u) & 0x00C000C0u) == 0) {
                    score16 += 4;
                    t2[phase2] += 1;
                } else if (((w + 0x00400040u) & 0x00800080u) == 0) {
                    score16 += 2;
                } else {
                    score16 += 1;
                }
                score16 = bounded(score16);
            }
        }

        if (!silentOpen && silence == kScoreMax)
            silentOpen = true;
        if (silentOpen && (silence <= 5 || last)) {
            silentOpen = false;
            silentRuns += 1;
        }
        qint64 stretch = 0;
        if constexpr (want16) {
            if (pcm16.step(i, score16, last, i16, &stretch)) {
                // The high bytes sit where the strong evidence was, counted from the end.
                i16.type = t2[0] > t2[1] ? kSowt16 : kTwos16;
                noteLength(i16, stretch);
            }
        }
        if constexpr (want24) {
            const int before = i24.blockCount;
            if (pcm24.step(i, score24, last, i24, &stretch))
                noteLength(i24, stretch);
            if (i24.blockCount != before)
                i24.type = kIn24;
        }
    }

    if (i24.type == kIn24) {
        const qint64 fewest = std::min({t3[0], t3[1], t3[2]});
        const qint64 most = std::max({t3[0], t3[1], t3[2]});
        if (2 * fewest > most)
            i24.blockCount = 0;  // no three-byte rhythm: not 24-bit samples after all
    }
    if (mxfCount > 2)
        flags |= 1;
    if (zeroPairs > 0.2 * double(L))
        flags |= 4;
    for (PCMInfo* info : {&i16, &i24}) {
        info->flags = flags;
        info->silentRuns = silentRuns;
        info->runLength = length;
        info->address = address;
    }
    return out;
}

Passes detect(ByteReader& bytes, quint64 address, int length, bool want16, bool want24)
{
    if (want16 && want24)
        return detectWith<true, true>(bytes, address, length);
    if (want16)
        return detectWith<true, false>(bytes, address, length);
    if (want24)
        return detectWith<false, true>(bytes, address, length);
    return detectWith<false, false>(bytes, address, length);
}

}  // namespace

PCMInfo audio::confirmPCM(ByteReader& bytes, quint64 address, int length, int subtype)
{
    const bool look24 = subtype == 1;
    const Passes passes = detect(bytes, address, length, !look24, look24);
    return look24 ? passes.p24 : passes.p16;
}

PCMInfo audio::bestPCM(ByteReader& bytes, quint64 address, int length)
{
    const Passes passes = detect(bytes, address, length, true, true);
    const PCMInfo& p16 = passes.p16;
    const PCMInfo& p24 = passes.p24;
    if (p16.blockCount != 0 && (p24.blockCount == 0 || p16.blockLength > p24.blockLength))
        return p16;
    return p24;
}

bool audio::isSignificantPCM(const PCMInfo& info, int length, int minBlockSize)
{
    // 100000 bytes is the audio-only parser's probe, which records nothing.
    return info.blockLength > 0.1 * double(length) && info.blockLength > minBlockSize && length != 100000;
}

PCMInfo VideoParser::confirmPCMinFileSubtype(int, quint64 address, int length, int subtype)
{
    return audio::confirmPCM(reader(), address, length, subtype);
}

PCMInfo VideoParser::confirmPCMinFile(int, quint64 address, int length, int minBlockSize)
{
    auto [at, fresh] = pcmChecked_.try_emplace({address, length});
    if (fresh)
        at->second = audio::bestPCM(reader(), address, length);
    const PCMInfo best = at->second;
    if (audio::isSignificantPCM(best, length, minBlockSize))
        myAnalyzer_->addPCMInfo(best);
    return best;
}

void VideoParser::showPCMInfo(const PCMInfo&)
{
    // Trace output only, and parsers have no trace sink.
}

bool audio::isEmbeddedAudioSilent(ByteReader& bytes, quint64 address, int length)
{
    // DIF sequences of 150 blocks of 80 bytes; after the header, subcode and VAUX
    // blocks every 16th block is audio, its samples in bytes 8 to 79.
    constexpr int kSequence = 12000, kBlock = 80, kFirstAudio = 480, kAudioStride = 1280, kAudioBlocks = 9;
    // Less than one sequence, or a nonsense negative length, examines nothing.
    if (length < kSequence)
        return false;
    const int sequences = length / kSequence;
    qint64 nearSilent = 0;
    for (int s = 0; s < sequences; ++s) {
        for (int k = 0; k < kAudioBlocks; ++k) {
            const quint64 block = address + quint64(s) * kSequence + kFirstAudio + quint64(k) * kAudioStride;
            for (int b = 8; b < kBlock - 1; b += 2) {
                const quint32 w = bytes.word(block + quint64(b));
                const quint32 high = w >> 24, low = (w >> 16) & 0xFF;
                if ((high == 0x00 || high == 0xFF) && (low <= 2 || low >= 253))
                    ++nearSilent;
            }
        }
    }
    return nearSilent > 2000LL * (length / 120000);
}

bool VideoParser::isEmbeddedAudioSilent(int, quint64 address, int length)
{
    return audio::isEmbeddedAudioSilent(reader(), address, length);
}
