// The scan window as a new user meets it, under a window manager, with the
// default Kestrova Folder of a fresh home: a card image or a mounted card chosen
// through File > Open, the scan with its slice windows, clips defined from the
// album, several selected with the space they need, their extraction as their
// pages tell it, a rename in the table, and the same disk given again.
#include "app/AppDelegate.h"
#include "diskscan/DeepScan.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "tests/window/CardImage.h"
#include "tests/window/WindowTestFixture.h"
#include "ui_Diagnostic.h"
#include "views/VTTableView.h"
#include "window/BitratePanel.h"
#include "window/MyController.h"
#include "window/Request.h"
#include "window/ScanSheet.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableView>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

constexpr int kScanMs = 240000;

bool run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The longest the interface thread did not turn, while it is watched: the bound is
// for disk checks run on that thread; under the sanitizers its own drawing is slower
// (219 ms once, under load, in their run).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTROVA_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KESTROVA_SANITIZED)
constexpr qint64 kLongestStallMs = 600;
#else
constexpr qint64 kLongestStallMs = 200;
#endif

class StallWatch {
public:
    StallWatch()
    {
        clock_.start();
        QObject::connect(&tick_, &QTimer::timeout, [this] {
            longest_ = std::max(longest_, clock_.restart());
        });
        tick_.start(10);
    }
    qint64 longest() const { return longest_; }

private:
    QElapsedTimer clock_;
    QTimer tick_;
    qint64 longest_ = 0;
};

class ScanWindowTest : public windowtest::WindowTestFixture {
protected:
    static void SetUpTestSuite()
    {
        // A fresh home: no data folder of its own, the user's Videos folder there.
        home_ = new QTemporaryDir;
        qputenv("HOME", QFile::encodeName(home_->path()));
        qunsetenv("XDG_DATA_HOME");
        ASSERT_TRUE(QDir().mkpath(videos()));
        // When the test may mount, the Kestrova Folder is a volume of its own whose free space it can change.
        ASSERT_TRUE(QDir().mkpath(defaultFolder()));
        mounted_ = run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                 QStringLiteral("size=400m"), QStringLiteral("tmpfs"), defaultFolder()});
        ASSERT_TRUE(windowtest::makeCardImage(cardPath()));
    }
    static void TearDownTestSuite()
    {
        if (mounted_)
            run(QStringLiteral("umount"), {defaultFolder()});
        delete home_;
    }
    void SetUp() override
    {
        WindowTestFixture::SetUp();
        // No Kestrova Folder chosen: the window sets up the default one.
        defaults::remove(DefaultsKey::KestrovaFolder);
        launch();
    }

    static QString videos() { return home_->filePath(QStringLiteral("Videos")); }
    static QString defaultFolder() { return home_->filePath(QStringLiteral(".local/share/Kestrova")); }
    static QString cardPath() { return home_->filePath(QStringLiteral("Videos/card.img")); }
    static QString scanFolder() { return defaultFolder() + QStringLiteral("/card"); }

    // A new window, once it has set up its Kestrova Folder.
    MyController* freshWindow()
    {
        MyController* c = open();
        EXPECT_TRUE(QTest::qWaitFor([c] { return c->kestrovaFolder() == defaultFolder(); }, 5000))
            << c->kestrovaFolder().toStdString();
        return c;
    }
    // Chooses `path` in the chooser of File > Open and presses its Open button.
    static void chooseThroughFileOpen(MyController* c, const QString& path)
    {
        c->ui()->actionOpen->trigger();
        QFileDialog* chooser = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            chooser = c->findChild<QFileDialog*>(QStringLiteral("brokenFileChooser"));
            return chooser && chooser->isVisible();
        }, 5000));
        chooser->selectFile(path);
        QDialogButtonBox* buttons = chooser->findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        QPushButton* openButton = buttons->button(QDialogButtonBox::Open);
        ASSERT_NE(openButton, nullptr);
        ASSERT_TRUE(openButton->isEnabled()) << path.toStdString();
        openButton->click();
    }
    static QMessageBox* boxTitled(MyController* c, const QString& title)
    {
        for (QMessageBox* box : c->findChildren<QMessageBox*>())
            if (box->isVisible() && box->text() == title)
                return box;
        return nullptr;
    }
    // The informational alerts of a clip definition, dismissed one after the other.
    static void dismissClipAlerts(MyController* c)
    {
        for (int i = 0; i < 5; ++i) {
            QTest::qWait(50);
            for (QMessageBox* box : c->findChildren<QMessageBox*>(QStringLiteral("clipAlert")))
                if (box->isVisible())
                    box->accept();
        }
    }
    // The text of an element of the page shown.
    static QString pageText(MyController* c, const char* id)
    {
        return windowtest::evaluate(c->ui()->myWebView->page(),
                                    QStringLiteral("(document.getElementById('%1')||{}).textContent||''")
                                        .arg(QLatin1String(id)));
    }
    static void showRow(MyController* c, int row)
    {
        QSignalSpy loaded(c, &MyController::pageLoaded);
        c->ui()->myFindingsTable->selectRow(row);
        ASSERT_TRUE(loaded.wait(15000) || !loaded.isEmpty());
        QTest::qWait(300);  // its scripts ask the window
    }
    static void selectRows(MyController* c, const QList<int>& rows)
    {
        QItemSelection selection;
        QAbstractItemModel* m = c->ui()->myFindingsTable->model();
        for (int r : rows)
            selection.select(m->index(r, 0), m->index(r, m->columnCount() - 1));
        c->ui()->myFindingsTable->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }
    static QStringList album(const QString& pattern)
    {
        return QDir(MyController::diskMapAlbum()).entryList({pattern}, QDir::Files, QDir::Name);
    }
    static QStringList paths(const QStringList& names)
    {
        QStringList out;
        for (const QString& n : names)
            out.append(QDir(MyController::diskMapAlbum()).filePath(n));
        return out;
    }

    static inline QTemporaryDir* home_ = nullptr;
    static inline bool mounted_ = false;
};

TEST_F(ScanWindowTest, ACardChosenScannedItsClipsSelectedExtractedAndRenamed)
{
    MyController* c = freshWindow();
    // File > Open starts in the user's Videos folder and takes the card image; the
    // disk checks run while the window keeps turning.
    {
        StallWatch watch;
        chooseThroughFileOpen(c, cardPath());
        ASSERT_TRUE(QTest::qWaitFor([c] { return c->scanSheet() && c->scanSheet()->isVisible(); }, 15000))
            << "the default Kestrova Folder lets the scan start: "
            << (c->currentSheet() ? (c->currentSheet()->text() + c->currentSheet()->informativeText()).toStdString()
                                  : c->ui()->brokenFileFieldOutlet->text().toStdString());
        EXPECT_LT(watch.longest(), kLongestStallMs) << "ms without the interface turning";
    }
    EXPECT_EQ(QSettings().value(QStringLiteral("LastChosenFolder")).toString(), videos());
    EXPECT_EQ(c->scanSheet()->myDiskInfo->text(), QStringLiteral("Disk: %1\nCapacity: 42 MB").arg(cardPath()));
    windowtest::screenshot(c, "scan-sheet.png");

    // The scan; a slice's window cannot be closed while its slice is diagnosed.
    QSignalSpy ended(c, &MyController::deepScanEnded);
    QTest::mouseClick(c->scanSheet()->myStartButton, Qt::LeftButton);
    QPointer<MyController> slice;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (Request* d : app->documents())
            if (d->forcedHints() == QLatin1String("DeepScan") && d->windowController() &&
                d->windowController()->engineRunning())
                slice = d->windowController();
        return !slice.isNull();
    }, 60000));
    EXPECT_FALSE(slice->windowFlags() & Qt::WindowCloseButtonHint) << "no close button";
    slice->close();
    ASSERT_FALSE(slice.isNull());
    EXPECT_TRUE(slice->isVisible()) << "the close was refused";
    EXPECT_TRUE(slice->engineRunning()) << "its diagnostic goes on";
    ASSERT_TRUE(ended.wait(kScanMs));
    ASSERT_TRUE(ended.first().first().toBool()) << "completed";

    // Three clips from the album: all of the first slice (A), the two pictures of
    // the recording (B), the second slice's first picture (C). A and B are stopped
    // as soon as they are queued, C is extracted at once.
    const QStringList first = album(QStringLiteral("Kestrova-slice000-0*.jpg"));
    ASSERT_EQ(first.size(), 8) << album(QStringLiteral("*")).join(u' ').toStdString();
    const QStringList recording = {album(QStringLiteral("Kestrova-slice000-0250000-*.jpg")).value(0),
                                   album(QStringLiteral("Kestrova-slice000-0375000-*.jpg")).value(0)};
    const QStringList second = album(QStringLiteral("Kestrova-slice001-0000000-*.jpg"));
    ASSERT_EQ(second.size(), 1);
    // Each stopped clip is idle again before the next is defined.
    ASSERT_TRUE(c->defineClip(paths(first), -1));
    c->cancelExtractClips();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->clipStatusAtRow(1) == -1; }, 10000));
    dismissClipAlerts(c);
    ASSERT_TRUE(c->defineClip(paths(recording), -1));
    c->cancelExtractClips();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->clipStatusAtRow(2) == -1; }, 10000));
    dismissClipAlerts(c);
    QSignalSpy progress(c, &MyController::clipProgressed);
    ASSERT_TRUE(c->defineClip(paths(second), -1));
    dismissClipAlerts(c);
    ASSERT_EQ(c->clips().size(), 4);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->clipStatusAtRow(3) == -1 && QFileInfo::exists(scanFolder() + QStringLiteral("/untitled clip 3"));
    }, 60000));
    EXPECT_FALSE(QFileInfo::exists(scanFolder() + QStringLiteral("/untitled clip")));
    EXPECT_FALSE(QFileInfo::exists(scanFolder() + QStringLiteral("/untitled clip 2")));

    // The disk's layout: names, media, the not-yet-extracted rows in green.
    QTableView* table = c->ui()->myFindingsTable;
    QAbstractItemModel* m = table->model();
    EXPECT_EQ(m->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Disk Contents"));
    EXPECT_EQ(m->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Media"));
    EXPECT_EQ(table->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(m->index(0, 1).data().toString(), QString()) << "the disk summary has no media of its own";
    EXPECT_EQ(m->index(2, 1).data().toString(), QStringLiteral("H264"));
    EXPECT_EQ(m->index(3, 1).data().toString(), QStringLiteral("-")) << "zeros: no media";
    const QColor green(155, 222, 155);
    for (int row : {1, 2})
        EXPECT_EQ(m->index(row, 0).data(Qt::ForegroundRole).value<QColor>(), green) << row;
    EXPECT_FALSE(m->index(3, 0).data(Qt::ForegroundRole).isValid()) << "extracted: plain";
    EXPECT_EQ(table->palette().color(QPalette::Base), QColor(235, 247, 235));

    // A's page before its extraction.
    showRow(c, 1);
    EXPECT_EQ(pageText(c, "status"), QStringLiteral("Not extracted Extract"));
    EXPECT_FALSE(c->findChild<QPushButton*>(QStringLiteral("quoteClipsButton"))->isEnabled());

    // A and B together: the space they need, Extract on, Quote off.
    selectRows(c, {1, 2});
    const qint64 eighth = app->deepScan()->blockSize() / 8 / 512 * 512;
    const QString needed = c->readableSize(qint64(double(10 * eighth) * 1.1));
    EXPECT_EQ(c->ui()->myClipsActionsText->text(), QStringLiteral("2 clips selected"));
    EXPECT_EQ(c->ui()->myClipsActionsExtractText->text(),
              QStringLiteral("%1 of disk space needed.\n2 files will be created in your Kestrova folder.").arg(needed));
    EXPECT_EQ(c->ui()->myClipsActionsQuoteText->text(), QStringLiteral("At least one selected clip must be extracted"));
    QPushButton* extract = c->findChild<QPushButton*>(QStringLiteral("extractClipsButton"));
    ASSERT_TRUE(extract->isEnabled());
    windowtest::screenshot(c, "scan-two-clips-selected.png");

    // Both extracted: what each page would tell on the way.
    QMap<QString, QStringList> seen;
    QObject::connect(c, &MyController::clipProgressed, c, [&](const QString& name, int) {
        for (int row = 1; row < c->clips().size(); ++row)
            if (c->clips()[row].string(FindingNameKey) == name) {
                const QString text = c->clipStatusText(row).section(QLatin1Char(' '), 0, 0);
                if (seen[name].value(seen[name].size() - 1) != text)
                    seen[name].append(text);
            }
    });
    QTest::mouseClick(extract, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return QFileInfo::exists(scanFolder() + QStringLiteral("/untitled clip")) &&
               QFileInfo::exists(scanFolder() + QStringLiteral("/untitled clip 2")) && c->clipStatusAtRow(1) == -1 &&
               c->clipStatusAtRow(2) == -1;
    }, 120000));
    EXPECT_EQ(QFileInfo(scanFolder() + QStringLiteral("/untitled clip")).size(), 8 * eighth);
    EXPECT_EQ(QFileInfo(scanFolder() + QStringLiteral("/untitled clip 2")).size(), 2 * eighth);
    EXPECT_TRUE(seen[QStringLiteral("untitled clip")].contains(QStringLiteral("Extracting...")))
        << seen[QStringLiteral("untitled clip")].join(u'|').toStdString();
    EXPECT_EQ(seen[QStringLiteral("untitled clip")].last(), QStringLiteral("Extracted"))
        << seen[QStringLiteral("untitled clip")].join(u'|').toStdString();
    EXPECT_EQ(seen[QStringLiteral("untitled clip 2")].last(), QStringLiteral("Extracted"));
    for (int row : {1, 2})
        EXPECT_FALSE(m->index(row, 0).data(Qt::ForegroundRole).isValid()) << row;
    EXPECT_EQ(c->ui()->myClipsActionsQuoteText->text(), QStringLiteral("Quotation is anonymous"));
    EXPECT_TRUE(c->findChild<QPushButton*>(QStringLiteral("quoteClipsButton"))->isEnabled());

    // B's page after its extraction: its media, size and status.
    showRow(c, 2);
    EXPECT_EQ(pageText(c, "media"), QStringLiteral("H264"));
    EXPECT_TRUE(pageText(c, "size").contains(QLatin1String("MB"))) << pageText(c, "size").toStdString();
    EXPECT_EQ(pageText(c, "status"), QStringLiteral("Extracted Rename (recommended)"));
    windowtest::screenshot(c, "scan-clip-page.png");

    // C renamed in the table, its file with it.
    const QModelIndex nameCell = m->index(3, 0);
    table->setCurrentIndex(nameCell);
    table->edit(nameCell);
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr) << "the name is edited in place";
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("beach"));
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->clips()[3].string(FindingNameKey) == QLatin1String("beach"); }, 3000));
    EXPECT_EQ(m->index(3, 0).data().toString(), QStringLiteral("beach"));
    EXPECT_TRUE(QFileInfo::exists(scanFolder() + QStringLiteral("/beach")));
    EXPECT_FALSE(QFileInfo::exists(scanFolder() + QStringLiteral("/untitled clip 3")));

    // Less free space than A needs: the summary says so, Extract is off.
    if (mounted_) {
        const quint64 used = fsutil::freeBytes(defaultFolder()).has_value()
                                 ? quint64(400) * 1048576 - *fsutil::freeBytes(defaultFolder())
                                 : 0;
        const quint64 smaller = (used + 4 * 1048576) / 1048576 + 1;
        ASSERT_TRUE(run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,size=%1m").arg(smaller),
                                                  defaultFolder()}));
        selectRows(c, {1});
        const QString free = c->readableSize(qint64(*fsutil::freeBytes(defaultFolder())));
        EXPECT_EQ(c->ui()->myClipsActionsExtractText->text(),
                  QStringLiteral("%1 of disk space needed.\nInsufficent space available (only %2).")
                      .arg(c->readableSize(qint64(double(8 * eighth) * 1.1)), free));
        EXPECT_FALSE(extract->isEnabled());
        ASSERT_TRUE(run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,size=400m"), defaultFolder()}));
        selectRows(c, {3});
        EXPECT_TRUE(extract->isEnabled()) << "room again";
    } else {
        std::cout << "[ NOTE ] not run: the free-space check needs a tmpfs it may mount\n";
    }

    // The same disk given again in this window: its stored map, no refusal.
    QSignalSpy sheets(c, &MyController::sheetShown);
    c->selectBrokenFile(cardPath());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return boxTitled(c, QStringLiteral("Disk already scanned!")) || boxTitled(c, QStringLiteral("Disk not available!"));
    }, 15000));
    EXPECT_NE(boxTitled(c, QStringLiteral("Disk already scanned!")), nullptr);
    EXPECT_EQ(boxTitled(c, QStringLiteral("Disk not available!")), nullptr);
    ASSERT_EQ(c->clips().size(), 4);
    EXPECT_EQ(c->clips()[3].string(FindingNameKey), QStringLiteral("beach"));
    boxTitled(c, QStringLiteral("Disk already scanned!"))->accept();
    EXPECT_EQ(QSettings().value(QStringLiteral("RecentDocuments")).toStringList().value(0), cardPath())
        << "the scanned disk is a recent document";

    // A picture dropped between A and B defines its clip there; above the disk summary, nothing.
    QMimeData picture;
    picture.setUrls({QUrl::fromLocalFile(paths(album(QStringLiteral("Kestrova-slice001-0125000-*.jpg"))).value(0))});
    const QPoint aboveB = table->visualRect(m->index(2, 0)).topLeft() + QPoint(10, 2);
    QDragEnterEvent enter(aboveB, Qt::CopyAction, &picture, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table->viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(aboveB), Qt::CopyAction, &picture, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table->viewport(), &drop);
    dismissClipAlerts(c);
    ASSERT_EQ(c->clips().size(), 5);
    EXPECT_EQ(c->clips()[2].string(FindingNameKey), QStringLiteral("untitled clip 3"));
    EXPECT_EQ(c->clips()[3].string(FindingNameKey), QStringLiteral("untitled clip 2"));
    const QPoint aboveSummary = table->visualRect(m->index(0, 0)).topLeft() + QPoint(10, 2);
    QDragMoveEvent move(aboveSummary, Qt::CopyAction, &picture, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table->viewport(), &move);
    EXPECT_FALSE(move.isAccepted());

    // The menu of a clip row, that row selected; the disk summary has none.
    VTTableView* rows = c->ui()->myFindingsTable;
    EXPECT_EQ(rows->menuForPoint(table->visualRect(m->index(0, 0)).center()), nullptr);
    QMenu* menu = rows->menuForPoint(table->visualRect(m->index(4, 0)).center());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(c->selectedClipRows(), QList<int>{4});
    QStringList titles;
    for (QAction* a : menu->actions())
        titles.append(a->text());
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Extract"), QStringLiteral("Quote"), QStringLiteral("Show Clip File"),
                                   QStringLiteral("Rename")}));
}

TEST_F(ScanWindowTest, APictureStandsForATimeAtTheProfileChosenAndSoDoClips)
{
    MyController* c = freshWindow();
    c->selectBrokenFile(cardPath());
    ASSERT_TRUE(QTest::qWaitFor([c] { return c->scanSheet() && c->scanSheet()->isVisible(); }, 15000));
    ScanSheet* sheet = c->scanSheet();
    EXPECT_EQ(sheet->myDeepScanBitrate->text(), QStringLiteral("Determine the image / time equivalence"));
    // The panel opens with one picture's size (a quarter of a 40 MB slice); a profile gives its time.
    sheet->myDeepScanBitrate->click();
    BitratePanel* panel = BitratePanel::shared();
    ASSERT_TRUE(QTest::qWaitFor([panel] { return panel->isVisible(); }, 5000));
    EXPECT_EQ(panel->sizeField()->text(), QStringLiteral("10"));
    for (const auto& [column, title] : {std::pair{0, "Other video"}, std::pair{1, "H264"}, std::pair{2, "Consumer camera"}}) {
        QListWidget* list = panel->column(column);
        const QList<QListWidgetItem*> found = list->findItems(QLatin1String(title), Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << title;
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(found.first()).center());
    }
    EXPECT_EQ(sheet->myDeepScanBitrate->text(),
              QStringLiteral("%1 seconds of H264 Consumer camera per image").arg(10 * 8000 / 12000));
    panel->findChild<QPushButton*>(QStringLiteral("bitrateChooseButton"))->click();
    EXPECT_FALSE(panel->isVisible());

    // After the scan, a clip of the recording tells its time at that profile.
    QSignalSpy ended(c, &MyController::deepScanEnded);
    QTest::mouseClick(sheet->myStartButton, Qt::LeftButton);
    ASSERT_TRUE(ended.wait(kScanMs));
    ASSERT_TRUE(c->defineClip(paths({album(QStringLiteral("Kestrova-slice000-0250000-*.jpg")).value(0),
                                     album(QStringLiteral("Kestrova-slice000-0375000-*.jpg")).value(0)}),
                              -1));
    dismissClipAlerts(c);
    const qint64 mb = 2 * (app->deepScan()->blockSize() / 8 / 512 * 512) / 1048576;
    EXPECT_EQ(c->clips().value(1).string(FindingSizeKey),
              QStringLiteral("%1 MB (%2 seconds of <span id=\"action\" onclick=\"formAction('sizeButton','')\">H264 "
                             "Consumer camera</span>).")
                  .arg(mb)
                  .arg(mb * 8000 / 12000));
}

TEST_F(ScanWindowTest, AFolderIsChosenAsAMountedCard)
{
    // A folder that is no volume's reaches the disk checks and is told it is no disk.
    MyController* c = freshWindow();
    const QString plain = videos() + QStringLiteral("/Holiday");
    ASSERT_TRUE(QDir().mkpath(plain));
    QSignalSpy sheets(c, &MyController::sheetShown);
    chooseThroughFileOpen(c, plain);
    ASSERT_TRUE(sheets.wait(15000));
    EXPECT_EQ(sheets.last().first().toString(), QStringLiteral("Not a disk!"));
    EXPECT_EQ(c->ui()->brokenFileFieldOutlet->text(), plain);
    c->currentSheet()->accept();

    // A card mounted there (an image with a file system of its own on a loop device).
    const QString image = home_->filePath(QStringLiteral("fat.img"));
    const QString mountPoint = videos() + QStringLiteral("/CARD");
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.resize(48 * 1048576);
    }
    ASSERT_TRUE(run(QStringLiteral("mkfs.ext2"), {QStringLiteral("-q"), QStringLiteral("-F"), image}));
    if (!run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop,ro"), image, mountPoint}))
        GTEST_SKIP() << "a card cannot be mounted here (no loop devices or no right to mount)";
    MyController* w = freshWindow();
    chooseThroughFileOpen(w, mountPoint);
    const bool shown = QTest::qWaitFor([w] { return w->scanSheet() && w->scanSheet()->isVisible(); }, 15000);
    const QString device = app->deepScan()->device();
    if (shown) {
        EXPECT_TRUE(w->scanSheet()->myDiskInfo->text().startsWith(QStringLiteral("Disk: %1\nCapacity: ").arg(mountPoint)));
        windowtest::screenshot(w, "scan-sheet-mounted-card.png");
        QTest::mouseClick(w->scanSheet()->myCancelButton, Qt::LeftButton);
    }
    run(QStringLiteral("umount"), {mountPoint});
    ASSERT_TRUE(shown) << (w->currentSheet() ? w->currentSheet()->informativeText().toStdString() : std::string());
    EXPECT_TRUE(device.startsWith(QLatin1String("/dev/loop"))) << device.toStdString();
    EXPECT_FALSE(app->deepScan()->isEngaged());
}

}  // namespace
