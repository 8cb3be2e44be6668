#pragma once
// Whether a preview picture shows what was recorded or a failed decode. A nil
// picture (the safe opener failed) counts as a JPEG of no bytes and a picture of
// no width.
#include <QImage>
#include <optional>

namespace preview {

// Bytes of the picture as a JPEG of quality 50; 0 for a nil or empty picture.
qint64 jpegLength(const std::optional<QImage>& picture);
// The standard deviation of the picture's grey levels; 0 for a nil or empty one.
double greySpread(const std::optional<QImage>& picture);
// Below this spread a picture is flat: grey, black or green, what a decoder that
// failed gives.
constexpr double kFlatSpread = 10;
// A real picture: its JPEG reaches the threshold, or it was decoded and is not flat
// (a smooth, bright picture compresses well and is still a picture).
bool showsRecordedPicture(const std::optional<QImage>& picture, qint64 jpegThreshold);

}  // namespace preview
