// The history pane and the toolbar driven as a new user would: cases listed in
// every window, shown again, diagnosed again, removed, and kept across a restart;
// the Footage Handbook searched from the toolbar.
#include "app/AppDelegate.h"
#include "engine/Analyzer.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Resources.h"
#include "tests/common/TestSupport.h"
#include "tests/window/WindowTestFixture.h"
#include "ui_Diagnostic.h"
#include "views/CINiceEffect.h"
#include "views/HelpViewer.h"
#include "views/TabButton.h"
#include "window/MyController.h"
#include "window/RepairRequest.h"
#include "window/Request.h"
#include "window/RequestForms.h"

#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QToolButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QFileDialog>
#include <QTimer>
#include <QApplication>
#include <QStackedWidget>
#include <QPushButton>
#include <functional>
#include <gtest/gtest.h>
#include <climits>

namespace {

using namespace windowtest;

// The tests work the real widgets and then read the result back from the window's accessors, from
// the widgets and from the property lists on disk. The helpers cover the history table: one
// reduces the findings to names that can be compared before and after a step, the other clicks a
// row as a user would.
class WindowPanesTest : public WindowTestFixture {
protected:
    static QStringList findingNames(MyController* w)
    {
        // The names keep the order of the table, so two equal lists mean the same findings in the
        // same order.
        QStringList out;
        for (const Record& f : w->findingsShown())
            out.append(f.string(FindingNameKey));
        return out;
    }
    // A click on a row of the history table, once the strip has slid in.
    static void clickRow(MyController* w, int row, bool twice = false)
    {
        QTableView* table = w->ui()->myHistoryTable;
        // While the strip slides in, the viewport can be visible but too low to hold a row, and a
        // click would miss it. A failed ASSERT here leaves only this helper; the calling test goes
        // on.
        ASSERT_TRUE(QTest::qWaitFor([table] { return table->isVisible() && table->viewport()->height() > 20; }, 5000));
        // The rectangle is in viewport coordinates, so the click goes to the viewport and not to
        // the table. For a row that does not exist it is invalid, and the helper ends before
        // clicking.
        const QRect cell = table->visualRect(table->model()->index(row, 0));
        ASSERT_TRUE(cell.isValid());
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        if (twice)
            QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    }
};

// The stages build on each other: the one case made at the top is listed in a second window, shown
// and run again in a third, found after a restart and deleted at the end. A stage moved or removed
// changes what the later ones find.
TEST_F(WindowPanesTest, ADiagnosisIsListedEverywhereShownAgainRunAgainRemovedAndKept)
{
    const QString movie = copyOfSample(QStringLiteral("holiday.mov"));
    MyController* first = open();
    // This window is open before the diagnosis, so its row shows that the list reaches windows
    // that already exist.
    MyController* other = open();
    ASSERT_TRUE(diagnose(first, movie));
    const QStringList diagnosed = findingNames(first);
    ASSERT_FALSE(diagnosed.isEmpty());

    // Listed in every window, and in the file, with the item's readable size.
    EXPECT_EQ(historyRows(first), QStringList{movie});
    EXPECT_EQ(historyRows(other), QStringList{movie});
    EXPECT_EQ(pathsInHistoryFile(), QStringList{movie});
    // The whole mebibytes are counted and one is added: 3500000 bytes divide to 3 and read "4 MB",
    // and a file below one mebibyte reads "1 MB".
    const qint64 size = QFileInfo(movie).size();
    EXPECT_EQ(other->ui()->myHistoryTable->model()->index(0, 1).data().toString(),
              QStringLiteral("%1 MB").arg(size / 1048576 + 1));
    // The case files lie in the repair subfolder, the hints with the last finding.
    const QVariantList caseFile = plist::readFile(first->repairFolder() + QStringLiteral("/upload-tmp/case.plist")).toList();
    ASSERT_FALSE(caseFile.isEmpty());
    // Without hints the key has to be missing altogether, not present with an empty list; with
    // hints the stored list must equal the engine's.
    const std::optional<QStringList> hints = first->engine()->hints();
    EXPECT_EQ(caseFile.last().toMap().contains(FindingExtras), hints.has_value());
    if (hints) {
        EXPECT_EQ(caseFile.last().toMap().value(FindingExtras).toStringList(), *hints);
    }
    EXPECT_TRUE(QFile::exists(first->repairFolder() + QStringLiteral("/fileMap.plist")));

    // The window holding the item's repair subfolder goes, so that another may run it.
    first->closeWindow();
    other->closeWindow();
    EXPECT_EQ(pathsInHistoryFile(), QStringList{movie}) << "closing records the same case again";

    // A new window opens on the history; picking the row shows the case again
    // without a new diagnosis.
    MyController* third = open();
    ASSERT_TRUE(QTest::qWaitFor([third] { return third->continuationPaneShown(); }, 2000));
    // The state is compared whole, not masked, so bit 8, which goes with the pane that improves
    // the preview, must be off as well.
    EXPECT_EQ(third->continuationState(), 0x10u);
    EXPECT_EQ(third->ui()->myContinuationTabView->currentWidget()->objectName(), QStringLiteral("RecentDiagnostics"));
    EXPECT_EQ(third->ui()->myLeftContinuationButton->text(), QStringLiteral("History"));
    // Connected before the click, the list catches every state from here on. It proves first that
    // picking the row ran nothing, and later that the double-click did.
    QStringList states;
    QObject::connect(third, &MyController::stateChanged, [&](const QString& s) { states.append(s); });
    clickRow(third, 0);
    EXPECT_EQ(third->ui()->brokenFileFieldOutlet->text(), movie);
    EXPECT_EQ(findingNames(third), diagnosed);
    EXPECT_FALSE(states.contains(QStringLiteral("StopButton"))) << "no diagnostic ran";
    EXPECT_TRUE(third->canProcessAgain()) << "the toolbar offers to run it again";

    // A double-click runs it again.
    clickRow(third, 0, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return states.contains(QStringLiteral("StopButton")); }, 5000));
    // The start has to be seen first. The engine is idle before the run too, so this condition
    // alone could be met by the state left from before the double-click.
    ASSERT_TRUE(QTest::qWaitFor([third] { return !third->engineRunning() && third->stateImage() == QLatin1String("FileDone"); }, 60000));
    EXPECT_FALSE(third->canProcessAgain());
    EXPECT_EQ(findingNames(third), diagnosed);
    EXPECT_EQ(historyRows(third), QStringList{movie}) << "the same item's case is replaced, not added";

    // The history survives a restart.
    launch();
    // From here on only windows opened after launch() are used; the pointers to the earlier ones
    // are not touched again.
    MyController* after = open();
    EXPECT_EQ(historyRows(after), QStringList{movie});
    ASSERT_TRUE(QTest::qWaitFor([after] { return after->continuationPaneShown(); }, 2000));
    // Opened before the deletion, this window shows that the row also goes from a list the user
    // did not touch.
    MyController* second = open();

    // Delete with the history table focused removes it from the file and every window.
    clickRow(after, 0);
    after->ui()->myHistoryTable->setFocus();
    // The click above made the row current and the focus sends the key to the table. The deletion
    // also has to empty this window's file field and findings, since the case it was showing is
    // gone.
    QTest::keyClick(after->ui()->myHistoryTable, Qt::Key_Delete);
    EXPECT_EQ(pathsInHistoryFile(), QStringList{});
    EXPECT_EQ(historyRows(after), QStringList{});
    EXPECT_EQ(historyRows(second), QStringList{});
    EXPECT_TRUE(after->ui()->brokenFileFieldOutlet->text().isEmpty());
    EXPECT_TRUE(after->findingsShown().isEmpty());
}

TEST_F(WindowPanesTest, RowsWithoutACaseFileOnlyFillTheBrokenFileField)
{
    // A case whose folder lacks case.plist, and a disk-scan case holding both files.
    const QString bare = dir.filePath(QStringLiteral("bare"));
    const QString scan = dir.filePath(QStringLiteral("scan"));
    ASSERT_TRUE(QDir().mkpath(bare + QStringLiteral("/upload-tmp")));
    ASSERT_TRUE(QDir().mkpath(scan + QStringLiteral("/upload-tmp")));
    // One finding is enough here: the same list serves as the content of both case files and as
    // the findings inside the history entries.
    const QVariantList findings{QVariantMap{{FindingNameKey, QStringLiteral("Seen")}, {FindingRelevanceKey, 3.0}}};
    ASSERT_TRUE(plist::writeFile(scan + QStringLiteral("/upload-tmp/case.plist"), findings));
    ASSERT_TRUE(plist::writeFile(scan + QStringLiteral("/upload-tmp/SSFCase.plist"), findings));
    // HistoryCasesKey has two uses in this file: inside an entry it holds the path of the case
    // folder, and at the top level, below, the list of entries.
    const auto entry = [&](const QString& item, const QString& folder) {
        return QVariantMap{{HistoryFileKey, item}, {HistoryFindingsKey, findings}, {HistoryVersionKey, QStringLiteral("Case-1")},
                           {HistoryTimeKey, QStringLiteral("2026-01-01 10:00:00 +0000")}, {HistoryCasesKey, folder}};
    };
    // The string between the two entries is not a map and has to be skipped, which makes the third
    // element row 1. The file is written before launch() so that the started application finds it.
    ASSERT_TRUE(plist::writeFile(kestrova + QStringLiteral("/history.plist"),
                                 QVariantMap{{HistoryCasesKey, QVariantList{entry(QStringLiteral("/gone/a.mov"), bare),
                                                                            QStringLiteral("not a case"),
                                                                            entry(dir.path(), scan)}}}));
    launch();
    MyController* w = open();
    ASSERT_EQ(historyRows(w), (QStringList{QStringLiteral("/gone/a.mov"), dir.path()}));
    // The path /gone/a.mov is never created, so there is no size to show and the column holds a
    // dash.
    EXPECT_EQ(w->ui()->myHistoryTable->model()->index(0, 1).data().toString(), QStringLiteral("-"));
    EXPECT_EQ(w->ui()->myHistoryTable->model()->index(1, 1).data().toString(), QStringLiteral("Disk"));
    // Row 0 has no case.plist at all. Row 1 has one with a finding in it, beside SSFCase.plist,
    // and still must neither show findings nor offer to run again.
    for (int row : {0, 1}) {
        SCOPED_TRACE(row);
        clickRow(w, row);
        EXPECT_EQ(w->ui()->brokenFileFieldOutlet->text(), historyRows(w)[row]);
        EXPECT_NE(w->currentFlavor(), MyController::Flavor::Findings);
        EXPECT_FALSE(w->canProcessAgain());
    }
    // Dragged out, the rows are the items' file names.
    std::unique_ptr<QMimeData> dragged(w->ui()->myHistoryTable->model()->mimeData(
        {w->ui()->myHistoryTable->model()->index(1, 0), w->ui()->myHistoryTable->model()->index(0, 1)}));
    // The model's mimeData() hands a new object to its caller, so the unique pointer owns and
    // frees it.
    ASSERT_TRUE(dragged);
    // The indexes were passed as row 1, column 0 and then row 0, column 1. The addresses come back
    // in row order, and a cell of either column stands for its row's file.
    EXPECT_EQ(dragged->urls(), (QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/gone/a.mov")), QUrl::fromLocalFile(dir.path())}));
}

TEST_F(WindowPanesTest, WindowsTakeTheSmallestNumberNoOpenWindowHolds)
{
    QList<MyController*> windows;
    for (int i = 0; i < 4; ++i)
        windows.append(open());
    QStringList titles;
    for (MyController* w : windows)
        titles << w->discriminator() + QLatin1Char(':') + w->windowTitle();
    // The first window's title goes without its number; from the second on the number follows the
    // name.
    EXPECT_EQ(titles, (QStringList{QStringLiteral("1:Kestrova"), QStringLiteral("2:Kestrova 2"), QStringLiteral("3:Kestrova 3"),
                                   QStringLiteral("4:Kestrova 4")}));
    // With 1, 2 and 4 open, the next window is number 3; then 5.
    windows[2]->closeWindow();
    // Asking for the number does not reserve it: the window opened next still gets 3. After that 1
    // to 4 are taken, so the following one gets 5.
    EXPECT_EQ(app->nextAvailableDiscriminator(), 3);
    EXPECT_EQ(open()->windowTitle(), QStringLiteral("Kestrova 3"));
    EXPECT_EQ(open()->discriminator(), QStringLiteral("5"));
}

TEST_F(WindowPanesTest, TitlesNameTheFileShownAndNumbersTellTwoOfOneNameApart)
{
    MyController* first = open();
    MyController* second = open();
    MyController* third = open();
    // Monday/clip.mov and the later Tuesday/clip.mov differ in their folder only, so titles made
    // from the file name alone would be the same.
    ASSERT_TRUE(diagnose(first, copyOfSample(QStringLiteral("Monday/clip.mov"))));
    EXPECT_EQ(first->windowTitle(), QStringLiteral("clip.mov \u2014 Kestrova"));
    EXPECT_EQ(second->windowTitle(), QStringLiteral("Kestrova 2"));
    // Its repair subfolder is the first one's: the second file of that name is
    // shown, as a history row shows it, not diagnosed beside it.
    second->ui()->brokenFileFieldOutlet->setText(copyOfSample(QStringLiteral("Tuesday/clip.mov")));
    ASSERT_TRUE(diagnose(third, copyOfSample(QStringLiteral("holiday.mov"))));
    QStringList titles;
    for (MyController* w : {first, second, third})
        titles << w->windowTitle();
    // The third window shows no number although it was opened third, because no other window shows
    // holiday.mov. Only the second clip.mov needs one.
    EXPECT_EQ(titles, (QStringList{QStringLiteral("clip.mov \u2014 Kestrova"), QStringLiteral("clip.mov \u2014 Kestrova 2"),
                                   QStringLiteral("holiday.mov \u2014 Kestrova")}));
}

TEST_F(WindowPanesTest, TheToolbarHoldsReprocessOrTheSearchFieldAtItsThirdPlace)
{
    MyController* w = open();
    auto* bar = w->findChild<QToolBar*>(QStringLiteral("myToolbar"));
    ASSERT_NE(bar, nullptr);
    // With fewer than three items this gives an empty string, so a missing item fails a comparison
    // instead of reading past the end of the list.
    const auto third = [bar] { return bar->actions().size() > 2 ? bar->actions()[2]->objectName() : QString(); };
    EXPECT_EQ(third(), QStringLiteral("Search Document Item Identifier"));
    // The second call has to change nothing: the bar stays at three items, with no second button
    // beside the first.
    w->showProcessAgainButton(true);
    w->showProcessAgainButton(true);
    EXPECT_EQ(third(), QStringLiteral("ProcessAgain"));
    EXPECT_EQ(bar->actions().size(), 3) << "one item, in place of the search field";
    w->showSearchField(true);
    EXPECT_EQ(third(), QStringLiteral("ProcessAgain")) << "the place is taken";
    // Taking the button away leaves the third place empty. The search field does not come back by
    // itself; it needs the showSearchField() call further down, which had no effect while the
    // place was taken.
    w->showProcessAgainButton(false);
    EXPECT_FALSE(w->canProcessAgain());
    EXPECT_EQ(bar->actions().size(), 2);
    w->showSearchField(true);
    EXPECT_EQ(third(), QStringLiteral("Search Document Item Identifier"));
}

TEST_F(WindowPanesTest, AnAbortedDiagnosticWritesItsCaseFilesButNoHistory)
{
    const QString movie = copyOfSample(QStringLiteral("aborted.mov"));
    MyController* w = open();
    ASSERT_TRUE(diagnose(w, movie));
    ASSERT_EQ(pathsInHistoryFile(), QStringList{movie});
    // The path is built while the window is open, because w is not used after closeWindow().
    const QString caseFile = w->repairFolder() + QStringLiteral("/upload-tmp/case.plist");
    // The finished diagnosis has already left a history entry and a case file. Both are removed,
    // so that whatever exists after closing was written by the closing itself.
    ASSERT_TRUE(app->removeFromHistory({0}));
    ASSERT_TRUE(QFile::remove(caseFile));
    // The engine's report of an abort (a negative progress) marks the diagnostic.
    w->refreshProgressAsync(-1);
    ASSERT_TRUE(w->notPersistent());
    // Closing is what writes the case here. The mark set above holds back the history entry only;
    // case.plist is still written.
    w->closeWindow();
    EXPECT_TRUE(QFile::exists(caseFile));
    EXPECT_EQ(pathsInHistoryFile(), QStringList{});
}

TEST_F(WindowPanesTest, TheHandbookSearchListsItsPagesBestFirstAndNothingForNonsense)
{
    MyController* w = open();
    QLineEdit* field = w->ui()->searchFieldOutlet;
    // The field is emptied before typing, so no search carries over text from the one before, and
    // Return starts the search.
    const auto search = [&](const QString& text) {
        field->clear();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    };
    search(QStringLiteral("DVCPRO"));
    ASSERT_EQ(w->currentFlavor(), MyController::Flavor::SearchResults);
    QAbstractItemModel* table = w->ui()->myFindingsTable->model();
    ASSERT_GE(table->rowCount(), 1);
    EXPECT_EQ(table->index(0, 0).data().toString(), QStringLiteral("DVCPRO HD and DVCPRO50"));
    EXPECT_EQ(table->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Topic"));
    // Relevances: 5 for the best page, the others in the ratio of their scores.
    const RecordList results = w->searchResults();
    // The results are sorted best first, so the first score is the divisor, and row r of the table
    // belongs to results[r]. With scores of 8 and 2 the table shows 5.0 and 1.25.
    const double top = results.first().value(FindingRelevanceKey).toDouble();
    for (int r = 0; r < table->rowCount(); ++r) {
        EXPECT_NEAR(table->index(r, 1).data().toDouble(), 5.0 * results[r].value(FindingRelevanceKey).toDouble() / top, 1e-4);
        EXPECT_TRUE(results[r].string(FindingTemplateKey).contains(QStringLiteral("DVCPRO"), Qt::CaseInsensitive));
    }
    EXPECT_EQ(w->selectedRow(), 0) << "the best page is shown";

    // A search that finds nothing goes back to the welcome pages instead of leaving an empty
    // result table.
    search(QStringLiteral("qwxzvkjj"));
    EXPECT_TRUE(w->searchResults().isEmpty());
    EXPECT_EQ(w->currentFlavor(), MyController::Flavor::WelcomePages);
    search(QStringLiteral("repair"));
    EXPECT_GE(w->searchResults().size(), 3);
    // No Return follows here: emptying the field is enough to leave the search results.
    field->clear();
    EXPECT_EQ(w->currentFlavor(), MyController::Flavor::WelcomePages) << "emptied, the table falls back";
}

TEST_F(WindowPanesTest, HelpItemsOpenTheirGuidePagesInTheViewer)
{
    // The menu items carry these tags as their data, and the function turns a tag into a page's
    // file name. A tag without a page, such as 5, gives an empty string.
    EXPECT_EQ(MyController::helpPageForTag(2), QStringLiteral("types of repair.html"));
    EXPECT_EQ(MyController::helpPageForTag(4), QStringLiteral("sectorsift.html"));
    EXPECT_TRUE(MyController::helpPageForTag(5).isEmpty());
    MyController* w = open();
    // The item is looked up by its tag and not by its text, so the test does not depend on the
    // wording of the menu.
    QAction* item = nullptr;
    for (QAction* a : w->ui()->menuHelp->actions())
        if (a->data() == QVariant(2))
            item = a;
    ASSERT_NE(item, nullptr);
    item->trigger();
    // The file name contains spaces. Fully encoded they appear as %20, which is what the
    // comparison expects; Qt's default form would show them as plain spaces.
    const auto shown = [] { return HelpViewer::shared()->url().toString(QUrl::FullyEncoded); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown().endsWith(QStringLiteral("/types%20of%20repair.html")); }, 10000))
        << shown().toStdString();
    EXPECT_TRUE(HelpViewer::shared()->isVisible());
    // The viewer is shared and not part of the window under test, so it is closed here to keep it
    // from staying on screen during later tests.
    HelpViewer::shared()->close();
}

TEST_F(WindowPanesTest, ClosingDuringADiagnosticRecordsNoCase)
{
    MyController* w = open();
    // Unlike the tests that wait for diagnose(), this one only starts the diagnostic, so that the
    // window can be closed in the middle of it.
    w->selectBrokenFile(copyOfSample(QStringLiteral("cut.mov")));
    ASSERT_TRUE(QTest::qWaitFor([w] { return w->engineRunning() && w->stateImage() == QLatin1String("StopButton"); }, 5000));
    // The pointer turns null when the document is destroyed. Checking the history only then also
    // covers anything written while the diagnostic winds down after the window has closed.
    QPointer<Request> document = w->document();
    w->closeWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return document.isNull(); }, 30000));
    EXPECT_EQ(pathsInHistoryFile(), QStringList{});
    EXPECT_EQ(app->historyCount(), 0);
}

// ---------------------------------------------------------------- preview browsing

QImage shownPicture(MyController* w)
{
    // This is the image handed to the effect view, not a grab of the screen, so it can be compared
    // with the stored file pixel by pixel.
    return w->ui()->myEffectView->sourceImage();
}

TEST_F(WindowPanesTest, TheSliderShowsThePictureOfItsLastPositionOneTestAtATime)
{
    MyController* w = open();
    ASSERT_TRUE(diagnose(w, copyOfSample(QStringLiteral("browse.mov"))));
    const RecordList map = w->engine()->fileMap();
    ASSERT_FALSE(map.isEmpty());

    // A marker for every location with media, where the slider's track puts it.
    int withMedia = 0;
    for (const Record& e : map)
        withMedia += e.value(FindingStatusKey).toInt() != 0;
    // One marker is expected for each map entry whose status is not 0, whether or not its picture
    // file exists. The list of pictured positions below is therefore the same or shorter.
    const QList<QWidget*> markers = w->previewMarkers();
    ASSERT_EQ(markers.size(), withMedia);
    ASSERT_GT(withMedia, 0);
    // Positions with a picture.
    QList<float> pictured;
    for (const Record& e : map)
        if (e.value(FindingStatusKey).toInt() != 0 && QFile::exists(e.string(FindingImagePathKey)))
            pictured.append(e.value(FindingLocationsKey).toFloat());
    // Two positions are the least that work: the middle index is then 1, so the target of the last
    // move is a different entry from the first.
    ASSERT_GE(pictured.size(), 2);
    std::sort(pictured.begin(), pictured.end());
    // The last move goes where a picture was made in the middle of the file.
    const float last = pictured[pictured.size() / 2], first = pictured.first();
    // A marker's tag is its location in hundredths of a percent, cut to an integer: location 12.5
    // has the tag 1250. Without a match the result is null, so callers check it before use.
    const auto markerAt = [w](float l) -> QToolButton* {
        for (QWidget* m : w->previewMarkers())
            if (m->property("tag").toInt() == int(l * 100))
                return static_cast<QToolButton*>(m);
        return nullptr;
    };
    ASSERT_NE(markerAt(first), nullptr);
    const int track = w->ui()->myPreviewSlider->trackWidth();
    // The marker's x is relative to the strip, so the distance between slider and strip is taken
    // off before comparing. On a track 222 wide, location 50 gives int(0.5 * 200) + 18 = 118, the
    // point 8 to the right of the marker's left edge.
    EXPECT_EQ(markerAt(first)->x() + 8 - (w->ui()->myPreviewSlider->x() - w->ui()->myMarkerStrip->x()),
              int(first / 100.0f * float(track - 22)) + 18);

    // A fast sequence of moves: one test runs, the latest move waits, the ones between are dropped.
    PreviewSlider* slider = w->ui()->myPreviewSlider;
    w->showPreview(true);
    // The counter runs on through the window's life, so the test compares differences and not
    // absolute numbers.
    const int before = w->locationTestsStarted();
    for (const float l : {10.0f, 30.0f, 55.0f, last})
        slider->setLocation(l);
    EXPECT_TRUE(w->locationTestRunning());
    EXPECT_EQ(w->locationTestsStarted(), before + 1);
    ASSERT_TRUE(QTest::qWaitFor([w] { return !w->locationTestRunning() && !w->engineRunning(); }, 60000));
    EXPECT_EQ(w->locationTestsStarted(), before + 2) << "the first and the last position only";
    // The tolerance admits a location rounded to hundredths, which is at most 0.005 off. The text
    // is compared with the slider's own value for the same reason.
    EXPECT_NEAR(slider->location(), last, 0.006);
    EXPECT_EQ(w->ui()->myPreviewText->text(), QStringLiteral("%1%").arg(double(slider->location()), 0, 'f', 2));
    // The view shows what the test of the last position decoded, black when it decoded nothing.
    const Record there = w->engine()->findingsAtLocation(last, 0.02f);
    // Status 2 is the case in which a picture must be on view. For any other status the shown
    // location is -1, meaning none, and the picture has no variation in grey at all.
    if (there.value(FindingStatusKey).toInt() == 2) {
        EXPECT_NEAR(w->shownLocation(), last, 0.006);
        EXPECT_GT(greySpread(shownPicture(w)), 10) << "a decoded picture, not a flat frame";
    } else {
        EXPECT_EQ(w->shownLocation(), -1.0f);
        EXPECT_EQ(greySpread(shownPicture(w)), 0.0);
    }

    // A marker shows the picture already made there, without a test.
    const int tests = w->locationTestsStarted();
    ASSERT_NE(markerAt(first), nullptr);
    markerAt(first)->click();
    EXPECT_EQ(w->locationTestsStarted(), tests);
    // The tag was cut to hundredths, so the location it gives can lie up to 0.01 below the real
    // one; 0.011 allows for that.
    EXPECT_NEAR(w->shownLocation(), first, 0.011);
    const QString stored = w->engine()->findingsAtLocation(first, 0.02f).string(FindingImagePathKey);
    // Images of different pixel formats do not compare equal even when they look the same, so both
    // are brought to one format first.
    EXPECT_EQ(shownPicture(w).convertToFormat(QImage::Format_RGB32), QImage(stored).convertToFormat(QImage::Format_RGB32));

    // Shown, and again in a wider window, each marker lies where its location is on
    // the slider as laid out, the first at the track's left and the last near its
    // right end; not where the hidden slider's default width put them.
    const auto expectMarkersOnTheTrack = [&] {
        // Track width and shift are read at every call, because the second call comes after a
        // resize. The location is rebuilt from the shortened tag, which can move the result by a
        // pixel; hence the tolerance of 1 below.
        const int track = slider->trackWidth();
        const int shift = slider->x() - w->ui()->myMarkerStrip->x();
        int leftmost = INT_MAX, rightmost = INT_MIN;
        for (QWidget* m : w->previewMarkers()) {
            const float l = float(m->property("tag").toInt()) / 100.0f;
            EXPECT_NEAR(m->x() + 8 - shift, int(l / 100.0f * float(track - 22)) + 18, 1) << l;
            leftmost = std::min(leftmost, m->x());
            rightmost = std::max(rightmost, m->x());
        }
        // The markers must span at least the distance between the first and last pictured
        // positions, less 2 pixels for rounding. On a track 222 wide, with pictures at 0 and 90,
        // that is more than 200 * 90 / 100 - 2 = 178.
        EXPECT_GT(rightmost - leftmost, (track - 22) * (pictured.last() - pictured.first()) / 100.0f - 2);
    };
    // The layout gives the slider its real width only some time after the preview is shown, so the
    // markers are checked once that has happened.
    ASSERT_TRUE(QTest::qWaitFor([slider] { return slider->isVisible() && slider->width() > 200; }, 5000));
    expectMarkersOnTheTrack();
    const int narrow = slider->width();
    w->resize(w->width() + 200, w->height());
    // Without this wait the second check could run against the old layout and pass without testing
    // the resize.
    ASSERT_TRUE(QTest::qWaitFor([slider, narrow] { return slider->width() > narrow; }, 5000));
    expectMarkersOnTheTrack();
}

// A good file for the damaged sample: H.264 recorded with the same settings.
QString goodMovie(const QTemporaryDir& dir)
{
    const QString good = dir.filePath(QStringLiteral("good.mov"));
    QProcess ffmpeg;
    // One second at 30 frames a second with a key frame every 15 gives a short file that still
    // holds more than one key frame. The ffmpeg in use needs the libx264 encoder.
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                            QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc2=size=1280x720:rate=30"),
                                            QStringLiteral("-t"), QStringLiteral("1"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                                            QStringLiteral("-preset"), QStringLiteral("veryfast"), QStringLiteral("-g"), QStringLiteral("15"),
                                            QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-f"), QStringLiteral("mov"), good});
    // A failure is recorded but the path is returned all the same; the caller then fails where the
    // window is given the file.
    EXPECT_TRUE(ffmpeg.waitForFinished(60000));
    EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    return good;
}

// Answers the next file chooser the window runs with `path` (none: cancels it);
// answers whether one was shown.
std::shared_ptr<bool> answerFileChooser(const QString& path)
{
    // Call this before the action that opens the chooser: a modal chooser can hold up the test's
    // own code, while the timer still fires in the chooser's event loop. The flag is shared by the
    // caller and the callback, so it stays valid whichever of them finishes first.
    auto shown = std::make_shared<bool>(false);
    // The timer has no parent and frees itself after answering. It uses deleteLater() because it
    // is still inside its own signal at that point.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, shown, path] {
        // The cast gives null for other modal windows and when there is none; the timer then looks
        // again 50 ms later.
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!chooser || !chooser->isVisible())
            return;
        *shown = true;
        // Stopped before the answer is given, so events handled while the chooser closes cannot
        // bring a second answer.
        timer->stop();
        timer->deleteLater();
        if (path.isEmpty()) {
            chooser->reject();
            return;
        }
        // Typed into the chooser's name field and confirmed, as a user does.
        chooser->setDirectory(QFileInfo(path).absolutePath());
        // This is the object name inside Qt's own file dialog, so the step depends on that dialog
        // being used and not the platform's native one. A failed ASSERT ends only this callback.
        auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        name->setText(QFileInfo(path).fileName());
        QTest::keyClick(name, Qt::Key_Return);
    });
    timer->start(50);
    return shown;
}

TEST_F(WindowPanesTest, TheImprovePreviewPaneTakesAGoodFileThroughItsButtonAndMakesThePreviewsAgain)
{
    const QString good = goodMovie(dir);
    MyController* w = open();
    ASSERT_TRUE(diagnose(w, copyOfSample(QStringLiteral("pane.mov"))));
    // An H.264 recording without its settings: the pane proposes a good file.
    ASSERT_EQ(w->continuationState() & 8, 8u);
    QPushButton* choose = w->ui()->noPreviewGoodFile;
    // The pane is proposed before it can be seen, and a mouse click needs the button on screen.
    ASSERT_TRUE(QTest::qWaitFor([choose] { return choose->isVisible(); }, 5000));
    screenshot(w, "improve-preview-before.png");
    // The finding that holds the summary carries the score in its status. The value -1 stands for
    // no summary found, which the assertion below rules out.
    int scoreBefore = -1;
    for (const Record& r : w->findingsShown())
        if (r.contains(FindingSummaryKey))
            scoreBefore = r.value(FindingStatusKey).toInt();
    ASSERT_GE(scoreBefore, 0);
    const int before = w->locationTestsStarted();
    // The answer is prepared before the click because the click opens the chooser.
    const std::shared_ptr<bool> shown = answerFileChooser(good);
    QTest::mouseClick(choose, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([shown] { return *shown; }, 10000));
    // Answering the chooser and taking over the file are separate steps, so each has its own wait;
    // goodFile() stays empty until the window has accepted the file.
    ASSERT_TRUE(QTest::qWaitFor([w] { return !w->goodFile().isEmpty(); }, 10000));
    EXPECT_EQ(w->goodFile(), good);
    EXPECT_TRUE(w->ui()->myNoPreviewText2->text().startsWith(QStringLiteral("Video settings:\n")))
        << w->ui()->myNoPreviewText2->text().toStdString();
    // The previews are made again, each location of the map.
    ASSERT_TRUE(QTest::qWaitFor([w, before] { return w->locationTestsStarted() > before; }, 10000));
    // The wait before this one, for a first test to start, is needed: the window is idle until
    // then, and this condition would hold at once.
    ASSERT_TRUE(QTest::qWaitFor([w] { return !w->locationTestRunning() && !w->engineRunning(); }, 120000));
    // Every map entry is tested once, including those without media, so a map of 12 entries adds
    // 12 to the counter.
    EXPECT_EQ(w->locationTestsStarted() - before, w->engine()->fileMap().size());
    // The summary is written again from the previews: its score rises.
    const auto score = [w] {
        for (const Record& r : w->findingsShown())
            if (r.contains(FindingSummaryKey))
                return r.value(FindingStatusKey).toInt();
        return -1;
    };
    // Both checks are needed: a rise alone would accept 10 becoming 20, and the floor alone would
    // accept a score that was high from the start.
    EXPECT_GE(score(), 85);
    EXPECT_GT(score(), scoreBefore);
    // The recorded picture in the strip's markers and under the slider.
    EXPECT_FALSE(w->previewMarkers().isEmpty());
    w->showPreview(true);
    EXPECT_GT(greySpread(shownPicture(w)), 10) << "a decoded picture, not the black stand-in";
    screenshot(w, "improve-preview-after.png");
}

TEST_F(WindowPanesTest, EachContinuationTagOfTheDiagnosticWindowHasAnEffect)
{
    MyController* w = open();
    ASSERT_TRUE(diagnose(w, copyOfSample(QStringLiteral("tags.mov"))));
    // Each case pairs the number given to continuationAction() with a condition that is polled
    // until it holds. The text names the expected effect in a failure message.
    struct Case {
        int tag;
        std::function<bool()> happened;
        const char* what;
    };
    // Declared before the list because the condition for tag 6 captures it by reference. It is
    // null until the loop prepares an answer, which is why that condition tests the pointer first.
    std::shared_ptr<bool> chooser;
    const std::vector<Case> cases = {
        {1, [w] { return (w->continuationState() & 8) && w->ui()->myContinuationTabView->currentWidget()->objectName() == QLatin1String("NoPreview"); },
         "the pane that improves the preview"},
        {2, [w] { return RepairRequest::of(w)->quoteForm()->isVisible(); }, "the quote form"},
        {5, [w] { return RepairRequest::of(w)->quoteForm()->isVisible(); }, "the quote form"},
        {3, [w] { return w->previewShown(); }, "the preview shown"},
        {6, [&] { return chooser && *chooser; }, "a file chooser for the good file"},
        {7, [w] { return (w->continuationState() & 0x10) && w->ui()->myContinuationTabView->currentWidget()->objectName() == QLatin1String("Configuration"); },
         "the preferences"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Status text and preview are reset before each case, so that tag 3, for example, cannot
        // pass on a preview left showing by an earlier one.
        w->ui()->myStatusBar->setText(QString());
        w->showPreview(false);
        // The empty path cancels the chooser, so no good file is set; the last check of this test
        // relies on that.
        if (c.tag == 6)
            chooser = answerFileChooser(QString());
        w->continuationAction(c.tag);
        EXPECT_TRUE(QTest::qWaitFor(c.happened, 5000)) << "tag " << c.tag;
        // Tags 2 and 5 share the quote form. Closing it after each case makes tag 5 open it anew
        // instead of finding it open from tag 2.
        RepairRequest::of(w)->quoteForm()->done(0);
    }
    // The menu item of the good file follows the pane's proposal.
    w->continuationAction(1);
    chooser = answerFileChooser(QString());
    // The signal takes the place of opening the menu, the moment at which the window can bring its
    // items up to date; the enabled state is read after it.
    emit w->ui()->menuFile->aboutToShow();
    ASSERT_TRUE(w->ui()->actionChooseGoodFile->isEnabled());
    w->ui()->actionChooseGoodFile->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return *chooser; }, 5000));
    EXPECT_TRUE(w->goodFile().isEmpty()) << "cancelled";
}

TEST_F(WindowPanesTest, AGoodFileMakesThePreviewsAgain)
{
    const QString good = goodMovie(dir);
    MyController* w = open();
    ASSERT_TRUE(diagnose(w, copyOfSample(QStringLiteral("withgood.mov"))));
    // Not a movie: refused, the field keeps what it had.
    const QString text = dir.filePath(QStringLiteral("notes.txt"));
    ASSERT_TRUE(writeTestFile(text, "not a movie"));
    // The setting is 1 for both attempts: the text file is refused even so, and the movie is
    // accepted.
    defaults::setObject(DefaultsKey::AnyGoodFile, 1);
    EXPECT_FALSE(w->tryToSetGoodFile(text));
    EXPECT_TRUE(w->goodFile().isEmpty());

    ASSERT_TRUE(w->tryToSetGoodFile(good));
    EXPECT_EQ(w->goodFile(), good);
    EXPECT_TRUE(w->goodFileDescription().startsWith(QStringLiteral("Good file: good.mov [H.264, 1280 x 720")))
        << w->goodFileDescription().toStdString();
    // The two lists are filled together, one entry per picture. The slot holds references to them
    // and to w, so they are declared ahead of the connection.
    QList<float> remade;
    QList<QString> names;
    QObject::connect(w->ui()->myPreviewSlider, &PreviewSlider::locationChanged, [&](float l) {
        // The slider can report a location before its picture is on view. Only reports whose
        // location matches the one shown are counted, so a name is not credited to the wrong
        // position.
        if (!shownPicture(w).isNull() && w->shownLocation() == l) {
            remade.append(l);
            names.append(shownPicture(w).text(QStringLiteral("Name")));
        }
    });
    // Taken after the file was set and right before refreshPreviews(), so the difference counts
    // only the tests run from here on.
    const int before = w->locationTestsStarted();
    w->refreshPreviews();
    ASSERT_TRUE(QTest::qWaitFor([w] { return !w->locationTestRunning() && !w->engineRunning(); }, 120000));
    EXPECT_EQ(w->locationTestsStarted() - before, w->engine()->fileMap().size()) << "every location of the map again";
    // Without this check a run that showed no picture at all could still pass below on the status
    // bar's text alone.
    ASSERT_FALSE(remade.isEmpty());
    // Made with the good file's settings, or told that it did not help.
    EXPECT_TRUE(names.contains(QStringLiteral("withHint")) ||
                w->ui()->myStatusBar->text() == QLatin1String("Good file didn't help"))
        << names.join(QLatin1Char(',')).toStdString() << " / " << w->ui()->myStatusBar->text().toStdString();
}

}  // namespace
