#pragma once
// The little of H.264 syntax that the parameter-set dumper, the decoder probe and
// the reference-movie generator need: NAL units of an Annex B stream, the escaped
// payload (RBSP), exp-Golomb bit reading and writing, and the fields of sequence
// and picture parameter sets. Every reader is bounded by its input: a field that
// runs past the end, or a value no encoder writes, makes the parse fail.
#include "platform/bitstream/Rbsp.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace h264 {

using Bytes = bits::Bytes;

// The NAL units of an Annex B stream (payloads without their start codes; the
// zero bytes before a start code belong to no unit).
inline std::vector<Bytes> splitAnnexB(const uint8_t* data, size_t size)
{
    std::vector<Bytes> units;
    size_t start = SIZE_MAX;
    size_t i = 0;
    auto close = [&](size_t end) {
        while (end > start && data[end - 1] == 0)
            --end;
        if (end > start)
            units.emplace_back(data + start, data + end);
    };
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != SIZE_MAX)
                close(i);
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < size)
        close(size);
    return units;
}

inline int nalType(const Bytes& nal) { return nal.empty() ? -1 : nal[0] & 0x1f; }

// The payload of a NAL unit (its one header byte dropped) without
// emulation-prevention bytes, and the way back.
inline Bytes toRbsp(const Bytes& nal) { return bits::toRbsp(nal, 1); }
inline Bytes toNal(uint8_t header, const Bytes& rbsp) { return bits::toNal(Bytes{header}, rbsp); }

using bits::BitReader;
using bits::BitWriter;

struct Sps {
    uint32_t profile = 0, constraints = 0, level = 0, id = 0;
    uint32_t chromaFormat = 1;
    bool separateColourPlane = false;
    uint32_t bitDepthLuma = 8, bitDepthChroma = 8;
    uint32_t log2MaxFrameNum = 4;
    uint32_t pocType = 0, log2MaxPocLsb = 4;
    bool deltaPicOrderAlwaysZero = false;
    uint32_t refFrames = 0;
    uint32_t widthMbs = 0, heightMapUnits = 0;
    bool frameMbsOnly = true, mbaff = false;
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    bool timingPresent = false;
    uint32_t unitsInTick = 0, timeScale = 0;
    bool fixedFrameRate = false;
    // Where pic_height_in_map_units_minus1 lies in the set's RBSP, in bits.
    size_t heightFieldStart = 0, heightFieldEnd = 0;

    uint32_t heightMbs() const { return heightMapUnits * (frameMbsOnly ? 1 : 2); }
    uint32_t codedWidth() const { return widthMbs * 16; }
    uint32_t codedHeight() const { return heightMbs() * 16; }
    uint32_t cropUnitX() const { return chromaFormat == 1 || chromaFormat == 2 ? 2 : 1; }
    uint32_t cropUnitY() const
    {
        return (chromaFormat == 1 ? 2 : 1) * (frameMbsOnly ? 1 : 2);
    }
    uint32_t width() const { return codedWidth() - cropUnitX() * (cropLeft + cropRight); }
    uint32_t height() const { return codedHeight() - cropUnitY() * (cropTop + cropBottom); }
};

inline bool skipScalingList(BitReader& r, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && r.ok(); ++j) {
        if (next != 0) {
            const int32_t delta = r.se();
            if (delta < -128 || delta > 127)
                return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return r.ok();
}

// Parses a sequence parameter set NAL unit (header byte included). Fails on a
// truncated set and on values outside what the standard allows.
inline std::optional<Sps> parseSps(const Bytes& nal)
{
    if (nalType(nal) != 7)
        return std::nullopt;
    const Bytes rbsp = toRbsp(nal);
    BitReader r(rbsp);
    Sps s;
    s.profile = r.u(8);
    s.constraints = r.u(8);
    s.level = r.u(8);
    s.id = r.ue();
    if (s.id > 31)
        return std::nullopt;
    switch (s.profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135:
        s.chromaFormat = r.ue();
        if (s.chromaFormat > 3)
            return std::nullopt;
        if (s.chromaFormat == 3)
            s.separateColourPlane = r.flag();
        s.bitDepthLuma = r.ue() + 8;
        s.bitDepthChroma = r.ue() + 8;
        if (s.bitDepthLuma > 14 || s.bitDepthChroma > 14)
            return std::nullopt;
        r.u(1);  // transform bypass
        if (r.flag()) {
            for (int i = 0; i < (s.chromaFormat != 3 ? 8 : 12); ++i)
                if (r.flag() && !skipScalingList(r, i < 6 ? 16 : 64))
                    return std::nullopt;
        }
        break;
    default:
        break;
    }
    s.log2MaxFrameNum = r.ue() + 4;
    if (s.log2MaxFrameNum > 16)
        return std::nullopt;
    s.pocType = r.ue();
    if (s.pocType == 0) {
        s.log2MaxPocLsb = r.ue() + 4;
        if (s.log2MaxPocLsb > 16)
            return std::nullopt;
    } else if (s.pocType == 1) {
        s.deltaPicOrderAlwaysZero = r.flag();
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        if (cycle > 255)
            return std::nullopt;
        for (uint32_t i = 0; i < cycle && r.ok(); ++i)
            r.se();
    } else if (s.pocType != 2) {
        return std::nullopt;
    }
    s.refFrames = r.ue();
    r.u(1);  // gaps in frame numbers allowed
    s.widthMbs = r.ue() + 1;
    s.heightFieldStart = r.position();
    s.heightMapUnits = r.ue() + 1;
    s.heightFieldEnd = r.position();
    s.frameMbsOnly = r.flag();
    if (!s.frameMbsOnly)
        s.mbaff = r.flag();
    r.u(1);  // direct 8x8 inference
    if (r.flag()) {
        s.cropLeft = r.ue();
        s.cropRight = r.ue();
        s.cropTop = r.ue();
        s.cropBottom = r.ue();
    }
    if (!r.ok() || s.widthMbs > 1024 || s.heightMbs() > 1024)
        return std::nullopt;
    if (uint64_t(s.cropUnitX()) * (uint64_t(s.cropLeft) + s.cropRight) >= s.codedWidth()
        || uint64_t(s.cropUnitY()) * (uint64_t(s.cropTop) + s.cropBottom) >= s.codedHeight())
        return std::nullopt;
    if (r.flag()) {  // video usability information, up to the timing fields
        if (r.flag() && r.u(8) == 255)
            r.u(32);  // sample aspect ratio
        if (r.flag())
            r.u(1);  // overscan
        if (r.flag()) {
            r.u(4);
            if (r.flag())
                r.u(24);  // colour description
        }
        if (r.flag()) {
            r.ue();
            r.ue();
        }
        s.timingPresent = r.flag();
        if (s.timingPresent) {
            s.unitsInTick = r.u(32);
            s.timeScale = r.u(32);
            s.fixedFrameRate = r.flag();
        }
        if (!r.ok())
            return std::nullopt;
    }
    return s;
}

// The sequence parameter set `nal` (parsed as `sps`) with another picture
// height, every other field kept.
inline Bytes withHeightMapUnits(const Bytes& nal, const Sps& sps, uint32_t mapUnits)
{
    const Bytes rbsp = toRbsp(nal);
    size_t last = rbsp.size() * 8;  // the stop bit
    while (last > 0 && !((rbsp[(last - 1) >> 3] >> (7 - ((last - 1) & 7))) & 1))
        --last;
    if (last == 0 || sps.heightFieldEnd >= last)
        return nal;
    BitReader r(rbsp);
    BitWriter w;
    w.copyBits(r, sps.heightFieldStart);
    r.ue();
    w.ue(mapUnits - 1);
    w.copyBits(r, last - 1 - sps.heightFieldEnd);
    w.flag(true);
    while (!w.aligned())
        w.flag(false);
    return toNal(nal[0], w.take());
}

// The first picture of an Annex B stream, as the decoder probe decodes it: its
// parameter sets, each sequence set given a picture twice as tall (so that a
// frame holding more rows than its set says runs on to where its own data ends),
// and its slices up to the next picture's first one. Delimiters and SEI are left
// out; the sizes are those of the last sequence set.
struct ProbePicture {
    Bytes stream;                       // Annex B
    std::vector<uint32_t> sliceStarts;  // first_mb_in_slice of each slice, in order
    uint32_t macroblocks = 0, widthMbs = 0, tallMacroblocks = 0;
};

inline ProbePicture probePicture(const std::vector<Bytes>& units)
{
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    ProbePicture p;
    auto append = [&p](const Bytes& nal) {
        p.stream.insert(p.stream.end(), kStart, kStart + 4);
        p.stream.insert(p.stream.end(), nal.begin(), nal.end());
    };
    for (const Bytes& nal : units) {
        const int type = nalType(nal);
        if (type == 7) {
            const std::optional<Sps> sps = parseSps(nal);
            if (!sps)
                continue;
            p.macroblocks = sps->widthMbs * sps->heightMbs();
            p.widthMbs = sps->widthMbs;
            const uint32_t mapUnits = std::min<uint32_t>(sps->frameMbsOnly ? 1024 : 512, sps->heightMapUnits * 2);
            p.tallMacroblocks = sps->widthMbs * mapUnits * (sps->frameMbsOnly ? 1 : 2);
            append(withHeightMapUnits(nal, *sps, mapUnits));
        } else if (type == 1 || type == 5) {
            const Bytes rbsp = toRbsp(nal);
            BitReader r(rbsp);
            const uint32_t first = r.ue();
            if (!r.ok())
                continue;
            if (!p.sliceStarts.empty() && first == 0)
                break;
            p.sliceStarts.push_back(first);
            append(nal);
        } else if (type == 8) {
            append(nal);
        }
    }
    return p;
}

struct Pps {
    uint32_t id = 0, spsId = 0;
    bool cabac = false;
    bool bottomFieldPicOrder = false;
    uint32_t sliceGroups = 1;
    int32_t picInitQp = 26;
    bool deblockingControl = false;
    bool redundantPicCount = false;
    bool transform8x8 = false;
};

// Parses a picture parameter set NAL unit (of the sequence set `sps`) as far as
// slice headers of intra pictures depend on it. Some main-profile cameras set the
// 8x8-transform extension, which decoders then honour; only a set flagged as
// constrained to baseline, main or extended has it skipped, as decoders do.
inline std::optional<Pps> parsePps(const Bytes& nal, const Sps& sps)
{
    if (nalType(nal) != 8)
        return std::nullopt;
    const Bytes rbsp = toRbsp(nal);
    BitReader r(rbsp);
    Pps p;
    p.id = r.ue();
    p.spsId = r.ue();
    p.cabac = r.flag();
    p.bottomFieldPicOrder = r.flag();
    p.sliceGroups = r.ue() + 1;
    if (p.id > 255 || p.spsId > 31 || p.sliceGroups != 1)
        return std::nullopt;  // slice groups belong to no camera we know
    if (r.ue() > 31 || r.ue() > 31)  // default reference counts
        return std::nullopt;
    r.u(1);  // weighted prediction
    r.u(2);  // weighted bi-prediction
    p.picInitQp = 26 + r.se();
    r.se();  // qs
    r.se();  // chroma qp offset
    p.deblockingControl = r.flag();
    r.u(1);  // constrained intra prediction
    p.redundantPicCount = r.flag();
    if (!r.ok() || p.picInitQp < -26 || p.picInitQp > 51)
        return std::nullopt;
    // transform_8x8_mode_flag only follows when more than the stop bit is left.
    const bool constrained = (sps.profile == 66 || sps.profile == 77 || sps.profile == 88)
                             && (sps.constraints & 0xe0) != 0;
    if (!constrained && r.moreRbspData())
        p.transform8x8 = r.flag();
    return p;
}

}  // namespace h264
