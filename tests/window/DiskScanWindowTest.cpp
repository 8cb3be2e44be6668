// The disk scan driven through its window: the scan sheet, the strip with its
// progress, a stop in the middle, a completed scan with its disk summary, case
// file and history entry, the reopening from the history, and a clip defined
// from the map's pictures and extracted.
#include "app/AppDelegate.h"
#include "diskscan/Clips.h"
#include "diskscan/DeepScan.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "tests/common/MediaFixtures.h"
#include "tests/window/CardImage.h"
#include "tests/window/WindowTestFixture.h"
#include "ui_Diagnostic.h"
#include "views/ClipStatus.h"
#include "window/MyController.h"
#include "window/RepairRequest.h"
#include "window/Request.h"
#include "window/RequestForms.h"
#include "window/ScanSheet.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTableView>
#include <gtest/gtest.h>

namespace {

// Three minutes, the upper limit for a whole scan and for the diagnosis that comes before the
// quote form. The waits return as soon as their signal arrives, so only a failing run takes this
// long.
constexpr int kScanMs = 180000;

// Every child process of this one (of any of its threads) that runs `name`.
int childrenNamed(const char* name)
{
    int count = 0;
    // Linux lists a child under the thread that started it, so each thread's own list is read;
    // looking at the main thread alone would miss a process started by a worker. A thread that has
    // ended by now has no list to open and is skipped.
    for (const QFileInfo& task : QDir(QStringLiteral("/proc/self/task")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(task.absoluteFilePath() + QStringLiteral("/children"));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& pid : children.readAll().split(' ')) {
            // The kernel ends the list with a space, so the split leaves an empty last piece,
            // which the check below passes over. A process that has gone in the meantime has no
            // comm to open and is not counted. The kernel cuts comm to 15 characters, so `name`
            // must be no longer than that.
            QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid.trimmed())));
            if (!pid.trimmed().isEmpty() && comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
                ++count;
        }
    }
    return count;
}

bool writeTestFileOnce(const QString& path, const QByteArray& bytes)
{
    // NewOnly makes the open fail when the path exists, so the caller learns of a file already
    // there instead of replacing it.
    QFile f(path);
    return f.open(QIODevice::NewOnly) && f.write(bytes) == bytes.size();
}

class DiskScanWindowTest : public windowtest::WindowTestFixture {
protected:
    static void SetUpTestSuite()
    {
        // Created first because cardPath() and the pictures path are both built from it. One card
        // image serves all tests of the suite, so no test may write to it.
        image_ = new QTemporaryDir;
        windowtest::usePicturesFolder(image_->filePath(QStringLiteral("Pictures")));
        const std::optional<QByteArray> recording = windowtest::makeCardImage(cardPath());
        ASSERT_TRUE(recording);
        recording_ = *recording;
    }
    // Deleting the temporary folder removes the card image and the pictures stored under it.
    static void TearDownTestSuite() { delete image_; }
    static QString cardPath() { return image_->filePath(QStringLiteral("card.img")); }

    // A window given the card, its scan sheet shown.
    MyController* openCard()
    {
        Request* d = app->openDocument(cardPath());
        MyController* c = d->windowController();
        // The sheet appears only after the event loop has run, hence the wait. ASSERT cannot be
        // used in a function that returns a value, so after a timeout the caller still gets the
        // window, possibly with a null scan sheet.
        EXPECT_TRUE(QTest::qWaitFor([c] { return c->scanSheet() && c->scanSheet()->isVisible(); }, 10000));
        return c;
    }
    QMessageBox* sheetTitled(MyController* c, const QString& title)
    {
        // Dismissed boxes can remain children of the window, so a box counts only while it is
        // visible. The title is compared with the box's main text; null means no such box is
        // showing.
        for (QMessageBox* box : c->findChildren<QMessageBox*>())
            if (box->isVisible() && box->text() == title)
                return box;
        return nullptr;
    }

    static inline QTemporaryDir* image_ = nullptr;
    static inline QByteArray recording_;
};

TEST_F(DiskScanWindowTest, SheetShowsTheDiskItsSlicesAndTheSpaceCheck)
{
    MyController* c = openCard();
    ScanSheet* sheet = c->scanSheet();
    ASSERT_NE(sheet, nullptr);
    windowtest::screenshot(c, "disk-scan-sheet.png");
    EXPECT_TRUE(c->isSectorSiftWindow());
    EXPECT_EQ(sheet->myDiskInfo->text(), QStringLiteral("Disk: %1\nCapacity: 42 MB").arg(cardPath()));
    // 42 MiB at index 0: two slices of 40 MiB nominal.
    EXPECT_EQ(sheet->myScanResolution->text(), QStringLiteral("10 MB"));
    // Sixteen images for two slices are eight per slice, the same eighths from which a clip is
    // later defined.
    EXPECT_TRUE(sheet->mySliceInfo->text().startsWith(QStringLiteral("Disk Map with 16 images for 2 slices\n")))
        << sheet->mySliceInfo->text().toStdString();
    EXPECT_TRUE(sheet->mySliceInfo->text().endsWith(QStringLiteral("\nScan duration: 1 minute (estimate)")))
        << sheet->mySliceInfo->text().toStdString();
    // Rounds of slices side by side, five seconds each.
    const struct {
        int slices, atATime;
        const char* text;
    } estimates[] = {{2, 6, "1 minute"}, {52, 6, "1 minute"}, {52, 1, "5 minutes"}, {24, 1, "2 minutes"},
                     {2000, 1, "3 hours"}, {0, 0, "1 minute"}};
    // Traced by rounds: 52 slices, 6 at a time, take 9 rounds or 45 s, given as 1 minute; 52 one
    // by one take 260 s, rounded up to 5 minutes; 24 take exactly 120 s and stay at 2; 2000 take
    // 10000 s, about 2.8 hours, given as 3. Nothing to scan, with zero at a time, must still give
    // the minimum of 1 minute and not divide by zero.
    for (const auto& e : estimates)
        EXPECT_EQ(ScanSheet::durationEstimate(e.slices, e.atATime), QLatin1String(e.text)) << e.slices << " " << e.atATime;
    EXPECT_TRUE(sheet->myStartButton->isEnabled());
    // At this step a single slice is larger than the 42 MB disk, so the count drops from two to
    // one.
    sheet->myResolutionSlider->setValue(3);
    EXPECT_EQ(sheet->myScanResolution->text(), QStringLiteral("300 MB"));
    EXPECT_TRUE(sheet->mySliceInfo->text().contains(QStringLiteral("for 1 slices")));

    // Cancelling leaves an empty window and no session.
    QTest::mouseClick(sheet->myCancelButton, Qt::LeftButton);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(c->isSectorSiftWindow());
    EXPECT_FALSE(app->deepScan()->isEngaged());
    EXPECT_TRUE(c->ui()->brokenFileFieldOutlet->text().isEmpty());
}

TEST_F(DiskScanWindowTest, StopInTheMiddleEndsTheCopyAndTellsOfPartialResults)
{
    MyController* c = openCard();
    // A spy records only what is emitted after it is made, so it has to exist before the scan
    // starts. The height is also taken now, before the window shrinks, to be compared once the
    // scan has ended.
    QSignalSpy ended(c, &MyController::deepScanEnded);
    const int fullHeight = c->height();
    QTest::mouseClick(c->scanSheet()->myStartButton, Qt::LeftButton);
    EXPECT_TRUE(c->isDeepScanning());
    // The window becomes a strip while the scan runs.
    EXPECT_TRUE(QTest::qWaitFor([c] { return c->height() <= 100; }, 5000)) << c->height();
    EXPECT_FALSE(c->ui()->myResultsArea->isVisible());
    // Stopped as soon as the first slice has been copied and opened.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->deepScan()->inProcess(); }, 30000));
    EXPECT_EQ(c->ui()->myStatusBar->text(), QStringLiteral("SectorSift in progress..."));
    windowtest::screenshot(c, "disk-scan-strip.png");
    // While a scan runs, this call stops it instead of choosing a file. The status line changes at
    // once, but the end is reported later from the event loop; the wait below counts only signals
    // that arrive while it is waiting.
    c->selectBrokenFile();
    EXPECT_EQ(c->ui()->myStatusBar->text(), QStringLiteral("Aborting SectorSift..."));
    ASSERT_TRUE(ended.wait(60000));
    // The signal's argument tells whether the scan completed; a stop gives false, yet it is no
    // error, so scanError() must stay empty further down.
    EXPECT_FALSE(ended.first().first().toBool());
    QMessageBox* alert = sheetTitled(c, QStringLiteral("Aborted SectorSift!"));
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->informativeText().startsWith(QStringLiteral("Partial results can be found in Slice")))
        << "no error text: " << alert->informativeText().toStdString();
    EXPECT_TRUE(app->deepScan()->scanError().isEmpty());
    EXPECT_FALSE(app->deepScan()->isEngaged());
    // The copying process may outlive the signal for a moment, so its end is polled for.
    EXPECT_TRUE(QTest::qWaitFor([] { return childrenNamed("dd") == 0; }, 5000)) << "dd ended";
    EXPECT_TRUE(c->runningTasks().isEmpty());
    EXPECT_FALSE(app->deepScan()->inProcess());
    EXPECT_TRUE(QTest::qWaitFor([&] { return c->height() >= fullHeight - 1; }, 5000)) << "standard frame again";
    EXPECT_TRUE(c->ui()->brokenFileFieldOutlet->text().isEmpty());
    EXPECT_EQ(c->stateImage(), QStringLiteral("NewFile"));
    // The scan folder keeps no slice file.
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("Kestrova/card"))).entryList({QStringLiteral("slice*")}).isEmpty());
}

TEST_F(DiskScanWindowTest, CompletedScanShowsTheDiskAndReopensFromTheHistory)
{
    MyController* c = openCard();
    c->scanSheet()->mySlicesAtATime->setValue(2);
    QSignalSpy ended(c, &MyController::deepScanEnded);
    QSignalSpy progress(c, &MyController::scanProgressed);
    QTest::mouseClick(c->scanSheet()->myStartButton, Qt::LeftButton);
    ASSERT_TRUE(ended.wait(kScanMs));
    ASSERT_TRUE(ended.first().first().toBool()) << "completed";
    ASSERT_FALSE(progress.isEmpty()) << "the field showed the copy's progress";
    EXPECT_DOUBLE_EQ(progress.last().first().toDouble(), 0.0) << "and is empty again at the end";
    double highest = 0;
    // The last value is back at 0 and can't show how far the copy came, so the peak is searched
    // for among all the recorded values.
    for (const QList<QVariant>& p : progress)
        highest = std::max(highest, p.first().toDouble());
    EXPECT_DOUBLE_EQ(highest, 100.0);

    // Row 0 is the disk summary; the map found the recording.
    ASSERT_EQ(c->clips().size(), 1);
    const Record summary = c->clips().first();
    EXPECT_EQ(summary.string(FindingNameKey), QStringLiteral("ALL DISK"));
    const QString report = app->deepScan()->sectorSiftReport();
    EXPECT_EQ(summary.string(FindingPrimaryBrandKey), QStringLiteral("H264")) << report.toStdString();
    EXPECT_TRUE(summary.string(FindingRangesKey).contains(QStringLiteral("of the disk (")));
    EXPECT_TRUE(summary.string(FindingTemplateKey).contains(QStringLiteral("getClipInformation_")));
    EXPECT_EQ(c->ui()->myFindingsTable->model()->rowCount(), 1);
    EXPECT_EQ(DeepScan::reportLine(report, 4), QStringLiteral("2"));

    // The case file and the history entry hold the report and the clips.
    const QVariantMap stored =
        plist::readFile(dir.filePath(QStringLiteral("Kestrova/card/upload-tmp/SSFCase.plist"))).toMap();
    // At the top level of the case file this key holds the report text, and FindingRangesKey the
    // list of clips, which has one entry as long as the summary is alone.
    EXPECT_EQ(stored.value(FindingStatusKey).toString(), report);
    EXPECT_EQ(stored.value(FindingRangesKey).toList().size(), 1);
    ASSERT_EQ(app->historyCount(), 1) << "slices are no cases of their own";
    EXPECT_EQ(app->historyAtIndex(0)->value(HistoryFileKey).toString(), cardPath());

    // The album holds the map's pictures.
    ASSERT_TRUE(MyController::diskMapAlbum().startsWith(image_->path()));
    const QStringList album = QDir(MyController::diskMapAlbum()).entryList({QStringLiteral("Kestrova-slice*.jpg")},
                                                                          QDir::Files, QDir::Name);
    ASSERT_FALSE(album.isEmpty());

    // A clip of the slice's third and fourth eighths, where the recording lies: the disk's bytes there.
    const QDir albumDir(MyController::diskMapAlbum());
    // The names carry the slice number and the start within the slice in millionths. An eighth is
    // 125000, so the third starts at 250000 and the fourth at 375000; the clip's ranges below
    // repeat these starts, each with the length 125000.
    const QStringList first = albumDir.entryList({QStringLiteral("Kestrova-slice000-0250000-H264*.jpg")});
    const QStringList second = albumDir.entryList({QStringLiteral("Kestrova-slice000-0375000-H264*.jpg")});
    ASSERT_EQ(first.size(), 1) << album.join(u' ').toStdString();
    ASSERT_EQ(second.size(), 1) << album.join(u' ').toStdString();
    // Made before the clip is defined, since the first progress signal may come during that call.
    QSignalSpy clipProgress(c, &MyController::clipProgressed);
    ASSERT_TRUE(c->defineClip({albumDir.filePath(first.first()), albumDir.filePath(second.first())}, -1));
    ASSERT_EQ(c->clips().size(), 2);
    EXPECT_EQ(c->clips()[1].string(FindingNameKey), QStringLiteral("untitled clip"));
    EXPECT_EQ(c->clips()[1].value(FindingRangesKey).toStringList(),
              (QStringList{QStringLiteral("{250000, 125000}"), QStringLiteral("{375000, 125000}")}));
    EXPECT_EQ(c->clips()[1].string(FindingPrimaryBrandKey), QStringLiteral("H264"));
    c->selectRow(0);
    windowtest::screenshot(c, "disk-scan-window.png");

    EXPECT_EQ(c->ui()->myFindingsTable->model()->rowCount(), 2) << "the clip's row under the summary";
    // Queued at once; back to idle (-1) once its file is complete.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !clipProgress.isEmpty() && c->clipStatusAtRow(1) == -1; }, 60000));
    QFile extracted(dir.filePath(QStringLiteral("Kestrova/card/untitled clip")));
    ASSERT_TRUE(extracted.open(QIODevice::ReadOnly));
    const qint64 slice = app->deepScan()->blockSize();
    // Rounded down to whole 512-byte sectors: an eighth of 5000000 bytes would become 9765
    // sectors, or 4999680 bytes. The clip's two eighths adjoin, so the file is twice that long.
    const qint64 eighth = slice / 8 / 512 * 512;
    EXPECT_EQ(extracted.size(), 2 * eighth);
    QFile card(cardPath());
    ASSERT_TRUE(card.open(QIODevice::ReadOnly));
    // The third eighth starts a quarter into the slice, rounded to a sector as well. Slice 0
    // begins at the start of the disk, so the offset in the slice is also the offset on the card.
    ASSERT_TRUE(card.seek(slice / 4 / 512 * 512));
    const QByteArray disk = card.read(2 * eighth);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(extracted.readAll() == disk) << "the disk's bytes of those two eighths";
    EXPECT_TRUE(disk.contains(recording_.mid(recording_.size() / 2, 4096))) << "which hold the recording";
    // The quote of the extracted clip: it is diagnosed in a window of its own, then the quote form opens.
    c->ui()->myFindingsTable->selectRow(1);
    // Counted before the click, so that the clip's extra window can be seen to open and later to
    // close again.
    const int documents = int(app->documents().size());
    QSignalSpy sheets(RepairRequest::of(c), &RepairRequest::sheetShown);
    c->findChild<QPushButton*>(QStringLiteral("quoteClipsButton"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->documents().size() == documents + 1; }, 5000));
    EXPECT_EQ(app->documents().last()->forcedHints(), QStringLiteral("forQuote"));
    ASSERT_TRUE(sheets.wait(kScanMs));
    EXPECT_EQ(sheets.last().first().value<QDialog*>(), static_cast<QDialog*>(RepairRequest::of(c)->quoteForm()));
    // Only this bit is tested; other flags may be set beside it.
    EXPECT_TRUE(RepairRequest::of(c)->quoteFlags() & 2) << "the quote is for a clip";
    EXPECT_TRUE(QTest::qWaitFor([&] { return app->documents().size() == documents; }, 10000)) << "the clip's window closed";
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("Kestrova/untitled clip")))) << "its repair subfolder";
    RepairRequest::of(c)->quoteForm()->reject();

    // One name check wherever a clip name becomes a path; a rename replaces no file.
    const QString scanFolder = dir.filePath(QStringLiteral("Kestrova/card"));
    ASSERT_TRUE(writeTestFileOnce(scanFolder + QStringLiteral("/taken"), "another file"));
    // In turn: a separator would lead into another folder, ".." names the parent, an empty name
    // names no file, "taken" exists already, and "ALL DISK" belongs to the summary row.
    for (const QString& refused : {QStringLiteral("a/b"), QStringLiteral(".."), QString(), QStringLiteral("taken"),
                                   QStringLiteral("ALL DISK")})
        EXPECT_FALSE(c->renameClip(1, refused)) << refused.toStdString();
    EXPECT_FALSE(c->renameClip(0, QStringLiteral("summary"))) << "the disk summary is no clip";
    EXPECT_TRUE(c->renameClip(1, QStringLiteral("take one")));
    // The extracted file moves along with the clip's name, so record and file stay together.
    EXPECT_TRUE(QFileInfo::exists(scanFolder + QStringLiteral("/take one")));
    EXPECT_FALSE(QFileInfo::exists(scanFolder + QStringLiteral("/untitled clip")));
    QFile taken(scanFolder + QStringLiteral("/taken"));
    ASSERT_TRUE(taken.open(QIODevice::ReadOnly));
    EXPECT_EQ(taken.readAll(), QByteArray("another file"));
    c->document()->close();
    // The scan session is shared by the whole application, so it must be released before another
    // window reopens the disk; otherwise the checks below could read the old session's state.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app->deepScan()->isEngaged(); }, 10000));

    // Reopened from the history: no new scan, the stored disk map.
    Request* again = app->openDocument();
    MyController* w = again->windowController();
    QSignalSpy reopened(w, &MyController::deepScanEnded);
    w->showHistoryRow(0);
    w->processAgain();
    // deepScanEnded is also emitted when the stored map is loaded without a scan.
    ASSERT_TRUE(reopened.wait(10000));
    EXPECT_NE(sheetTitled(w, QStringLiteral("Disk already scanned!")), nullptr);
    EXPECT_FALSE(w->scanSheet() && w->scanSheet()->isVisible()) << "no scan sheet";
    EXPECT_TRUE(w->isSectorSiftWindow());
    ASSERT_FALSE(w->clips().isEmpty());
    EXPECT_EQ(w->clips().first().string(FindingNameKey), QStringLiteral("ALL DISK"));
    ASSERT_EQ(w->clips().size(), 2) << "the stored clip too";
    // The first window is closed, so the new name can only come from what the rename stored.
    EXPECT_EQ(w->clips()[1].string(FindingNameKey), QStringLiteral("take one")) << "under its new name";
    EXPECT_EQ(app->deepScan()->blockSize(), DeepScan::reportLine(report, 3).toLongLong());
}

}  // namespace
