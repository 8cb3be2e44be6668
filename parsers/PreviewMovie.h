#pragma once
// The preview movie every parser writes ("RepairedVideo.mov") and the pieces its
// sample adders use: the frame rectangle, the compressed-frame record and the
// fallback sample description of a codec.
#include "Movie.h"

#include <QByteArray>
#include <QtGlobal>

// A frame rectangle: top and left are always 0.
struct FrameRect {
    qint16 top = 0;
    qint16 left = 0;
    qint16 bottom = 0;  // height
    qint16 right = 0;   // width
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

// QTVideo_CompressFrame's answer: a data buffer for the frames a sample adder cuts
// out of the damaged file (never smaller than 3,000,000 bytes) and the sample
// description of a black frame compressed with the codec.
struct CompressedFrame {
    int status = 0;  // 0 when the description was made
    QByteArray data;
    movie::SampleDescription description;
};

// A black frame of the frame's size compressed by FFmpeg's encoder of that codec
// where one exists and accepts the size; else by JPEG, with the requested codec
// type written into the description.
CompressedFrame QTVideo_CompressFrame(const FrameRect& frame, movie::FourCC codecType);
