#pragma once
// The disk-scan report as values. Its text form (twelve "Title: value" lines)
// is what the case file and the history keep; readers take the values from here
// by title, never by a line's place.
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

struct ScanReport {
    QString disk;          // the device read: a whole disk or an image file
    qint64 size = 0;       // bytes
    QString readableSize;  // as the user reads it
    qint64 sliceSize = 0;  // bytes
    int slices = 0;        // slices scanned
    int totalResults = 0;  // pictures of the disk map
    int noMedia = 0;       // of them without media
    int mediaTypes = 0;    // distinct labels other than "no media"
    QString primaryType;   // the most frequent label with media, "" when none
    int dominance = 0;     // percent of the pictures with media that have the primary type
    QStringList allTypes;  // every label, "no media" included, in the order first met
    QList<int> counts;     // the count of each of `allTypes`

    QString toText() const;
    // nullopt without the disk or the slice size, or when a number does not read as one.
    static std::optional<ScanReport> fromText(const QString& text);

    // The share of the map's pictures that show media, 0 for an empty map.
    double mediaShare() const;
};
