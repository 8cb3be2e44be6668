/*
 * Checks that a block of bytes is one H.264 access unit with start codes and rewrites it with
 * 4-byte lengths, as a movie's samples hold it. Each unit must pass the H.264 parser's own rule
 * and an escaping check, and one failure rejects the whole block. The counts and slice heads found
 * can be added up in a chain over several blocks, and the parameter sets kept on the way serve to
 * build the movie's sample description.
 */
#include "parsers/AnnexBUnits.h"

#include "parsers/H264Parser.h"
#include "parsers/PreviewMovie.h"
#include "platform/bitstream/H264Syntax.h"

#include <QtEndian>
#include <array>
#include <cstring>

namespace annexB {

namespace {

// Whether a unit holds a pattern its encoder escapes: other data holds them
// every few hundred bytes, a unit (its trailing zeros cut off) none.
bool escaped(const h264::Bytes& unit)
{
    // True means no such pattern was found. With 41 00 00 02 the zero at index 1 is followed by 00
    // 02, so the answer is false; 41 00 00 03 01 passes, as 03 is the escape byte itself.
    const unsigned char* p = unit.data();
    const std::size_t n = unit.size();
    for (const void* z = std::memchr(p, 0, n); z; ) {
        const std::size_t at = std::size_t(static_cast<const unsigned char*>(z) - p);
        if (at + 2 < n && p[at + 1] == 0 && (p[at + 2] == 0 || p[at + 2] == 2))
            return false;
        if (at + 1 >= n)
            break;
        z = std::memchr(p + at + 1, 0, n - at - 1);
    }
    return true;
}

}  // namespace

std::optional<AccessUnit> h264AccessUnit(const unsigned char* data, std::size_t size)
{
    // The first unit begins at once: bytes of another kind before it make the
    // value none of ours.
    const std::size_t lead = size > 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 ? 1 : 0;
    // Accepts 00 00 01 or 00 00 00 01, and at least one byte must follow.
    if (size < lead + 4 || data[lead] != 0 || data[lead + 1] != 0 || data[lead + 2] != 1)
        return std::nullopt;
    AccessUnit au;
    QByteArray sps, pps;
    static const char kStart[] = {0, 0, 0, 1};
    for (const h264::Bytes& unit : h264::splitAnnexB(data, size)) {
        // The rule reads the header and seven bytes after it.
        std::array<unsigned char, 8> head{};
        // A unit shorter than eight bytes leaves zeros in the rest of head; its true size is
        // passed along.
        std::memcpy(head.data(), unit.data(), std::min(unit.size(), head.size()));
        const NalUnitKind kind = H264Parser::chainUnitKind(head.data(), quint32(unit.size()));
        if (kind == NalUnitKind::None || !escaped(unit))
            return std::nullopt;
        const QByteArray bytes(reinterpret_cast<const char*>(unit.data()), qsizetype(unit.size()));
        char length[4];
        // The length takes the start code's place: a unit of 300 bytes gets 00 00 01 2C.
        qToBigEndian(quint32(unit.size()), length);
        au.lengthPrefixed += QByteArray(length, 4) + bytes;
        ++au.units;
        const int type = unit[0] & 0x1F;
        if (kind == NalUnitKind::Slice) {
            ++au.slices;
            au.idr = au.idr || type == 5;
            au.sliceHeads.push_back(qFromBigEndian<quint32>(head.data()));
        } else if (type == 7 && sps.isEmpty()) {
            // Only the first set of each kind is kept here, with a start code so that
            // descriptionOf can split them again; repeats still go into lengthPrefixed.
            sps = QByteArray(kStart, 4) + bytes;
        } else if (type == 8 && pps.isEmpty()) {
            pps = QByteArray(kStart, 4) + bytes;
        }
    }
    if (au.slices == 0)
        return std::nullopt;
    // Both or neither: a lone set leaves parameterSets empty.
    if (!sps.isEmpty() && !pps.isEmpty())
        au.parameterSets = sps + pps;
    return au;
}

// The first `kinds` places of chain.sliceHeads hold distinct heads, and collecting stops at
// kMinSliceHeads. Heads A, A, B add three slices but at most two kinds.
void extendChain(NalChain& chain, const AccessUnit& unit)
{
    chain.units += unit.units;
    chain.slices += unit.slices;
    for (const quint32 head : unit.sliceHeads) {
        const auto known = chain.sliceHeads.begin() + chain.kinds;
        if (chain.kinds < kMinSliceHeads && std::find(chain.sliceHeads.begin(), known, head) == known)
            chain.sliceHeads[std::size_t(chain.kinds++)] = head;
    }
}

// Expects the SPS first, the order h264AccessUnit stores; empty or unreadable sets give an empty
// description.
movie::SampleDescription descriptionOf(const QByteArray& parameterSets)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(parameterSets.constData());
    const std::vector<h264::Bytes> units = h264::splitAnnexB(bytes, std::size_t(parameterSets.size()));
    const std::optional<h264::Sps> sps = units.empty() ? std::nullopt : h264::parseSps(units.front());
    const std::vector<std::uint8_t> config = avcConfiguration(bytes, int(parameterSets.size()));
    // The description holds width and height in 16 bits, so larger pictures are refused rather
    // than cut short.
    if (!sps || config.empty() || sps->width() > 0xFFFF || sps->height() > 0xFFFF)
        return {};
    return movie::SampleDescription::video(movie::fourcc("avc1"), std::uint16_t(sps->width()),
                                           std::uint16_t(sps->height()), 24, {},
                                           movie::makeBox(movie::fourcc("avcC"), config));
}

}  // namespace annexB
