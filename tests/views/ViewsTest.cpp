// The small views of the diagnostic window, offscreen.
#include "views/MyImageWell.h"
#include "views/RelevanceCell.h"
#include "views/TabButton.h"
#include "views/TextFieldWithProgress.h"
#include "views/VTTableView.h"

#include <QApplication>
#include <QMenu>
#include <QMimeData>
#include <QStandardItemModel>
#include <QTest>
#include <gtest/gtest.h>

namespace {

TEST(TextFieldWithProgress, TheBarCoversTheFilledPartOfTheField)
{
    struct Case {
        int width;
        double percent;
        int bar;
    };
    // The expected bar is (width - 1) * percent / 100 with the percent held to 0..100: 301 at 50
    // gives 150, 250 counts as 100 and gives 300, and -1 gives 0. A field one pixel wide has no
    // room for a bar.
    const Case cases[] = {{301, 50, 150}, {301, 100, 300}, {301, 0, 0}, {301, -1, 0}, {301, 250, 300}, {1, 50, 0}};
    for (const Case& c : cases) {
        TextFieldWithProgress field;
        field.setProgress(c.percent);
        // The percent goes through the field and back before the width is worked out, so the
        // limits hold for the two together, whichever of them applies them.
        EXPECT_EQ(TextFieldWithProgress::barWidth(c.width, field.progress()), c.bar) << c.width << " " << c.percent;
    }
}

// Stands in for the window: it answers the question with a preset value and keeps each path handed
// over, so a drop that should not arrive shows up as an extra entry.
struct RecordingTarget : BrokenFileDropTarget {
    bool accepts = true;
    QStringList dropped;
    bool canSetBrokenFileFromDrop() override { return accepts; }
    void setBrokenFileFromDrop(const QString& path) override { dropped.append(path); }
};

TEST(TextFieldWithProgress, ADropHandsTheLastFileToTheWindowWhenItTakesOne)
{
    for (bool accepts : {true, false}) {
        // Declared before the field, so it is destroyed after it; the field is given only its
        // address.
        RecordingTarget target;
        target.accepts = accepts;
        TextFieldWithProgress field;
        field.setDropTarget(&target);
        field.resize(300, 24);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QStringLiteral("/media/CARD/first.MOV")),
                      QUrl::fromLocalFile(QStringLiteral("/media/CARD/second.MOV"))});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&field, &enter);
        EXPECT_EQ(enter.isAccepted(), accepts);
        // The drop is sent only after an accepted enter, which is the order in which Qt delivers
        // them to a widget.
        if (enter.isAccepted()) {
            QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&field, &drop);
        }
        // Of two files only the last is handed over; a target that refuses gets none.
        EXPECT_EQ(target.dropped, accepts ? QStringList{QStringLiteral("/media/CARD/second.MOV")} : QStringList{});
    }
}

TEST(RelevanceCell, TheGaugeFillsInProportionToFive)
{
    EXPECT_DOUBLE_EQ(RelevanceCell::fillFraction(5.0f), 1.0);
    EXPECT_DOUBLE_EQ(RelevanceCell::fillFraction(2.5f), 0.5);
    // Values outside 0..5 are held to the ends of the gauge, and a value that is no number, or an
    // invalid QVariant, leaves it empty.
    EXPECT_DOUBLE_EQ(RelevanceCell::fillFraction(7.0), 1.0);
    EXPECT_DOUBLE_EQ(RelevanceCell::fillFraction(-1.0), 0.0);
    EXPECT_DOUBLE_EQ(RelevanceCell::fillFraction(QStringLiteral("not a number")), 0.0);
    EXPECT_DOUBLE_EQ(RelevanceCell::fillFraction(QVariant()), 0.0);
}

TEST(TabButton, OnlyTheUnselectedTabImageMeansNotSelected)
{
    TabButton tab;
    EXPECT_FALSE(tab.isSelectedTab());
    tab.setImageName(QStringLiteral("SelectedTab"));
    EXPECT_TRUE(tab.isSelectedTab());
    // An unknown image name still counts as selected, so the test is for one name and not for its
    // opposite. A new button, with no name set, counts as not selected.
    tab.setImageName(QStringLiteral("AnyOtherImage"));
    EXPECT_TRUE(tab.isSelectedTab());
    tab.setImageName(QStringLiteral("UnselectedTab"));
    EXPECT_FALSE(tab.isSelectedTab());
}

}  // namespace

namespace {

TEST(MyImageWell, OnlyKestrovaPicturesDefineAClip)
{
    // Makes drag data with one local file URL per name. The caller owns it through the unique_ptr,
    // as QMimeData cannot be copied.
    const auto files = [](std::initializer_list<const char*> names) {
        auto* data = new QMimeData;
        QList<QUrl> urls;
        for (const char* n : names)
            urls.append(QUrl::fromLocalFile(QStringLiteral("/k/disk/images/") + QString::fromLatin1(n)));
        data->setUrls(urls);
        return std::unique_ptr<QMimeData>(data);
    };
    // Holds a unique_ptr, so a case can be moved but not copied; the loop below therefore takes
    // each one by reference.
    struct Case {
        std::unique_ptr<QMimeData> data;
        Qt::DropActions offered;
        bool valid;
    };
    // One foreign file spoils the whole drag. The name must start with a capital K and end in
    // .jpg, the drag must offer more than IgnoreAction, and data without URLs is refused.
    Case cases[] = {
        {files({"Kestrova-12.5.jpg"}), Qt::CopyAction, true},
        {files({"Kestrova-12.5.jpg", "Kestrova-25.jpg"}), Qt::CopyAction, true},
        {files({"Kestrova-12.5.jpg", "holiday.jpg"}), Qt::CopyAction, false},
        {files({"Kestrova-12.5.png"}), Qt::CopyAction, false},
        {files({"kestrova-1.jpg"}), Qt::CopyAction, false},
        {files({"Kestrova-12.5.jpg"}), Qt::IgnoreAction, false},
        {std::make_unique<QMimeData>(), Qt::CopyAction, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MyImageWell::validateDraggingInfo(c.data.get(), c.offered), c.valid)
            << (c.data->hasUrls() ? c.data->urls().first().toString().toStdString() : "no files");
}

// Keeps the pictures and the row of each call, so a test can tell one clip of two pictures from
// two clips of one.
struct RecordingDefiner : ClipDefiner {
    QList<QPair<QStringList, int>> clips;
    void defineClip(const QStringList& pictures, int row) override { clips.append({pictures, row}); }
};

TEST(MyImageWell, ADropOfPicturesAddsOneClipAtTheEnd)
{
    RecordingDefiner definer;
    MyImageWell well;
    well.setClipDefiner(&definer);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QStringLiteral("/k/d/Kestrova-1.jpg")),
                  QUrl::fromLocalFile(QStringLiteral("/k/d/Kestrova-2.jpg"))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&well, &enter);
    // An assertion, since the drop below means nothing if the enter was refused.
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&well, &drop);
    // Both files arrive in a single call, in the order they were dragged; row -1 stands for the
    // end of the list.
    ASSERT_EQ(definer.clips.size(), 1);
    EXPECT_EQ(definer.clips.first().first, (QStringList{QStringLiteral("/k/d/Kestrova-1.jpg"), QStringLiteral("/k/d/Kestrova-2.jpg")}));
    EXPECT_EQ(definer.clips.first().second, -1);
}

// Notes each row it is asked about and refuses until the answer is switched.
struct Refusing : TableMenuDelegate {
    QList<int> asked;
    bool answer = false;
    bool shouldSelectRowForMenuOfTableView(int row, QTableView*) override
    {
        asked.append(row);
        return answer;
    }
};

TEST(VTTableView, TheWindowDecidesWhetherARowHasAMenu)
{
    QStandardItemModel model(3, 2);
    VTTableView table;
    table.setModel(&model);
    table.resize(300, 200);
    QMenu menu;
    Refusing delegate;
    table.setMenuDelegate(&delegate);
    table.setRowMenu(&menu);
    // The centre of a cell in row 1, in viewport coordinates. The model and the size are set
    // before this, since the cell's rectangle depends on both.
    const QPoint onRow1 = table.visualRect(model.index(1, 0)).center();
    // A refusal gives no menu although one has been set.
    EXPECT_EQ(table.menuForPoint(onRow1), nullptr);
    delegate.answer = true;
    EXPECT_EQ(table.menuForPoint(onRow1), &menu);
    EXPECT_EQ(table.menuForPoint(QPoint(5, 190)), &menu) << "asked with row -1 below the rows";
    // The delegate is asked afresh on each call, exactly once, and a point below the rows does not
    // bypass it.
    EXPECT_EQ(delegate.asked, (QList<int>{1, 1, -1}));
}

}  // namespace
