// Whether the file opens as a movie, and what its own movie structure declares.
#include "engine/Analyzer.h"
#include "platform/foundation/Log.h"

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Resources.h"
#include "platform/movie/Decoders.h"
#include "platform/movie/Movie.h"

#include <QCoreApplication>
#include <QFile>
#include <QtEndian>

#include <cstdio>

namespace {

// A file whose track header claims more than this is not believed.
constexpr quint32 kMaxWidth = 4096;
// Both limits are inclusive, so 4096 x 2560 still passes while 4096 x 2561 does not.
constexpr quint32 kMaxHeight = 2560;
constexpr int kTooLargeError = 23433;
// Media whose time scale says nothing about its frame rate.
constexpr quint32 kMeaninglessTimeScale = 34567;

// Long enough for the head's repeat test, whose furthest probe is byte 1008 + 65536 = 66544.
constexpr qint64 kHeadLength = 100000;
constexpr quint64 kTailLength = 8000000;
constexpr int kHeadRepeat = 65536;          // a counterfeit card's head repeats this often
constexpr int kTailRepeat = 2097152;        // and its tail this often
// One repeat distance plus 1024 bytes (2097152 + 1024). A longer tail holds every probe of the
// repeat test, the last being byte 1008 + 2097152 = 2098160.
constexpr quint64 kCounterfeitMinimum = 2098176;
// Out of at most 64 samples, so up to four may disagree.
constexpr int kCounterfeitVotes = 60;
// Everything an 'stsd' match reads lies within this many bytes after it.
constexpr qsizetype kMatchSpan = 65;

// The template movie's rewritable sample description area.
constexpr qsizetype kTemplateStsdOffset = 880;
// The area covers bytes 880 to 2596 of the template. A new description and the "free" box behind
// it must fill it exactly, so that nothing after it moves.
constexpr qsizetype kTemplateRewritable = 1717;

// Depths above 32 are grayscale, with the bit count added to 32: 34 is 2 bits, 36 is 4 and 40 is
// 8.
QString colourDepthName(quint16 depth)
{
    const char* name = nullptr;
    switch (depth) {
    case 1: name = "Black & White"; break;
    case 2: name = "4 colors"; break;
    case 4: name = "16 colors"; break;
    case 8: name = "256 colors"; break;
    case 16: name = "Thousands"; break;
    case 24:
    case 32: name = "Millions"; break;
    case 34: name = "2 bits Grayscale"; break;
    case 36: name = "4 bits Grayscale"; break;
    case 40: name = "8 bits Grayscale"; break;
    default: name = "Unknown color scheme"; break;
    }
    // The English name is also the lookup key, and translate() gives it back unchanged when no
    // translation is loaded.
    return QCoreApplication::translate("Kestrova", name);
}

// "%4.4s" of a code: its characters in reading order, a NUL ending them early.
QString codeText(quint32 code)
{
    // Takes the top byte first: 0x61766331 gives "avc1", and 0x6d700000 stops at its third byte
    // and gives "mp".
    QString text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char(code >> shift);
        if (c == '\0')
            break;
        text += QChar(uchar(c));
    }
    return text;
}

bool knownCodec(quint32 code)
{
    return !movie::codecDisplayName(code).empty() || Analyzer::findImporterComponent(code);
}

// Tries the movie library's own name, then an importer component's long or short name, and last
// the raw code, so an unknown codec still shows its characters.
QString codecName(quint32 code)
{
    const std::string known = movie::codecDisplayName(code);
    if (!known.empty())
        return QString::fromStdString(known);
    if (const auto decoder = Analyzer::findImporterComponent(code))
        return decoder->longName.isEmpty() ? decoder->name : decoder->longName;
    return codeText(code);
}

TableRows describeTracks(movie::Movie& m)
{
    TableRows rows;
    // Track indexes start at 1, and the first index without a visual track ends the loop.
    for (std::size_t n = 1;; ++n) {
        movie::Track* track = m.indTrackCharacteristic(n, movie::Characteristic::Visual);
        if (!track)
            break;
        const movie::SampleDescription description = track->firstSampleDescription();
        const quint32 code = description.codecType();
        const quint32 width = description.width();
        const quint32 height = description.height();
        QString summary = QString::fromStdString(track->formatSummary());
        // No inspector can summarise pictures that no codec here knows.
        if (track->mediaType() == movie::fourcc("vide") && !knownCodec(code))
            summary.clear();
        if (!summary.isEmpty()) {
            summary += QStringLiteral(" '%1'").arg(codeText(code));
            const movie::SampleTable& samples = track->samples();
            // Asks for the second sample's duration when there are at least two samples, otherwise
            // the first's. The rate cell shows duration over time scale: 1001 at a scale of 30000
            // reads "1001/30000". It stays empty without a positive duration.
            const auto duration = samples.decodeDuration(samples.sampleCount() < 2 ? 1 : 2);
            const quint32 scale = track->mediaTimeScale();
            const QString rate = duration && *duration > 0 && scale != kMeaninglessTimeScale
                ? QStringLiteral("%1/%2").arg(*duration).arg(scale)
                : QString(QLatin1String(""));
            if (track->mediaType() == movie::fourcc("tmcd"))
                rows.append({QStringLiteral("TimeCode"), QString(QLatin1String(""))});
            else if (track->mediaType() == movie::fourcc("text"))
                rows.append({QStringLiteral("Chapters"), summary});
            else if (summary.startsWith(QLatin1String("mbarella AVC encoder")))
                rows.append({QStringLiteral("Video"), QStringLiteral("H264 Ambarella AVC, %1 x %2").arg(width).arg(height),
                             rate});
            else
                rows.append({QStringLiteral("Video"), summary, rate});
            continue;
        }
        // Reached only by tracks without a usable summary, which are described from their sample
        // description instead. An oversized frame or a zero codec code is logged and gets no row;
        // for the zero code alone the logged error is 0.
        const int error = width > kMaxWidth || height > kMaxHeight ? kTooLargeError : 0;
        if (error != 0 || code == 0) {
            qCWarning(kestrovaLog, "Error %d, visual track %d", error, int(n));
            continue;
        }
        const QString name = codecName(code);
        // The size check above bounds the product to 4096 * 2560, so it cannot overflow. When
        // either side is zero the row carries the codec name alone.
        rows.append({QStringLiteral("Video"),
                     width * height == 0 ? name + QLatin1Char('\n')
                                         : QStringLiteral("%1, %2 x %3, %4\n")
                                               .arg(name)
                                               .arg(width)
                                               .arg(height)
                                               .arg(colourDepthName(description.depth()))});
    }

    // Counted ahead because the loop below must know which track is the last: only that row can
    // show the total.
    std::size_t audible = 0;
    while (m.indTrackCharacteristic(audible + 1, movie::Characteristic::Audible))
        ++audible;
    long long total = 0;
    for (std::size_t n = 1; n <= audible; ++n) {
        const movie::Track* track = m.indTrackCharacteristic(n, movie::Characteristic::Audible);
        const QString summary = QString::fromStdString(track->formatSummary());
        if (summary.isEmpty())
            continue;
        // Weights the first sample run's count by bytes per sample and channels: 1024 samples of
        // "16-bit" "Stereo" make 1024 * 2 * 2 = 4096. A missing run counts as 0.
        const auto run = track->samples().runAt(1);
        long long block = run ? run->count : 0;
        if (summary.startsWith(QLatin1String("16-bit")))
            block *= 2;
        else if (summary.startsWith(QLatin1String("24-bit")))
            block *= 3;
        if (summary.contains(QLatin1String("Stereo")))
            block *= 2;
        total += block;
        // The total runs over the tracks so far, so two tracks of 4096 put "8192each" on the last
        // row. Totals up to 1000 are not shown.
        if (total > 1000 && n == audible)
            rows.append({QStringLiteral("Audio"), summary, QStringLiteral("%1each").arg(total)});
        else
            rows.append({QStringLiteral("Audio"), summary});
    }
    return rows;
}

// A null stsd still comes with a codec and size, which the caller keeps, but it leaves nothing to
// build a movie from.
struct DescriptionMatch {
    QByteArray stsd;  // null for an AVI stream header
    quint32 fourcc = 0;
    QSizeF size;
};

// A believable frame size: neither empty nor beyond the biggest frame we know.
bool plausible(quint32 width, quint32 height)
{
    return width > 0 && height > 0 && width <= kMaxWidth && height <= kMaxHeight;
}

// The video sample descriptions (and, with `avi`, AVI video stream headers) in
// `bytes`; later matches replace earlier ones. A box is taken only whole, and at
// least as long as its own header.
void scanForDescriptions(const QByteArray& bytes, bool avi, std::optional<DescriptionMatch>& match)
{
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype length = bytes.size();
    // Starts at 4 because a box's length sits in the four bytes before its type. The upper bound
    // lets every fixed offset below be read without further checks.
    for (qsizetype i = 4; i + kMatchSpan <= length; ++i) {
        if (p[i] == 's' && memcmp(p + i, "stsd", 4) == 0) {
            // The length counts from its own field, so the box starts at i - 4 and must end inside
            // the buffer. The first entry's codec lies 16 bytes after the type, its width and
            // height at 44 and 46, all big-endian.
            const quint32 size = qFromBigEndian<quint32>(p + i - 4);
            const quint32 width = qFromBigEndian<quint16>(p + i + 44);
            const quint32 height = qFromBigEndian<quint16>(p + i + 46);
            if (size >= 8 && size < 65536 && qsizetype(size) <= length - (i - 4) && p[i + 37] == 0 &&
                plausible(width, height))
                match = DescriptionMatch{bytes.mid(i - 4, size), qFromBigEndian<quint32>(p + i + 16),
                                         QSizeF(width, height)};
        } else if (avi && p[i] == 's' && memcmp(p + i, "strh", 4) == 0 && memcmp(p + i + 8, "vids", 4) == 0) {
            // AVI numbers are little-endian. These two are the right and bottom edges of the
            // stream's frame rectangle, which equal width and height when it starts at 0, 0. The
            // codec is read big-endian all the same, to keep its characters in reading order.
            const quint32 width = qFromLittleEndian<quint16>(p + i + 60);
            const quint32 height = qFromLittleEndian<quint16>(p + i + 62);
            if (plausible(width, height))
                match = DescriptionMatch{QByteArray(), qFromBigEndian<quint32>(p + i + 12), QSizeF(width, height)};
        }
    }
}

// A flash card whose controller lies about its capacity wraps its writes around:
// the same data comes back every 64 KiB at the head or every 2 MiB at the tail.
bool looksCounterfeit(const QByteArray& head, const QByteArray& tail)
{
    auto votes = [](const QByteArray& b, int repeat) {
        int count = 0;
        // Samples one byte in every 16 over the first 1024. A byte votes only if it returns one
        // repeat later and also differs from the byte 16 further on, so that long runs of one
        // value, such as zero padding, do not pass for a repeat.
        for (int j = 0; j <= 1008 && j + repeat < b.size(); j += 16)
            count += b[j] == b[j + repeat] && b[j] != b[j + 16];
        return count;
    };
    return votes(head, kHeadRepeat) >= kCounterfeitVotes || votes(tail, kTailRepeat) >= kCounterfeitVotes;
}

}  // namespace

TableRows Analyzer::analyzeMovieWithPath(const QString& path)
{
    // Cleared first, so every early return leaves the file marked as not opening.
    opensInQT_ = false;
    const QString folder = repairFolder();
    // Registered with the window, so that a stop ends a probe that hangs.
    if (!getPreviewSafely(path).has_value())
        return {};
    // When this file exists in the repair folder it is opened in place of the given path, and it
    // is also the one handed on as the good file.
    const QString reference = fsutil::join(folder, QStringLiteral("refQT.mov"));
    // movieprobe's own file: never taken through a link.
    const QString opened = fsutil::kindOf(reference, false) == fsutil::FileKind::Regular ? reference : path;
    std::unique_ptr<movie::Movie> m = movie::Movie::open(QFile::encodeName(opened).toStdString());
    opensInQT_ = bool(m);
    if (!m)
        return {};
    // A movie without a video track is still described below, but does not become the good file.
    if (m->indTrackType(1, movie::fourcc("vide")))
        myController_->setGoodFile(opened);
    return describeTracks(*m);
}

// Returns false only for a counterfeit card. An unreadable file, no match or a failed template
// step all return true.
bool Analyzer::performExtremitiesInspection()
{
    QFile file;
    if (!fsutil::openRegular(file, brokenFile()))
        return true;
    fileSize_ = quint64(file.size());
    // A file of up to 8000000 bytes is read whole as the tail, which then overlaps the head.
    const quint64 tailLength = std::min<quint64>(kTailLength, fileSize_);
    const QByteArray head = file.read(kHeadLength);
    file.seek(qint64(fileSize_ - tailLength));
    const QByteArray tail = file.read(qint64(tailLength));
    file.close();

    if (tailLength > kCounterfeitMinimum && looksCounterfeit(head, tail)) {
        addHintToFindings(QStringLiteral("Counterfeit"), TopRankedGenericItemKey);
        addFinding(QStringLiteral("Counterfeit SDHC Card"), buildPageWithRecipe(QStringLiteral("Counterfeit**")), 5);
        return false;
    }

    std::optional<DescriptionMatch> match;
    // The tail is scanned second, so its match replaces one from the head. AVI stream headers are
    // looked for in the head only.
    scanForDescriptions(head, true, match);
    scanForDescriptions(tail, false, match);
    if (!match)
        return true;
    // Codec and size are stored before the steps that can give up, so they remain even when no
    // movie is built.
    fourcc_ = match->fourcc;
    guessSize_ = match->size;
    stsdAtom_ = match->stsd;
    // For this codec at 720 lines or more the description is dropped, which ends the work at the
    // next test.
    if (fourcc_ == 0x6d703476 /* mp4v */ && guessSize_.height() >= 720)
        stsdAtom_ = QByteArray();
    // A description longer than the template's area would overwrite its sample table.
    if (stsdAtom_.isNull() || stsdAtom_.size() > kTemplateRewritable - 8)
        return true;

    QFile templ(resources::pathForResource(QStringLiteral("generic"), QStringLiteral("mov")));
    if (!templ.open(QIODevice::ReadOnly))
        return true;
    QByteArray movieBytes = templ.readAll();
    // The template must reach byte 2597, the end of the rewritable area, for both replacements to
    // overwrite in place and leave its length unchanged.
    if (movieBytes.size() < kTemplateStsdOffset + kTemplateRewritable)
        return true;
    movieBytes.replace(kTemplateStsdOffset, stsdAtom_.size(), stsdAtom_);
    char freeHeader[8];
    // The "free" box takes up the rest of the area: a 200-byte description leaves 1717 - 200 =
    // 1517 bytes. The size limit above guarantees at least the 8 bytes its header needs.
    qToBigEndian<quint32>(quint32(kTemplateRewritable - stsdAtom_.size()), freeHeader);
    memcpy(freeHeader + 4, "free", 4);
    movieBytes.replace(kTemplateStsdOffset + stsdAtom_.size(), 8, QByteArray(freeHeader, 8));

    const QString synth = fsutil::join(repairFolder(), QStringLiteral("synthGood.mov"));
    if (synth.isEmpty() || !fsutil::writeFresh(synth, movieBytes))
        return true;
    // Opening the built movie shows whether the description is usable. The call also resets
    // opensInQT_, which from here on reflects this attempt.
    const TableRows rows = analyzeMovieWithPath(synth);
    if (!rows.isEmpty()) {
        addFinding(QStringLiteral("Video track definition"),
                   buildPageWithRecipe(QStringLiteral("VideoDefinition**Table|Track|Description"), rows), 4);
        vTrack_ = true;
    }
    return true;
}
