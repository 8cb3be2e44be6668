// The audio-only scan: PCM, then Apple Lossless frame headers, then AAC blocks.
#include "AudioOnlyParser.h"


PCMInfo AudioOnlyParser::unrecordedPCM(int fd, quint64 address, int length)
{
    // The better of the two passes, as the PCM detection chooses it. Its own choice
    // would record the window as a run between frames whenever the window is not
    // exactly 100000 bytes (cut by the end of the file, or by rounding).
    const PCMInfo p16 = confirmPCMinFileSubtype(fd, address, length, 0);
    const PCMInfo p24 = confirmPCMinFileSubtype(fd, address, length, 1);
    return p16.blockCount != 0 && (p24.blockCount == 0 || p16.blockLength > p24.blockLength) ? p16 : p24;
}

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

    if (isLinearPCM(unrecordedPCM(fd, start, length), length))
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
