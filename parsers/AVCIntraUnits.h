#pragma once
// AVC-Intra's access units: H.264 intra pictures of a few fixed sizes, one size per
// class, raster and frame rate family. The AVC-Intra parser walks them; the H.264
// parser leaves a window of them to it.
#include <QSize>
#include <QtGlobal>
#include <array>

class ByteReader;

namespace avcIntra {

struct SizeClass {
    quint32 size;
    QSize picture;
};
// In the order they are tried.
const std::array<SizeClass, 16>& sizeClasses();

// Whether an access unit with 4-byte lengths (as QuickTime and MP4 hold FFmpeg's
// encoder's units) begins at `at`: the length of an SEI unit of user data first.
bool lengthPrefixedUnitAt(ByteReader& bytes, quint64 at);
// Whether [start, end) holds `units` such access units one after another, each of
// one class's size.
bool holdsLengthPrefixedUnits(ByteReader& bytes, quint64 start, quint64 end, int units);

}  // namespace avcIntra
