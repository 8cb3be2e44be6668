// The small views of the diagnostic window, offscreen.
#include "RelevanceCell.h"
#include "TabButton.h"
#include "TextFieldWithProgress.h"

#include <QApplication>
#include <QMimeData>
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
    const Case cases[] = {{301, 50, 150}, {301, 100, 300}, {301, 0, 0}, {301, -1, 0}, {301, 250, 300}, {1, 50, 0}};
    for (const Case& c : cases) {
        TextFieldWithProgress field;
        field.setProgress(c.percent);
        EXPECT_EQ(TextFieldWithProgress::barWidth(c.width, field.progress()), c.bar) << c.width << " " << c.percent;
    }
}

struct RecordingTarget : BrokenFileDropTarget {
    bool accepts = true;
    QStringList dropped;
    bool canSetBrokenFileFromDrop() override { return accepts; }
    void setBrokenFileFromDrop(const QString& path) override { dropped.append(path); }
};

TEST(TextFieldWithProgress, ADropHandsTheLastFileToTheWindowWhenItTakesOne)
{
    for (bool accepts : {true, false}) {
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
        if (enter.isAccepted()) {
            QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&field, &drop);
        }
        EXPECT_EQ(target.dropped, accepts ? QStringList{QStringLiteral("/media/CARD/second.MOV")} : QStringList{});
    }
}

TEST(RelevanceCell, TheGaugeFillsInProportionToFive)
{
    EXPECT_DOUBLE_EQ(RelevanceCell::fillFraction(5.0f), 1.0);
    EXPECT_DOUBLE_EQ(RelevanceCell::fillFraction(2.5f), 0.5);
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
    tab.setImageName(QStringLiteral("AnyOtherImage"));
    EXPECT_TRUE(tab.isSelectedTab());
    tab.setImageName(QStringLiteral("UnselectedTab"));
    EXPECT_FALSE(tab.isSelectedTab());
}

}  // namespace
