/*
 * Searches the scan window byte by byte for DNxHD and DNxHR headers and accepts one only when an
 * end marker or another header stands where its frame should stop. The search position stands one
 * byte into the header throughout, so a frame is added from position - 1. The header's fields
 * choose the reference movie that describes the samples, and the format recognised is kept in
 * descr_, which the report uses as label. A new scan clears descr_ first, so that no earlier find
 * names it.
 */
#include "codecs/DNxHDParser.h"

#include <algorithm>

namespace {

constexpr quint64 kReach = 1000000;  // no frame is sought closer to the window end
constexpr int kFrameLimit = 5;

}  // namespace

DNxHDParser::DNxHDParser(ParserHost* analyzer)
    : CodecParser(analyzer, settings())
{
}

const CodecSettings& DNxHDParser::settings()
{
    // The label and the missing codec's name are the format found (descr_).
    static const CodecSettings s{10000000,
                                 1920,
                                 1080,
                                 movie::fourcc("AVdn"),
                                 {},
                                 {},
                                 movie::fourcc("jpeg"),
                                 movie::fourcc("AVdn"),
                                 QStringLiteral("DNxHD repair engine - version 0.7")};
    return s;
}

DNxHDParser::Header DNxHDParser::header(quint32 wordAt17, quint32 wordAt1E)
{
    // The low half of the first word is the line width: 0x04380780 gives 0x0780, 1920 samples. Its
    // upper half, here 1080 lines, is read by addFrames itself.
    return Header{int(wordAt17 & 0xFFFF), (wordAt1E & 0xF000) == 0x5000, (wordAt1E & 0xF) == 0xC};
}

QString DNxHDParser::referenceMovie(quint32 frameSize, const Header& h)
{
    if (frameSize == 188416)
        return QStringLiteral("refDNxHD1080p-36");
    return hrReferenceMovie(h, frameSize == 917504 && h.tenBit);
}

QString DNxHDParser::hrReferenceMovie(const Header& h, bool deep)
{
    // Width 1280 is tested first, so the scan flag has no effect on it. Every other width falls to
    // a 1080 movie: a progressive 3840 raster gets refDNxHD1080p, and addFrames then writes the
    // real size over it.
    QString name = h.samplesPerLine == 1280 ? QStringLiteral("refDNxHD720")
                   : h.interlaced          ? QStringLiteral("refDNxHD1080i")
                                           : QStringLiteral("refDNxHD1080p");
    if (deep)
        name += QStringLiteral("-10");
    return name;
}

QVariantMap DNxHDParser::scan(float location)
{
    descr_.clear();
    return CodecParser::scan(location);
}

QVariantMap DNxHDParser::reportMovie(const QString& movie)
{
    const QString label = QStringLiteral("Media: ") + descr_;
    std::optional<QImage> picture = myAnalyzer_->getPreviewSafely(movie);
    if (!picture || picture->width() == 0)
        return mediaFound(label);
    if (!myGoodFile_.isEmpty())
        picture->setText(QStringLiteral("Name"), QStringLiteral("withHint"));
    if (!decoderInstalled(settings_.codecCheck))
        return mediaFoundButNotCodec(label, descr_);
    return mediaFoundWithPreview(label, picture);
}

void DNxHDParser::addFrames(SampleRun& run)
{
    quint64& position = run.position;
    // The header's first byte lies before the word looked for.
    if (position == 0)
        position = 1;
    while (position + kReach < run.end && run.count < kFrameLimit) {
        const quint32 w = word(position);
        const bool hr = w != kHeaderWord && isHRHeaderWord(w) && (word(position - 1) >> 24) == 0;
        if (w != kHeaderWord && !hr) {
            ++position;
            continue;
        }
        const Header h = header(word(position + 0x17), word(position + 0x1E));
        quint32 frameSize = 0;
        QString reference;
        if (hr) {
            // The size the ID and the raster give, where the end marker or the next
            // header (past MXF's packet header, when wrapped) confirms it.
            const quint32 lines = word(position + 0x17) >> 16;
            const int height = int(lines) * ((word(position + 4) & 0x02000000) ? 2 : 1);
            const quint32 size = hrFrameSize(word(position + 0x27), h.samplesPerLine, height);
            const auto headerAt = [this](quint64 a) { return isHRHeaderWord(word(a)) && (word(a - 1) >> 24) == 0; };
            // With position 1 and size 917504 the frame fills bytes 0 to 917503: its end marker is
            // read at 917500 and the next header's word at 917505.
            if (size != 0 && (word(position + size - 5) == kEndMarker || headerAt(position + size) ||
                              headerAt(afterKLVHeader(position - 1 + size, run.end) + 1))) {
                frameSize = size;
                // Bits 13 to 15 tell the depth here: 0x5000 gives 2 and counts as deep, as does
                // any higher value, while tenBit accepts 5 in the top four bits alone.
                reference = hrReferenceMovie(h, (word(position + 0x1E) >> 13 & 7) >= 2);
                descr_ = QStringLiteral("DNxHR");
                run.description = withFrame(run.description, h.samplesPerLine, height, frameSize);
            }
        } else {
            for (const quint32 size : kFrameSizes)
                if (word(position + size) == kHeaderWord || word(position + size - 5) == kEndMarker) {
                    frameSize = size;
                    reference = referenceMovie(size, h);
                    descr_ = QStringLiteral("DNxHD");
                }
        }
        if (frameSize == 0) {
            ++position;
            continue;
        }
        const movie::SampleDescription described = referenceDescription(reference);
        // The raster height is read back from the description set above. Without a reference movie
        // that description stays in force.
        if (!described.empty())
            run.description = hr ? withFrame(described, h.samplesPerLine, run.description.height(), frameSize)
                                 : described;
        addFrame(run, position - 1, frameSize);
        trace("Keyframe #%d at Addr %lld\n", run.count, qint64(position + frameSize));
        // A frame that follows directly has its header one byte before this position, so the
        // one-byte offset is kept.
        position += frameSize;
        refreshProgress(run);
    }
}
