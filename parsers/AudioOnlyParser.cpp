// The audio-only scan: PCM, then Apple Lossless frame headers, then AAC blocks.
#include "parsers/AudioOnlyParser.h"

#include "parsers/AudioChecks.h"

QVariantMap AudioOnlyParser::scan(float location)
{
    // A camera whose files hold sound beside their pictures: its sound alone is no finding.
    if (myAnalyzer_->hasHint(QStringLiteral("Canon")) || myAnalyzer_->hasHint(QStringLiteral("Canon EOS")))
        return noMediaFound();
    startPercentage_ = location;
    adjustScanToLength(kScanLength);
    const QString kind = detectAudio();
    if (kind.isNull())
        return noMediaFound();
    mediaFound_ = true;
    return mediaFoundWithPreview(QStringLiteral("Media: %1 audio").arg(kind), std::nullopt);
}

QString AudioOnlyParser::detectAudio()
{
    const int fd = brokenFileDescriptor();
    if (fd < 0)
        return {};
    const quint64 size = reader().size();
    const quint64 start = quint64(double(startPercentage_) / 100.0 * double(size));
    const quint64 end = std::min(size, quint64(double(percentage_) / 100.0 * double(size)));
    if (end <= start)
        return {};  // an empty window holds no sound
    const int length = int(std::min<quint64>(end - start, INT32_MAX));

    // The better of the two passes, never recorded with the analyzer: the window is
    // sound or not, no run between two frames (the recording choice would record it
    // whenever the window is not exactly 100000 bytes, cut by the file's end).
    if (isLinearPCM(audio::bestPCM(reader(), start, length), length))
        return QStringLiteral("Linear PCM");

    int lossless = 0;
    for (quint64 p = start; p < end && lossless < kLosslessFramesNeeded; ++p) {
        quint32 w = 0, next = 0;
        readLongInFile(fd, p, &w);
        if ((w & 0xDFFFFFFB) != 0)
            continue;
        readLongInFile(fd, p + 4, &next);
        lossless += startsLosslessFrame(w, next);
    }
    if (lossless >= kLosslessFramesNeeded)
        return QStringLiteral("Apple Lossless");

    int aac = 0;
    for (quint64 p = start; p < end && aac < kAACBlocksNeeded; ++p) {
        quint32 w = 0;
        readLongInFile(fd, p, &w);
        if (mayStartAACBlock(quint8(w >> 24)) && confirmAACinFile(fd, p, false))
            ++aac;
    }
    if (aac >= kAACBlocksNeeded)
        return QStringLiteral("AAC");
    return {};
}
