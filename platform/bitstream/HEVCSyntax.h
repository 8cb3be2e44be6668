#pragma once
// The little of HEVC (H.265) syntax that a diagnosis needs: the two-byte NAL unit
// header, the escaped payload of a unit, the frame size and format fields at the
// start of a sequence parameter set, and the 'hvcC' configuration record built
// from a stream's parameter sets. The bit reading is H.264's; every reader is
// bounded by its input, and a field that runs past it makes the parse fail.
#include "platform/bitstream/H264Syntax.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace hevc {

using Bytes = h264::Bytes;

enum NalType : int {
    TRAIL_N = 0,
    RASL_R = 9,
    BLA_W_LP = 16,
    IDR_W_RADL = 19,
    IDR_N_LP = 20,
    CRA_NUT = 21,
    VPS_NUT = 32,
    SPS_NUT = 33,
    PPS_NUT = 34,
    AUD_NUT = 35,
    EOS_NUT = 36,
    FD_NUT = 38,
    PREFIX_SEI_NUT = 39,
    SUFFIX_SEI_NUT = 40,
};

struct NalHeader {
    int type = 0;
    int layer = 0;
    int temporalId = 0;
};

// The header in the first two bytes of a unit (big-endian in `bits`); nullopt when
// the forbidden bit is set, the layer is not the base layer (0) or TemporalId + 1
// is 0, as in no stream a recorder writes.
inline std::optional<NalHeader> nalHeader(uint16_t bits)
{
    if (bits & 0x8000)
        return std::nullopt;
    const int layer = (bits >> 3) & 0x3F;
    const int tidPlus1 = bits & 7;
    if (layer != 0 || tidPlus1 == 0)
        return std::nullopt;
    return NalHeader{(bits >> 9) & 0x3F, layer, tidPlus1 - 1};
}

// Picture kinds a preview can start from: decodable without earlier pictures.
inline bool isKeyFrame(int type)
{
    return type == IDR_W_RADL || type == IDR_N_LP || type == CRA_NUT;
}

// Coded slice segments of any picture (the reserved VCL types included).
inline bool isSlice(int type)
{
    return type >= 0 && type <= 31;
}

// A unit that starts a new access unit when it follows a picture's slices.
inline bool startsAccessUnit(int type)
{
    return (type >= VPS_NUT && type <= AUD_NUT) || type == PREFIX_SEI_NUT || (type >= 41 && type <= 44);
}

// The payload after the two header bytes, without emulation-prevention bytes.
inline Bytes toRbsp(const Bytes& nal) { return bits::toRbsp(nal, 2); }

struct Sps {
    int maxSubLayersMinus1 = 0;
    bool temporalIdNesting = false;
    // general_profile_space .. general_level_idc: the 12 bytes an 'hvcC' repeats.
    Bytes profileTierLevel;
    uint32_t chromaFormat = 1;
    uint32_t id = 0;  // sps_seq_parameter_set_id
    bool separateColourPlane = false;
    uint32_t log2MaxPocLsb = 4;
    uint32_t codedWidth = 0, codedHeight = 0;
    uint32_t width = 0, height = 0;  // after the conformance window
    uint32_t bitDepthLuma = 8, bitDepthChroma = 8;
};

// The start of a sequence parameter set unit (with its two header bytes) up to the
// length of the picture order count. Nullopt for a truncated set or values no recorder writes.
inline std::optional<Sps> parseSps(const Bytes& nal)
{
    if (nal.size() < 2)
        return std::nullopt;
    const std::optional<NalHeader> header = nalHeader(uint16_t(nal[0] << 8 | nal[1]));
    if (!header || header->type != SPS_NUT)
        return std::nullopt;
    const Bytes rbsp = toRbsp(nal);
    if (rbsp.size() < 13)
        return std::nullopt;
    h264::BitReader r(rbsp);
    Sps s;
    r.u(4);  // sps_video_parameter_set_id
    s.maxSubLayersMinus1 = int(r.u(3));
    s.temporalIdNesting = r.flag();
    if (s.maxSubLayersMinus1 > 6)
        return std::nullopt;
    s.profileTierLevel.assign(rbsp.begin() + 1, rbsp.begin() + 13);
    r.u(32);
    r.u(32);
    r.u(32);  // the 96 bits of the general profile, tier and level
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (int i = 0; i < s.maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.flag();
        levelPresent[i] = r.flag();
    }
    if (s.maxSubLayersMinus1 > 0)
        for (int i = s.maxSubLayersMinus1; i < 8; ++i)
            r.u(2);
    for (int i = 0; i < s.maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) {
            r.u(32);
            r.u(32);
            r.u(24);
        }
        if (levelPresent[i])
            r.u(8);
    }
    s.id = r.ue();
    if (s.id > 15)
        return std::nullopt;
    s.chromaFormat = r.ue();
    if (s.chromaFormat > 3)
        return std::nullopt;
    if (s.chromaFormat == 3)
        s.separateColourPlane = r.flag();
    s.codedWidth = r.ue();
    s.codedHeight = r.ue();
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.flag()) {
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    s.bitDepthLuma = r.ue() + 8;
    s.bitDepthChroma = r.ue() + 8;
    s.log2MaxPocLsb = r.ue() + 4;
    if (!r.ok() || s.log2MaxPocLsb > 16 || s.codedWidth == 0 || s.codedHeight == 0 || s.codedWidth > 16888 || s.codedHeight > 16888
        || s.bitDepthLuma > 16 || s.bitDepthChroma > 16)
        return std::nullopt;
    const uint64_t subWidth = (s.chromaFormat == 1 || s.chromaFormat == 2) ? 2 : 1;
    const uint64_t subHeight = s.chromaFormat == 1 ? 2 : 1;
    const uint64_t cropX = subWidth * (uint64_t(left) + right), cropY = subHeight * (uint64_t(top) + bottom);
    if (cropX >= s.codedWidth || cropY >= s.codedHeight)
        return std::nullopt;
    s.width = s.codedWidth - uint32_t(cropX);
    s.height = s.codedHeight - uint32_t(cropY);
    return s;
}

// The body of an 'hvcC' box for one VPS, SPS and PPS (units with their headers),
// 4-byte lengths; empty when the SPS cannot be read.
inline Bytes configuration(const Bytes& vps, const Bytes& sps, const Bytes& pps)
{
    const std::optional<Sps> s = parseSps(sps);
    if (!s || vps.size() > 0xFFFF || sps.size() > 0xFFFF || pps.size() > 0xFFFF || vps.empty() || pps.empty())
        return {};
    Bytes out{1};
    out.insert(out.end(), s->profileTierLevel.begin(), s->profileTierLevel.end());
    const uint8_t fixed[] = {
        0xF0, 0x00,                                  // min_spatial_segmentation_idc 0
        0xFC,                                        // parallelismType unknown
        uint8_t(0xFC | s->chromaFormat),
        uint8_t(0xF8 | (s->bitDepthLuma - 8)),
        uint8_t(0xF8 | (s->bitDepthChroma - 8)),
        0x00, 0x00,                                  // avgFrameRate unknown
        // constantFrameRate 0, numTemporalLayers, temporalIdNested, 4-byte lengths
        uint8_t(((s->maxSubLayersMinus1 + 1) << 3) | (s->temporalIdNesting ? 4 : 0) | 3),
        3,                                           // arrays: VPS, SPS, PPS
    };
    out.insert(out.end(), std::begin(fixed), std::end(fixed));
    for (const Bytes* unit : {&vps, &sps, &pps}) {
        out.push_back(uint8_t(0x80 | ((*unit)[0] >> 1 & 0x3F)));  // complete: no sets in the samples needed
        out.push_back(0);
        out.push_back(1);
        out.push_back(uint8_t(unit->size() >> 8));
        out.push_back(uint8_t(unit->size()));
        out.insert(out.end(), unit->begin(), unit->end());
    }
    return out;
}

}  // namespace hevc
