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

const std::array<AVCIntraParser::SizeClass, 16>& AVCIntraParser::sizeClasses()
{
    // Each class and raster has one size in the 59.94 Hz family (23.98, 29.97 and
    // 59.94 frames a second) and one in the 50 Hz family, 512 bytes more where the
    // unit carries its parameter sets (as FFmpeg's encoder writes every unit), as the
    // encoder's units measure; the first four came first and keep their place.
    static const std::array<SizeClass, 16> classes{{
        {236032, {1280, 720}},   // class 100, 720 lines, 59.94 Hz
        {472064, {1920, 1080}},  // class 100, 1080 lines, 59.94 Hz
        {116224, {960, 720}},    // class 50, 720 lines, 59.94 Hz
        {140288, {960, 720}},    // class 50, 720 lines, 50 Hz
        {284160, {1280, 720}},   // class 100, 720 lines, 50 Hz
        {568320, {1920, 1080}},  // class 100, 1080 lines, 50 Hz
        {232448, {1440, 1080}},  // class 50, 1080 lines, 59.94 Hz
        {280576, {1440, 1080}},  // class 50, 1080 lines, 50 Hz
        {236544, {1280, 720}},   // and with their parameter sets
        {472576, {1920, 1080}},
        {116736, {960, 720}},
        {140800, {960, 720}},
        {284672, {1280, 720}},
        {568832, {1920, 1080}},
        {232960, {1440, 1080}},
        {281088, {1440, 1080}},
    }};
    return classes;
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
    return isDelimiter(w) && isAccessUnitStart(w, word(at + 8));
}

void AVCIntraParser::addFrames(SampleRun& run)
{
    quint64& position = run.position;
    while (!refreshProgress(run) && position + kReach < run.end) {
        quint64 at = position;
        // The search reads one word a byte; only a start code's is looked at further.
        while (at < run.end && !(isDelimiter(word(at)) && startsAt(at))) {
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
        const SizeClass* won = nullptr;
        for (const SizeClass& c : sizeClasses()) {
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
