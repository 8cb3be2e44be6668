#pragma once
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QString>

#include <algorithm>
#include <cmath>

// Writes `bytes` to `path`, creating or replacing the file.
inline bool writeTestFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

// The spread (standard deviation) of a picture's grey levels: a flat grey or black
// frame, what a failed decode gives, has next to none.
inline double greySpread(const QImage& picture)
{
    const QImage g = picture.convertToFormat(QImage::Format_Grayscale8);
    if (g.isNull())
        return 0;
    double sum = 0, squares = 0;
    const double n = double(g.width()) * g.height();
    for (int y = 0; y < g.height(); ++y) {
        const uchar* line = g.constScanLine(y);
        for (int x = 0; x < g.width(); ++x) {
            sum += line[x];
            squares += double(line[x]) * line[x];
        }
    }
    const double mean = sum / n;
    return std::sqrt(std::max(0.0, squares / n - mean * mean));
}
