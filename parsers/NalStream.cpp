#include "NalStream.h"

#include "VideoParser.h"

#include <algorithm>
#include <array>

bool windowOpensOnZeros(VideoParser& parser, quint64 start, quint64 end, quint64 fileLen)
{
    const quint64 probe = start > 0 ? start : end + 2000 <= fileLen ? end : end / 2;
    std::array<unsigned char, 2000> head{};
    parser.readBufferInFile(parser.brokenFileDescriptor(), probe, head.data(), int(head.size()));
    return std::count(head.begin(), head.end(), 0) > 200;
}

qint64 nalJpegThreshold(const FrameRect& frame)
{
    return qint64(0.038 * frame.width() * frame.height() + 3600);
}
