#include "codecs/AVCIntraParser.h"

namespace {

constexpr quint64 kReach = 480000;  // no access unit is sought closer to the window end
constexpr quint64 kProgressStep = 1000000;

}  // namespace

AVCIntraParser::AVCIntraParser(ParserHost* analyzer)
    : CodecParser(analyzer, settings())
{
}

const CodecSettings& AVCIntraParser::settings()
{
    static const CodecSettings s{5000000,
                                 1280,
                                 720,
                                 movie::fourcc("AVCI"),
                                 QStringLiteral("Media: AVC-Intra"),
                                 QStringLiteral("AVC-Intra"),
                                 movie::fourcc("jpeg"),
                                 movie::fourcc("AVCI"),
                                 QStringLiteral("AVC-Intra repair engine - version 0.7")};
    return s;
}

void AVCIntraParser::chooseDescription(movie::SampleDescription& description)
{
    // A good file of H.264 describes the units so that they decode; a description of
    // another codec would not.
    goodCodec_ = 0;
    const movie::SampleDescription good = goodFileDescription();
    const movie::FourCC type = good.empty() ? 0 : good.codecType();
    if (type == movie::fourcc("avc1") || (type >> 16) == ((quint32('a') << 8) | 'i')) {
        goodCodec_ = type;
        description = good;
    }
}

bool AVCIntraParser::startsAt(quint64 at)
{
    // The second word is read only where the first could begin a unit.
    const quint32 w = word(at);
    if (isDelimiter(w))
        return isAccessUnitStart(w, word(at + 8));
    return w >> 16 == 0 && avcIntra::lengthPrefixedUnitAt(reader(), at);
}

void AVCIntraParser::addFrames(SampleRun& run)
{
    quint64& position = run.position;
    while (!refreshProgress(run) && position + kReach < run.end) {
        quint64 at = position;
        // The search reads one word a byte; only a start code's is looked at further.
        while (at < run.end && !((isDelimiter(word(at)) || word(at) >> 16 == 0) && startsAt(at))) {
            ++at;
            if (at % kProgressStep == 0)
                refreshProgress(run);
        }
        if (at >= run.end)
            break;
        // The unit begins with its start code's leading zero, where there is one; the
        // next begins its size on, or past the KLV header of MXF's next packet.
        const quint64 lead = at > run.start && isDelimiter(word(at)) && (word(at - 1) >> 24) == 0 ? 1 : 0;
        const quint64 unit = at - lead;
        const avcIntra::SizeClass* won = nullptr;
        for (const avcIntra::SizeClass& c : avcIntra::sizeClasses()) {
            const quint64 next = unit + c.size;
            if (next + lead >= run.end)
                continue;
            if (startsAt(next + lead) || startsAt(afterKLVHeader(next, run.end) + lead)) {
                won = &c;
                break;
            }
        }
        if (!won) {
            trace("Garbage at Addr %lld\n", qint64(at));
            position = at + 1;
            continue;
        }
        run.description = withFrame(run.description, won->picture.width(), won->picture.height(), 0);
        trace("Video %d at Addr %lld -- Zeros %d\n", run.count, qint64(unit), 0);
        addFrame(run, unit, won->size, true, DataSizeField::Zero);
        position = unit + won->size;
    }
}
