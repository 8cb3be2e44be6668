#pragma once
// What the walks over length-prefixed NAL units (the sample data of MP4 and
// QuickTime files: H.264, HEVC) share: the look at the bytes a scan window opens
// on, and the judgement of a preview picture built from the frames found.
#include "PreviewMovie.h"

#include <QImage>
#include <QtGlobal>
#include <optional>

class VideoParser;

// Whether the window [start, end) of a file of fileLen bytes opens on zeros (a
// wiped head, a sparse hole): more than 200 of 2000 bytes. At the start of the
// file the header is looked past, to the bytes after the window; a window that is
// the whole file has none, and its middle is looked at.
bool windowOpensOnZeros(VideoParser& parser, quint64 start, quint64 end, quint64 fileLen);

// Whether a preview shows a decoded picture: its JPEG (quality 50) is at least
// 0.038 bytes per pixel of the frame plus 3600. A failed decode gives a flat
// picture that compresses to almost nothing; a nil picture counts as none.
bool previewShowsPicture(const std::optional<QImage>& image, const FrameRect& frame);
