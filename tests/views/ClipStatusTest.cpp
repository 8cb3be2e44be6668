// The clip status: its codes, the answers that make a row redraw, the watchdog's
// question, and the spinner as it is drawn.
#include "views/ClipStatus.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace {

// The spinner drawn at 41x41 on white; the pixel at an angle clockwise from twelve o'clock.
QColor pixelAt(const QImage& image, double degrees, double radius = 12)
{
    // Angle zero points up and grows clockwise, so x adds the sine and y subtracts the cosine. At
    // 90 degrees and radius 12 the sample is pixel (32, 20); at 270 degrees and radius 19 it is
    // (1, 20).
    const double a = degrees * M_PI / 180.0;
    return image.pixelColor(int(20.5 + radius * std::sin(a)), int(20.5 - radius * std::cos(a)));
}

QImage drawn(double value, int tint)
{
    QImage image(41, 41, QImage::Format_RGB32);
    // A new QImage holds undefined pixels, so the white must be laid down before painting; the
    // checks for untouched areas rely on it.
    image.fill(Qt::white);
    QPainter p(&image);
    StatusSpinner::draw(p, QRectF(0, 0, 41, 41), value, tint);
    return image;
}

// Compared exactly, so a sample point must lie inside a filled area and not on a blended edge.
// Green goes with tint 0, blue with tint 1.
const QColor kGreen(155, 222, 155);
const QColor kBlue(33, 80, 133);

}  // namespace

TEST(ClipStatus, IconsByCode)
{
    const std::pair<int, const char*> cases[] = {
        {-1, "blank"}, {0, ""}, {50, ""}, {100, ""}, {101, "complete"}, {102, "warning"}, {103, "failed"},
        {104, "failed"}, {105, ""}};
    for (const auto& [code, icon] : cases)
        EXPECT_EQ(StatusSpinner::iconNameForState(code), QString::fromLatin1(icon)) << code;
}

TEST(ClipStatus, StepsAnswerWhetherTheRowMustBeRedrawn)
{
    BDObject status;
    EXPECT_EQ(status.currentStep(), -1);
    EXPECT_TRUE(status.hasUpdatedRecently()) << "a fresh record";
    EXPECT_TRUE(status.setCurrentStep(5));
    EXPECT_FALSE(status.setCurrentStep(6)) << "within 1..99 nothing changes the row";
    EXPECT_EQ(status.updateCount(), 2);
    EXPECT_TRUE(status.setCurrentStep(101));
    // The two steps within the range counted up to 2; the step to 101 sets the count back to 0.
    EXPECT_EQ(status.updateCount(), 0);

    BDObject watched;
    watched.setCurrentStep(50);
    EXPECT_TRUE(watched.hasUpdatedRecently());
    // Asking uses up the answer: the first question after a step gives true, and a second one with
    // no step between gives false.
    EXPECT_FALSE(watched.hasUpdatedRecently()) << "no update since the last question";
    watched.setCurrentStep(51);
    EXPECT_TRUE(watched.hasUpdatedRecently());

    BDObject extracting;
    extracting.setCurrentStep(50);
    EXPECT_FALSE(extracting.isRepairing());
    BDObject repairing;
    // The phase must be set before the step, because the spinner's tint is taken over when the
    // step is set.
    repairing.setPhase(1);
    repairing.setCurrentStep(0);
    EXPECT_TRUE(repairing.isRepairing());
    EXPECT_EQ(repairing.discreteProgress()->tint(), 1) << "the spinner takes the phase at the step";
    repairing.setPhase(0);
    // Code 105 counts as repairing even with the phase back at 0.
    repairing.setCurrentStep(105);
    EXPECT_TRUE(repairing.isRepairing());
}

TEST(ClipStatus, SpinnerFillsClockwiseFromTwelve)
{
    // A value of 25 is a quarter turn, 0 to 90 degrees: 45 lies inside it, 135 and 270 outside.
    const QImage quarter = drawn(25, 0);
    EXPECT_EQ(pixelAt(quarter, 45), kGreen) << "twelve to three o'clock filled";
    EXPECT_EQ(pixelAt(quarter, 135), Qt::white);
    EXPECT_EQ(pixelAt(quarter, 270), Qt::white);
    EXPECT_EQ(pixelAt(quarter, 270, 19), kGreen) << "the ring all round";

    for (const double full : {100.0, 105.0}) {
        const QImage disc = drawn(full, 1);
        EXPECT_EQ(pixelAt(disc, 200), kBlue) << full;
        EXPECT_EQ(disc.pixelColor(20, 20), kBlue) << full;
    }
    const QImage ring = drawn(0, 0);
    EXPECT_EQ(ring.pixelColor(20, 20), Qt::white) << "queued: the ring only";
    EXPECT_EQ(pixelAt(ring, 90, 19), kGreen);

    const QImage nothing = drawn(50, 2);
    for (const double at : {0.0, 90.0, 180.0})
        EXPECT_EQ(pixelAt(nothing, at, 19), Qt::white) << "tint 2 draws nothing";
    EXPECT_EQ(drawn(-1, 0), drawn(-1, 2)) << "idle: the blank picture";
}
