#include "codecs/MXFH264Parser.h"

#include "codecs/AVCIntraParser.h"
#include "platform/foundation/RecordKeys.h"

namespace {

constexpr quint32 kDesignator = 0x060E2B34;  // the first bytes of every key
constexpr quint64 kSearchChunk = 1u << 16;

}  // namespace

MXFH264Parser::MXFH264Parser(ParserHost* analyzer)
    : CodecParser(analyzer, settings())
{
}

const CodecSettings& MXFH264Parser::settings()
{
    // The frame of the fallback description is a stand-in: the samples take the
    // stream's own description or the good file's.
    static const CodecSettings s{4000000,
                                 1280,
                                 720,
                                 0,
                                 QStringLiteral("Media: H264"),
                                 {},
                                 movie::fourcc("jpeg"),
                                 movie::fourcc("avc1"),
                                 QStringLiteral("H.264 in MXF repair engine - version 0.1")};
    return s;
}

QVariantMap MXFH264Parser::scan(float location)
{
    startPercentage_ = location;
    adjustScanToLength(settings_.scanLength);
    chain_ = {};
    keyFrames_ = 0;
    // Most windows the media test gives this parser hold no packet at all: they
    // are passed before a preview movie is begun.
    if (const auto [start, end] = scanWindow(); !nextKey(start, end))
        return noMediaFound();
    const QString movie = createMovieWithFrame(frameToTry());
    if (!isFootage(chain_))
        return noMediaFound();
    if (movie.isEmpty())
        return mediaFound(mediaLabel());
    QVariantMap found = reportMovie(movie);
    if (found.contains(ParsedImage))
        notePictureOffset(found, firstKeyFrame_);
    return found;
}

void MXFH264Parser::chooseDescription(movie::SampleDescription&)
{
    const movie::SampleDescription good = goodFileDescription();
    goodDescription_ = !good.empty() && good.codecType() == movie::fourcc("avc1") ? good : movie::SampleDescription();
}

void MXFH264Parser::addFrames(SampleRun& run)
{
    chain_ = {};
    keyFrames_ = 0;
    walkPackets(run, run.start, run.end, true);
    // No key frame in the window of a stream: the nearest one within reach.
    if (keyFrames_ == 0 && isFootage(chain_))
        reachForKeyFrame(run.start, run.end, run.fileSize, keyFrames_,
                         [&](quint64 from, quint64 to) { walkPackets(run, from, to, false); });
}

void MXFH264Parser::walkPackets(SampleRun& run, quint64 from, quint64 to, bool window)
{
    const int wanted = window ? kMaxKeyFrames : 1;
    quint64 at = from;
    while (at < to && (window || keyFrames_ < wanted)) {
        const std::optional<quint64> key = nextKey(at, to);
        if (!key)
            break;
        // One chain of packets, from this key on, as far as their headers hold.
        NalChain chain;
        chain.start = chain.end = *key;
        quint64 p = *key;
        while (p < to) {
            const std::optional<KLVHeader> h = klvHeader([this](quint64 a) { return word(a); }, p);
            if (!h || p + h->headerLength + h->valueLength > run.fileSize)
                break;
            const quint64 value = p + h->headerLength;
            if (h->picture) {
                const std::optional<annexB::AccessUnit> unit = accessUnitAt(run, value, h->valueLength);
                if (!unit)
                    break;
                if (window) {
                    annexB::extendChain(chain, *unit);
                    chain.end = value + h->valueLength;
                    noteUnit(p, h->headerLength + h->valueLength);
                }
                if (unit->idr && keyFrames_ < wanted)
                    takeKeyFrame(run, value, *unit);
            }
            p = value + h->valueLength;
        }
        if (window && chain.units > chain_.units)
            chain_ = chain;
        if (window)
            run.position = std::max(run.position, std::min(p, to));
        at = std::max(p, *key + 1);
    }
}

std::optional<quint64> MXFH264Parser::nextKey(quint64 from, quint64 to)
{
    // The designator is sought in chunks read at once; only where it stands is a
    // header read.
    static constexpr char kKey[] = {0x06, 0x0E, 0x2B, 0x34};
    QByteArray chunk;
    for (quint64 at = from; at < to; at += kSearchChunk) {
        const quint64 length = std::min(kSearchChunk + 3, to - at + 3);
        chunk.resize(qsizetype(length));
        reader().read(at, chunk.data(), int(length));
        for (qsizetype k = chunk.indexOf(QByteArrayView(kKey, 4)); k >= 0 && quint64(k) < kSearchChunk;
             k = chunk.indexOf(QByteArrayView(kKey, 4), k + 1)) {
            const quint64 key = at + quint64(k);
            if (key < to && word(key) == kDesignator && klvHeader([this](quint64 a) { return word(a); }, key))
                return key;
        }
    }
    return std::nullopt;
}

std::optional<annexB::AccessUnit> MXFH264Parser::accessUnitAt(const SampleRun& run, quint64 at, quint64 length)
{
    if (length < 8 || length > quint64(run.buffer.capacity()))
        return std::nullopt;
    // AVC-Intra's access units open with a delimiter and its SEI or intra-only
    // parameter sets.
    for (const quint64 lead : {0, 1})
        if (AVCIntraParser::isAccessUnitStart(word(at + lead), word(at + lead + 8)))
            return std::nullopt;
    value_.resize(qsizetype(length));
    reader().read(at, value_.data(), int(length));
    return annexB::h264AccessUnit(reinterpret_cast<const unsigned char*>(value_.constData()), std::size_t(length));
}

void MXFH264Parser::takeKeyFrame(SampleRun& run, quint64 at, const annexB::AccessUnit& unit)
{
    // The key frame's own parameter sets describe it best; without them, the good
    // file's; without either it would not decode.
    movie::SampleDescription d = unit.parameterSets.isEmpty() ? movie::SampleDescription()
                                                              : annexB::descriptionOf(unit.parameterSets);
    if (d.empty())
        d = goodDescription_;
    if (d.empty())
        return;
    const quint32 length = quint32(unit.lengthPrefixed.size());
    if (length > quint64(run.buffer.capacity()))
        return;
    run.description = d;
    std::memcpy(run.buffer.room(length), unit.lengthPrefixed.constData(), length);
    trace("Video %d at Addr %lld\n", run.count, qint64(at));
    if (addBuffered(run, at, length, true, DataSizeField::Kept)) {
        if (keyFrames_ == 0)
            firstKeyFrame_ = at;
        ++keyFrames_;
    }
}
