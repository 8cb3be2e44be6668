/*
 * Turns scan figures into the texts, HTML snippets and button states of a window. diskSummary
 * derives the bytes of the primary type from the report and hands them to sizeText, which takes a
 * time from the shared application or from the chosen profile's bitrate. selection and statusText
 * work from their arguments alone.
 */
#include "diskscan/ScanSummary.h"

#include "engine/ApplicationInterface.h"
#include "engine/BrandCatalogue.h"
#include "platform/foundation/RecordKeys.h"
#include "platform/foundation/Resources.h"

#include <cmath>

namespace scansummary {

namespace {
const QString kNoMedia = QStringLiteral("no media");

// `title` goes in as HTML, so a caller may pass an image but must escape plain text itself, as
// sizeText does with the profile name.
QString action(const QString& name, const QString& title)
{
    return QStringLiteral("<span id=\"action\" onclick=\"formAction('%1','')\">%2</span>").arg(name, title);
}
}  // namespace

QString sizeText(const QString& brand, qint64 bytes, const QStringList& bitrate)
{
    ApplicationInterface* app = ApplicationInterface::shared();
    const QString guess =
        app ? app->bestGuessTimeForBrand(brand, quint64(bytes)) : QStringLiteral("%1 MB").arg(bytes / 1048576);
    // "stopw" in the guess marks one that still needs a profile; diskSummary tests for the same
    // mark. The plain MB text used without an application lacks it and returns here.
    if (!guess.contains(QLatin1String("stopw")) || bitrate.size() <= 3)
        return guess;
    // Whole megabytes, rounded down: 5000000 bytes give 4, and the seconds are worked out from
    // that 4.
    const qint64 mb = bytes / 1048576;
    return QStringLiteral("%1 MB (%2 seconds of %3).")
        .arg(mb)
        .arg(BrandCatalogue::secondsForSize(mb, bitrate[1].toLongLong()))
        .arg(action(QStringLiteral("sizeButton"), bitrate[0].toHtmlEscaped()));
}

QVariantMap diskSummary(const ScanReport& report, const QString& page, const Readable& readable,
                        const QStringList& bitrate)
{
    const int total = report.totalResults;
    const double mediaShare = report.mediaShare();
    const qint64 mediaSize = qint64(std::llround(double(report.size) * mediaShare));
    QString extras;
    // Links the labels other than the primary type and "no media"; a label the catalogue does not
    // know gets an empty href.
    for (const QString& type : report.allTypes) {
        if (type == report.primaryType || type == kNoMedia)
            continue;
        const auto brand = BrandCatalogue::brandWithName(type);
        extras += QStringLiteral("<a href=\"%1\">%2</a> ")
                      .arg(brand ? brand->value(QStringLiteral("guidePage")).toString().toHtmlEscaped() : QString(),
                           type.toHtmlEscaped());
    }
    if (extras.isEmpty())
        extras = QStringLiteral("None");
    // Percentages of all pictures, those without media included, in the order of `allTypes`:
    // counts 50, 120 and 30 of 200 give 25, 60 and 15.
    QVariantList distribution;
    for (int c : report.counts)
        distribution.append(total > 0 ? double(c) / total * 100.0 : 0.0);
    // Dominance is a percentage of the pictures with media only, so the media share must be
    // applied too: 1000000000 bytes at share 0.75 and dominance 80 give 600000000.
    const qint64 primaryBytes = qint64(std::llround(double(report.size) * mediaShare * report.dominance / 100.0));
    QString sizeHtml = sizeText(report.primaryType, primaryBytes, bitrate);
    // The mark is still there when no profile was chosen; the size in MB and an action to specify
    // one then replace the guess.
    if (sizeHtml.contains(QLatin1String("stopw")))
        sizeHtml = QStringLiteral("%1 MB %2")
                       .arg(primaryBytes / 1048576)
                       .arg(action(QStringLiteral("sizeButton"),
                                   QStringLiteral("Specify profile <img src='../stopw.png' />")));
    return {{FindingNameKey, QStringLiteral("ALL DISK")},
            {FindingTemplateKey, page},
            {FindingRelevanceKey, 0.0},
            {FindingPrimaryBrandKey, report.primaryType},
            {FindingLabelsKey, report.allTypes},
            {FindingDistributionKey, distribution},
            {FindingRangesKey, QStringLiteral("%1% of the disk (%2 out of a disk capacity of %3)")
                                   .arg(mediaShare * 100.0, 2, 'f', 0)
                                   .arg(readable(mediaSize), report.readableSize)},
            {FindingSizeKey, sizeHtml},
            {FindingExtras, extras}};
}

Selection selection(int clips, qint64 bytes, quint64 freeBytes, int extracted, bool running, bool extractWas,
                    const Readable& readable)
{
    Selection s;
    s.countText = QString::fromLatin1(clips > 1 ? "%1 clips selected" : "%1 clip selected").arg(clips);
    // Room for the clips and a tenth more; exactly that much is not enough.
    const qint64 needed = qint64(double(bytes) * 1.1);
    // While something runs, the button keeps this state in both branches below; only the texts
    // follow the new selection.
    s.extractEnabled = extractWas;
    // The clamp keeps a negative need from becoming a huge unsigned number. With nothing selected
    // and no byte free, 0 > 0 fails and the shortage text appears.
    if (freeBytes > quint64(std::max<qint64>(needed, 0))) {
        if (!running)
            s.extractEnabled = clips > 0;
        if (clips > 0)
            s.extractText = QString::fromLatin1(clips > 1 ? "%1 of disk space needed.\n%2 files will be created in your "
                                                       "Kestrova folder."
                                                     : "%1 of disk space needed.\n%2 file will be created in your "
                                                       "Kestrova folder.")
                                .arg(readable(needed))
                                .arg(clips);
    } else {
        if (!running)
            s.extractEnabled = false;
        s.extractText = QStringLiteral("%1 of disk space needed.\nInsufficent space available (only %2).")
                            .arg(readable(needed), readable(qint64(freeBytes)));
    }
    s.quoteEnabled = extracted > 0;
    s.quoteText = extracted > 0 ? QStringLiteral("Quotation is anonymous")
                  : clips > 0   ? QStringLiteral("At least one selected clip must be extracted")
                                : QString();
    return s;
}

// The same code reads differently with and without the file: 40 is "Extracting..." before the file
// exists and "Repairing..." once it does. Code 104 is tested first because it means halted in both
// cases.
QString statusText(int code, bool fileExists, bool repaired, const QString& name)
{
    if (code == 104)
        return QStringLiteral("Halted. Please check what is happening with Repair Kit");
    const QString notExtracted = QStringLiteral("Not extracted ") + action(QStringLiteral("extract"), QStringLiteral("Extract"));
    if (!fileExists) {
        if (code == 0)
            return QStringLiteral("Waiting...");
        if (code >= 1 && code <= 100)
            return QStringLiteral("Extracting... ") + action(QStringLiteral("cancelExtract"), QStringLiteral("Cancel"));
        // Reached by negative codes and by those above 100.
        return notExtracted;
    }
    if (code < 0) {
        if (repaired)
            return QStringLiteral("Repaired");
        if (name.startsWith(QLatin1String("untitled clip")))
            return QStringLiteral("Extracted ") + action(QStringLiteral("renameClip"), QStringLiteral("Rename (recommended)"));
        return QStringLiteral("Extracted");
    }
    if (code == 0)
        return QStringLiteral("Waiting...");
    // Negative codes and 0 have returned above, so this covers 1 to 100.
    if (code <= 100)
        return QStringLiteral("Repairing...");
    if (code == 105)
        return QStringLiteral("Finishing...");
    return QStringLiteral("Repaired");
}

}  // namespace scansummary
