// A preview is drawn at the shape its recording was made for, not at the shape
// of its pixel grid: DV's 720x480 and 720x576 pictures are 4:3 (or 16:9 when
// the recording says so), not 3:2 or 5:4.
#include "tests/window/WindowTestFixture.h"
#include "views/CINiceEffect.h"

#include <QProcess>

namespace windowtest {
namespace {

// Short DV recordings are generated with ffmpeg, diagnosed in one shared window and previewed, and
// the proportions of the drawn rectangle are compared with the display shape given to the encoder.
// The source image must still have the full pixel grid, so the correction has to happen in
// drawing. The window must be exposed before anything is measured.
class PreviewAspect : public WindowTestFixture {
protected:
    // Two seconds of DV as a camcorder writes them, `aspect` its display shape.
    QString dvFile(const QString& name, const QString& size, const QString& rate, const QString& aspect)
    {
        const QString dv = dir.filePath(name);
        QProcess ffmpeg;
        // The pixel format follows from the size: 4:1:1 for the 480-line picture, 4:2:0 for the
        // 576-line one, as 25 Mbit/s DV has them.
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                      QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("testsrc2=size=%1:rate=%2").arg(size, rate), QStringLiteral("-t"),
                      QStringLiteral("2"), QStringLiteral("-c:v"), QStringLiteral("dvvideo"), QStringLiteral("-aspect"),
                      aspect, QStringLiteral("-pix_fmt"),
                      QString::fromLatin1(size == QLatin1String("720x480") ? "yuv411p" : "yuv420p"), QStringLiteral("-f"),
                      QStringLiteral("dv"), dv});
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(ffmpeg.waitForFinished(60000));
        EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
        return dv;
    }
};

TEST_F(PreviewAspect, DVPicturesAreDrawnAtTheirDisplayShape)
{
    struct Case {
        const char* name;
        const char* size;
        const char* rate;
        const char* aspect;
        QSize grid;
        double shape;
    };
    // The two PAL cases share one grid and differ only in the aspect flag, so a shape worked out
    // from the picture size alone cannot satisfy both.
    const Case cases[] = {
        {"ntsc.dv", "720x480", "30000/1001", "4:3", {720, 480}, 4.0 / 3},
        {"pal.dv", "720x576", "25", "4:3", {720, 576}, 4.0 / 3},
        {"pal-wide.dv", "720x576", "25", "16:9", {720, 576}, 16.0 / 9},
    };
    MyController* w = open();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file =
            dvFile(QString::fromLatin1(c.name), QString::fromLatin1(c.size), QString::fromLatin1(c.rate),
                   QString::fromLatin1(c.aspect));
        ASSERT_TRUE(diagnose(w, file));
        w->showPreview(true);
        CINiceEffect* view = w->ui()->myEffectView;
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->sourceImage().size() == c.grid; }, 10000))
            << "a picture of the recording is shown";
        QTest::qWait(100);
        const QRectF drawn = view->pictureRect();
        // Guards the division below against a picture that has not been laid out.
        ASSERT_GT(drawn.height(), 0);
        // The tolerance is well below the error of drawing the bare grid: 720/576 is 1.25, about
        // 0.083 short of 4:3, and 720/480 is 1.5, about 0.167 above it.
        EXPECT_NEAR(drawn.width() / drawn.height(), c.shape, 0.02)
            << drawn.width() << "x" << drawn.height() << " for a grid of " << c.size;
        screenshot(w, (std::string("preview-") + c.name + ".png").c_str());
    }
}

}  // namespace
}  // namespace windowtest
