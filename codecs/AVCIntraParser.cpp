#include "AVCIntraParser.h"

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

const std::array<AVCIntraParser::SizeClass, 4>& AVCIntraParser::sizeClasses()
{
    static const std::array<SizeClass, 4> classes{{
        {236032, {1280, 720}},
        {472064, {1920, 1080}},
        {116224, {960, 720}},
        {140288, {960, 720}},
    }};
    return classes;
}

void AVCIntraParser::addFrames(SampleRun& run)
{
    quint64& position = run.position;
    while (!refreshProgress(run) && position + kReach < run.end) {
        quint64 at = position;
        // The second word is read only where the first could begin a unit.
        const auto startsAt = [this](quint64 a) {
            const quint32 w = word(a);
            return isAccessUnitStart(w, isDelimiter(w) ? word(a + 8) : 0);
        };
        while (at < run.end && !startsAt(at)) {
            ++at;
            if (at % kProgressStep == 0)
                refreshProgress(run);
        }
        if (at >= run.end)
            break;
        const SizeClass* won = nullptr;
        for (const SizeClass& c : sizeClasses())
            if (at + c.size < run.end && word(at + c.size + 8) == kSEIMarker) {
                won = &c;
                break;
            }
        if (!won) {
            trace("Garbage at Addr %lld\n", qint64(at));
            position = at + 1;
            continue;
        }
        run.description = withFrame(run.description, won->picture.width(), won->picture.height(), 0);
        trace("Video %d at Addr %lld -- Zeros %d\n", run.count, qint64(at), 0);
        addFrame(run, at, won->size, true, DataSizeField::Zero);
        position = at + won->size;
    }
}
