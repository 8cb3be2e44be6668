// The preview stage and its slider, offscreen.
#include "views/CINiceEffect.h"

#include <QLabel>
#include <gtest/gtest.h>

namespace {

TEST(CINiceEffect, ThePictureStandsOnTheBaseLineFittedAndCentred)
{
    // The rectangle expected for a picture scaled to fit, centred across and standing on y = 300.
    // For 720 x 480 the width limits: 400 / 720 gives a height of 266.67 and a top of 33.33. For
    // 480 x 720 the height limits: 300 / 720 gives a width of 200 and a left edge of 100.
    struct Case {
        QSize picture;
        QRectF placed;  // widget coordinates, y downwards
    };
    // A 400 x 365 stage: 400 x 300 above the 65-point band.
    for (const Case& c : {Case{{720, 480}, {0, 300 - 400.0 * 480 / 720, 400, 400.0 * 480 / 720}},
                          Case{{480, 720}, {100, 0, 200, 300}}, Case{{400, 300}, {0, 0, 400, 300}}}) {
        SCOPED_TRACE(c.picture.width());
        CINiceEffect view;
        view.resize(400, 365);
        QImage picture(c.picture, QImage::Format_RGB32);
        picture.fill(Qt::white);
        // The view must have its size first, since that size is passed on here.
        view.refreshSourceImage(picture, view.size());
        const QRectF r = view.pictureRect();
        EXPECT_NEAR(r.x(), c.placed.x(), 0.01);
        EXPECT_NEAR(r.y(), c.placed.y(), 0.01);
        EXPECT_NEAR(r.width(), c.placed.width(), 0.01);
        EXPECT_NEAR(r.height(), c.placed.height(), 0.01);
        EXPECT_NEAR(view.dX(), c.placed.x(), 0.01);

        // Drawn: white picture above the line, its darker reflection just under it,
        // black beside the picture.
        const QImage drawn = view.grab().toImage();
        const int midX = int(r.center().x());
        // Row 299 is the last one above the base line at 300.
        EXPECT_EQ(QColor(drawn.pixel(midX, 299)).lightness(), 255);
        const int under = QColor(drawn.pixel(midX, 365 - 10)).lightness();
        EXPECT_GT(under, 20) << "the reflection shows through the veil";
        EXPECT_LT(under, 255);
        // Only the 480 x 720 picture leaves room at the sides; its left edge is 100, so the sample
        // is at x = 98. The other two start at x = 0.
        if (r.x() > 2) {
            EXPECT_EQ(QColor(drawn.pixel(int(r.x()) - 2, 150)).lightness(), 0);
        }
    }
}

TEST(CINiceEffect, NoPictureShowsBlackOfTheFrameSize)
{
    CINiceEffect view;
    view.resize(300, 265);
    // With a null picture the size passed along decides the size of the black source image.
    view.refreshSourceImage(QImage(), QSize(120, 80));
    EXPECT_EQ(view.sourceImage().size(), QSize(120, 80));
    const QImage drawn = view.grab().toImage();
    // The points lie above the band, inside it (it starts at 265 - 65 = 200) and in a corner.
    for (const QPoint p : {QPoint(150, 100), QPoint(150, 230), QPoint(5, 5)})
        EXPECT_EQ(QColor(drawn.pixel(p)).lightness(), 0) << p.x() << "," << p.y();
}

TEST(PreviewSlider, TheCompanionShowsTheValueAsItMoves)
{
    PreviewSlider slider;
    QLabel text;
    slider.setCompanionView(&text);
    QList<float> reported;
    QObject::connect(&slider, &PreviewSlider::locationChanged, [&](float l) { reported.append(l); });
    for (const float l : {12.34f, 100.0f, 0.0f}) {
        slider.setLocation(l);
        EXPECT_FLOAT_EQ(slider.location(), l);
        // Two decimals are always shown: 100 reads "100.00%". The last percent sign has no digit
        // after it, so arg() leaves it alone.
        EXPECT_EQ(text.text(), QStringLiteral("%1%").arg(double(l), 0, 'f', 2));
    }
    // Setting the location from code also emits the signal, once for each call and in order.
    EXPECT_EQ(reported, (QList<float>{12.34f, 100.0f, 0.0f}));
}

}  // namespace
