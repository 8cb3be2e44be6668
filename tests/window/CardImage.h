// The card image of the scan window tests: zeros with one recording (7 MB, with
// its sound) 4 MiB in, 42 MiB in all, two slices of 21 MiB at the finest scan.
#pragma once

#include "tests/common/MediaFixtures.h"

#include <QFile>
#include <QFileInfo>
#include <optional>

namespace windowtest {

// Writes the card at `path` (the recording made beside it); answers the recording's bytes.
inline std::optional<QByteArray> makeCardImage(const QString& path)
{
    const QString clip = QFileInfo(path).absolutePath() + QStringLiteral("/take.mov");
    if (!fixtures::ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("testsrc2=s=640x480:r=25:d=16"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                           QStringLiteral("-i"), QStringLiteral("sine=d=16"), QStringLiteral("-c:v"),
                           QStringLiteral("libx264"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
                           QStringLiteral("-b:v"), QStringLiteral("4M"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                           clip}))
        return std::nullopt;
    QFile in(clip);
    QFile card(path);
    if (!in.open(QIODevice::ReadOnly) || !card.open(QIODevice::WriteOnly))
        return std::nullopt;
    const QByteArray recording = in.readAll();
    card.resize(42 * 1048576);
    card.seek(4 * 1048576);
    if (card.write(recording) != recording.size())
        return std::nullopt;
    return recording;
}

}  // namespace windowtest
