// What a user of any desktop program expects of the window: New Window, Open
// Recent with the items diagnosed lately, About, and titles that tell windows apart.
#include "tests/window/WindowTestFixture.h"
#include "window/RecentDocuments.h"

#include <QMenu>
#include <QMenuBar>
#include <QTimer>

namespace {
using windowtest::WindowTestFixture;

// Needs no window: the functions are called directly, and a cleared list before each case makes
// the expected order depend on that case's additions alone.
TEST(RecentDocuments, KeepsTheLatestFirstOnceEachAndAtMostTen)
{
    QSettings().clear();
    struct Case {
        const char* what;
        QStringList added;
        QStringList expected;
    };
    // eleven runs from /v/0.mov up to /v/10.mov and lastTen from 10 down to 1. Adding the first
    // list in order puts 10 in front and pushes 0 out, which leaves exactly the second.
    QStringList eleven, lastTen;
    for (int i = 0; i < 11; ++i)
        eleven << QStringLiteral("/v/%1.mov").arg(i);
    for (int i = 10; i >= 1; --i)
        lastTen << QStringLiteral("/v/%1.mov").arg(i);
    const QList<Case> cases = {
        {"latest first", {"/v/a.mov", "/v/b.mov"}, {"/v/b.mov", "/v/a.mov"}},
        {"again: moved to the front, not doubled", {"/v/a.mov", "/v/b.mov", "/v/a.mov"}, {"/v/a.mov", "/v/b.mov"}},
        {"an empty path is no item", {"/v/a.mov", ""}, {"/v/a.mov"}},
        {"the oldest beyond ten forgotten", eleven, lastTen},
    };
    for (const Case& c : cases) {
        recentDocuments::clear();
        for (const QString& p : c.added)
            recentDocuments::add(p);
        EXPECT_EQ(recentDocuments::list(), c.expected) << c.what;
    }
    // Two of the three paths end in clip.mov, so both keep their full path, while other.mp4 is
    // unambiguous and shows its bare name. The titles keep the order of the items.
    EXPECT_EQ(recentDocuments::menuTitles({"/a/clip.mov", "/b/clip.mov", "/b/other.mp4"}),
              (QStringList{"/a/clip.mov", "/b/clip.mov", "other.mp4"}))
        << "a name two items share is shown with its folder";
}

class DesktopConventions : public WindowTestFixture {
protected:
    // Compares the exact text of the menu's own actions and does not descend into submenus.
    // Answers null when nothing matches, so callers assert the result before using it.
    static QAction* menuItem(QMenu* menu, const QString& text)
    {
        for (QAction* a : menu->actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }
    static QMenu* recentMenu(MyController* w) { return w->findChild<QMenu*>(QStringLiteral("menuOpenRecent")); }
};

TEST_F(DesktopConventions, NewWindowOpenRecentOfADiagnosedItemAndTitlesWithTheWindowNumber)
{
    MyController* w = open();
    QMenu* file = w->ui()->menuFile;
    QAction* newWindow = menuItem(file, QStringLiteral("New Window"));
    ASSERT_TRUE(newWindow);
    EXPECT_EQ(newWindow->shortcut(), QKeySequence(QKeySequence::New));
    newWindow->trigger();
    ASSERT_EQ(app->documents().size(), 2);
    MyController* empty = app->documents().last()->windowController();
    EXPECT_EQ(empty->windowTitle(), QStringLiteral("Kestrova 2"));
    empty->closeWindow();
    // Closing completes through the event loop. The count must be back at one here, as the later
    // check for two windows counts from it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->documents().size() == 1; }, 5000));

    // Nothing diagnosed yet: only "Clear Menu", disabled.
    QMenu* recent = recentMenu(w);
    ASSERT_TRUE(recent);
    // The entries are made as the menu is about to show. Emitting the signal takes the place of a
    // user opening it, and is repeated after the list has changed.
    emit recent->aboutToShow();
    ASSERT_EQ(recent->actions().size(), 2);  // the separator and "Clear Menu"
    EXPECT_FALSE(recent->actions().last()->isEnabled());

    const QString item = copyOfSample(QStringLiteral("Videos/clip.mov"));
    ASSERT_TRUE(diagnose(w, item));
    EXPECT_EQ(recentDocuments::list(), QStringList{item}) << "the diagnosed item is recent";
    emit recent->aboutToShow();
    QAction* entry = menuItem(recent, QStringLiteral("clip.mov"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->toolTip(), item);

    // From a window that shows an item, a recent one opens in a window of its
    // own; both show "clip.mov" and are told apart by the second's number.
    entry->trigger();
    ASSERT_EQ(app->documents().size(), 2);
    MyController* again = app->documents().last()->windowController();
    EXPECT_EQ(again->ui()->brokenFileFieldOutlet->text(), item);
    // The first window carries no number. The one opened from the menu is number 2 again, because
    // the empty window that had it has closed.
    EXPECT_EQ(w->windowTitle(), QStringLiteral("clip.mov \u2014 Kestrova"));
    EXPECT_EQ(again->windowTitle(), QStringLiteral("clip.mov \u2014 Kestrova 2"));
}

TEST_F(DesktopConventions, AnEmptyWindowTakesTheRecentItemItselfAndAboutNamesTheProgram)
{
    const QString item = copyOfSample(QStringLiteral("Videos/holiday.mov"));
    // Put into the list directly, so the item is recent although no window has diagnosed it yet.
    recentDocuments::add(item);
    MyController* w = open();
    QMenu* recent = recentMenu(w);
    emit recent->aboutToShow();
    QAction* entry = menuItem(recent, QStringLiteral("holiday.mov"));
    ASSERT_TRUE(entry);
    entry->trigger();
    // Still one document: the window without an item took the recent one instead of opening
    // another, as a window already in use would.
    EXPECT_EQ(app->documents().size(), 1);
    EXPECT_EQ(w->ui()->brokenFileFieldOutlet->text(), item);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("holiday.mov \u2014 Kestrova"));
    ASSERT_TRUE(waitUntilProposed(w));

    QAction* about = menuItem(w->ui()->menuHelp, QStringLiteral("About Kestrova"));
    ASSERT_TRUE(about);
    QString title, text;
    // The About box is modal and trigger() returns only after it closes, so its reader is
    // scheduled first and runs inside the box's own event loop. Without a box both strings stay
    // empty and the checks below fail.
    QTimer::singleShot(200, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            title = box->windowTitle();
            text = box->text();
            box->accept();
        }
    });
    about->trigger();
    EXPECT_EQ(title, QStringLiteral("About Kestrova"));
    EXPECT_TRUE(text.startsWith(QStringLiteral("Kestrova"))) << text.toStdString();
}

}  // namespace
