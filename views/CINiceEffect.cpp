/*
 * Fits a picture onto a stage and paints it with a mirrored copy, and runs the slider that goes
 * with it. A new image or a resize recomputes the picture's rectangle, and painting only reads
 * that stored rectangle, so whatever changes the image or the size must recompute it before the
 * next paint. The slider keeps its position as a whole number and turns each change into label
 * text and a signal.
 */
#include "views/CINiceEffect.h"

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QStyleOptionSlider>
#include <algorithm>
#include <cmath>

CINiceEffect::CINiceEffect(QWidget* parent) : QWidget(parent)
{
    // Qt skips erasing the background for this widget, so paintEvent must cover the whole
    // rectangle itself, which its first fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(160, 120 + kBand);
}

void CINiceEffect::refreshSourceImage(const QImage& image, const QSize& frame, const QImage& overlay)
{
    overlay_ = overlay;
    // From here on source_ is never null: an empty frame size still gives a black picture of 1x1.
    if (image.isNull()) {
        source_ = QImage(frame.isEmpty() ? QSize(1, 1) : frame, QImage::Format_RGB32);
        source_.fill(Qt::black);
    } else {
        source_ = image;
    }
    refreshSourceFrame();
    update();
}

// Densities are pixels per metre, so a pixel's width to its height is down over across. With 4500
// across and 4000 down the result is 0.889, and 720x480 is then shown at 1.5 * 0.889 = 1.33. A
// missing density counts as square, and the clamp stops odd values from stretching the picture
// beyond four times.
double CINiceEffect::pixelAspect(const QImage& image)
{
    const int across = image.dotsPerMeterX(), down = image.dotsPerMeterY();
    if (across <= 0 || down <= 0)
        return 1;
    const double aspect = double(down) / double(across);
    return std::clamp(aspect, 1.0 / 4, 4.0);
}

void CINiceEffect::refreshSourceFrame()
{
    if (source_.isNull() || source_.width() == 0 || source_.height() == 0)
        return;
    const QRectF top(0, 0, width(), std::max(0, height() - kBand));
    // Drawn at the shape it was recorded for: a DV NTSC frame of 720x480 is 4:3.
    const double pictureRatio = double(source_.width()) / source_.height() * pixelAspect(source_);
    // In a widget of 400x365 the space above the line is 400x300, ratio 1.33. A 1920x1080 picture
    // (1.78) is wider, so it takes the full width, becomes 400x225 and starts at y = 75.
    const double topRatio = top.height() > 0 ? top.width() / top.height() : 0;
    QSizeF fitted;
    if (top.height() <= 0)
        fitted = QSizeF(0, 0);
    else if (pictureRatio >= topRatio)
        fitted = QSizeF(top.width(), top.width() / pictureRatio);
    else
        fitted = QSizeF(top.height() * pictureRatio, top.height());
    // Standing on the base line, centred across.
    const double x = (top.width() - fitted.width()) / 2;
    dX_ = std::isfinite(x) ? x : 0;
    picture_ = QRectF(dX_, top.bottom() - fitted.height(), fitted.width(), fitted.height());
}

void CINiceEffect::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    refreshSourceFrame();
}

void CINiceEffect::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    // A widget no taller than the band leaves an empty picture rectangle, and the stage stays
    // plain black.
    if (source_.isNull() || picture_.isEmpty())
        return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const double base = height() - kBand;
    // The reflection first, the picture over it.
    p.save();
    // Together the two steps map y to 2 * base - y, so the base line stays in place and the
    // picture's top lands as far below it as it stood above.
    p.translate(0, 2 * base);
    p.scale(1, -1);
    p.drawImage(picture_, source_);
    p.restore();
    p.drawImage(picture_, source_);
    QLinearGradient veil(0, height() - 20, 0, base);
    veil.setColorAt(0, QColor::fromRgbF(0.2f, 0.2f, 0.2f, 0.65f));
    veil.setColorAt(1, QColor::fromRgbF(0, 0, 0, 1));
    // The veil darkens what lies under it; over black it stays black.
    p.setCompositionMode(QPainter::CompositionMode_Multiply);
    p.fillRect(QRectF(dX_, base, width() - 2 * dX_, kBand), veil);
}

PreviewSlider::PreviewSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    setRange(0, 10000);
    // valueChanged comes only when the whole number differs, so setting the same place again is
    // silent. The label is written before the signal goes out. A companion that is gone or is no
    // QLabel is skipped.
    connect(this, &QSlider::valueChanged, this, [this] {
        if (auto* label = qobject_cast<QLabel*>(companionView_.data()))
            label->setText(QStringLiteral("%1%").arg(double(location()), 0, 'f', 2));
        emit locationChanged(location());
    });
}

void PreviewSlider::setCompanionView(QWidget* view)
{
    companionView_ = view;
}

void PreviewSlider::resizeEvent(QResizeEvent* event)
{
    QSlider::resizeEvent(event);
    emit geometryChanged();
}

void PreviewSlider::moveEvent(QMoveEvent* event)
{
    QSlider::moveEvent(event);
    emit geometryChanged();
}

int PreviewSlider::trackWidth() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
    return groove.width() > 0 ? groove.width() : width();
}
