#include "parsers/PreviewJudgement.h"

#include <QBuffer>
#include <array>
#include <cmath>

namespace preview {

qint64 jpegLength(const std::optional<QImage>& picture)
{
    if (!picture || picture->isNull())
        return 0;
    QBuffer jpeg;
    jpeg.open(QIODevice::WriteOnly);
    picture->save(&jpeg, "JPEG", 50);
    return jpeg.size();
}

double greySpread(const std::optional<QImage>& picture)
{
    if (!picture || picture->isNull())
        return 0;
    const QImage grey = picture->convertToFormat(QImage::Format_Grayscale8);
    // Four histograms, summed at the end, so that runs of one grey level do not
    // wait on the same counter.
    std::array<std::array<quint64, 256>, 4> counts{};
    const int width = grey.width();
    const int height = grey.height();
    for (int y = 0; y < height; ++y) {
        const uchar* line = grey.constScanLine(y);
        int x = 0;
        for (; x + 4 <= width; x += 4) {
            ++counts[0][line[x]];
            ++counts[1][line[x + 1]];
            ++counts[2][line[x + 2]];
            ++counts[3][line[x + 3]];
        }
        for (; x < width; ++x)
            ++counts[0][line[x]];
    }
    std::array<quint64, 256> histogram{};
    for (const auto& c : counts)
        for (int level = 0; level < 256; ++level)
            histogram[size_t(level)] += c[size_t(level)];
    const double n = double(width) * double(height);
    double mean = 0;
    for (int level = 0; level < 256; ++level)
        mean += double(level) * double(histogram[size_t(level)]);
    mean /= n;
    double variance = 0;
    for (int level = 0; level < 256; ++level)
        variance += (level - mean) * (level - mean) * double(histogram[size_t(level)]);
    return std::sqrt(variance / n);
}

bool showsRecordedPicture(const std::optional<QImage>& picture, qint64 jpegThreshold)
{
    // Either test passes the picture; the grey levels are counted far sooner than
    // the picture is compressed, so they are asked first.
    if (greySpread(picture) >= kFlatSpread)
        return true;
    return jpegLength(picture) >= jpegThreshold;
}

}  // namespace preview
