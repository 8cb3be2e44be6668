// Typed access to the raw bytes of a sample description.
#include "platform/movie/Bytes.h"
#include "platform/movie/Movie.h"

#include <cmath>

namespace movie {

using namespace bytes;

namespace {

constexpr std::size_t kVideoFixedSize = 86;

// The fixed part of a sound description of each version.
std::size_t soundFixedSize(std::uint16_t version)
{
    return version == 1 ? 52 : version == 2 ? 72 : 36;
}

// True when [begin, end) is a chain of boxes (a few trailing zero bytes allowed, as some
// writers end the list with a 32-bit zero).
bool isBoxChain(const std::vector<std::uint8_t>& b, std::size_t begin, std::size_t end)
{
    if (begin > end || end > b.size())
        return false;
    std::size_t p = begin;
    while (end - p >= 8) {
        std::uint32_t size = be32(&b[p]);
        if (size == 0 && end - p <= 8)
            return true;
        if (size < 8 || size > end - p)
            return false;
        p += size;
    }
    for (; p < end; ++p)
        if (b[p] != 0)
            return false;
    return true;
}

std::optional<std::vector<std::uint8_t>> findBox(const std::vector<std::uint8_t>& b, std::size_t begin,
                                                 std::size_t end, FourCC type, int depth)
{
    std::size_t p = begin;
    while (end - p >= 8) {
        std::uint32_t size = be32(&b[p]);
        if (size < 8 || size > end - p)
            break;
        FourCC t = be32(&b[p + 4]);
        if (t == type)
            return std::vector<std::uint8_t>(b.begin() + std::ptrdiff_t(p + 8), b.begin() + std::ptrdiff_t(p + size));
        if (t == fourcc("wave") && depth < 2 && isBoxChain(b, p + 8, p + size))
            if (auto inner = findBox(b, p + 8, p + size, type, depth + 1))
                return inner;
        p += size;
    }
    return std::nullopt;
}

}  // namespace

std::string fourccText(FourCC code)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
        s[std::size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
    return s;
}

std::vector<std::uint8_t> makeBox(FourCC type, const std::vector<std::uint8_t>& payload)
{
    Writer w;
    w.u32(std::uint32_t(payload.size() + 8));
    w.u32(type);
    w.raw(payload);
    return std::move(w.out);
}

// Fields are read only where the bytes hold them; everything else answers 0.
#define FIELD16(name, off) \
    std::uint16_t SampleDescription::name() const { return bytes_.size() >= (off) + 2 ? be16(&bytes_[off]) : 0; }
#define FIELD32(name, off) \
    std::uint32_t SampleDescription::name() const { return bytes_.size() >= (off) + 4 ? be32(&bytes_[off]) : 0; }

FIELD32(size, 0)
FIELD32(codecType, 4)
FIELD16(dataReferenceIndex, 14)
FIELD16(version, 16)
FIELD16(revisionLevel, 18)
FIELD32(vendor, 20)
FIELD32(temporalQuality, 24)
FIELD32(spatialQuality, 28)
FIELD16(width, 32)
FIELD16(height, 34)
FIELD32(dataSize, 44)
FIELD16(frameCount, 48)
FIELD16(depth, 82)
FIELD16(soundVersion, 16)
#undef FIELD16
#undef FIELD32

double SampleDescription::horizontalResolution() const
{
    return bytes_.size() >= 40 ? be32(&bytes_[36]) / 65536.0 : 0;
}

double SampleDescription::verticalResolution() const
{
    return bytes_.size() >= 44 ? be32(&bytes_[40]) / 65536.0 : 0;
}

std::int16_t SampleDescription::colorTableId() const
{
    return bytes_.size() >= 86 ? std::int16_t(be16(&bytes_[84])) : 0;
}

std::string SampleDescription::compressorName() const
{
    if (bytes_.size() < 82)
        return {};
    std::size_t length = bytes_[50];
    std::size_t begin = 51;
    std::size_t end = begin + std::min<std::size_t>(length, 31);
    std::string s;
    for (std::size_t i = begin; i < end; ++i) {
        // A length byte above 31 is not a length: the field then holds plain text.
        if (length > 31 && bytes_[i] == 0)
            break;
        s.push_back(char(bytes_[i]));
    }
    return s;
}

std::uint32_t SampleDescription::channelCount() const
{
    if (soundVersion() == 2)
        return bytes_.size() >= 52 ? be32(&bytes_[48]) : 0;
    return bytes_.size() >= 26 ? be16(&bytes_[24]) : 0;
}

std::uint32_t SampleDescription::sampleSizeBits() const
{
    if (soundVersion() == 2)
        return bytes_.size() >= 60 ? be32(&bytes_[56]) : 0;
    return bytes_.size() >= 28 ? be16(&bytes_[26]) : 0;
}

double SampleDescription::sampleRate() const
{
    if (soundVersion() == 2) {
        if (bytes_.size() < 48)
            return 0;
        std::uint64_t bits = be64(&bytes_[40]);
        double rate;
        std::memcpy(&rate, &bits, sizeof rate);
        return std::isfinite(rate) && rate > 0 ? rate : 0;
    }
    return bytes_.size() >= 36 ? be32(&bytes_[32]) / 65536.0 : 0;
}

std::uint32_t SampleDescription::formatSpecificFlags() const
{
    return soundVersion() == 2 && bytes_.size() >= 64 ? be32(&bytes_[60]) : 0;
}

std::optional<std::vector<std::uint8_t>> SampleDescription::extension(FourCC type) const
{
    // The description does not say whether it describes pictures or sound: the layout whose
    // tail is a clean chain of boxes is the right one.
    std::size_t end = std::min<std::size_t>(bytes_.size(), size());
    // An empty tail fits any layout: a sound description of exactly a picture's fixed
    // size (86 bytes, one 'esds' after its 36) has its boxes in the sound layout.
    std::size_t candidates[2] = {kVideoFixedSize, soundFixedSize(soundVersion())};
    for (std::size_t begin : candidates)
        if (begin < end && isBoxChain(bytes_, begin, end))
            return findBox(bytes_, begin, end, type, 0);
    return std::nullopt;
}

SampleDescription SampleDescription::video(FourCC codec, std::uint16_t width, std::uint16_t height,
                                           std::uint16_t depth, const std::string& compressorName,
                                           const std::vector<std::uint8_t>& extensions)
{
    Writer w;
    w.u32(std::uint32_t(kVideoFixedSize + extensions.size()));
    w.u32(codec);
    w.zeros(6);
    w.u16(1);        // data reference index
    w.u16(0);        // version
    w.u16(0);        // revision
    w.u32(0);        // vendor
    w.u32(512);      // temporal quality
    w.u32(512);      // spatial quality
    w.u16(width);
    w.u16(height);
    w.u32(0x00480000);
    w.u32(0x00480000);
    w.u32(0);        // data size
    w.u16(1);        // frame count
    w.pascal(compressorName, 32);
    w.u16(depth);
    w.u16(0xFFFF);   // no colour table
    w.raw(extensions);
    return SampleDescription(std::move(w.out));
}

SampleDescription SampleDescription::sound(FourCC codec, std::uint16_t channels, std::uint16_t bits,
                                           double sampleRate, const std::vector<std::uint8_t>& extensions)
{
    Writer w;
    bool v2 = sampleRate >= 65536.0;
    w.u32(std::uint32_t(soundFixedSize(v2 ? 2 : 0) + extensions.size()));
    w.u32(v2 ? fourcc("lpcm") : codec);
    w.zeros(6);
    w.u16(1);
    if (!v2) {
        w.u16(0);
        w.u16(0);
        w.u32(0);
        w.u16(channels);
        w.u16(bits);
        w.u16(0);    // compression id
        w.u16(0);    // packet size
        w.u32(std::uint32_t(std::lround(sampleRate * 65536.0)));
    } else {
        w.u16(2);
        w.u16(0);
        w.u32(0);
        w.u16(3);
        w.u16(16);
        w.u16(0xFFFE);
        w.u16(0);
        w.u32(0x00010000);
        w.u32(72);
        std::uint64_t rateBits;
        std::memcpy(&rateBits, &sampleRate, sizeof rateBits);
        w.u64(rateBits);
        w.u32(channels);
        w.u32(0x7F000000);
        w.u32(bits);
        // Signed integers in the byte order of the codec they stand for.
        bool little = codec == fourcc("sowt");
        w.u32(little ? 0x0C : 0x0E);
        w.u32(std::uint32_t(channels) * bits / 8);
        w.u32(1);
    }
    w.raw(extensions);
    return SampleDescription(std::move(w.out));
}

}  // namespace movie
