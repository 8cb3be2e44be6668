#include "PreviewJudgement.h"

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
    std::array<quint64, 256> histogram{};
    for (int y = 0; y < grey.height(); ++y) {
        const uchar* line = grey.constScanLine(y);
        for (int x = 0; x < grey.width(); ++x)
            ++histogram[line[x]];
    }
    const double n = double(grey.width()) * double(grey.height());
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
    if (jpegLength(picture) >= jpegThreshold)
        return true;
    return greySpread(picture) >= kFlatSpread;
}

}  // namespace preview
