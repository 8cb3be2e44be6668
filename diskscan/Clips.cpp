/*
 * Turns the file names of disk-map pictures into clip records, and map units into disk bytes.
 * parseMapPicture reads one name into slice, place and label; defineClip lines these up as units,
 * checks that they touch, writes them with rangeString and picks the commonest label. parseRange
 * reads such a range back, and rangeBytes gives its start and length on the disk. Nothing is kept
 * between calls but the compiled patterns.
 */
#include "diskscan/Clips.h"

#include "platform/foundation/RecordKeys.h"

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>

namespace clips {

bool isValidClipName(const QString& name)
{
    // Only the exact names "." and ".." are refused; "..a" passes, since without a "/" it is still
    // one entry of the folder.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

std::optional<MapPicture> parseMapPicture(const QString& fileName, const QStringList& knownLabels)
{
    // Slice numbers of any length (slice1000 and on), the place in seven digits.
    static const QRegularExpression head(QStringLiteral("^Kestrova-slice(\\d+)-(\\d{7})-(.*)$"));
    const auto m = head.match(fileName);
    if (!m.hasMatch())
        return std::nullopt;
    MapPicture p;
    p.slice = m.captured(1).toInt();
    p.location = m.captured(2).toInt();
    const QString rest = m.captured(3);
    // The longest known label the rest begins with, "-" and all ("MPEG-", "AVC-Intra").
    QString best;
    for (const QString& label : knownLabels) {
        QString field = label;
        field.replace(QLatin1Char(' '), QLatin1Char('_')).replace(QLatin1Char('/'), QLatin1Char('_'));
        // The field must be followed by "-", and only a longer one replaces the best: with "AVC"
        // and "AVC-Intra" known, "AVC-Intra-x" fits both and keeps "AVC-Intra", whatever the order
        // of the list.
        if (field.size() > best.size() && rest.startsWith(field + QLatin1Char('-')))
            best = field;
    }
    // With no "-" in the rest, indexOf gives -1 and left(-1) returns the whole text, which then is
    // the label.
    if (best.isEmpty())
        best = rest.left(rest.indexOf(QLatin1Char('-')));
    p.label = best.replace(QLatin1Char('_'), QLatin1Char(' '));
    return p;
}

QString rangeString(qint64 location, qint64 length)
{
    return QStringLiteral("{%1, %2}").arg(location).arg(length);
}

std::optional<std::pair<qint64, qint64>> parseRange(const QString& range)
{
    static const QRegularExpression re(QStringLiteral("^\\{\\s*(\\d+)\\s*,\\s*(\\d+)\\s*\\}$"));
    const auto m = re.match(range.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    return std::make_pair(m.captured(1).toLongLong(), m.captured(2).toLongLong());
}

namespace {
qint64 unitsToBytes(qint64 units, qint64 sliceSize, qint64 diskSize)
{
    // A million units make one slice. Units 2125000 with slices of 104857600 bytes are slice 2,
    // which starts at 209715200, plus 0.125 of a slice, so byte 222822400.
    const qint64 slice = units / 1000000;
    const qint64 start = slice * sliceSize;
    // The end of a range that closes the disk falls on the start of a slice past the last one, so
    // it is held at the disk's size.
    if (diskSize > 0 && start >= diskSize)
        return diskSize;
    const qint64 size = diskSize > 0 ? std::min(diskSize - start, sliceSize) : sliceSize;
    return start + qint64(double(units % 1000000) / 1000000.0 * double(size));
}
}  // namespace

std::pair<qint64, qint64> rangeBytes(std::pair<qint64, qint64> units, qint64 sliceSize, qint64 diskSize)
{
    // Both ends are converted, not the length, because a range may run into a shorter last slice.
    // With slices of 1000 bytes on a disk of 2500, {1875000, 250000} starts at 1875 and ends at
    // 2000 + 62, a length of 187.
    const qint64 start = unitsToBytes(units.first, sliceSize, diskSize);
    return {start, unitsToBytes(units.first + units.second, sliceSize, diskSize) - start};
}

QString untitledName(const QStringList& taken)
{
    for (int attempt = 1;; ++attempt) {
        const QString name = attempt == 1 ? QStringLiteral("untitled clip") : QStringLiteral("untitled clip %1").arg(attempt);
        if (!taken.contains(name))
            return name;
    }
}

std::optional<QVariantMap> defineClip(const QStringList& picturePaths, const QStringList& takenNames,
                                      const QStringList& knownLabels, int totalResults, QList<Alert>* alerts)
{
    QStringList ranges;
    QStringList labels;  // in the order first met
    QHash<QString, int> counts;
    qint64 previousEnd = -1;
    bool valid = true;
    for (const QString& path : picturePaths) {
        const auto picture = parseMapPicture(QFileInfo(path).fileName(), knownLabels);
        if (!picture)
            continue;
        // One running number over all slices lets a clip cross from one to the next: the picture
        // at 875000 of slice 3 ends at 4000000, just where slice 4 begins.
        const qint64 start = qint64(picture->slice) * 1000000 + picture->location;
        // A gap, an overlap, a repeated picture or a wrong order all fail here, so the caller must
        // pass the paths in disk order.
        if (previousEnd >= 0 && previousEnd != start)
            valid = false;
        previousEnd = start + kPictureUnits;
        ranges.append(rangeString(start, kPictureUnits));
        if (!counts.contains(picture->label))
            labels.append(picture->label);
        ++counts[picture->label];
    }
    if (!valid) {
        alerts->append({QStringLiteral("Invalid Clip Definition"),
                        QStringLiteral("The images composing the clip are not in order or contain some gap.")});
        return std::nullopt;
    }
    QString primary;
    int best = 0;
    // Labels are tried in the order first met and only a higher count wins, so a tie goes to the
    // label met first.
    for (const QString& label : labels)
        if (counts[label] > best) {
            best = counts[label];
            primary = label;
        }
    const int n = int(picturePaths.size());
    if (n < 2)
        alerts->append({QStringLiteral("Clip made with only one image"),
                        QStringLiteral("Clips usually are made out of several images.\n\nConsecutive images "
                                       "corresponding to the same take should be grouped into a clip, to allow "
                                       "repairing it in one piece.")});
    if (n >= totalResults)
        alerts->append({QStringLiteral("Clip containing whole disk content!"),
                        QStringLiteral("A disk usually contains several clips.\n\nIt is recommended to divide the "
                                       "disk into clips that do not contain any scene cut, to allow repairing in "
                                       "clean segments.")});
    // Blank pictures do not count as another type: of 8 pictures, 6 of one medium and 2 "no media"
    // raise no alert, while 5, 2 "no media" and 1 of another medium do.
    if (n > counts.value(QStringLiteral("no media")) + best)
        alerts->append({QStringLiteral("Multiple types of media!"),
                        QStringLiteral("This clip contains %1 but also small quantities of other media. The repair "
                                       "process will likely not repair more than one media type.")
                            .arg(primary)});
    return QVariantMap{{FindingNameKey, untitledName(takenNames)},
                       {FindingRelevanceKey, 0.0},
                       {FindingRangesKey, ranges},
                       {FindingPrimaryBrandKey, primary},
                       {FindingStatusKey, QStringLiteral("Defined")}};
}

// ---- what the repair kits add to a clip record

int storedRepairStatus(const QVariantMap& clip)
{
    const QVariantList sessions = clip.value(RepairSessionsKey).toList();
    if (sessions.isEmpty())
        return -1;
    // The same key holds the text "Defined" in the clip record but a number in a session, so the
    // code is read from the session's own map. A missing or non-numeric code ends as -1.
    const QVariant code = sessions.last().toMap().value(FindingStatusKey);
    bool ok = false;
    const int value = code.toInt(&ok);
    return ok ? value : -1;
}

}  // namespace clips
