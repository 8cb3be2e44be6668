#include "codecs/REDCODEParser.h"

namespace {

constexpr quint32 kSignature = 0x52454456;    // "REDV"
constexpr quint32 kMaskedSignature = 0x52454440;  // "RED" and a byte with bit 0x40 set
constexpr quint64 kProgressStep = 1000000;

}  // namespace

REDCODEParser::REDCODEParser(ParserHost* analyzer)
    : CodecParser(analyzer, settings())
{
}

const CodecSettings& REDCODEParser::settings()
{
    static const CodecSettings s{10000000,
                                 4096,
                                 2048,
                                 movie::fourcc("REDC"),
                                 QStringLiteral("Media: REDCODE"),
                                 QStringLiteral("REDCODE"),
                                 movie::fourcc("jpeg"),
                                 movie::fourcc("REDC"),
                                 QStringLiteral("REDCODE repair engine - version 0.7")};
    return s;
}

bool REDCODEParser::mayStartFrame(quint32 word, quint32 nextWord)
{
    const quint32 w = plausibleSize(word) ? (nextWord & 0xFFFFFF40) : word;
    return w == kMaskedSignature;
}

void REDCODEParser::addFrames(SampleRun& run)
{
    quint64& position = run.position;
    while (!refreshProgress(run) && position + 4 < run.end) {
        if (word(position + 4) == kSignature) {
            const quint32 width = word(position + 24);
            const quint32 height = word(position + 28);
            const movie::SampleDescription& d = run.description;
            run.description = withFrame(d, plausibleDimension(width) ? int(width) : d.width(),
                                        plausibleDimension(height) ? int(height) : d.height(), d.dataSize());
            const quint32 size = word(position);
            trace("Video #%d at Addr %lld -- Length %d\n", run.count, qint64(position), int(size));
            // A size of no bytes, or one the buffer cannot hold, is no frame: the
            // search goes on from the next byte.
            if (addFrame(run, position, size, true, DataSizeField::Kept))
                position += size;
            else
                ++position;
            continue;
        }
        for (;;) {
            ++position;
            if (position % kProgressStep == 0)
                refreshProgress(run);
            // The word after is read only where this one could be a size.
            const quint32 w = word(position);
            if (mayStartFrame(w, plausibleSize(w) ? word(position + 4) : 0) || position + 9 >= run.end)
                break;
        }
    }
}
