/*
 * Writes a scan report as text and reads it back. toText pairs titles with values by position,
 * while fromText first gathers the lines in a hash and looks values up by title, so line order
 * does not matter and the last of two equal titles wins. A malformed number yields nullopt, not a
 * partly filled report.
 */
#include "diskscan/ScanReport.h"

#include <QHash>

namespace {

// Same order and length as `values` in toText, which indexes this array by position. fromText
// spells the titles out again, so a changed title must change there too.
const char* const kTitles[] = {"Disk",          "Size",         "Readable Size",     "Slice size",
                               "Number of slices", "Total results", "Total no Media", "Total media types",
                               "Primary type",  "Dominance",    "All types",         "Medias count"};

QStringList listOf(const QString& value)
{
    // Splitting an empty string would give one empty entry, which would then count as a label or
    // fail to read as a number.
    return value.isEmpty() ? QStringList() : value.split(QStringLiteral(", "));
}

}  // namespace

QString ScanReport::toText() const
{
    QStringList countTexts;
    for (int c : counts)
        countTexts.append(QString::number(c));
    const QStringList values = {disk,
                                QString::number(size),
                                readableSize,
                                QString::number(sliceSize),
                                QString::number(slices),
                                QString::number(totalResults),
                                QString::number(noMedia),
                                QString::number(mediaTypes),
                                primaryType,
                                QString::number(dominance),
                                allTypes.join(QStringLiteral(", ")),
                                countTexts.join(QStringLiteral(", "))};
    QStringList lines;
    for (int i = 0; i < values.size(); ++i)
        lines.append(QLatin1String(kTitles[i]) + QStringLiteral(": ") + values[i]);
    return lines.join(QLatin1Char('\n'));
}

std::optional<ScanReport> ScanReport::fromText(const QString& text)
{
    QHash<QString, QString> values;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const qsizetype colon = line.indexOf(QLatin1String(": "));
        // Only the first ": " separates, so "Disk: /a: b" gives the value "/a: b". Lines without a
        // separator or with nothing before it are skipped.
        if (colon > 0)
            values.insert(line.left(colon), line.mid(colon + 2));
    }
    // A report names at least its disk and its slices; the counts of an older,
    // shorter one stay 0.
    if (!values.contains(QStringLiteral("Disk")) || !values.contains(QStringLiteral("Slice size")))
        return std::nullopt;
    bool ok = true;
    // An absent title reads as 0 and leaves `ok` alone; a title whose value is no number clears
    // `ok`, which is checked once at the end.
    const auto number = [&](const char* title) {
        if (!values.contains(QLatin1String(title)))
            return qint64(0);
        bool good = false;
        const qint64 n = values.value(QLatin1String(title)).trimmed().toLongLong(&good);
        ok = ok && good;
        return n;
    };
    ScanReport r;
    r.disk = values.value(QStringLiteral("Disk"));
    r.size = number("Size");
    r.readableSize = values.value(QStringLiteral("Readable Size"));
    r.sliceSize = number("Slice size");
    r.slices = int(number("Number of slices"));
    r.totalResults = int(number("Total results"));
    r.noMedia = int(number("Total no Media"));
    r.mediaTypes = int(number("Total media types"));
    r.primaryType = values.value(QStringLiteral("Primary type"));
    r.dominance = int(number("Dominance"));
    r.allTypes = listOf(values.value(QStringLiteral("All types")));
    for (const QString& c : listOf(values.value(QStringLiteral("Medias count")))) {
        bool good = false;
        r.counts.append(c.trimmed().toInt(&good));
        ok = ok && good;
    }
    // The two lists are parallel, so their lengths must agree. A report lacking both passes with 0
    // and 0.
    if (!ok || r.counts.size() != r.allTypes.size())
        return std::nullopt;
    return r;
}

double ScanReport::mediaShare() const
{
    // With 200 pictures, 50 of them without media, the share is 150 / 200 = 0.75.
    return totalResults > 0 ? double(totalResults - noMedia) / double(totalResults) : 0.0;
}
