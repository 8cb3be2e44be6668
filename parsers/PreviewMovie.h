#pragma once
// The preview movie every parser writes ("RepairedVideo.mov") and the pieces its
// sample adders use: the frame rectangle, the compressed-frame record and the
// fallback sample description of a codec.
#include "platform/movie/Movie.h"

#include <QByteArray>
#include <QtGlobal>
#include <algorithm>

// A frame rectangle: top and left are always 0.
struct FrameRect {
    qint16 top = 0;
    qint16 left = 0;
    qint16 bottom = 0;  // height
    qint16 right = 0;   // width
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

// The buffer a sample adder cuts frames into. It takes frames of up to its
// capacity, but holds only as much memory as the largest frame cut so far: most
// windows hold small frames or none, and a scan tries many frame sizes.
class FrameBuffer {
public:
    FrameBuffer() = default;  // of no capacity: it takes no frame
    explicit FrameBuffer(qsizetype capacity) : capacity_(std::max<qsizetype>(capacity, 0)) {}

    qsizetype capacity() const { return capacity_; }
    bool isEmpty() const { return capacity_ == 0; }
    // Room for the first `length` bytes; the bytes already there are kept, new ones
    // read as 0.
    char* room(qsizetype length)
    {
        if (length > bytes_.size())
            // Doubling keeps a run of growing frames to a few allocations.
            bytes_.resize(std::max(length, std::min(capacity_, 2 * bytes_.size())), '\0');
        return bytes_.data();
    }
    const char* constData() const { return bytes_.constData(); }
    // Back to no capacity, its memory released.
    void clear() { *this = FrameBuffer(); }

private:
    qsizetype capacity_ = 0;
    QByteArray bytes_;
};

// A buffer for the frames a sample adder cuts out of the damaged file at the
// frame's size, of a capacity never under 3,000,000 bytes.
FrameBuffer frameBufferFor(const FrameRect& frame);

// QTVideo_CompressFrame's answer: a data buffer of frameBufferFor and the sample
// description of a black frame compressed with the codec.
struct CompressedFrame {
    int status = 0;  // 0 when the description was made
    FrameBuffer data;
    movie::SampleDescription description;
};

// A black frame of the frame's size compressed by FFmpeg's encoder of that codec
// where one exists and accepts the size; else by JPEG, with the requested codec
// type written into the description.
CompressedFrame QTVideo_CompressFrame(const FrameRect& frame, movie::FourCC codecType);

// Annex B parameter sets (what an encoder's global header holds, or a stream's
// own) as the body of an 'avcC' box, with 4-byte unit lengths; already-'avcC' data
// is kept as it is. Empty without a sequence and a picture set.
std::vector<std::uint8_t> avcConfiguration(const uint8_t* data, int size);
