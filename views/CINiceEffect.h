#pragma once
// The preview stage: the picture stands on a base line 65 points above the
// bottom, fitted to the space above it and centred, with its mirror image
// hanging below the line under a dark veil, all on black.
#include <QImage>
#include <QPointer>
#include <QSlider>
#include <QWidget>

class CINiceEffect : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBand = 65;
    explicit CINiceEffect(QWidget* parent = nullptr);

    void setCompanionView(QWidget* view) { companionView_ = view; }
    // No image: a black picture of the frame's size. The overlay is kept, not drawn.
    void refreshSourceImage(const QImage& image, const QSize& frame, const QImage& overlay = {});
    QImage sourceImage() const { return source_; }
    // A pixel's width to its height, from the picture's densities (1 when square).
    static double pixelAspect(const QImage& image);
    // Where the picture stands (widget coordinates), and its offset inside the stage.
    QRectF pictureRect() const { return picture_; }
    double dX() const { return dX_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refreshSourceFrame();

    QImage source_;
    QImage overlay_;
    QRectF picture_;
    double dX_ = 0;
    QPointer<QWidget> companionView_;
};

// The slider under the preview: percent of the file, to a hundredth, shown by its
// companion text each time it changes.
class PreviewSlider : public QSlider {
    Q_OBJECT
public:
    explicit PreviewSlider(QWidget* parent = nullptr);
    void setCompanionView(QWidget* view);
    float location() const { return float(value()) / 100.0f; }
    void setLocation(float percent) { setValue(qRound(percent * 100.0f)); }
    // Width of the groove the handle moves along.
    int trackWidth() const;

signals:
    void locationChanged(float percent);
    // Its size or place changed: what is drawn along its track must follow.
    void geometryChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    QPointer<QWidget> companionView_;
};
