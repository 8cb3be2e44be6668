#include "codecs/IntermediateParser.h"

#include <optional>

namespace {

constexpr quint64 kReach = 100004;     // no frame is sought closer to the window end
constexpr quint64 kSoundChunk = 6400;  // the sound a recorder writes between two frames
constexpr int kFrameLimit = 5;
constexpr int kSightings = 3;          // of one header shape before its size is trusted

}  // namespace

IntermediateParser::IntermediateParser(ParserHost* analyzer)
    : CodecParser(analyzer, settings())
{
}

const CodecSettings& IntermediateParser::settings()
{
    static const CodecSettings s{5000000,
                                 1440,
                                 1080,
                                 movie::fourcc("icod"),
                                 QStringLiteral("Media: Intermediate"),
                                 QStringLiteral("Intermediate"),
                                 movie::fourcc("icod"),
                                 movie::fourcc("icod"),
                                 QStringLiteral("Intermediate repair engine - version 0.7")};
    return s;
}

QVariantMap IntermediateParser::reportMovie(const QString& movie)
{
    // Without a decoder no picture can come out: none is asked for.
    if (!decoderInstalled(settings_.codecCheck))
        return mediaFoundButNotCodec(settings_.label, settings_.missingCodec);
    return mediaFoundWithPreview(settings_.label, myAnalyzer_->getPreviewSafely(movie));
}

void IntermediateParser::addFrames(SampleRun& run)
{
    quint64& position = run.position;
    bool primed = false;
    bool sizeKnown = false;
    int same = 0;
    std::optional<quint32> learnt;
    const auto accepted = [&](quint32 length, quint32 dimensions) {
        return qint32(length) >= kShortestFrame && learnt && dimensions == *learnt;
    };

    while (!refreshProgress(run) && position + kReach < run.end && run.count < kFrameLimit) {
        const quint64 passStart = position;
        quint64 header = 0;
        bool found = false;
        // The next frame right after a sound chunk: no search.
        if (position + kSoundChunk + 8 < run.end && isHeaderWord(word(position + kSoundChunk))
            && accepted(word(position + kSoundChunk + 2), word(position + kSoundChunk + 6))) {
            header = position + kSoundChunk;
            found = true;
        }
        while (!found) {
            const quint32 w = word(position);
            ++position;
            if (position % 100000 == 50000 && (refreshProgress(run) || position + 100000 >= run.end))
                break;
            if (!isHeaderWord(w))
                continue;
            if (position + 100000 >= run.end)
                break;
            const quint32 length = word(position + 1);
            const quint32 dimensions = word(position + 5);
            if (!sizeKnown && validDimensions(dimensions)) {
                if (same == 0)
                    learnt = dimensions;
                same = dimensions == *learnt ? same + 1 : 0;
                if (same >= kSightings) {
                    sizeKnown = true;
                    trace("Frame size %d x %d at %lld\n", int(dimensions >> 16), int(dimensions & 0xFFFF),
                          qint64(position));
                    // Cut from the window start again, now that the size is known.
                    position = run.start + 1;
                    primed = false;
                }
            }
            if (accepted(length, dimensions)) {
                header = position - 1;
                found = true;
            }
        }
        if (!found)
            break;

        position = header;
        if (header > passStart && run.count > 0)
            checkSoundBetween(run, passStart, header - passStart, 4000);
        if (header + kReach + 1 >= run.end)
            break;  // no frame is taken this close to the end, nor any later one
        if (!primed) {
            trace("Garbage from %lld\n", qint64(passStart));
            primed = true;
            continue;
        }
        const quint32 length = word(header + 2);
        // A frame cut off by the end of the file is passed over like a false header.
        if (!sizeKnown || header + length > run.fileSize) {
            position = header + 1;
            continue;
        }
        trace("Video %d at Addr %lld -- Length %d\n", run.count, qint64(header), int(length));
        run.description = withFrame(run.description, int(*learnt >> 16), int(*learnt & 0xFFFF), length);
        addFrame(run, header, length);
        position = header + length;
    }
}
