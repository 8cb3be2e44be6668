// The picture of every tested location: the parser's preview image, or a
// picture of the media name.
#include "engine/Analyzer.h"

#include "engine/ApplicationInterface.h"
#include "platform/foundation/FileSystem.h"

#include <QBuffer>
#include <QDir>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>

namespace {

constexpr int kMaxFileNameBytes = 255;

// What goes between the dashes of a picture name must stay one path component.
QString nameField(QString text)
{
    text.replace(QLatin1Char('/'), QLatin1Char('_'));
    text.replace(QChar(0), QLatin1Char('_'));
    return text;
}

// Drops whole characters from the end until the text fits `bytes` in UTF-8.
QString fitUtf8(const QString& text, qsizetype bytes)
{
    QString out = text;
    while (!out.isEmpty() && out.toUtf8().size() > bytes) {
        out.chop(1);
        if (!out.isEmpty() && out.back().isHighSurrogate())
            out.chop(1);
    }
    return out;
}

QImage textPicture(const QString& text, bool noMedia)
{
    QFont font;
    font.setPixelSize(36);  // 36 points at 72 dots per inch
    const QFontMetricsF metrics(font);
    const double w = metrics.horizontalAdvance(text);
    const double h = metrics.height();
    const int width = int(w + 20);
    const int margin = int(((w + 20) * 0.45 - h) * 0.5);
    const int height = std::max(1, int(h) + 2 * margin);

    QImage picture(std::max(1, width), height, QImage::Format_RGB32);
    // A JPEG keeps no transparency: the transparent background becomes white
    // behind the default dark text, rather than black behind black.
    picture.fill(noMedia ? Qt::black : Qt::white);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    painter.setPen(noMedia ? Qt::white : Qt::black);
    painter.drawText(QPointF(10, margin + metrics.ascent()), text);
    return picture;
}

// The map file's bytes: an empty array when the picture cannot be compressed.
QByteArray mapPictureBytes(const QImage& picture)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (!buffer.open(QIODevice::WriteOnly) || !picture.save(&buffer, "JPG", 50))
        return {};
    return jpeg;
}

}  // namespace

void Analyzer::compressPictureAhead(const QImage& image)
{
    if (image.width() == 0)
        return;
    QByteArray jpeg = mapPictureBytes(image);
    QMutexLocker lock(&picturesLock_);
    picturesAhead_.insert(image.cacheKey(), std::move(jpeg));
}

QString Analyzer::imagesFolder()
{
    return fsutil::join(repairFolder(), QStringLiteral("images"));
}

void Analyzer::cleanImagesFolder()
{
    const QString folder = imagesFolder();
    if (!folder.isEmpty())
        fsutil::removeTree(folder);
}

QString Analyzer::generatePhotoFile(const QString& mediaName, const QString& description, const QImage& image,
                                    float location)
{
    const bool noMedia = mediaName.size() < 2;
    const QString name = noMedia ? QStringLiteral("no media") : mediaName;
    const QString text = noMedia ? QString() : description;
    const QString fileName = fsutil::lastPathComponent(brokenFile());

    if (ApplicationInterface* app = ApplicationInterface::shared())
        app->reportMediaToDeepScan(name, fileName, !image.isNull(), location);

    const QImage picture = image.width() != 0 ? image : textPicture(name, noMedia);

    // Kestrova-<file>-<location>-<media>-<description>.jpg, blanks as "_". A name
    // too long for the file system gives up the damaged file's name first.
    const QString tail = QStringLiteral("-%1-%2-%3.jpg")
                             .arg(int(location * 10000), 7, 10, QLatin1Char('0'))
                             .arg(nameField(name), nameField(text));
    QString tailFitted = tail;
    const qsizetype fixedBytes = QByteArray("Kestrova-").size();
    if (fixedBytes + tail.toUtf8().size() > kMaxFileNameBytes)  // only with absurd descriptions
        tailFitted = fitUtf8(tail.left(tail.size() - 4), kMaxFileNameBytes - fixedBytes - 4) +
                     QStringLiteral(".jpg");
    const QString head = fitUtf8(nameField(fileName),
                                 kMaxFileNameBytes - fixedBytes - tailFitted.toUtf8().size());
    QString pictureName = QStringLiteral("Kestrova-") + head + tailFitted;
    pictureName.replace(QLatin1Char(' '), QLatin1Char('_'));

    const QString folder = imagesFolder();
    const QString path = fsutil::join(folder, pictureName);
    if (path.isEmpty())
        return path;
    QDir().mkpath(folder);
    // The same picture's bytes when a location compressed them ahead (a changed
    // picture has another cache key); a picture that cannot be written still
    // answers its path.
    std::optional<QByteArray> jpeg;
    {
        QMutexLocker lock(&picturesLock_);
        if (const auto ahead = picturesAhead_.constFind(picture.cacheKey()); ahead != picturesAhead_.constEnd()) {
            jpeg = *ahead;
            picturesAhead_.erase(ahead);
        }
    }
    if (!jpeg)
        jpeg = mapPictureBytes(picture);
    if (!jpeg->isEmpty())
        (void)fsutil::writeFresh(path, *jpeg);
    return path;
}
