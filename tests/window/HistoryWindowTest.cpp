// Two instances of the application on one Kestrova Folder, as two sessions of
// one user run them: each window's finished case reaches the history of both.
#include "app/AppDelegate.h"
#include "app/History.h"
#include "engine/ApplicationInterface.h"
#include "tests/window/WindowTestFixture.h"
#include "window/MyController.h"
#include "window/Request.h"

#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace windowtest;

class HistoryWindowTest : public WindowTestFixture {
protected:
    // Delete with the row picked in the history table, once the strip has slid in.
    static void removeRow(MyController* w, int row)
    {
        QTableView* table = w->ui()->myHistoryTable;
        ASSERT_TRUE(QTest::qWaitFor([table] { return table->isVisible() && table->viewport()->height() > 20; }, 5000));
        table->selectionModel()->select(table->model()->index(row, 0),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        table->setFocus();
        QTest::keyClick(table, Qt::Key_Delete);
    }
};

TEST_F(HistoryWindowTest, TwoInstancesEachFinishACaseAndBothAreListed)
{
    const QString mine = copyOfSample(QStringLiteral("here/holiday.mov"));
    const QString theirs = copyOfSample(QStringLiteral("there/birthday.mov"));

    // The other instance starts after this one, while the history is still empty
    // for both; it finishes its case first.
    auto other = std::make_unique<AppDelegate>();
    QList<int> otherTerminated;
    other->setTerminateHandler([&](int status) { otherTerminated.append(status); });
    other->applicationWillFinishLaunching();
    MyController* there = other->openDocument()->windowController();
    ASSERT_TRUE(diagnose(there, theirs));
    EXPECT_EQ(historyRows(there), QStringList{theirs});

    // This instance, started first, finishes its own: the other's case stays.
    ApplicationInterface::setShared(app.get());
    MyController* here = open();
    ASSERT_TRUE(diagnose(here, mine));
    EXPECT_EQ(historyRows(here), (QStringList{theirs, mine}));
    EXPECT_EQ(pathsInHistoryFile(), (QStringList{theirs, mine}));

    // The other instance records its case again as its window closes, and lists both.
    there->closeWindow();
    EXPECT_EQ(pathsInHistoryFile(), (QStringList{theirs, mine}));
    MyController* thereAgain = other->openDocument()->windowController();
    EXPECT_EQ(historyRows(thereAgain), (QStringList{theirs, mine}));

    // Each removes one, in a new window that opens on the history: the case the
    // first removed is not written back by the second, which still lists it.
    MyController* hereAgain = open();
    removeRow(hereAgain, 1);
    EXPECT_EQ(pathsInHistoryFile(), QStringList{theirs});
    EXPECT_EQ(historyRows(thereAgain), (QStringList{theirs, mine})) << "not read again until it changes";
    removeRow(thereAgain, 0);
    EXPECT_EQ(pathsInHistoryFile(), QStringList{});
    EXPECT_EQ(historyRows(thereAgain), QStringList{});

    other.reset();
    ApplicationInterface::setShared(app.get());
    EXPECT_TRUE(otherTerminated.isEmpty());
    EXPECT_EQ(pathsInHistoryFile(), QStringList{});
}

TEST_F(HistoryWindowTest, APickedCaseStaysPickedWhenAnotherInstanceMovesItsRow)
{
    // Another instance (a store of the same file) recorded four cases before this one started.
    HistoryStore elsewhere([this] { return kestrova; });
    const QStringList items{QStringLiteral("/m/a.mov"), QStringLiteral("/m/b.mov"), QStringLiteral("/m/c.mov"),
                            QStringLiteral("/m/d.mov")};
    for (const QString& item : items)
        ASSERT_TRUE(elsewhere.addCaseToHistory(item, dir.filePath(QStringLiteral("gone")),
                                               QVariantList{QVariantMap{{FindingNameKey, QStringLiteral("Seen")}}}));
    launch();
    MyController* w = open();
    EXPECT_EQ(historyRows(w), items);
    QTableView* table = w->ui()->myHistoryTable;
    ASSERT_TRUE(QTest::qWaitFor([table] { return table->isVisible() && table->viewport()->height() > 20; }, 5000));
    table->selectionModel()->setCurrentIndex(table->model()->index(2, 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(w->ui()->brokenFileFieldOutlet->text(), items[2]);

    // The other instance removes the first case; a new window here lists the
    // file as it is now, and the row picked in the first window moves with its case.
    ASSERT_TRUE(elsewhere.removeFromHistory({0}));
    MyController* second = open();
    EXPECT_EQ(historyRows(second), (QStringList{items[1], items[2], items[3]}));
    EXPECT_EQ(historyRows(w), (QStringList{items[1], items[2], items[3]}));
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Delete);
    EXPECT_EQ(pathsInHistoryFile(), (QStringList{items[1], items[3]})) << "the case picked is the one removed";
}

}  // namespace
