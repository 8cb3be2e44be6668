#pragma once
// What the walks over length-prefixed NAL units (the sample data of MP4 and
// QuickTime files: H.264, HEVC) share: the look at the bytes a scan window opens
// on, and the JPEG threshold of a preview built from the frames found.
#include "PreviewMovie.h"

#include <QtGlobal>

class VideoParser;

// Whether the window [start, end) of a file of fileLen bytes opens on zeros (a
// wiped head, a sparse hole): more than 200 of 2000 bytes. At the start of the
// file the header is looked past, to the bytes after the window; a window that is
// the whole file has none, and its middle is looked at.
bool windowOpensOnZeros(VideoParser& parser, quint64 start, quint64 end, quint64 fileLen);

// The JPEG size (quality 50) at or above which a preview of the frame is taken for
// a decoded picture without a further look: 0.038 bytes per pixel plus 3600.
qint64 nalJpegThreshold(const FrameRect& frame);
