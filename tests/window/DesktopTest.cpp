// The desktop application driven as a user would: windows, their diagnostics,
// the results table, the result pages and their bridge.
#include "app/AppDelegate.h"
#include "engine/Analyzer.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Resources.h"
#include "tests/common/TestSupport.h"
#include "tests/window/WindowTestFixture.h"
#include "ui_Diagnostic.h"
#include "views/HelpViewer.h"
#include "views/TabButton.h"
#include "window/DeveloperModes.h"
#include "window/MyController.h"
#include "window/Request.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace windowtest;

// Adds a finder for the state item and a ready-made saved case to the shared window fixture. Cases
// in one test mostly run against the same application, so they clear recorded values or close
// their document where the next case would otherwise see leftovers.
class DesktopTest : public WindowTestFixture {
protected:
    // Looked up by object name, and null if the window has no such button.
    static QToolButton* stateItem(MyController* c) { return c->findChild<QToolButton*>(QStringLiteral("myStateItem")); }

    // A saved result of one finding, opened, with that finding's page shown (the page's
    // actions reach the window only for a selected row of its own page).
    MyController* openCaseWithItsPageShown()
    {
        // The place matters: a result in an upload-tmp folder of a repair subfolder is shown with
        // scripts and bridge. The same file elsewhere would show a page whose actions get no
        // answer.
        const QString sub = kestrova + QStringLiteral("/card/upload-tmp");
        QDir().mkpath(sub);
        EXPECT_TRUE(plist::writeFile(sub + QStringLiteral("/case.plist"),
                                     QVariantList{finding(QStringLiteral("Repair"), 3.0, QStringLiteral("<p>r</p>"))}));
        // An empty file map is enough for the window to create an engine for the saved result.
        // Tests that read the engine's findings depend on it.
        EXPECT_TRUE(plist::writeFile(kestrova + QStringLiteral("/card/fileMap.plist"), QVariantList{}));
        MyController* w = open(sub + QStringLiteral("/case.plist"));
        auto* table = w->ui()->myFindingsTable;
        // Clicks the centre of the first row as a user would. The page then loads asynchronously,
        // hence the wait before the window is handed out.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(0, 0)).center());
        // The ASSERT macros of GoogleTest need a function returning void. Here a failure is
        // recorded and the window is returned all the same.
        EXPECT_TRUE(waitForPage(w));
        return w;
    }
};

// ---------------------------------------------------------------- start-up

TEST_F(DesktopTest, FirstLaunchTakesTheSettingOrMakesTheFolderInTheDataFolder)
{
    // Each case is a complete start of the application, once with a stored folder and once with
    // empty settings.
    struct Case {
        bool withSetting;
    };
    for (const Case c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.withSetting ? "setting" : "no setting");
        // The default folder is removed before each start, so finding it afterwards proves that
        // the application made it and not an earlier run.
        const QString made = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).first() +
                             QStringLiteral("/Kestrova");
        QDir(made).removeRecursively();
        // The application goes before the settings are emptied and refilled, so no running
        // instance works with them meanwhile. launch() then starts from exactly what the case
        // stored.
        app.reset();
        QSettings().clear();
        if (c.withSetting)
            defaults::setObject(DefaultsKey::KestrovaFolder, kestrova);
        launch();
        ASSERT_NE(app->startingPointWindow(), nullptr) << "shown unless HideStartingPoint is 1";
        MyController* w = open();
        const QString expected = c.withSetting ? kestrova : made;
        // The status text arrives some time after the window opens, so it is polled for up to five
        // seconds before being compared in full.
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->ui()->myStatusBar->text().startsWith(QStringLiteral("Kestrova folder:")); }, 5000));
        EXPECT_EQ(w->ui()->myStatusBar->text(), QStringLiteral("Kestrova folder: ") + expected);
        EXPECT_EQ(defaults::stringForKey(DefaultsKey::KestrovaFolder), expected);
        EXPECT_TRUE(QFileInfo(expected).isDir());
        // The fixture records exit codes in this list; empty means the start did not end the
        // application.
        EXPECT_TRUE(terminated.isEmpty());
        // The starting-point window hides as a document window appears.
        if (app->startingPointWindow()) {
            // The window may be gone altogether by now, which is as good as hidden, so it is
            // checked only while it exists.
            EXPECT_FALSE(app->startingPointWindow()->isVisible());
        }
    }
}

// A refused folder brings up a modal alert whose Exit button ends the application with code 1. The
// refused folder is not stored, so the next start still has the earlier one.
TEST_F(DesktopTest, AKestrovaFolderThatCannotServeEndsTheApplicationWithItsReason)
{
    // A plain file where a folder is expected: nothing can be written into it, so the write
    // permission message is the one shown.
    const QString file = dir.filePath(QStringLiteral("a file"));
    ASSERT_TRUE(writeTestFile(file, "x"));
    const QString shared = dir.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(shared));
    // Set with chmod because a mode given at creation would be narrowed by the umask. 0777 lets
    // others write and lacks the sticky bit, the combination that is refused.
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0777), 0);
    const struct {
        QString folder;
        QString reason;
    } cases[] = {
        {file, QStringLiteral("No write permission in this folder!")},
        // Others could plant pages in it: refused as at start-up.
        {shared, QStringLiteral("Other users can write into this folder!\n\nPlease choose a Kestrova Folder that only "
                                "you can write into, or give this one the sticky bit (chmod +t).")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        // Without this the second case would find the exit code of the first as well, and the
        // comparison with a single 1 would fail.
        terminated.clear();
        MyController* w = open();
        QStringList shown;
        // setRepairFolder returns only when the alert has closed, so the answer has to be
        // scheduled before the call. The timer fires in the alert's own event loop, copies the
        // texts and then presses Exit.
        QTimer::singleShot(300, [&] {
            auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(alert, nullptr);
            shown = {alert->text(), alert->informativeText()};
            // The button is found by its label, as a user would find it. Its click is what lets
            // setRepairFolder return.
            for (QAbstractButton* b : alert->buttons())
                if (b->text() == QLatin1String("Exit"))
                    b->click();
        });
        w->setRepairFolder(c.folder);
        EXPECT_EQ(shown, (QStringList{QStringLiteral("Sorry, Kestrova cannot continue"), c.reason}));
        EXPECT_EQ(terminated, QList<int>{1});
        EXPECT_EQ(defaults::stringForKey(DefaultsKey::KestrovaFolder), kestrova) << "the setting is kept";
    }
}

// The order of the cases carries the test: 120 is recent enough, 86 brings the warning, and 80 is
// older still but stays silent because the warning has been given.
TEST_F(DesktopTest, AnOldWebEngineIsMentionedOnce)
{
    struct Case {
        int version;
        bool warned;
    };
    for (const Case& c : {Case{120, false}, Case{86, true}, Case{80, false}}) {
        SCOPED_TRACE(c.version);
        bool shown = false;
        // Scheduled before the call, as the alert would block it. The timer also fires when no
        // alert appears, and then leaves shown false.
        QTimer::singleShot(300, [&] {
            if (auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown = alert->text() == QLatin1String("Kestrova is best seen with Safari 4");
                alert->accept();
            }
        });
        app->checkWebKit(c.version);
        // The wait must outlast the 300 ms timer. When no alert is shown the call returns at once,
        // and the timer's lambda still refers to shown, which ends with this round of the loop.
        QTest::qWait(400);
        EXPECT_EQ(shown, c.warned);
    }
    // The stored key is the program's memory of having warned.
    EXPECT_TRUE(defaults::contains(DefaultsKey::SafariWarning));
}

// The chosen folder already holds a history. Switching to it must adopt the folder without writing
// a new history over the old one.
TEST_F(DesktopTest, ChangingTheKestrovaFolderKeepsItsHistoryFile)
{
    MyController* w = open();
    const QString chosen = dir.filePath(QStringLiteral("Chosen"));
    QDir().mkpath(chosen);
    ASSERT_TRUE(writeTestFile(chosen + QStringLiteral("/history.plist"), "<plist>kept</plist>"));
    // selectRepairFolder stays inside the chooser until it closes, so the steps that fill it in
    // are scheduled first.
    QTimer::singleShot(300, [chosen] {
        // The chooser may hang below the application object or below one of the top-level windows,
        // so both places are searched by its object name.
        auto* chooser = qApp->findChild<QFileDialog*>(QStringLiteral("kestrovaFolderChooser"));
        for (QWidget* top : QApplication::topLevelWidgets())
            if (!chooser)
                chooser = top->findChild<QFileDialog*>(QStringLiteral("kestrovaFolderChooser"));
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(chooser->windowTitle(), QStringLiteral("Select the Kestrova Folder..."));
        // This is the name Qt gives the line edit of its own file dialog. A native dialog would
        // have no such child, and the test would stop here.
        auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        name->setText(chosen);
        // accept() is a protected slot of QFileDialog, so it is invoked by name through the
        // meta-object.
        QMetaObject::invokeMethod(chooser, "accept");
    });
    w->selectRepairFolder();
    EXPECT_EQ(defaults::stringForKey(DefaultsKey::KestrovaFolder), chosen);
    EXPECT_EQ(w->ui()->myStatusBar->text(), QStringLiteral("Kestrova folder: ") + chosen);
    QFile history(chosen + QStringLiteral("/history.plist"));
    ASSERT_TRUE(history.open(QIODevice::ReadOnly));
    // Compared byte for byte, so that even a rewrite with equivalent content would be noticed.
    EXPECT_EQ(history.readAll(), QByteArray("<plist>kept</plist>"));
}

// ---------------------------------------------------------------- a diagnostic

TEST_F(DesktopTest, TheDamagedSampleIsDiagnosedInAWindow)
{
    MyController* w = open();
    // The names of the state item's images in the order they were announced, recorded from before
    // the start so that the first change is not missed.
    QStringList states;
    QObject::connect(w, &MyController::stateChanged, [&](const QString& s) { states.append(s); });
    int refreshesWhileRunning = 0;
    // engineRunning() adds 1 or 0, so only refreshes that happen during the run are counted. One
    // refresh at the end would leave the sum at zero.
    QObject::connect(w, &MyController::findingsRefreshed, [&] { refreshesWhileRunning += w->engineRunning(); });
    QList<double> progress;
    QTimer sampler;
    // The bar is empty again when the diagnostic ends, so its way there can only be seen by
    // sampling it every 20 ms.
    QObject::connect(&sampler, &QTimer::timeout, [&] { progress.append(w->ui()->brokenFileFieldOutlet->progress()); });
    sampler.start(20);

    w->selectBrokenFile(samplePath());
    // Returns once the next step has been proposed, so the state, the table and the strip below
    // are checked in their final form.
    ASSERT_TRUE(waitUntilProposed(w));
    sampler.stop();

    // The state item turned to Stop while it ran and back when it ended.
    ASSERT_GE(states.size(), 2);
    EXPECT_TRUE(states.contains(QStringLiteral("StopButton")));
    EXPECT_EQ(states.last(), QStringLiteral("FileDone"));
    EXPECT_EQ(w->stateImage(), QStringLiteral("FileDone"));
    // The broken-file field showed the progress, and is back to an empty bar.
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double p) { return p > 0.05 && p < 0.95; }));
    EXPECT_EQ(w->ui()->brokenFileFieldOutlet->progress(), 0.0);
    EXPECT_GE(refreshesWhileRunning, 1) << "findings arrive while the engine runs";

    // Findings, sorted by relevance, the first showing 5.
    ASSERT_EQ(w->currentFlavor(), MyController::Flavor::Findings);
    const int rows = w->ui()->myFindingsTable->model()->rowCount();
    ASSERT_GE(rows, 2);
    auto* model = w->ui()->myFindingsTable->model();
    // Column 1 holds the relevance as displayed, scaled so that the top finding shows 5.
    EXPECT_FLOAT_EQ(model->index(0, 1).data().toFloat(), 5.0f);
    for (int r = 1; r < rows; ++r)
        EXPECT_LE(model->index(r, 1).data().toFloat(), model->index(r - 1, 1).data().toFloat()) << r;
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Finding"));
    EXPECT_TRUE(w->runningTasks().isEmpty());

    // The continuation strip proposes the next step.
    EXPECT_TRUE(w->continuationPaneShown());
    // Which step is proposed depends on what the diagnostic found, so the test accepts one of four
    // states and then holds the strip to that state's row. leftId is both the button's alternate
    // title and the object name of the tab it opens.
    struct Proposal {
        quint32 state;
        QString left, leftId, right, text;
    };
    const QList<Proposal> proposals = {
        {3, QStringLiteral("Repair"), QStringLiteral("Repair"), QString(),
         QStringLiteral("If the Preview picture is not satisfactory, you can try several options to improve it.")},
        {10, QStringLiteral("Improve Preview"), QStringLiteral("NoPreview"), QStringLiteral("Repair"),
         QStringLiteral("Video Preview can work better if you provide a good file recorded with the same settings as the damaged one.")},
        {0x20, QStringLiteral("Repair"), QStringLiteral("Repair"), QString(),
         QStringLiteral("Neither can Kestrova propose a preview for the type of media found.")},
        {4, QStringLiteral("Human Inspection"), QStringLiteral("HumanDiagnostic"), QStringLiteral("Manual Scan"), QString()},
    };
    // A state without a row here fails with its number printed, before the iterator is used.
    const auto p = std::find_if(proposals.begin(), proposals.end(),
                                [&](const Proposal& x) { return x.state == w->continuationState(); });
    ASSERT_NE(p, proposals.end()) << w->continuationState();
    EXPECT_EQ(w->ui()->myLeftContinuationButton->text(), p->left);
    EXPECT_EQ(w->ui()->myLeftContinuationButton->alternateTitle(), p->leftId);
    EXPECT_TRUE(w->ui()->myLeftContinuationButton->isSelectedTab());
    // The second button appears only where the row names one: hidden for state 3, and shown as
    // Repair for state 10.
    EXPECT_EQ(w->ui()->myRightContinuationButton->isVisible(), !p->right.isEmpty());
    if (!p->right.isEmpty()) {
        EXPECT_EQ(w->ui()->myRightContinuationButton->text(), p->right);
    }
    EXPECT_EQ(w->ui()->myContinuationTabView->currentWidget()->objectName(), p->leftId);
    if (!p->text.isEmpty()) {
        // State 10 has its explanation in a label of its own, while 3 and 0x20 share another.
        // State 4 has no text in its row and is left out.
        const QString shown = p->state == 10 ? w->ui()->myNoPreviewText->text() : w->ui()->myCanImproveText->text();
        EXPECT_EQ(shown, p->text);
    }

    // The summary page shows its score and paragraph through the bridge: a
    // score and paragraph changed in the window's record (not those written into the page) are shown.
    int summary = -1;
    // Finds the summary by its key and not by its position, as sorting by relevance decides the
    // row. It stays at -1 if no finding has a summary.
    for (int r = 0; r < rows; ++r)
        if (w->findingsShown()[r].contains(FindingSummaryKey))
            summary = r;
    ASSERT_GE(summary, 0);
    // The Record obtained here refers to the window's own data, so the two values set on it are
    // what the bridge answers from now on. The page text inside the record is left as it was.
    Record record = w->findingsShown()[summary];
    ASSERT_FALSE(record.string(FindingSummaryKey).isEmpty());
    record.setValue(FindingStatusKey, 42);
    record.setValue(FindingSummaryKey, QStringLiteral("<b>Told by the window.</b>"));
    // Taken before the page is shown again. A higher count afterwards proves that the page asked
    // the window for its values.
    const int bridgeCalls = w->bridge()->callCount();
    auto* table = w->ui()->myFindingsTable;
    // Another row first, so that clicking the summary is a change of row.
    const int other = summary == 0 ? 1 : 0;
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(model->index(other, 0)).center());
    ASSERT_TRUE(waitForPage(w));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(model->index(summary, 0)).center());
    ASSERT_TRUE(waitForPage(w));
    QWebEnginePage* page = w->ui()->myWebView->page();
    // The page's script fills in the score after loading, so it is polled. The old score or an
    // empty element may be there first.
    EXPECT_TRUE(QTest::qWaitFor([&] { return evaluate(page, QStringLiteral("document.getElementById('score').textContent")) == QLatin1String("42"); }, 10000));
    const QString paragraph = evaluate(page, QStringLiteral("document.getElementById('summary').textContent"));
    // textContent leaves out tags, so plain words without the b element show that the paragraph
    // was inserted as markup and not as literal text.
    EXPECT_EQ(paragraph, QStringLiteral("Told by the window."));
    EXPECT_GT(w->bridge()->callCount(), bridgeCalls);

    // Selecting another row shows that row's page.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(model->index(other, 0)).center());
    ASSERT_TRUE(waitForPage(w));
    const QString name = w->findingsShown()[other].string(FindingNameKey);
    // A finding without a page shows the preview instead, so the comparison of page texts makes
    // sense only for a row that has a template.
    if (!w->findingsShown()[other].string(FindingTemplateKey).isEmpty()) {
        EXPECT_FALSE(w->previewShown());
        EXPECT_NE(evaluate(page, QStringLiteral("document.body.innerText")), paragraph);
    }
    EXPECT_EQ(w->selectedRow(), other);
    EXPECT_TRUE(w->userChoice());

    // The result was saved, and reopened in a window of its own it shows the same findings.
    const QString caseFile = kestrova + QStringLiteral("/damaged-sample/upload-tmp/case.plist");
    ASSERT_TRUE(QFileInfo::exists(caseFile));
    // Opening the saved case loads its findings and creates an engine from the file map, but runs
    // no new diagnostic. The checks below tell these apart.
    MyController* again = open(caseFile);
    ASSERT_EQ(again->currentFlavor(), MyController::Flavor::Findings);
    QStringList before, after;
    for (const Record& r : w->findingsShown())
        before.append(r.string(FindingNameKey));
    for (const Record& r : again->findingsShown())
        after.append(r.string(FindingNameKey));
    // Compares names in order, so a finding lost, added or sorted differently by saving and
    // loading would show.
    EXPECT_EQ(after, before);
    EXPECT_NE(again->engine(), nullptr) << "its file map was found";
    EXPECT_FALSE(again->engineRunning());
    EXPECT_TRUE(again->pageTrusted());
}

// Stopping has two phases: the click disables the actions at once, and the end of the engine later
// brings back the idle state. Each phase is checked separately.
TEST_F(DesktopTest, StoppingInTheMiddleReturnsToIdleAndEndsTheChildren)
{
    MyController* w = open();
    w->selectBrokenFile(samplePath());
    // Progress above 0.06 makes sure the stop meets an analysis well under way and not one that
    // has barely started. The last term ends the wait, so a sample that finishes too early would
    // time out here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->engineRunning() && w->ui()->brokenFileFieldOutlet->progress() > 0.06; }, 60000));
    EXPECT_TRUE(w->ui()->actionStop->isEnabled());
    EXPECT_FALSE(w->ui()->actionOpen->isEnabled());
    QTest::mouseClick(stateItem(w), Qt::LeftButton);
    // Read directly after the click, without running the event loop: the window must show the
    // abort before the engine has reacted to it.
    EXPECT_EQ(w->ui()->myStatusBar->text(), QStringLiteral("Aborting diagnostic..."));
    EXPECT_FALSE(w->ui()->actionStop->isEnabled());
    EXPECT_FALSE(stateItem(w)->isEnabled()) << "no action while the abort is in progress";
    // The engine ends in its own time, and only then does the state item change.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->stateImage() == QLatin1String("FileDone"); }, 60000));
    EXPECT_EQ(w->ui()->myStatusBar->text(), QStringLiteral("Diagnostic aborted"));
    EXPECT_TRUE(stateItem(w)->isEnabled());
    EXPECT_TRUE(w->ui()->actionOpen->isEnabled());
    EXPECT_EQ(w->engine(), nullptr);
    // An aborted diagnostic must not be saved; the missing case.plist at the end of the test is
    // the visible effect.
    EXPECT_TRUE(w->notPersistent());
    // Child processes can outlive the change of state for a moment, so they are polled. If some
    // remain, their list is printed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return childProcesses().isEmpty(); }, 20000)) << childProcesses().join(u' ').toStdString();
    // Nothing is proposed, now or later.
    QTest::qWait(1500);
    EXPECT_EQ(w->continuationState(), 0u);
    EXPECT_FALSE(w->continuationPaneShown());
    EXPECT_FALSE(QFileInfo::exists(kestrova + QStringLiteral("/damaged-sample/upload-tmp/case.plist")));
}

// The same setting is stored in both kinds of build, and the branch taken depends only on how the
// program was built.
TEST_F(DesktopTest, TheTinkerModeExistsOnlyInDeveloperBuilds)
{
    // Set by anyone; only a build with the developer modes shows the preview pane
    // at a stop and keeps the stopped engine.
    defaults::setObject(DefaultsKey::Tinker, 1);
    MyController* w = open();
    w->selectBrokenFile(samplePath());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->engineRunning() && w->ui()->brokenFileFieldOutlet->progress() > 0.06; }, 60000));
    QTest::mouseClick(stateItem(w), Qt::LeftButton);
    if (developer::modesBuilt()) {
        // The developer build proposes state 3 and opens the strip straight from the click, before
        // the engine has come to its end.
        EXPECT_EQ(w->continuationState(), 3u);
        EXPECT_TRUE(w->continuationPaneShown());
        EXPECT_EQ(w->ui()->myLeftContinuationButton->text(), QStringLiteral("Repair"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w->engineRunning(); }, 60000));
        // The stopped engine is kept: its results stay shown, nothing is reset.
        EXPECT_NE(w->engine(), nullptr);
        EXPECT_NE(w->ui()->myStatusBar->text(), QStringLiteral("Diagnostic aborted"));
    } else {
        EXPECT_EQ(w->ui()->myStatusBar->text(), QStringLiteral("Aborting diagnostic..."));
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->stateImage() == QLatin1String("FileDone"); }, 60000));
        EXPECT_EQ(w->ui()->myStatusBar->text(), QStringLiteral("Diagnostic aborted"));
        // Here the stop behaves like an ordinary one: the setting changes nothing, the engine is
        // released and the result counts as not to be saved.
        EXPECT_EQ(w->engine(), nullptr);
        EXPECT_TRUE(w->notPersistent());
    }
}

TEST_F(DesktopTest, ClosingOrQuittingWithATaskRunningAsksFirst)
{
    // Closing a window and quitting must put the same question and react to its answers alike, so
    // both run through the same steps, each with a window of its own.
    enum class How { Close, Quit };
    for (How how : {How::Close, How::Quit}) {
        SCOPED_TRACE(how == How::Close ? "close" : "quit");
        MyController* w = open();
        // Becomes null when the document is destroyed. That is how the test sees the window go
        // without touching a pointer that may dangle.
        QPointer<Request> document = w->document();
        w->selectBrokenFile(samplePath());
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->engineRunning(); }, 10000));
        // A child of the window's, as the sample extraction starts one; it outlasts the diagnostic.
        SubprocessPtr child = Subprocess::start(SubprocessSpec{QStringLiteral("sleep"), {QStringLiteral("60")}});
        ASSERT_TRUE(child);
        // The third argument is the task's owner. Null ties the child to no analysis, so the end
        // of the diagnostic does not take it off the list.
        w->registerTask(child, QStringLiteral("extracting a sample"), nullptr);
        const auto ask = [&] {
            if (how == How::Close)
                w->closeWindow();
            else
                app->requestQuit();
        };
        ask();
        // The sheet does not block, so ask() has returned with it open and it can be read right
        // away. It is held weakly because it disappears once answered.
        QPointer<QMessageBox> sheet = w->currentSheet();
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->text(), QStringLiteral("A task is in progress"));
        // The diagnostic may have tasks of its own registered, so the expected phrase is taken
        // from the window's list and not fixed to the extraction.
        EXPECT_EQ(sheet->informativeText(),
                  QStringLiteral("Are you sure you want to quit? Kestrova is currently %1. If you quit now, it will not "
                                 "complete the task.")
                      .arg(w->runningTasks().first()));
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        // "Don't Quit": nothing changes.
        answer(sheet, QStringLiteral("Don't Quit"));
        // Lets the answer work through the event loop; a close wrongly set off by it would have
        // happened by the checks below.
        QTest::qWait(50);
        EXPECT_TRUE(document);
        EXPECT_TRUE(w->isVisible());
        EXPECT_TRUE(child->isRunning());
        // "Quit": the tasks end and the window closes.
        ask();
        sheet = w->currentSheet();
        ASSERT_TRUE(sheet);
        answer(sheet, QStringLiteral("Quit"));
        // The window goes only after the running diagnostic and its tasks have ended, hence the
        // long limit.
        ASSERT_TRUE(QTest::qWaitFor([&] { return document.isNull(); }, 30000));
        EXPECT_TRUE(child->waitForFinished(5000)) << "the registered child was ended";
        // Even when the question came from quitting, the answer closes this window and records no
        // exit code. The user has to quit again.
        EXPECT_TRUE(terminated.isEmpty()) << "quitting is not resumed after the sheet";
        EXPECT_TRUE(QTest::qWaitFor([&] { return childProcesses().isEmpty(); }, 20000));
    }
}

// Registers and aborts tasks from threads other than the interface's, and expects the list to be
// right as soon as those threads have been joined.
TEST_F(DesktopTest, WorkersReachTheTaskRegistryFromTheirOwnThreads)
{
    MyController* w = open();
    // Only the address is used, as the key that ties the two tasks to one owner.
    const int owner = 0;
    SubprocessPtr child;
    std::thread worker([&] {
        child = Subprocess::start(SubprocessSpec{QStringLiteral("sleep"), {QStringLiteral("30")}});
        w->registerTask(child, QStringLiteral("extracting data"), &owner);
        // A task without a process is a stage of work that has only a description. It is listed
        // and counted like one with a child.
        w->registerTask(nullptr, QStringLiteral("searching media"), &owner);
    });
    // Joining orders the worker's writes before the reads below. Without it, child would be read
    // while the worker may still be assigning it.
    worker.join();
    ASSERT_TRUE(child);
    // Listed as soon as the worker has registered, without a turn of the event loop.
    EXPECT_EQ(w->runningTasks().size(), 2);
    EXPECT_TRUE(w->runningTasks().values().contains(QStringLiteral("extracting data")));
    EXPECT_TRUE(MyController::taskRunningInAppWithDescription(QStringLiteral("extracting data")));
    // The pointer is no real Analyzer and must not be dereferenced. It matches the tasks
    // registered under the same address, and both of them are to go, including the one without a
    // process.
    std::thread stopper([&] { w->abortAllTasksOfAnalyzer(reinterpret_cast<Analyzer*>(const_cast<int*>(&owner))); });
    stopper.join();
    EXPECT_TRUE(child->waitForFinished(5000)) << "the registry ended the child";
    // Empty right after the join, so the abort takes tasks off the list itself and does not leave
    // that to a later event.
    EXPECT_TRUE(w->runningTasks().isEmpty());
    EXPECT_FALSE(MyController::taskRunningInAppWithDescription(QStringLiteral("extracting data")));
}

TEST_F(DesktopTest, AChildThatEndedBeforeTheWindowListedItStaysATaskUntilItsOwnerForgetsIt)
{
    // A copy of a small file may end before the window lists it; the tool
    // goes on (its script is still to run) and quitting must still ask.
    MyController* w = open();
    SubprocessPtr copy = Subprocess::start(SubprocessSpec{QStringLiteral("true"), {}});
    ASSERT_TRUE(copy);
    // Makes certain that the process is over before it is registered, which is the order this test
    // is about.
    ASSERT_TRUE(copy->waitForFinished(5000));
    w->registerTask(copy, QStringLiteral("patching a file"), nullptr);
    // The list goes by registration, not by whether the process is alive.
    EXPECT_EQ(w->runningTasks().values(), QStringList{QStringLiteral("patching a file")});
    app->requestQuit();
    QPointer<QMessageBox> sheet = w->currentSheet();
    ASSERT_TRUE(sheet);
    answer(sheet, QStringLiteral("Don't Quit"));
    // The owner's word, not the end of the process, takes the task off. The process pointer
    // identifies it.
    w->taskEnded(copy.get());
    EXPECT_TRUE(w->runningTasks().isEmpty());
}

// Deleting the document takes its window along while the analysis thread still works for it. The
// destructor has to wait for that thread, or it would use objects already destroyed.
TEST_F(DesktopTest, ADocumentDestroyedWhileDiagnosingWaitsForItsThread)
{
    MyController* w = open(samplePath());
    // After the deletion w dangles, so the window's end is read from this pointer.
    QPointer<MyController> window = w;
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->engineRunning(); }, 10000));
    // Deleted outright, without close(), so no question is asked and nothing prepares the end
    // beforehand.
    delete w->document();
    EXPECT_TRUE(window.isNull());
    // Nothing queued by the ended analysis reaches the window that is gone.
    QTest::qWait(500);
    EXPECT_TRUE(QTest::qWaitFor([] { return childProcesses().isEmpty(); }, 20000));
}

TEST_F(DesktopTest, AFileDroppedOnAnEmptyWindowIsDiagnosed)
{
    MyController* w = open();
    QMimeData data;
    // Two files are dropped at once and the second is the one taken. The first is only a path; the
    // test creates no file for it.
    data.setUrls({QUrl::fromLocalFile(dir.filePath(QStringLiteral("first.mov"))), QUrl::fromLocalFile(samplePath())});
    // Plays both halves of a drop. A window that refuses the enter event would not be sent the
    // drop by the desktop, so the lambda stops there and answers false.
    const auto drop = [&] {
        QDragEnterEvent enter(QPoint(200, 200), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w, &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent dropped(QPointF(200, 200), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w, &dropped);
        return true;
    };
    EXPECT_TRUE(drop());
    // The path shows at once, while the engine starts a moment later and is waited for.
    EXPECT_EQ(w->ui()->brokenFileFieldOutlet->text(), samplePath());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->engineRunning(); }, 5000));
    // A window that shows a path takes no other.
    data.setUrls({QUrl::fromLocalFile(dir.filePath(QStringLiteral("other.mov")))});
    EXPECT_FALSE(drop());
    EXPECT_EQ(w->ui()->brokenFileFieldOutlet->text(), samplePath());
    // Called without a path while a diagnostic runs, this stops it, so no engine is left working
    // when the test ends.
    w->selectBrokenFile();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w->engineRunning(); }, 60000));
}

TEST_F(DesktopTest, TwoWindowsDiagnoseAtTheSameTime)
{
    const QString second = copyOfSample(QStringLiteral("cards/second-card.mov"));
    MyController* a = open(samplePath());
    MyController* b = open(second);
    // Becomes true at the first sample that finds both engines running and stays so. The overlap
    // is long over when the two proposals have arrived, so it has to be caught on the way.
    bool together = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] { together = together || (a->engineRunning() && b->engineRunning()); });
    watch.start(10);
    ASSERT_TRUE(waitUntilProposed(a));
    ASSERT_TRUE(waitUntilProposed(b));
    EXPECT_TRUE(together);
    // Answers the file name of the first finding that records one, or an empty string. It shows
    // that each window got the findings of its own file.
    const auto summaryFile = [](MyController* c) {
        for (const Record& r : c->findingsShown())
            if (r.contains(FindingFileNameKey))
                return r.string(FindingFileNameKey);
        return QString();
    };
    EXPECT_EQ(summaryFile(a), QStringLiteral("damaged-sample.mov"));
    EXPECT_EQ(summaryFile(b), QStringLiteral("second-card.mov"));
    // Each case lies in a subfolder named after its file without the extension, so the two
    // diagnostics write to separate places.
    EXPECT_TRUE(QFileInfo::exists(kestrova + QStringLiteral("/damaged-sample/upload-tmp/case.plist")));
    EXPECT_TRUE(QFileInfo::exists(kestrova + QStringLiteral("/second-card/upload-tmp/case.plist")));
    // Windows are cascaded from the first one's corner.
    EXPECT_EQ(b->pos() - a->pos(), QPoint(22, 22));
}

// clip.mov and clip.MOV come from different folders but both lead to the repair subfolder clip.
// The second window has to be refused while the first one holds that name.
TEST_F(DesktopTest, TwoWindowsNeverShareARepairSubfolder)
{
    const QString first = copyOfSample(QStringLiteral("a/clip.mov"));
    const QString second = copyOfSample(QStringLiteral("b/clip.MOV"));
    MyController* a = open(first);
    // The first diagnostic must be running, and so holding the subfolder, before the second window
    // asks for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->engineRunning(); }, 10000));
    MyController* b = open(second);
    // The diagnostic of an opened file starts a moment after the window does, so a spy attached
    // here still catches the sheet.
    QSignalSpy sheets(b, &MyController::sheetShown);
    ASSERT_TRUE(sheets.wait(5000));
    EXPECT_EQ(sheets.first().first().toString(), QStringLiteral("Conflicting names. Aborted"));
    EXPECT_EQ(b->currentSheet()->informativeText(),
              QStringLiteral("Cannot create a folder to repair this file as the name is already used. Please change the "
                             "Kestrova Folder in main window and retry."));
    EXPECT_EQ(b->engine(), nullptr);
    // The refusal leaves the second window as if no diagnostic had been asked for, ready for
    // another try.
    EXPECT_EQ(b->stateImage(), QStringLiteral("NewFile"));
    // Once the first window has closed, the folder is free again.
    ASSERT_TRUE(waitUntilProposed(a));
    QPointer<Request> gone = a->document();
    a->closeWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 30000));
    // The sheet is put away before the retry. repair() then starts on the path the window still
    // shows, with no new choice of file.
    b->currentSheet()->accept();
    b->repair();
    EXPECT_TRUE(b->engineRunning());
    EXPECT_TRUE(waitUntilProposed(b));
}

// ---------------------------------------------------------------- saved results

TEST_F(DesktopTest, AResultFileShowsTheFindingsThatFitAndSkipsTheRest)
{
    // The case lies in upload-tmp and its file map one folder above, the layout a diagnostic
    // leaves behind.
    const QString sub = kestrova + QStringLiteral("/card");
    QDir().mkpath(sub + QStringLiteral("/upload-tmp"));
    const QString result = sub + QStringLiteral("/upload-tmp/case.plist");
    // Four of the eight entries fit. Refused are the bare string, the numeric name, the relevance
    // given as text and the page given as a list. A whole number as relevance and an empty page
    // are accepted, as Frames Preview shows.
    const QVariantList list = {
        finding(QStringLiteral("Media: H264"), 1.4, QStringLiteral("<p>h264</p>")),
        QStringLiteral("not a record"),
        finding(42, 9.0, QStringLiteral("<p>a number for a name</p>")),
        finding(QStringLiteral("Relevance as text"), QStringLiteral("9"), {}),
        finding(QStringLiteral("Page as a list"), 9.0, QVariantList{1, 2}),
        finding(QStringLiteral("Repair"), 3.5, QStringLiteral("<p id='s'>summary</p>")),
        finding(QStringLiteral("Frames Preview"), qint64(0), QString()),
        finding(QStringLiteral("Alien data"), 0.7, QStringLiteral("<p>alien</p>")),
    };
    ASSERT_TRUE(plist::writeFile(result, list));
    ASSERT_TRUE(plist::writeFile(sub + QStringLiteral("/fileMap.plist"), QVariantList{}));
    MyController* w = open(result);
    auto* model = w->ui()->myFindingsTable->model();
    ASSERT_EQ(model->rowCount(), 4);
    // Sorted by relevance; 3.5, 1.4 and 0.7 show as 5, 2 and 1.
    const QList<QPair<QString, float>> expected = {
        {QStringLiteral("Repair"), 5.0f}, {QStringLiteral("Media: H264"), 2.0f}, {QStringLiteral("Alien data"), 1.0f},
        {QStringLiteral("Frames Preview"), 0.0f}};
    // The highest relevance is scaled to 5 and the rest in proportion: 1.4 × 5 / 3.5 = 2 and 0.7 ×
    // 5 / 3.5 = 1. The refused entries with 9.0 must not take part, or the top row would show less
    // than 5.
    for (int r = 0; r < expected.size(); ++r) {
        EXPECT_EQ(model->index(r, 0).data().toString(), expected[r].first);
        EXPECT_NEAR(model->index(r, 1).data().toFloat(), expected[r].second, 1e-5);
    }
    EXPECT_TRUE(w->pageTrusted());
    ASSERT_NE(w->engine(), nullptr);
    // A finding without a page shows the preview instead.
    auto* table = w->ui()->myFindingsTable;
    // Row 3 is Frames Preview, sorted last by its relevance of 0. Clicking row 0 afterwards shows
    // that a page replaces the preview again.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(model->index(3, 0)).center());
    EXPECT_TRUE(w->previewShown());
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(model->index(0, 0)).center());
    EXPECT_FALSE(w->previewShown());
}

// A file that cannot be read as findings still opens a results window, only an empty one, and does
// not fall back to the welcome pages or a diagnostic.
TEST_F(DesktopTest, APlistThatIsNotAListOfFindingsShowsNone)
{
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // Three are well-formed lists of the wrong kind and two are no property lists at all. The
    // garbage is given with its length of 10, as it begins with a NUL byte at which a C string
    // would end.
    const QList<Case> cases = {
        {"a dictionary", plist::serialize(QVariantMap{{FindingNameKey, QStringLiteral("x")}})},
        {"a string", plist::serialize(QStringLiteral("findings"))},
        {"a list of numbers", plist::serialize(QVariantList{1, 2, 3})},
        {"not a property list", QByteArray("\x00\xff garbage", 10)},
        {"empty", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name becomes the file name with hyphens for blanks, for example
        // a-dictionary.plist.
        const QString path = dir.filePath(QStringLiteral("%1.plist").arg(QString::fromLatin1(c.name).replace(u' ', u'-')));
        ASSERT_TRUE(writeTestFile(path, c.bytes));
        MyController* w = open(path);
        EXPECT_EQ(w->currentFlavor(), MyController::Flavor::Findings);
        EXPECT_EQ(w->ui()->myFindingsTable->model()->rowCount(), 0);
        EXPECT_EQ(w->engine(), nullptr) << "no file map beside it";
        w->document()->close();
    }
}

TEST_F(DesktopTest, AResultFileFromElsewhereIsShownWithoutScriptsOrBridge)
{
    // own tells whether the result counts as Kestrova's, which decides over scripts and bridge
    // alike.
    struct Case {
        QString folder;
        bool own;
    };
    const QList<Case> cases = {
        {kestrova + QStringLiteral("/card/upload-tmp"), true},
        {dir.filePath(QStringLiteral("elsewhere/card/upload-tmp")), false},
        // Beside the history, not in a repair subfolder.
        {kestrova, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        QDir().mkpath(c.folder);
        const QString result = c.folder + QStringLiteral("/case.plist");
        // The page reports through its title: it stays "page" without scripts and becomes "scripts
        // ran" with them, so the view itself shows which way it was loaded.
        const QString page = QStringLiteral(
            "<html><head><title>page</title><script>document.title = 'scripts ran';</script></head><body>x</body></html>");
        ASSERT_TRUE(plist::writeFile(result, QVariantList{finding(QStringLiteral("Repair"), 3.0, page)}));
        MyController* w = open(result);
        // Either the fixture's own wait or a title on the view is taken as the page having
        // arrived.
        ASSERT_TRUE(waitForPage(w) || QTest::qWaitFor([&] { return !w->ui()->myWebView->title().isEmpty(); }, 5000));
        EXPECT_EQ(w->pageTrusted(), c.own);
        // The setting and the title are both checked: one says what the view was told, the other
        // what the page could really do.
        EXPECT_EQ(w->ui()->myWebView->page()->settings()->testAttribute(QWebEngineSettings::JavascriptEnabled), c.own);
        EXPECT_TRUE(QTest::qWaitFor([&] { return w->ui()->myWebView->title() == (c.own ? "scripts ran" : "page"); }, 5000))
            << w->ui()->myWebView->title().toStdString();
        w->document()->close();
    }
}

TEST_F(DesktopTest, APageLongerThanTheViewTakesAsTextIsShownWithItsBridge)
{
    const QString sub = kestrova + QStringLiteral("/card/upload-tmp");
    QDir().mkpath(sub);
    // Over 2 MB of table, as a long file map makes, and a script that asks the window.
    QString page = QStringLiteral(
        "<html><head><title>long</title><link rel='stylesheet' href='style.css'><script>"
        "document.addEventListener('DOMContentLoaded', function () {"
        " var c = window.MyController;"
        " if (!c) { document.title = 'no bridge'; return; }"
        " c.getClipInformation_('FindingNameKey', function (v) {"
        "  document.title = 'bridge:' + v + ':' + document.querySelectorAll('td').length + ':' +"
        "   getComputedStyle(document.body).maxWidth; }); });"
        "</script></head><body><table>");
    // The number of rows reappears in the title as the count of cells, so a page cut short on its
    // way to the view would be noticed.
    for (int i = 0; i < 60000; ++i)
        page += QStringLiteral("<tr><td>row %1 of the long page</td></tr>").arg(i);
    page += QStringLiteral("</table></body></html>");
    // Qt WebEngine passes HTML given as text on as a data URL, which has a limit of 2 MB. The page
    // must exceed it, or the test would only exercise the way short pages take.
    ASSERT_GT(page.toUtf8().size(), 2 * 1024 * 1024);
    ASSERT_TRUE(plist::writeFile(sub + QStringLiteral("/case.plist"), QVariantList{finding(QStringLiteral("Repair"), 3.0, page)}));
    // The file of a long page goes into a temporary folder made for the first
    // one: a window without such a page leaves no folder behind in the system's
    // temporary folder, even when its program is killed and cleans nothing up.
    QTemporaryDir temporary;
    // Kept for the end of the test. The temporary folder above was made before the switch, so it
    // does not lie within itself.
    const QByteArray systemTemporary = qgetenv("TMPDIR");
    qputenv("TMPDIR", temporary.path().toUtf8());
    // Lists the folders made for long pages by their name pattern. With TMPDIR pointing to a fresh
    // folder, none from another program can be among them.
    const auto pageFolders = [&temporary] {
        return QDir(temporary.path()).entryList({QStringLiteral("Kestrova-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    };
    MyController* empty = open();
    EXPECT_EQ(pageFolders(), QStringList()) << "a window showing short pages only";
    delete empty->document();
    MyController* w = open(sub + QStringLiteral("/case.plist"));
    auto* table = w->ui()->myFindingsTable;
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(0, 0)).center());
    // The title gets this beginning only after the bridge has answered. Loading 60000 rows takes a
    // while, hence the limit of 20 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->ui()->myWebView->title().startsWith(QLatin1String("bridge:")); }, 20000))
        << w->ui()->myWebView->title().toStdString();
    // The guide's style sheet applies (its body is 46em wide at 13px).
    EXPECT_EQ(w->ui()->myWebView->title(), QStringLiteral("bridge:Repair:60000:598px"));
    const QStringList folders = pageFolders();
    ASSERT_EQ(folders.size(), 1);
    // The page is really served from a file, inside the one folder made for this window.
    EXPECT_TRUE(QFile::exists(temporary.filePath(folders[0] + QStringLiteral("/page.html"))));
    // Gone with the window.
    delete w->document();
    EXPECT_EQ(pageFolders(), QStringList());
    // A null value means the variable was not set at all, which differs from being set but empty,
    // so each is restored in its own way.
    if (systemTemporary.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", systemTemporary);
}

// ---------------------------------------------------------------- the page bridge

TEST_F(DesktopTest, OnlyKestrovasOwnPagesReachTheBridge)
{
    // The title tells three outcomes apart: "page" if no script ran, "no bridge" if scripts ran
    // without the object, and "bridge:" with the finding's name if the window answered.
    const QString script = QStringLiteral(
        "<html><head><title>page</title><script>document.addEventListener('DOMContentLoaded', function () {"
        " var c = window.MyController;"
        " if (!c) { document.title = 'no bridge'; return; }"
        " c.getClipInformation_('FindingNameKey', function (v) { document.title = 'bridge:' + v; }); });"
        "</script></head><body>page</body></html>");
    struct Case {
        QString file;
        bool answered;
    };
    // Only a page inside a repair subfolder is answered. One directly in the Kestrova Folder is
    // treated like one from elsewhere.
    const QList<Case> cases = {
        {kestrova + QStringLiteral("/card/page.html"), true},
        {dir.filePath(QStringLiteral("elsewhere/page.html")), false},
        {kestrova + QStringLiteral("/page.html"), false},
    };
    const QString sub = kestrova + QStringLiteral("/card/upload-tmp");
    QDir().mkpath(sub);
    ASSERT_TRUE(plist::writeFile(sub + QStringLiteral("/case.plist"),
                                 QVariantList{finding(QStringLiteral("Repair"), 3.0, QStringLiteral("<p>r</p>"))}));
    MyController* w = open(sub + QStringLiteral("/case.plist"));
    // A saved result opens with no row selected, so the click that follows is a real change of
    // row.
    ASSERT_EQ(w->selectedRow(), -1);
    auto* table = w->ui()->myFindingsTable;
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(0, 0)).center());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        QDir().mkpath(QFileInfo(c.file).absolutePath());
        ASSERT_TRUE(writeTestFile(c.file, script.toUtf8()));
        {
            // The page is shown with its row still selected, so a bridge would answer.
            QSignalBlocker block(table->selectionModel());
            // With the selection's signals blocked, selecting the row does not load the finding's
            // own page over the one under test.
            w->displayHTMLPage(c.file);
            table->selectRow(0);
        }
        ASSERT_TRUE(waitForPage(w));
        // A page from elsewhere runs no script at all: its title stays its own.
        const QString expected = c.answered ? QStringLiteral("bridge:Repair") : QStringLiteral("page");
        EXPECT_TRUE(QTest::qWaitFor([&] { return w->ui()->myWebView->title() == expected; }, 5000))
            << w->ui()->myWebView->title().toStdString();
        // Should a foreign page reach the object still, it is not answered.
        const int calls = w->bridge()->callCount();
        // Calls the bridge directly, past the page, to show that it decides by the page now
        // displayed and does not rely on scripts being off.
        const QString answer = w->bridge()->getClipInformation_(FindingNameKey);
        EXPECT_EQ(answer, c.answered ? QStringLiteral("Repair") : QString());
        // A refused call is not counted, so the counter stands for answers given.
        EXPECT_EQ(w->bridge()->callCount(), calls + (c.answered ? 1 : 0));
    }
}

TEST_F(DesktopTest, LinksOpenOutsideOnlyForWebAndMailAfterAClick)
{
    // Takes the place of the desktop's browser and mail program, so that a link which opens
    // outside is only noted. ftp and file are caught too, to prove that they are not passed on.
    UrlRecorder recorder;
    for (const char* scheme : {"http", "https", "mailto", "ftp", "file"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");
    MyController* w = open();
    const QString share = resources::shareDirectory();
    const QString outside = dir.filePath(QStringLiteral("movie.mov"));
    ASSERT_TRUE(writeTestFile(outside, "not a movie"));
    using N = QWebEnginePage::NavigationType;
    // loads says whether the view may go there itself, and opensOutside whether the address is
    // handed to the desktop. For the refused links both are false.
    struct Case {
        QString url;
        N type;
        bool mainFrame;
        bool loads;
        bool opensOutside;
    };
    // The same kind of address appears with and without a click: a clicked web link opens outside,
    // one followed by the page itself does not. The style sheet of the guide loads, while other
    // local files do not, clicked or not.
    const QList<Case> cases = {
        {QStringLiteral("http://example.invalid/"), N::NavigationTypeLinkClicked, true, false, true},
        {QStringLiteral("https://example.invalid/a"), N::NavigationTypeLinkClicked, true, false, true},
        {QStringLiteral("mailto:someone@example.invalid"), N::NavigationTypeLinkClicked, true, false, true},
        {QStringLiteral("https://example.invalid/b"), N::NavigationTypeOther, true, false, false},
        {QStringLiteral("http://example.invalid/frame"), N::NavigationTypeLinkClicked, false, false, true},
        {QStringLiteral("ftp://example.invalid/"), N::NavigationTypeLinkClicked, true, false, false},
        {QStringLiteral("javascript:alert(1)"), N::NavigationTypeLinkClicked, true, false, false},
        {QUrl::fromLocalFile(share + QStringLiteral("/FootageHandbook/style.css")).toString(), N::NavigationTypeOther, false, true, false},
        {QUrl::fromLocalFile(outside).toString(), N::NavigationTypeLinkClicked, true, false, false},
        {QUrl::fromLocalFile(outside).toString(), N::NavigationTypeOther, true, false, false},
        {QUrl::fromLocalFile(dir.filePath(QStringLiteral("page.html"))).toString(), N::NavigationTypeLinkClicked, true, false, false},
    };
    // The user's key on the view, once it shows its first page, comes before each navigation.
    ASSERT_TRUE(waitForPage(w));
    // The web view hands its input to an inner widget, its focus proxy, which is where keys have
    // to be sent. Before that exists the view itself has to do.
    QWidget* input = w->ui()->myWebView->focusProxy() ? w->ui()->myWebView->focusProxy() : w->ui()->myWebView;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        recorder.opened.clear();
        // Shift writes nothing into the page but counts as something the user did. It is pressed
        // anew for every case, so that a refusal cannot be put down to missing input.
        QTest::keyClick(input, Qt::Key_Shift);
        // The decision is asked for directly, so nothing is fetched and the outcome does not
        // depend on a network.
        EXPECT_EQ(w->decideNavigation(QUrl(c.url), c.type, c.mainFrame), c.loads);
        EXPECT_EQ(recorder.opened.size(), c.opensOutside ? 1 : 0);
    }
    // A file navigation is not taken for a dropped file.
    EXPECT_TRUE(w->ui()->brokenFileFieldOutlet->text().isEmpty());
    EXPECT_EQ(w->engine(), nullptr);
    // A guide page opens in the help viewer; the result page stays.
    const QUrl guide = QUrl::fromLocalFile(share + QStringLiteral("/FootageHandbook/first aid.html"));
    QTest::keyClick(input, Qt::Key_Shift);
    // False means that the result view does not follow the link, although the guide page is a
    // local file it could show.
    EXPECT_FALSE(w->decideNavigation(guide, N::NavigationTypeLinkClicked, true));
    EXPECT_TRUE(HelpViewer::shared()->isVisible());
    // The viewer loads on its own time, so its title is polled.
    EXPECT_TRUE(QTest::qWaitFor([] { return HelpViewer::shared()->title() == QLatin1String("First Aid"); }, 10000))
        << HelpViewer::shared()->title().toStdString();
    // Help > Footage Handbook opens the guide's home page there.
    w->ui()->actionHandbook->trigger();
    EXPECT_TRUE(QTest::qWaitFor([] { return HelpViewer::shared()->url().fileName() == QLatin1String("home.html"); }, 10000));
    // URL handlers belong to the whole application. They are removed before the recorder goes out
    // of scope, so later tests do not send their links to it.
    for (const char* scheme : {"http", "https", "mailto", "ftp", "file"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

TEST_F(DesktopTest, APageStoresOnlyKeysTheProgramDoesNotReadItself)
{
    MyController* w = nullptr;
    // Stops the test if the helper fails fatally; its ordinary failures are only recorded.
    ASSERT_NO_FATAL_FAILURE(w = openCaseWithItsPageShown());
    ASSERT_EQ(w->selectedRow(), 0);
    struct Case {
        QString key;
        bool stored;
    };
    // Only the key unknown to the program is stored. The others name values it reads itself, such
    // as relevance, template or history, which a page could otherwise change.
    const QList<Case> cases = {
        {QStringLiteral("customerNote"), true},       {QStringLiteral("FindingRelevanceKey"), false},
        {QStringLiteral("FindingTemplateKey"), false}, {QStringLiteral("HistoryCasesKey"), false},
        {QStringLiteral("RepairSessions"), false},     {QStringLiteral("Files"), false},
        {QStringLiteral("repairedInfo"), false},       {QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        // The same text is sent for each key, so its presence under that key afterwards shows
        // whether the call was accepted.
        w->bridge()->extractClipAction_value_(c.key, QStringLiteral("from the page"));
        const Record r = w->findingsShown().first();
        EXPECT_EQ(r.value(c.key).toString() == QLatin1String("from the page"), c.stored);
        // The value has to reach the engine's findings as well as the window's, or a saved result
        // and the display would differ. A refusal must hold for both.
        EXPECT_EQ(w->engine()->findings().first().string(c.key) == QLatin1String("from the page"), c.stored);
        ASSERT_EQ(w->selectedRow(), 0) << "the row stays selected for the page's next action";
    }
    // The two keys that hold real values still have the original ones, so the refused calls
    // neither replaced nor emptied them.
    EXPECT_EQ(w->findingsShown().first().string(FindingTemplateKey), QStringLiteral("<p>r</p>"));
    EXPECT_EQ(w->findingsShown().first().value(FindingRelevanceKey).toDouble(), 3.0);
    // Arguments that are not texts are refused.
    w->bridge()->extractClipAction_value_(QStringLiteral("customerNote"), 12);
    // The number 12 was ignored and not turned into text: the note stored by the first case is
    // still there.
    EXPECT_EQ(w->findingsShown().first().string(QStringLiteral("customerNote")), QStringLiteral("from the page"));
}

TEST_F(DesktopTest, ThePagesPreviewActionShowsOnlyThePictureWithinTwoHundredthsOfItsLocation)
{
    MyController* w = nullptr;
    ASSERT_NO_FATAL_FAILURE(w = openCaseWithItsPageShown());
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::green);
    // Two pictures 20 apart, so a value lies near one of them or near neither. The later one is
    // added second and has the lower location.
    w->setPreviewImage(picture, 30.0f);
    w->setPreviewImage(picture, 10.0f);
    struct Case {
        QString value;
        float shown;  // the location shown afterwards
    };
    // The cases build on one another: a refused value leaves the location of the case before.
    // 20.00 still shows 30 and, once 10.02 has switched to 10, the last three stay there.
    const QList<Case> cases = {
        {QStringLiteral("29.99"), 30.0f},  // within 0.02
        {QStringLiteral("20.00"), 30.0f},  // no picture near: the preview stays
        {QStringLiteral("10.02"), 10.0f},
        {QStringLiteral("10.05"), 10.0f},  // past 0.02: stays
        {QStringLiteral("31"), 10.0f},     // the next picture up is no answer
        {QStringLiteral("not a number"), 10.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        w->bridge()->extractClipAction_value_(QStringLiteral("Preview"), c.value);
        EXPECT_FLOAT_EQ(w->shownLocation(), c.shown);
    }
}

TEST_F(DesktopTest, PlaybackOpensOnlyAFileOfTheKestrovaFolderWithAMoviePlayer)
{
    // A movie player of our own on the PATH notes what it was asked to play.
    const QString bin = dir.filePath(QStringLiteral("bin"));
    QDir().mkpath(bin);
    const QString log = dir.filePath(QStringLiteral("played.txt"));
    // The script appends its first argument to the log, so the log's existence shows that a player
    // was started and its content shows with what.
    ASSERT_TRUE(writeTestFile(bin + QStringLiteral("/mpv"),
                              QStringLiteral("#!/bin/sh\necho \"$1\" >> '%1'\n").arg(log).toUtf8()));
    // A file without the execute permission would be passed over in the search of the PATH.
    QFile::setPermissions(bin + QStringLiteral("/mpv"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    // Put in front, so that this mpv is found before one installed on the system. The old value is
    // restored at the end of the test.
    qputenv("PATH", bin.toUtf8() + ':' + path);

    const QString sub = kestrova + QStringLiteral("/card");
    QDir().mkpath(sub + QStringLiteral("/upload-tmp"));
    ASSERT_TRUE(plist::writeFile(sub + QStringLiteral("/upload-tmp/case.plist"),
                                 QVariantList{finding(QStringLiteral("Repair"), 3.0, QStringLiteral("<p>r</p>"))}));
    const QString movie = sub + QStringLiteral("/RepairedVideo.mov");
    const QString outside = dir.filePath(QStringLiteral("outside.mov"));
    ASSERT_TRUE(writeTestFile(movie, "movie"));
    ASSERT_TRUE(writeTestFile(outside, "movie"));
    // The link lies inside the Kestrova Folder but its target does not, so a check of the path as
    // written would let it through.
    QFile::link(outside, sub + QStringLiteral("/link.mov"));
    MyController* w = open(sub + QStringLiteral("/upload-tmp/case.plist"));
    auto* table = w->ui()->myFindingsTable;
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(0, 0)).center());
    ASSERT_TRUE(waitForPage(w));

    struct Case {
        QString file;
        bool played;
    };
    // Only the first is a regular file that really lies in the folder. The last path begins with
    // the folder's name but climbs out of it: card/.. is the folder itself and the next .. its
    // parent.
    const QList<Case> cases = {
        {movie, true},
        {outside, false},
        {sub + QStringLiteral("/link.mov"), false},
        {sub, false},
        {sub + QStringLiteral("/missing.mov"), false},
        {kestrova + QStringLiteral("/card/../../outside.mov"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        // A log left by the case before would be taken for a playback in this one.
        QFile::remove(log);
        w->bridge()->extractClipAction_value_(QStringLiteral("playbackButton"), c.file);
        if (c.played) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(log); }, 5000));
            QFile f(log);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            // The player gets the canonical path, with links and dots resolved, whatever form the
            // page used.
            EXPECT_EQ(QString::fromUtf8(f.readAll()).trimmed(), QFileInfo(c.file).canonicalFilePath());
        } else {
            // That nothing starts can only be seen by waiting. 300 ms gives a wrongly started
            // script time to write its log.
            QTest::qWait(300);
            EXPECT_FALSE(QFileInfo::exists(log));
        }
    }
    qputenv("PATH", path);
}

// ---------------------------------------------------------------- disks and folders

TEST_F(DesktopTest, PathsLieWithinAFolderByWholeComponents)
{
    // ab is the beginning of abc as text but not as a folder. A plain comparison of prefixes would
    // place abc/x within ab.
    const QString base = dir.filePath(QStringLiteral("ab"));
    QDir().mkpath(base + QStringLiteral("/x"));
    QDir().mkpath(dir.filePath(QStringLiteral("abc/x")));
    struct Case {
        QString path, folder;
        bool within;
    };
    // A folder lies within itself, with or without a closing slash, and everything lies within the
    // root. Dots are resolved before comparing: ab/x/../../abc is abc, outside ab. An empty path
    // lies nowhere.
    const QList<Case> cases = {
        {base + QStringLiteral("/x"), base, true},
        {base, base, true},
        {base + QStringLiteral("/"), base, true},
        {dir.filePath(QStringLiteral("abc/x")), base, false},
        {dir.filePath(QStringLiteral("abc")), base, false},
        {base + QStringLiteral("/x/../../abc"), base, false},
        {base, QStringLiteral("/"), true},
        {QString(), base, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MyController::pathLiesWithin(c.path, c.folder), c.within) << c.path.toStdString();
}

TEST_F(DesktopTest, FoldersAndDiskImagesAreAnsweredBeforeAnyScan)
{
    // An ordinary folder with a card's name. As it is not the root of a mounted volume, it cannot
    // be scanned as a disk.
    const QString card = dir.filePath(QStringLiteral("CARD"));
    QDir().mkpath(card);
    const QString image = dir.filePath(QStringLiteral("card.dmg"));
    ASSERT_TRUE(writeTestFile(image, "image"));
    struct Case {
        QString kestrovaFolder;
        QString item;
        QString sheet;
    };
    // The order of the checks shows here: the first and last items would fail as disks too, but
    // the unsuitable Kestrova Folder is reported first.
    const QList<Case> cases = {
        // The Kestrova Folder inside the folder to scan; a folder that is no volume's is no disk.
        {card + QStringLiteral("/Kestrova"), card, QStringLiteral("Disk would be exposed!")},
        {kestrova, card, QStringLiteral("Not a disk!")},
        {kestrova, image, QStringLiteral("Not a disk!")},  // five bytes are no disk
        // The user's data folder, where a fresh home keeps it, is a place for it; the user's cache is not.
        {dir.filePath(QStringLiteral(".local/share/Kestrova")), image, QStringLiteral("Not a disk!")},
        {QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Kestrova"), image,
         QStringLiteral("Please change Kestrova folder first!")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.item + QStringLiteral(" with ") + c.kestrovaFolder).toStdString());
        QDir().mkpath(c.kestrovaFolder);
        // Set before the window opens, so the new window works with this case's folder.
        app->setRepairFolder(c.kestrovaFolder);
        MyController* w = open();
        // Attached before the item is chosen, so the sheet is caught however soon it comes.
        QSignalSpy sheets(w, &MyController::sheetShown);
        w->selectBrokenFile(c.item);
        ASSERT_TRUE(sheets.wait(3000));
        EXPECT_EQ(sheets.last().first().toString(), c.sheet);
        // The window is back in its initial state and has no engine, so nothing of the item was
        // scanned.
        EXPECT_EQ(w->stateImage(), QStringLiteral("NewFile"));
        EXPECT_EQ(w->engine(), nullptr);
        w->currentSheet()->accept();
        w->document()->close();
    }
    // An upper-case extension is a file, not a disk image: it is diagnosed.
    app->setRepairFolder(kestrova);
    const QString upper = copyOfSample(QStringLiteral("card.DMG"));
    MyController* w = open(upper);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->engineRunning(); }, 5000));
    // The start of the engine was all that had to be seen; this stops it again.
    w->selectBrokenFile();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w->engineRunning(); }, 60000));
}

// ---------------------------------------------------------------- welcome pages, quitting

TEST_F(DesktopTest, WelcomePagesFollowTheStartingPoint)
{
    // debut is the stored starting point. sectorSift says whether that setting is present, which
    // puts one more page in front.
    struct Case {
        int debut;
        bool sectorSift;
        QStringList pages;
    };
    const QList<Case> cases = {
        {0, false, {"Getting started", "First Aid", "Repair after Recording Failure", "Price and conditions"}},
        {1, false, {"Getting started", "First Aid", "SectorSift", "Repair after Storage Failure", "Price and conditions"}},
        {2, false, {"Getting started", "Defects", "Bitstream corruption"}},
        {2, true, {"After SectorSift", "Getting started", "Defects", "Bitstream corruption"}},
        {3, false, {"Getting started", "SectorSift", "Repair after Storage Failure", "Price and conditions"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debut);
        // Stored before the window opens, as the list of pages is made up then. The SectorSift
        // setting is removed where a case does not want it, since settings outlast the window.
        defaults::setObject(DefaultsKey::StartingPoint, c.debut);
        if (c.sectorSift)
            defaults::setObject(DefaultsKey::SectorSift, 1);
        else
            defaults::remove(DefaultsKey::SectorSift);
        MyController* w = open();
        EXPECT_EQ(w->welcomePages(), c.pages);
        EXPECT_EQ(w->currentFlavor(), MyController::Flavor::WelcomePages);
        auto* model = w->ui()->myFindingsTable->model();
        EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Topic"));
        // Topics have no relevance of their own and show 5 divided by their position: 5, then 5 /
        // 2 = 2.5, then 5 / 3 = 1.6667. That keeps them in the given order.
        EXPECT_FLOAT_EQ(model->index(0, 1).data().toFloat(), 5.0f);
        EXPECT_FLOAT_EQ(model->index(1, 1).data().toFloat(), 2.5f);
        EXPECT_NEAR(model->index(2, 1).data().toFloat(), 1.6667f, 1e-3);
        // Starting point 1 is the only one here that asks for a disk; the others ask for a movie
        // file.
        EXPECT_EQ(w->ui()->brokenFileFieldOutlet->placeholderText(),
                  c.debut == 1 ? QStringLiteral("Select the damaged disk") : QStringLiteral("Select a damaged movie file"));
        // The first page is selected and shown shortly after.
        EXPECT_TRUE(QTest::qWaitFor([&] { return w->selectedRow() == 0; }, 2000));
        // The page's title equals the topic in the table, so this proves that the first topic's
        // page is the one loaded.
        EXPECT_TRUE(QTest::qWaitFor([&] { return w->ui()->myWebView->title() == c.pages.first(); }, 10000))
            << w->ui()->myWebView->title().toStdString();
        w->document()->close();
    }
}

TEST_F(DesktopTest, AWindowThatRefusesToCloseCancelsTheQuitWithoutAskingTheNext)
{
    const QString second = copyOfSample(QStringLiteral("cards/other.mov"));
    MyController* a = open(samplePath());
    MyController* b = open(second);
    // A stage the user is told of runs in both (a tool's worker alone is no reason to ask).
    const auto told = [](MyController* w) {
        const QStringList running = w->runningTasks().values();
        return std::any_of(running.begin(), running.end(), TaskList::isUserPhrase);
    };
    // Both windows must have a reason to ask. Otherwise a missing sheet on the second would not
    // prove that the quit was cancelled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return told(a) && told(b); }, 60000));
    app->requestQuit();
    // The quit asks one window at a time and stops at the first open question: the second is not
    // asked and no exit code is recorded.
    EXPECT_TRUE(a->currentSheet());
    EXPECT_FALSE(b->currentSheet());
    EXPECT_TRUE(terminated.isEmpty());
    // Rejecting the sheet is a refusal to quit, so both diagnostics go on until they are stopped
    // below.
    a->currentSheet()->reject();
    // With nothing registered, quitting stops the engines and ends at once.
    a->selectBrokenFile();
    b->selectBrokenFile();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !a->engineRunning() && !b->engineRunning(); }, 60000));
    // Gives the ended engines a moment to take their tasks off the lists. One still listed would
    // bring the question up again.
    QTest::qWait(100);
    app->requestQuit();
    // Code 0 marks an ordinary quit, unlike the 1 of an unusable folder, and it is recorded only
    // once.
    EXPECT_EQ(terminated, QList<int>{0});
}

TEST_F(DesktopTest, TheEndOfProcessingFinishesOnlySlicesOfADiskScan)
{
    // The first three flags are the situation and the last two the outcome: whether the window
    // closes, and whether the application still counts as in process.
    struct Case {
        const char* name;
        bool inProcess, scanning, sliceStop;
        bool closes, stillInProcess;
    };
    // card.mov has only one of the two flags set in each of its cases and stays open. slice12.mov
    // has both and closes. slice13.mov does too, but the stop setting keeps it open and leaves the
    // process flag on.
    const Case cases[] = {
        {"card.mov", false, true, false, false, false},
        {"card.mov", true, false, false, false, false},
        {"slice12.mov", true, true, false, true, false},
        {"slice13.mov", true, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults::setObject(DefaultsKey::SliceStop, c.sliceStop);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        ASSERT_TRUE(writeTestFile(path, "not a movie"));
        Request* d = app->openDocumentWithContentsOfFile(path);
        QPointer<Request> document = d;
        // A name that begins with slice gives the document the DeepScan hint as soon as it is
        // opened; other names give none.
        EXPECT_EQ(d->forcedHints(), QString::fromLatin1(c.name).startsWith(QLatin1String("slice")) ? "DeepScan" : "");
        // Both flags belong to the application and not to a window, so they are set anew for each
        // case.
        app->setInProcess(c.inProcess);
        app->setDeepScanning(c.scanning);
        app->notifyEndOfProcessing(d->windowController());
        // Closing takes effect through the event loop, so it gets a short turn before the document
        // is looked at.
        QTest::qWait(50);
        EXPECT_EQ(document.isNull(), c.closes);
        EXPECT_EQ(app->inProcess(), c.stillInProcess);
        // Closing stops the diagnostic, started or not, and waits for it. (Choosing
        // again instead would open the file chooser when none had started yet: a
        // modal one when a sheet is shown.) Gone before the next case reuses the name.
        if (document)
            document->close();
        // Waits in every case: a document that closed by itself is already null, and one closed
        // here goes once its diagnostic has ended.
        ASSERT_TRUE(QTest::qWaitFor([&] { return document.isNull(); }, 60000));
    }
}

TEST_F(DesktopTest, AClosingWindowStartsNoDiagnostic)
{
    // The diagnostic of a dropped or opened file starts a moment later; a window
    // closed in between (a busy interface thread lets the moment pass before the
    // window is gone) starts none, and keeps no repair subfolder from another window.
    const QString path = dir.filePath(QStringLiteral("late.mov"));
    ASSERT_TRUE(writeTestFile(path, "not a movie"));
    // openDocument returns before the diagnostic starts, which leaves the gap in which the window
    // is closed.
    QPointer<Request> document = app->openDocument(path);
    document->close();
    // Sleeping blocks the event loop, so the moment of the start passes while neither the start
    // nor the closing can be handled. The wait after it then delivers both together.
    QThread::msleep(400);
    QTest::qWait(100);
    EXPECT_TRUE(document.isNull());
    // The subfolder late would exist had a diagnostic begun, since it is named after the file.
    EXPECT_FALSE(QFileInfo::exists(QDir(kestrova).filePath(QStringLiteral("late"))));
    // Opening the same path again needs the same subfolder, so a claim left by the closed window
    // would show as a sheet about conflicting names.
    MyController* again = open(path);
    EXPECT_TRUE(QTest::qWaitFor([&] { return again->engineRunning(); }, 5000));
    EXPECT_EQ(again->currentSheet(), nullptr) << "no conflicting names";
}

TEST_F(DesktopTest, KeepingTheSameKestrovaFolderWritesNoSetting)
{
    // Makes this the application's current folder first. The setting is then changed behind its
    // back, so that a write by the second call would show as the old value coming back.
    app->setRepairFolder(kestrova);
    defaults::setObject(DefaultsKey::KestrovaFolder, QStringLiteral("/written/elsewhere"));
    app->setRepairFolder(kestrova);
    EXPECT_EQ(defaults::stringForKey(DefaultsKey::KestrovaFolder), QStringLiteral("/written/elsewhere"));
    const QString other = dir.filePath(QStringLiteral("Other"));
    // A folder that differs from the current one is taken over and stored, which shows that the
    // earlier silence was due to the folder being the same.
    app->setRepairFolder(other);
    EXPECT_EQ(defaults::stringForKey(DefaultsKey::KestrovaFolder), other);
    EXPECT_EQ(app->repairFolder(), other);
}

// ---------------------------------------------------------------- desktop integration

TEST_F(DesktopTest, TheLauncherNamesTheProgramItsTypesAndItsIcon)
{
    // The program's own data folder lies one level below the common share folder, where the
    // launcher, the icon and the types are kept side by side.
    const QString share = QDir::cleanPath(resources::shareDirectory() + QStringLiteral("/.."));
    QFile launcher(share + QStringLiteral("/applications/kestrova.desktop"));
    ASSERT_TRUE(launcher.open(QIODevice::ReadOnly | QIODevice::Text));
    QMap<QString, QString> entry;
    // Keeps the lines of the form key=value. Group headings contain no equals sign and drop out,
    // and a value may itself contain one, as it is everything after the first.
    for (const QString& line : QString::fromUtf8(launcher.readAll()).split(u'\n'))
        if (line.contains(u'=') && !line.startsWith(u'#'))
            entry.insert(line.section(u'=', 0, 0), line.section(u'=', 1));
    EXPECT_EQ(entry.value(QStringLiteral("Type")), QStringLiteral("Application"));
    // In a desktop entry %F stands for a list of files, so several selected items are passed to
    // one start of the program.
    EXPECT_EQ(entry.value(QStringLiteral("Exec")), QStringLiteral("kestrova %F"));
    EXPECT_TRUE(QFileInfo(share + QStringLiteral("/../bin/kestrova")).isExecutable());
    EXPECT_EQ(entry.value(QStringLiteral("Icon")), QStringLiteral("kestrova"));
    // QImage reads SVG only through Qt's image plugin for it. A null image means that the file is
    // missing or cannot be drawn.
    const QImage icon(share + QStringLiteral("/icons/hicolor/scalable/apps/kestrova.svg"));
    EXPECT_FALSE(icon.isNull()) << "the icon draws";

    // Every type is the system's or Kestrova's own.
    QFile own(share + QStringLiteral("/mime/packages/kestrova.xml"));
    ASSERT_TRUE(own.open(QIODevice::ReadOnly));
    const QString ownTypes = QString::fromUtf8(own.readAll());
    // The list in a desktop entry ends with a semicolon, which would otherwise add an empty type
    // at the end.
    const QStringList types = entry.value(QStringLiteral("MimeType")).split(u';', Qt::SkipEmptyParts);
    ASSERT_TRUE(types.contains(QStringLiteral("video/quicktime")));
    ASSERT_TRUE(types.contains(QStringLiteral("application/x-kestrova-result")));
    for (const QString& type : types) {
        // The system describes a type in a file named after it, so video/quicktime is looked for
        // as /usr/share/mime/video/quicktime.xml. A type not found there has to be declared in
        // Kestrova's own package.
        const bool known = QFileInfo::exists(QStringLiteral("/usr/share/mime/%1.xml").arg(type)) ||
                           ownTypes.contains(QStringLiteral("type=\"%1\"").arg(type));
        EXPECT_TRUE(known) << type.toStdString();
    }
    // The pattern ties the saved results to the program by their full name, so other property
    // lists are not claimed by it.
    EXPECT_TRUE(ownTypes.contains(QStringLiteral("<glob pattern=\"case.plist\"")));
}

}  // namespace
