#include "codecs/JPEGParser.h"

#include "platform/foundation/RecordKeys.h"

#include <QtEndian>

namespace {

constexpr quint32 kRestartInterval = 0xFFDD0004;  // DRI, length 4
constexpr quint32 kBaselineHeader = 0xFFC00011;   // SOF0, length 17
constexpr int kHeaderReach = 1000;
constexpr quint32 kShortest = 3000;
// Compact cameras' 1080p 4:2:2 frames at their best quality reach a megabyte; the
// longest frame is what the sample buffer holds. A frame that starts in the window
// may end past it.
constexpr quint32 kLongest = 2999999;
// The window of a location where the usual one holds no frame: it holds the start
// of such a frame wherever it opens.
constexpr int kWideScanLength = 1200000;
constexpr int kFrameLimit = 5;
// An image header of more segments than this is no image's (a header holds a
// dozen or so).
constexpr int kMostSegments = 64;

// Markers that head a segment with a length before an image's scan: the frame
// headers, tables, restart interval, application data and comments.
bool headsSegment(quint8 code)
{
    return (code >= 0xC0 && code <= 0xCF) || (code >= 0xDA && code <= 0xFE);
}

}  // namespace

JPEGParser::JPEGParser(ParserHost* analyzer)
    : CodecParser(analyzer, settings())
{
}

const CodecSettings& JPEGParser::settings()
{
    static const CodecSettings s{200000,
                                 720,
                                 576,
                                 0,
                                 QStringLiteral("Media: JPEG"),
                                 {},
                                 movie::fourcc("jpeg"),
                                 0,
                                 QStringLiteral("JPEG repair engine - version 0.7")};
    return s;
}

JPEGParser::FrameHeader JPEGParser::frameHeader(const uchar* frame, int length)
{
    FrameHeader h;
    const int reach = std::min(kHeaderReach, length - 3);
    for (int k = 0; k < reach; ++k) {
        const quint32 w = qFromBigEndian<quint32>(frame + k);
        if (w == kRestartInterval)
            h.restart = true;
        if (w != kBaselineHeader)
            continue;
        if (k + 9 > length)
            return h;
        h.height = qint16(qFromBigEndian<quint16>(frame + k + 5));
        h.width = qint16(qFromBigEndian<quint16>(frame + k + 7));
        h.ok = h.width >= 0 && h.width <= 8192 && h.height >= 0 && h.height <= 4096;
        return h;
    }
    return h;
}

quint64 JPEGParser::scanDataStart(const std::function<quint32(quint64)>& at, quint64 start, quint64 limit)
{
    quint64 pos = start + 2;  // past the start of image
    for (int segments = 0; segments < kMostSegments && pos + 4 <= limit; ++segments) {
        const quint32 w = at(pos);
        if ((w >> 24) != 0xFF || !headsSegment(quint8(w >> 16)))
            return 0;
        const quint32 length = w & 0xFFFF;
        if (length < 2)
            return 0;
        pos += 2 + length;
        if (quint8(w >> 16) == 0xDA)
            return pos <= limit ? pos : 0;
    }
    return 0;
}

QString JPEGParser::containerHint(const std::function<quint32(quint64)>& at, quint64 frameStart)
{
    if (frameStart < 8)
        return {};
    if ((at(frameStart) & 0xFF) == 0xDB)
        return QStringLiteral("J-DB");
    if (at(frameStart - 8) == movie::fourcc("00dc"))
        return QStringLiteral("J-E0-AVI");
    const quint32 app = at(frameStart + 6);
    if (app == movie::fourcc("AVI1"))
        return QStringLiteral("J-E0-MOV");
    if (app == movie::fourcc("JFIF"))
        return QStringLiteral("J-E0-JFIF");
    return {};
}

FrameRect JPEGParser::frameToTry()
{
    if (goodSize_)
        return FrameRect{0, 0, qint16(hheight_), qint16(wwidth_)};
    return CodecParser::frameToTry();
}

QVariantMap JPEGParser::scan(float location)
{
    startPercentage_ = location;
    adjustScanToLength(settings_.scanLength);
    goodSize_ = validateHintFile(QStringLiteral("jpeg|dmb1"));
    QString movie = createMovieWithFrame(frameToTry());
    // A file no longer than the usual window was read whole already.
    if (movie.isEmpty() && reader().size() > quint64(settings_.scanLength)) {
        startPercentage_ = location;
        adjustScanToLength(kWideScanLength);
        movie = createMovieWithFrame(frameToTry());
    }
    if (movie.isEmpty())
        return noMediaFound();
    const std::optional<QImage> picture = myAnalyzer_->getPreviewSafely(movie);
    const QSize size = vFrameSize_.toSize();
    if (size == QSize(384, 288)) {
        myAnalyzer_->addBrandToFindings(QStringLiteral("iPhone Cycorder"));
    } else if (size == QSize(640, 480) || size == QSize(1024, 576)) {
        // A JFIF header at 48 or 4096: the built-in camera's recordings.
        const bool soi = word(48) == 0xFFD8FFE0 || word(4096) == 0xFFD8FFE0;
        const bool jfif = word(52) == 0x00104A46 || word(4100) == 0x00104A46;
        if (soi && jfif)
            myAnalyzer_->addHintToFindings(QStringLiteral("iSight"));
    }
    // No codec check: every system decodes JPEG.
    return mediaFoundWithPreview(settings_.label, picture);
}

void JPEGParser::chooseDescription(movie::SampleDescription& description)
{
    if (!vImageDesc_.isEmpty())
        description = movie::SampleDescription(std::vector<std::uint8_t>(vImageDesc_.begin(), vImageDesc_.end()));
}

void JPEGParser::addFrames(SampleRun& run)
{
    quint64& position = run.position;
    const auto wordAt = [this](quint64 at) { return word(at); };
    bool primed = false;
    while (!refreshProgress(run) && position + 4 < run.end && run.count < kFrameLimit) {
        const quint64 frameStart = position;
        // A frame is its marker segments, the scan and its end of image (the first
        // after the segments, whose tables may hold the marker's bytes); what lies
        // after it until the next start of image is the recorder's sound.
        const bool atStart = primed && isStartOfImage(word(frameStart));
        const quint64 dataStart = atStart ? scanDataStart(wordAt, frameStart, frameStart + kLongest) : 0;
        quint64 endOfImage = 0, lastEndOfImage = 0;
        const quint64 searchEnd = primed ? std::min(run.fileSize, frameStart + kLongest + 12) : run.end;
        ++position;
        quint32 w = 0;
        do {
            ++position;
            if (position + 11 >= searchEnd) {
                primed = false;
                break;
            }
            w = word(position);
            if (isEndOfImage(w)) {
                lastEndOfImage = position;
                if (endOfImage == 0 && dataStart != 0 && position >= dataStart)
                    endOfImage = position;
            }
        } while (!isStartOfImage(w));
        // The first start of image only marks where the first frame begins.
        if (!primed) {
            primed = true;
            continue;
        }
        const quint64 span = position - frameStart;
        if (span > kLongest)
            continue;
        if (span < kShortest) {
            trace("Reliquat at Addr %lld -- Length %d\n", qint64(frameStart), int(span));
            continue;
        }
        // The sound detection reads what it always read: from the last end-of-image
        // pattern before the next start of image, frame or not (given each whole gap
        // after a frame, it took a real camera's little-endian sound for big-endian).
        if (lastEndOfImage != 0 && position - lastEndOfImage - 2 >= 101)
            checkSoundBetween(run, lastEndOfImage + 2, position - lastEndOfImage - 2, 1000);
        if (endOfImage == 0)
            continue;  // markers that are no image's, or no end to it
        const quint64 length = endOfImage + 2 - frameStart;

        uchar head[kHeaderReach + 8];
        const int headLength = int(std::min<quint64>(sizeof head, length));
        readBufferInFile(run.fd, frameStart, head, headLength);
        const FrameHeader header = frameHeader(head, headLength);
        if (!header.ok)
            continue;
        if (header.restart) {
            // Frames with restart intervals decode with the OpenDML description,
            // this one and those that follow.
            const movie::SampleDescription openDML = referenceDescription(QStringLiteral("refOpenDML"));
            if (!openDML.empty())
                run.description = openDML;
        }
        run.description = withFrame(run.description, header.width, header.height, quint32(length));
        const QString hint = containerHint(wordAt, frameStart);
        if (!hint.isEmpty())
            myAnalyzer_->addHintToFindings(hint, MidRankedGenericItemKey);
        trace("Video at Addr %lld -- Length %d\n", qint64(frameStart), int(length));
        addFrame(run, frameStart, quint32(length));
    }
}
