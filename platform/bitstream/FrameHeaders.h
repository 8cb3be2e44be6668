#pragma once
// The headers that begin each frame of the intra-frame editing and camera codecs:
// ProRes, DNxHD and DNxHR, AVC-Intra access units and MPEG-2 pictures. Qt-free and
// header only: the codec parsers judge media by them and the repair kit walks the
// frames of a damaged recording by them.
#include <algorithm>
#include <array>
#include <cstdint>

namespace frames {

// The big-endian word at `p`.
inline std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// ProRes: a frame begins with its own size and the signature "icpf", then the frame
// header with the picture's width and height (the word at 16) and its chroma format.
namespace prores {
constexpr std::uint32_t kSignature = 0x69637066;  // "icpf"
// A frame holds at least the fields read from it (size, signature, header, dimensions).
constexpr std::uint32_t kSmallestFrame = 20;
// The sample length a size word gives (its top byte is not part of it).
constexpr std::uint32_t frameLength(std::uint32_t sizeWord) { return sizeWord & 0x00FFFFFF; }
// The dimension word: width in the upper half (320 to 4095), height in the lower (240
// to 4095).
constexpr bool validDimensions(std::uint32_t word)
{
    return (word & 0xF000F000) == 0 && std::int16_t(word >> 16) > 319 && std::int16_t(word & 0xFFFF) > 239;
}
// The frame header's byte 20 gives the chroma format in its top bits: 3 is 4:4:4 (the
// 4444 members of the family), 2 is 4:2:2.
constexpr bool fullChroma(std::uint8_t frameFlags) { return (frameFlags >> 6) == 3; }
}  // namespace prores

// DNxHD frames begin with the header prefix 00 00 02 80 01 and end with an end marker;
// DNxHR's begin 00 00, the data offset, then 03. Offsets below are from the frame's
// first byte.
namespace dnx {
// The header prefix as found one byte into the header.
constexpr std::uint32_t kHeaderWord = 0x00028001;
constexpr std::uint32_t kEndMarker = 0x600DC0DE;  // the frame's last four bytes
// DNxHD's three frame sizes at 1080 lines, in the order they are tried.
constexpr std::array<std::uint32_t, 3> kFrameSizes{917504, 606208, 188416};
constexpr std::size_t kLinesAt = 0x18, kWidthAt = 0x1A, kCompressionIdAt = 0x28, kHeaderBytes = 0x2C;
// The word one byte into a DNxHR header: 00, the data offset (0x280 to 0x2170, a
// multiple of 4), 03.
constexpr bool isHRHeaderWord(std::uint32_t word)
{
    const std::uint32_t offset = (word >> 8) & 0xFFFF;
    return (word & 0xFF0000FF) == 0x00000003 && offset >= 0x280 && offset <= 0x2170 && offset % 4 == 0;
}
// Whether a DNxHD or DNxHR frame header begins at `p` (kHeaderBytes readable).
inline bool isHeader(const std::uint8_t* p)
{
    const std::uint32_t w = be32(p + 1);
    return p[0] == 0 && (w == kHeaderWord || isHRHeaderWord(w));
}
// Interlaced frames count the lines of one field.
inline bool interlaced(const std::uint8_t* header) { return (header[5] & 0x02) != 0; }
// The frame size of DNxHR compression ID `cid` (1270 to 1274) at a raster of
// width x height; 0 for another ID or an empty raster.
constexpr std::uint32_t hrFrameSize(std::uint32_t cid, int width, int height)
{
    // Bytes per 255 macroblocks of each ID (1270 for 4:4:4, 1271 HQX, 1272 HQ, 1273 SQ,
    // 1274 LB), as the encoder's frames measure at every raster; the frame is rounded
    // to the nearest 4096 bytes and never under 8192.
    constexpr std::uint64_t kPerMacroblocks[] = {57344, 28672, 28672, 18944, 5888};
    if (cid < 1270 || cid > 1274 || width <= 0 || height <= 0)
        return 0;
    const std::uint64_t macroblocks = std::uint64_t((width + 15) / 16) * std::uint64_t((height + 15) / 16);
    const std::uint64_t bytes = (macroblocks * kPerMacroblocks[cid - 1270] / 255 + 2048) / 4096 * 4096;
    // 16-bit line counts and widths keep it under 2^32 bytes.
    return std::uint32_t(std::max<std::uint64_t>(bytes, 8192));
}
}  // namespace dnx

// AVC-Intra access units begin with a delimiter (or filler) NAL unit after a start
// code, followed by an SEI of payload type 5 or by the parameter sets of an intra
// profile.
namespace avcintra {
// 00 00 01 and a NAL type of 8 to 15 (the delimiter, 9, and its neighbours).
constexpr bool isDelimiter(std::uint32_t word) { return (word & 0xFFFFFFF8) == 0x00000108; }
constexpr std::uint32_t kSEIMarker = 0x010605FF;
// 01 67 and the profile of AVC-Intra's classes: High 10 Intra (110, class 50) or High
// 4:2:2 Intra (122, class 100), intra-only by constraint_set3_flag (0x10 of the byte
// after); the same profiles without it are long-GOP streams.
constexpr bool isIntraSPS(std::uint32_t w)
{
    return (w >> 16) == 0x0167 && (((w >> 8) & 0xFF) == 110 || ((w >> 8) & 0xFF) == 122) && (w & 0x10) != 0;
}
// The word at an access unit's start and the word 8 bytes on.
constexpr bool isAccessUnitStart(std::uint32_t word, std::uint32_t wordAt8)
{
    return isDelimiter(word) && (wordAt8 == kSEIMarker || isIntraSPS(wordAt8));
}
}  // namespace avcintra

// MPEG-1 and MPEG-2 video: start codes 00 00 01 xx; a picture is its picture header
// (xx 00) and its slices (01 to AF), a sequence header (B3) and a group of pictures
// (B8) before it where they are repeated.
namespace mpegvideo {
constexpr std::uint8_t kPicture = 0x00, kLastSlice = 0xAF, kSequence = 0xB3, kGroup = 0xB8;
// The system and video start codes B0 to BF.
constexpr bool isStartCode(std::uint32_t word) { return (word & 0xFFFFFFF0) == 0x000001B0; }
constexpr bool isPrefix(const std::uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }
// A start code that begins a picture's sample: its sequence header, group or picture header.
constexpr bool beginsPicture(std::uint8_t code) { return code == kPicture || code == kSequence || code == kGroup; }
// The sequence header's raster (the 24 bits after its start code).
constexpr int sequenceWidth(const std::uint8_t* p) { return p[4] << 4 | p[5] >> 4; }
constexpr int sequenceHeight(const std::uint8_t* p) { return (p[5] & 0x0F) << 8 | p[6]; }
// The group of pictures header's closed_gop flag, after its 25-bit time code.
constexpr bool closedGroup(const std::uint8_t* p) { return (p[7] & 0x40) != 0; }
// The picture header's temporal reference (10 bits) and coding type (1 I, 2 P, 3 B).
constexpr std::uint32_t temporalReference(const std::uint8_t* p) { return std::uint32_t(p[4]) << 2 | p[5] >> 6; }
constexpr int codingType(const std::uint8_t* p) { return (p[5] >> 3) & 7; }
}  // namespace mpegvideo

}  // namespace frames
