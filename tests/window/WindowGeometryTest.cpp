// The window keeps the size it opened with: it lies inside the screen's available
// area whatever the scale, and what it shows (pages, pictures, long paths, a disk
// scan) never widens it.
#include "tests/window/WindowTestFixture.h"

#include "window/ScanSheet.h"

#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>

namespace windowtest {
namespace {

// Each test opens a window, notes its width once it is exposed, gives it something to show and
// then checks frame and width again. The helpers below record failures with EXPECT, so a test goes
// on after one and reports the later stages too. The DV recordings come from the ffmpeg program,
// which must be found on the PATH.
class WindowGeometry : public WindowTestFixture {
protected:
    static void expectInsideTheScreen(QWidget* w, const char* when)
    {
        // The available area leaves out panels and docks, and the frame includes the title bar and
        // borders, so this is stricter than comparing the widget's own rectangle. A frame that
        // exactly fills the area still passes.
        const QRect screen = w->screen()->availableGeometry();
        const QRect frame = w->frameGeometry();
        EXPECT_TRUE(screen.contains(frame)) << when << ": the window " << frame.x() << "," << frame.y() << " "
                                            << frame.width() << "x" << frame.height() << " on a screen of "
                                            << screen.width() << "x" << screen.height();
    }
    QString dvFile(const QString& name = QStringLiteral("a long name of a tape captured in the evening.dv"))
    {
        const QString dv = dir.filePath(name);
        QProcess ffmpeg;
        // Two seconds at 25 frames a second give 50 frames. With -nostdin the program cannot stop
        // to wait for input.
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                      QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("testsrc2=size=720x576:rate=25"), QStringLiteral("-t"), QStringLiteral("2"),
                      QStringLiteral("-c:v"), QStringLiteral("dvvideo"), QStringLiteral("-pix_fmt"),
                      QStringLiteral("yuv420p"), QStringLiteral("-f"), QStringLiteral("dv"), dv});
        EXPECT_TRUE(ffmpeg.waitForFinished(60000));
        EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
        return dv;
    }
};

TEST_F(WindowGeometry, TheWindowStaysInsideTheScreenAndKeepsItsWidth)
{
    MyController* w = open();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    expectInsideTheScreen(w, "opened");
    const int width = w->width();

    ASSERT_TRUE(diagnose(w, copyOfSample(QStringLiteral("a folder with a long name/holiday.mov"))));
    // The layout may settle through queued events after the diagnostic ends, so they are run
    // before the frame is measured.
    QTest::qWait(500);
    expectInsideTheScreen(w, "after a diagnostic");
    screenshot(w, "window-after-diagnostic.png");
    EXPECT_EQ(w->width(), width);

    ASSERT_TRUE(diagnose(w, dvFile()));
    QTest::qWait(500);
    w->showPreview(true);
    QTest::qWait(500);
    expectInsideTheScreen(w, "after a DV file");
    screenshot(w, "window-after-dv.png");
    EXPECT_EQ(w->width(), width);
}

TEST_F(WindowGeometry, ADiskScanKeepsTheWindowInsideTheScreen)
{
    // A card image: zeros with a DV recording 4 MiB in.
    QFile dv(dvFile(QStringLiteral("take.dv")));
    ASSERT_TRUE(dv.open(QIODevice::ReadOnly));
    const QString card = dir.filePath(QStringLiteral("card.img"));
    QFile image(card);
    ASSERT_TRUE(image.open(QIODevice::WriteOnly));
    // Growing the file fills it with zeros, so only the recording written at byte 4194304 differs
    // from them.
    ASSERT_TRUE(image.resize(42 * 1048576));
    ASSERT_TRUE(image.seek(4 * 1048576));
    ASSERT_EQ(image.write(dv.readAll()), dv.size());
    // Closing flushes the buffered bytes, so the window opened next reads the whole recording.
    image.close();

    MyController* c = app->openDocument(card)->windowController();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c));
    ASSERT_TRUE(QTest::qWaitFor([c] { return c->scanSheet() && c->scanSheet()->isVisible(); }, 10000));
    expectInsideTheScreen(c, "with the scan sheet");
    const int width = c->width();
    // The spy records only what is emitted after it is made, so it comes before the click that
    // starts the scan.
    QSignalSpy ended(c, &MyController::deepScanEnded);
    QTest::mouseClick(c->scanSheet()->myStartButton, Qt::LeftButton);
    ASSERT_TRUE(ended.wait(180000));
    QTest::qWait(500);
    expectInsideTheScreen(c, "after a disk scan");
    screenshot(c, "window-after-scan.png");
    EXPECT_EQ(c->width(), width);
}

}  // namespace
}  // namespace windowtest
