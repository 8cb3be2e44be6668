// Telling AAC audio from other bytes between video frames. Nothing is decoded: the
// header fields of the first element of a raw data block must be plausible and its
// section lengths must add up to max_sfb.
#include "parsers/AudioChecks.h"
#include "parsers/Bitstream.h"
#include "parsers/VideoParser.h"

#include <array>
#include <cstdlib>

void VideoParser::SetBitstreamBuffer(const unsigned char* buffer, int bytes)
{
    bitstream::setBuffer(mBitstream_, buffer, bytes);
}

void VideoParser::SkipBits(unsigned n)
{
    bitstream::skipBits(mBitstream_, n);
}

quint32 VideoParser::ReadBits(unsigned n)
{
    return bitstream::readBits(mBitstream_, n);
}

quint32 VideoParser::ReadBbits(unsigned n)
{
    return bitstream::readEscaped(mBitstream_, n);
}

void VideoParser::SkipMoreBits(unsigned n)
{
    bitstream::skipMoreBits(mBitstream_, n);
}

namespace {

constexpr quint32 kADIF = 0x41444946;  // "ADIF"
constexpr int kBlockBytes = 1024;      // far more than any block we can accept needs

// A short-window block: one group, plus one per window that starts a new group
// (a 0 bit among the seven of scale_factor_grouping).
unsigned windowGroups(unsigned grouping)
{
    unsigned groups = 1;
    for (int bit = 0; bit < 7; ++bit)
        groups += ((grouping >> bit) & 1) ? 0 : 1;
    return groups;
}

// Whether the channel element at address (byte-aligned) is plausible.
bool confirmChannelElement(ByteReader& bytes, quint64 address, bool tolerant)
{
    quint32 w = bytes.word(address);
    if (w == kADIF)
        return true;
    if (tolerant && ((w >> 16) == 0xD0 || (w & 0xFF800000u) == 0x01000000u))
        return true;

    unsigned char block[kBlockBytes];
    VideoParser::BITSTREAM bits;
    auto load = [&](quint64 at, unsigned skip) {
        bytes.read(at, block, kBlockBytes);
        bitstream::setBuffer(bits, block, kBlockBytes);
        bitstream::skipBits(bits, skip);
    };
    auto ReadBits = [&](unsigned n) { return bitstream::readBits(bits, n); };
    auto ReadBbits = [&](unsigned n) { return bitstream::readEscaped(bits, n); };
    auto SkipBits = [&](unsigned n) { bitstream::skipBits(bits, n); };
    auto SkipMoreBits = [&](unsigned n) { bitstream::skipMoreBits(bits, n); };
    // A single channel element has no use for the reserved codebook (12) or the
    // intensity ones (14, 15); checked where the gain alone proves little.
    bool monoCodebooks = false;
    // sect_cb / sect_len_incr pairs until max_sfb bands are covered; a zero length
    // still spends one of the max_sfb turns.
    auto sectionSum = [&](unsigned maxSfb, unsigned lengthBits) {
        quint64 sum = 0;
        for (unsigned k = 0; k < maxSfb && sum < maxSfb; ++k) {
            const quint32 codebook = ReadBits(4);
            if (monoCodebooks && (codebook == 12 || codebook >= 14))
                return quint64(~0u);
            sum += ReadBbits(lengthBits);
        }
        return sum;
    };
    auto everyGroupAddsUp = [&](unsigned maxSfb, unsigned grouping) {
        for (unsigned g = windowGroups(grouping); g > 0; --g)
            if (sectionSum(maxSfb, 3) != maxSfb)
                return false;
        return true;
    };

    bool ok = false;
    unsigned gain = 0;
    unsigned maxSfb = 0;
    if ((w & 0xFD800000u) == 0x21000000u) {
        // Channel pair sharing one ics_info: header, ics_info and ms_mask_present come
        // before the first channel's global gain.
        const unsigned windowSequence = (w >> 21) & 3;
        if (windowSequence == 2) {
            maxSfb = (w >> 16) & 0xF;
            const unsigned grouping = (w >> 9) & 0x7F;
            const unsigned msMask = (w >> 7) & 3;
            if (maxSfb > 0) {
                load(address, 0);
                if (msMask == 1)
                    SkipMoreBits(windowGroups(grouping) * maxSfb);
                SkipBits(25);
                gain = ReadBits(8);
                ok = everyGroupAddsUp(maxSfb, grouping);
            }
        } else {
            maxSfb = (w >> 14) & 0x3F;
            if (maxSfb == 0 && tolerant)
                return true;
            const bool predictor = (w >> 13) & 1;
            if (maxSfb > 15 && maxSfb <= 51 && !predictor) {
                const unsigned msMask = (w >> 11) & 3;
                load(address, 0);
                if (msMask == 1)
                    SkipMoreBits(maxSfb);
                SkipBits(21);
                gain = ReadBits(8);
                ok = sectionSum(maxSfb, 5) == maxSfb;
            }
        }
    } else if ((w & 0xFF008000u) == 0x20000000u || (w >> 25) == 0) {
        // The global gain comes first. A single channel element's header is one bit
        // shorter: reading it from one bit earlier lines it up with a channel pair's.
        quint64 at = address;
        unsigned skip = 0;
        if ((w >> 25) == 0) {
            // A gain below 128 (mono sound at ordinary levels has 90 to 127): at
            // least 64, ics_reserved_bit clear and the codebooks a mono element's.
            monoCodebooks = (w >> 24) == 0;
            if (monoCodebooks && (w & 0x00810000u) != 0x00800000u)
                return false;
            w >>= 1;
            at = address - 1;
            skip = 7;
        }
        const unsigned windowSequence = (w >> 13) & 3;
        if (windowSequence == 2) {
            maxSfb = (w >> 8) & 0xF;
            const unsigned grouping = (w >> 1) & 0x7F;
            load(at, skip);
            SkipBits(8);
            gain = ReadBits(8);
            SkipBits(15);
            ok = everyGroupAddsUp(maxSfb, grouping);
        } else {
            maxSfb = (w >> 6) & 0x3F;
            const bool predictor = (w >> 5) & 1;
            if (maxSfb <= 51 && !predictor) {
                load(at, skip);
                SkipBits(8);
                gain = ReadBits(8);
                SkipBits(11);
                ok = sectionSum(maxSfb, 5) == maxSfb;
            }
        }
    }
    if (std::abs(int(gain) - 135) > 130)
        ok = false;
    if (maxSfb <= 9 || maxSfb > 51)
        ok = false;
    return ok;
}

// The extension types a fill element may carry (fill, fill data, data element,
// dynamic range, SBR with and without CRC).
bool knownExtension(unsigned type)
{
    return type <= 2 || (type >= 0xB && type <= 0xD);
}

// A fill element first (an encoder's name in its first block): the channel
// element starts after its payload, at any bit. It is copied out aligned, one
// byte into the copy (the check reads the byte before a mono element).
bool followsFillElement(ByteReader& bytes, quint64 address, bool tolerant)
{
    const quint32 w = bytes.word(address);
    if ((w >> 29) != 6)
        return false;
    unsigned count = (w >> 25) & 0xF;
    unsigned payloadBit = 7;
    if (count == 15) {
        count += ((w >> 17) & 0xFF) - 1;
        payloadBit = 15;
    }
    if (count == 0)
        return false;
    std::array<unsigned char, 2 * kBlockBytes> raw{};
    bytes.read(address, raw.data(), int(raw.size()));
    const unsigned pair = unsigned(raw[payloadBit / 8]) << 8 | raw[payloadBit / 8 + 1];
    if (!knownExtension((pair >> (12 - payloadBit % 8)) & 0xF))
        return false;
    const unsigned elementBit = payloadBit + 8 * count;
    const unsigned shift = elementBit % 8;
    std::array<unsigned char, kBlockBytes + 1> aligned{};
    for (unsigned i = 0; i < kBlockBytes; ++i) {
        const unsigned at = elementBit / 8 + i;
        aligned[i + 1] = uchar(raw[at] << shift | (shift ? raw[at + 1] >> (8 - shift) : 0));
    }
    ByteReader copy(aligned.data(), aligned.size());
    // One fill element; a second would be no block this encoder writes.
    return (copy.word(1) >> 29) != 6 && confirmChannelElement(copy, 1, tolerant);
}

}  // namespace

bool audio::confirmAAC(ByteReader& bytes, quint64 address, bool tolerant)
{
    if (address == 0)
        return false;
    return confirmChannelElement(bytes, address, tolerant) || followsFillElement(bytes, address, tolerant);
}

bool VideoParser::confirmAACinFile(int, quint64 address, bool tolerant)
{
    return audio::confirmAAC(reader(), address, tolerant);
}
