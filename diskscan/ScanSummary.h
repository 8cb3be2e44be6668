#pragma once
// What the scan window shows of a disk and its clips, as plain functions of the
// report, the clips and the free space: the disk summary of row 0, the size texts,
// the summary of a selection of clips and a clip's status line.
#include "diskscan/ScanReport.h"

#include <QVariantMap>
#include <functional>

namespace scansummary {

using Readable = std::function<QString(qint64 bytes)>;

// A clip's or the disk's size text: the application's best guess of the time
// `bytes` of `brand` last ("%d MB" without an application); when that asks for
// a profile and one is chosen (`bitrate`: profile name, kbit/s, size, seconds),
// the time at that profile's bitrate.
QString sizeText(const QString& brand, qint64 bytes, const QStringList& bitrate);

// The disk summary (the "ALL DISK" record) of a report, its page `page`.
QVariantMap diskSummary(const ScanReport& report, const QString& page, const Readable& readable,
                        const QStringList& bitrate);

// The texts and buttons of a selection of clips.
struct Selection {
    QString countText;    // "%d clips selected"
    QString extractText;  // space needed, and whether there is enough
    QString quoteText;
    bool extractEnabled = false;
    bool quoteEnabled = false;
};
// `clips` selected clips (row 0 not counted) of `bytes` in all, `extracted` of
// them with their file; `freeBytes` on the Kestrova Folder's volume. While a
// scan or an extraction runs, Extract keeps the state it has (`extractWas`).
Selection selection(int clips, qint64 bytes, quint64 freeBytes, int extracted, bool running, bool extractWas,
                    const Readable& readable);

// A clip's status line on its page (HTML with its action), from its status code
// and whether its file exists.
QString statusText(int code, bool fileExists, bool repaired, const QString& name);

}  // namespace scansummary
