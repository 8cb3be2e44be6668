// The continuation tags of a disk-scan window: each one the strip's table gives
// an action does it (the file window's tags are in WindowPanesTest).
#include "tests/common/MediaFixtures.h"
#include "tests/window/CardImage.h"
#include "tests/window/WindowTestFixture.h"
#include "window/ScanSheet.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QLineEdit>
#include <QTableView>

namespace windowtest {
namespace {

// Scans a generated card image in a window, defines one clip from the resulting pictures, then
// sends tag numbers to continuationAction and polls for the effect of each. The suite shares one
// temporary directory through image_, which holds both the card image and the Pictures folder. The
// cases run in table order against the same window and clip, so each one starts from what the
// earlier ones left behind. Tag 11 comes after the loop because it needs the window that tag 10
// opened.
class ScanContinuationTags : public WindowTestFixture {
protected:
    static void SetUpTestSuite()
    {
        image_ = new QTemporaryDir;
        usePicturesFolder(image_->filePath(QStringLiteral("Pictures")));
        ASSERT_TRUE(makeCardImage(image_->filePath(QStringLiteral("card.img"))));
    }
    static void TearDownTestSuite() { delete image_; }
    static inline QTemporaryDir* image_ = nullptr;
};

TEST_F(ScanContinuationTags, EachTagOfTheTableActsInADiskScanWindow)
{
    MyController* c = app->openDocument(image_->filePath(QStringLiteral("card.img")))->windowController();
    ASSERT_TRUE(QTest::qWaitFor([c] { return c->scanSheet() && c->scanSheet()->isVisible(); }, 10000));
    QSignalSpy ended(c, &MyController::deepScanEnded);
    QTest::mouseClick(c->scanSheet()->myStartButton, Qt::LeftButton);
    ASSERT_TRUE(ended.wait(180000));
    // One clip of two pictures of the map where the recording lies; it is extracted at once.
    QStringList pictures = QDir(MyController::diskMapAlbum()).entryList({QStringLiteral("Kestrova-slice*H264*.jpg")},
                                                                       QDir::Files, QDir::Name);
    ASSERT_GE(pictures.size(), 2);
    // entryList gives bare file names, while defineClip is handed full paths.
    for (QString& p : pictures)
        p = QDir(MyController::diskMapAlbum()).filePath(p);
    ASSERT_TRUE(c->defineClip(pictures.mid(0, 2), -1));
    ASSERT_EQ(c->clips().size(), 2);
    ASSERT_TRUE(QTest::qWaitFor([c] { return c->clipStatusAtRow(1) == -1; }, 60000)) << "extracted";

    // The handler sends file URLs to this local recorder instead of the desktop, so it has to be
    // unset before the recorder goes out of scope.
    UrlRecorder desktop;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &desktop, "open");
    // Created once the first extraction is over, so its signals cannot satisfy the case for tag 9.
    QSignalSpy clipProgress(c, &MyController::clipProgressed);
    QTableView* table = c->ui()->myFindingsTable;
    // The name's editor, open in the table.
    const auto editing = [&] {
        for (QLineEdit* e : table->viewport()->findChildren<QLineEdit*>())
            if (e->isVisible())
                return e;
        // The cast gives both returns the type QLineEdit*, which the lambda's deduced return type
        // requires.
        return static_cast<QLineEdit*>(nullptr);
    };
    const auto selectClip = [&] {
        table->setFocus();
        table->selectRow(1);
    };
    // Falls back to the visible top-level windows when the active modal widget is no file chooser;
    // a chooser with another object name counts as none.
    const auto chooserNamed = [](const char* name) {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!chooser)
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible())
                    chooser = d;
        return chooser && chooser->objectName() == QLatin1String(name) ? chooser : nullptr;
    };
    // Both counts are taken before any tag is sent: with 1 document open here, tag 10 has acted
    // when there are 2.
    const int documents = int(app->documents().size());
    const int cases = app->historyCount();
    struct Case {
        int tag;
        std::function<void()> before;
        std::function<bool()> happened;
        const char* what;
    };
    // Tag 12 leaves its name editor open, and the loop's next pass, for tag 13, types the new name
    // into it.
    const std::vector<Case> table9to16 = {
        {12, selectClip, [&] { return editing() && editing()->text() == QLatin1String("untitled clip"); },
         "the clip's name edited"},
        {13, selectClip, [&] { return !desktop.opened.isEmpty() && desktop.opened.first().isLocalFile(); },
         "the clip's folder shown"},
        {16, [] {}, [&] { return chooserNamed("albumSelection") != nullptr; }, "the album's pictures to choose from"},
        {10, selectClip, [&] { return int(app->documents().size()) == documents + 1; }, "the clip opened for a quote"},
        {14,
         [&] {
             c->ui()->myHistoryTable->setFocus();
             c->ui()->myHistoryTable->selectRow(0);
         },
         [&] { return app->historyCount() == cases - 1; }, "the history row deleted"},
        {9, selectClip, [&] { return !clipProgress.isEmpty(); }, "the selected clip extracted again"},
    };
    ASSERT_GT(cases, 0) << "the scan is in the history";
    for (const Case& t : table9to16) {
        SCOPED_TRACE(t.what);
        if (QLineEdit* editor = editing()) {
            // A name typed over the old one renames the clip.
            editor->setText(QStringLiteral("take one"));
            QTest::keyClick(editor, Qt::Key_Return);
            EXPECT_TRUE(QTest::qWaitFor([&] { return c->clips()[1].string(FindingNameKey) == QLatin1String("take one"); },
                                        5000));
        }
        t.before();
        c->continuationAction(t.tag);
        EXPECT_TRUE(QTest::qWaitFor(t.happened, 10000)) << "tag " << t.tag;
        // A chooser left open would still be there for the following cases, so it is dismissed
        // without choosing.
        if (QFileDialog* chooser = chooserNamed("albumSelection"))
            chooser->reject();
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    // The clip's window, done: tag 11 declares it processed and it closes.
    Request* quoted = app->documents().last();
    // Makes sure that tag 11 goes to the clip's window and not to the scan window.
    ASSERT_NE(quoted->windowController(), c);
    // Closing may delete the document, so it is followed through a QPointer, which turns null on
    // deletion; the raw pointer is not used after the tag is sent.
    QPointer<Request> gone = quoted;
    quoted->windowController()->continuationAction(11);
    EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull() || gone->isClosing(); }, 10000)) << "tag 11";
}

}  // namespace
}  // namespace windowtest
