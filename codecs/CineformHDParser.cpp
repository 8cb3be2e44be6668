/*
 * Cuts frames out of a damaged file by walking a window byte by byte from one tagged header to the
 * next and adding the bytes between two headers as one sample. At each header the walk reads the
 * picture size into the run's description and sums the channel table. That sum is kept until the
 * next header is found, where it helps decide whether the run just closed is a whole frame. The
 * starting description is chosen before the walk, from a reference movie if there is one.
 */
#include "codecs/CineformHDParser.h"

#include <QSize>
#include <utility>

namespace {

constexpr quint64 kReach = 240008;        // no header is sought closer to the window end
// This larger reach is what ends the walk: headers in the last 1240008 bytes of the window are not
// taken, and a shorter window yields no frames.
constexpr quint64 kSearchReach = 1240008;  // nor searched for
constexpr quint64 kProgressStep = 1000000;
constexpr int kTagReach = 200;

}  // namespace

CineformHDParser::CineformHDParser(ParserHost* analyzer)
    : CodecParser(analyzer, settings())
{
}

const CodecSettings& CineformHDParser::settings()
{
    static const CodecSettings s{10000000,
                                 2048,
                                 1152,
                                 movie::fourcc("CFHD"),
                                 QStringLiteral("Media: CineForm RAW"),
                                 QStringLiteral("CineForm RAW"),
                                 movie::fourcc("jpeg"),
                                 movie::fourcc("CFHD"),
                                 {}};
    return s;
}

QSize CineformHDParser::dimensions(const std::function<quint32(quint64)>& at, quint64 header)
{
    // Tags are tried at every byte, so they need not be aligned to the header. The words
    // 0x00140780 and 0x00150438 in a row give 1920 by 1080.
    for (int k = 0; k < kTagReach; ++k) {
        const quint32 w = at(header + quint64(k));
        if ((w >> 16) != 0x14)
            continue;
        int width = int(w & 0xFFFF);
        const quint32 next = at(header + quint64(k) + 4);
        int height = (next >> 16) == 0x15 ? int(next & 0xFFFF) : 0;
        // A field of a 1152-line picture.
        if (height == 576) {
            // A tagged 1024 by 576 thus becomes 2048 by 1152.
            height *= 2;
            width *= 2;
        }
        return QSize(width, height);
    }
    return QSize(0, 0);
}

quint64 CineformHDParser::channelsLength(const std::function<quint32(quint64)>& at, quint64 header)
{
    // The count is used only once the header check has passed, so it is 3 or 4 and the sizes lie
    // at header + 8 up to header + 20 at most.
    const quint32 count = at(header + 4) & 0xFFFF;
    if (!isTaggedHeader(at(header), at(header + 4)))
        return 0;
    quint64 total = 0;
    for (quint32 k = 0; k < count; ++k) {
        const quint32 size = at(header + 8 + 4 * quint64(k));
        // A channel is no bigger than the data buffer a frame must fit.
        if (size == 0 || size > 0x01000000)
            return 0;
        total += size;
    }
    return total;
}

void CineformHDParser::chooseDescription(movie::SampleDescription& description)
{
    const movie::SampleDescription reference = referenceDescription(QStringLiteral("refCineformHD"));
    if (!reference.empty())
        description = reference;
}

void CineformHDParser::addFrames(SampleRun& run)
{
    quint64& position = run.position;
    // Rounds down to a multiple of 4, so 1003 becomes 1000; the search itself still moves by
    // single bytes.
    position = run.start & ~quint64(3);
    bool primed = false;
    bool abort = false;
    quint64 channels = 0;  // of the previous header
    const auto at = [this](quint64 a) { return word(a); };
    while (!abort && position + kReach < run.end) {
        const quint64 previous = position;
        ++position;
        refreshProgress(run);
        for (;;) {
            ++position;
            if (position % kProgressStep == 0)
                refreshProgress(run);
            if (position + kSearchReach >= run.end) {
                abort = true;
                break;
            }
            if (isTaggedHeader(word(position), word(position + 4)))
                break;
        }
        // The last header found opens a run that no further header closes, so its bytes are not
        // added.
        if (abort)
            continue;
        const QSize size = dimensions(at, position);
        const movie::SampleDescription& d = run.description;
        run.description = withFrame(d, size.width() > 0 ? size.width() : d.width(),
                                    size.height() > 0 ? size.height() : d.height(), d.dataSize());
        // Must come before the primed test: the first header closes no frame, but its table is
        // needed when the second one does.
        const quint64 previousChannels = std::exchange(channels, channelsLength(at, position));
        if (!primed) {
            primed = true;
            continue;
        }
        const quint64 length = position - previous;
        // A rejected run is dropped, and the header that closed it still opens the next one. With
        // channels of 248000 bytes a run of 250000 passes, as 2000 bytes remain for the frame
        // header; without a table it is under 300000 and fails.
        if (!isFrame(length, previousChannels) || length >= quint64(run.buffer.capacity()))
            continue;
        trace("Video #%d at %lld length %ld\n", run.count, qint64(previous), long(length));
        addFrame(run, previous, quint32(length), true, DataSizeField::Kept);
    }
}
