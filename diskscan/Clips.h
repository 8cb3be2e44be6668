#pragma once
// Clips: runs of consecutive disk-map pictures that belong to one recording,
// as ranges of the disk in map units (slice x 1000000 + the picture's place in
// the slice in ten-thousandths of a percent; a picture covers 125000 units).
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

namespace clips {

constexpr int kPictureUnits = 125000;

// The one check of a clip name before it becomes a file name in the scan folder:
// non-empty, not "." or "..", no "/" and no NUL.
bool isValidClipName(const QString& name);

// What a map picture's file name tells: "Kestrova-slice<N>-<7 digits>-<label>-<text>.jpg".
struct MapPicture {
    int slice = 0;
    int location = 0;  // ten-thousandths of a percent of the slice
    QString label;     // blanks restored
};
// `knownLabels` (the disk map's labels) tell where a label that holds "-" ends;
// an unknown label ends at the next "-". nullopt for a name that is no map picture's.
std::optional<MapPicture> parseMapPicture(const QString& fileName, const QStringList& knownLabels = {});

QString rangeString(qint64 location, qint64 length);  // "{location, length}"
std::optional<std::pair<qint64, qint64>> parseRange(const QString& range);

// A range of map units as bytes of a disk cut in slices of `sliceSize`: its start
// and length. The last slice of a disk of `diskSize` bytes that is no whole number
// of slices holds its map units in its own, fewer bytes; a `diskSize` of 0 takes
// every slice as whole.
std::pair<qint64, qint64> rangeBytes(std::pair<qint64, qint64> units, qint64 sliceSize, qint64 diskSize);

// The first of "untitled clip", "untitled clip 2", ... that no clip has.
QString untitledName(const QStringList& taken);

// A clip defined from picture paths: its record (FindingNameKey, FindingRangesKey,
// FindingPrimaryBrandKey, FindingStatusKey "Defined", FindingRelevanceKey 0) or,
// when the pictures do not follow each other, the "Invalid Clip Definition"
// alert (`alerts` then holds it alone). Informational alerts go to `alerts` as
// title and text pairs; the clip is defined in spite of them.
struct Alert {
    QString title;
    QString text;
};
std::optional<QVariantMap> defineClip(const QStringList& picturePaths, const QStringList& takenNames,
                                      const QStringList& knownLabels, int totalResults, QList<Alert>* alerts);

// ---- what the repair kits add to a clip record
inline const QString RepairSessionsKey = QStringLiteral("RepairSessions");  // one per completed repair, oldest first
inline const QString RepairedFilesKey = QStringLiteral("Files");            // the latest repair's movies
inline const QString RepairedInfoKey = QStringLiteral("repairedInfo");      // HTML of every session, newest first
// The status code a clip of a reopened disk starts with: the code of its last
// repair session (101 or 102), else idle (-1).
int storedRepairStatus(const QVariantMap& clip);

}  // namespace clips
