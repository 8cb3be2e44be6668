#include "parsers/AVCIntraUnits.h"

#include "parsers/ByteReader.h"

#include <QByteArray>
#include <algorithm>

namespace avcIntra {

const std::array<SizeClass, 16>& sizeClasses()
{
    // Each class and raster has one size in the 59.94 Hz family (23.98, 29.97 and
    // 59.94 frames a second) and one in the 50 Hz family, 512 bytes more where the
    // unit carries its parameter sets (as FFmpeg's encoder writes every unit), as the
    // encoder's units measure; the first four came first and keep their place.
    static const std::array<SizeClass, 16> classes{{
        {236032, {1280, 720}},   // class 100, 720 lines, 59.94 Hz
        {472064, {1920, 1080}},  // class 100, 1080 lines, 59.94 Hz
        {116224, {960, 720}},    // class 50, 720 lines, 59.94 Hz
        {140288, {960, 720}},    // class 50, 720 lines, 50 Hz
        {284160, {1280, 720}},   // class 100, 720 lines, 50 Hz
        {568320, {1920, 1080}},  // class 100, 1080 lines, 50 Hz
        {232448, {1440, 1080}},  // class 50, 1080 lines, 59.94 Hz
        {280576, {1440, 1080}},  // class 50, 1080 lines, 50 Hz
        {236544, {1280, 720}},   // and with their parameter sets
        {472576, {1920, 1080}},
        {116736, {960, 720}},
        {140800, {960, 720}},
        {284672, {1280, 720}},
        {568832, {1920, 1080}},
        {232960, {1440, 1080}},
        {281088, {1440, 1080}},
    }};
    return classes;
}

bool lengthPrefixedUnitAt(ByteReader& bytes, quint64 at)
{
    // A length below 64 KiB, then the SEI's header (06) and user data (payload 5)
    // of a size of at least 255 bytes.
    return bytes.word(at) >> 16 == 0 && bytes.word(at) > 4 && bytes.word(at + 4) >> 8 == 0x0605FF;
}

namespace {

// Whether `units` access units of one class's size follow one another from `at`.
bool holdsUnitsFrom(ByteReader& bytes, quint64 at, quint64 end, int units)
{
    if (!lengthPrefixedUnitAt(bytes, at))
        return false;
    for (const SizeClass& c : sizeClasses()) {
        int n = 1;
        for (quint64 next = at + c.size; n < units && next + 8 <= end && lengthPrefixedUnitAt(bytes, next);
             next += c.size)
            ++n;
        if (n >= units)
            return true;
    }
    return false;
}

}  // namespace

bool holdsLengthPrefixedUnits(ByteReader& bytes, quint64 start, quint64 end, int units)
{
    // The SEI's first bytes are sought in chunks read at once: the H.264 parser asks
    // this of every window it scans.
    constexpr quint64 kChunk = 1 << 16;
    static constexpr char kSEI[] = {0x06, 0x05, char(0xFF)};
    QByteArray chunk;
    for (quint64 from = start + 4; from + 4 <= end; from += kChunk) {
        const quint64 length = std::min(kChunk + 2, end - from);
        chunk.resize(qsizetype(length));
        bytes.read(from, chunk.data(), int(length));
        for (qsizetype k = chunk.indexOf(QByteArrayView(kSEI, 3)); k >= 0 && quint64(k) < kChunk;
             k = chunk.indexOf(QByteArrayView(kSEI, 3), k + 1))
            if (holdsUnitsFrom(bytes, from + quint64(k) - 4, end, units))
                return true;
    }
    return false;
}

}  // namespace avcIntra
