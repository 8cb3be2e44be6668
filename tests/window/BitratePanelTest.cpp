// The bitrate panel driven from a result page as a user would: the profile chosen
// in its browser turns the summary's size into a recording time.
#include "engine/Analyzer.h"
#include "engine/BrandCatalogue.h"
#include "tests/window/WindowTestFixture.h"
#include "ui_Diagnostic.h"
#include "window/BitratePanel.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QWebEngineView>

namespace {

using namespace windowtest;

class BitratePanelTest : public WindowTestFixture {
protected:
    static void pick(BitratePanel* panel, int column, const QString& title)
    {
        QListWidget* list = panel->column(column);
        const QList<QListWidgetItem*> found = list->findItems(title, Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << title.toStdString();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(found.first()).center());
    }
    static QStringList storedProfile() { return defaults::object(DefaultsKey::currentProfile).toStringList(); }
};

TEST_F(BitratePanelTest, AChosenProfileTurnsTheSummarysSizeIntoARecordingTime)
{
    MyController* w = open();
    ASSERT_TRUE(diagnose(w, copyOfSample(QStringLiteral("timed.mov"))));
    int summary = -1;
    for (int r = 0; r < w->findingsShown().size(); ++r)
        if (w->findingsShown()[r].string(FindingNameKey) == QLatin1String("Repair"))
            summary = r;
    ASSERT_GE(summary, 0);
    QTableView* table = w->ui()->myFindingsTable;
    const int other = summary == 0 ? 1 : 0;
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(other, 0)).center());
    ASSERT_TRUE(waitForPage(w));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(summary, 0)).center());
    ASSERT_TRUE(waitForPage(w));
    QWebEnginePage* page = w->ui()->myWebView->page();
    const auto sizeLine = [&] { return evaluate(page, QStringLiteral("document.getElementById('size').textContent")); };

    // The sample's H.264 has no bitrate of its own: the page asks for a profile.
    const qint64 mb = qint64(QFileInfo(w->brokenFile()).size() / 1048576);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sizeLine() == QStringLiteral("%1 MB Specify profile ").arg(mb); }, 10000))
        << sizeLine().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return evaluate(page, QStringLiteral("document.querySelector('#size img').naturalWidth")) == QLatin1String("16"); }, 5000))
        << "the stopwatch of the profile button is there";

    // Its button opens the panel on the window, at the brand found, with the file's size.
    evaluate(page, QStringLiteral("document.getElementById('action').click(); 'clicked'"));
    BitratePanel* panel = BitratePanel::shared();
    ASSERT_TRUE(QTest::qWaitFor([panel] { return panel->isVisible(); }, 5000));
    EXPECT_EQ(panel->parentWidget(), w);
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->browserPath(), (QStringList{QStringLiteral("Other video"), QStringLiteral("H264")}));
    EXPECT_EQ(panel->sizeField()->text(), QString::number(mb));
    auto* choose = panel->findChild<QPushButton*>(QStringLiteral("bitrateChooseButton"));
    EXPECT_FALSE(choose->isEnabled()) << "a brand with variants is no profile yet";

    // A variant: its bitrate, the time of the size at that rate, three names stored.
    pick(panel, 2, QStringLiteral("Consumer camera"));
    EXPECT_EQ(panel->rateField()->text(), QStringLiteral("12000"));
    EXPECT_EQ(panel->timeField()->text(), QString::number(mb * 8000 / 12000));
    EXPECT_TRUE(choose->isEnabled());
    EXPECT_EQ(storedProfile(), (QStringList{QStringLiteral("Other video"), QStringLiteral("H264"), QStringLiteral("Consumer camera")}));
    EXPECT_EQ(BitratePanel::bitrateResult(),
              (QStringList{QStringLiteral("H264 Consumer camera"), QStringLiteral("12000"), QString::number(mb),
                           QString::number(mb * 8000 / 12000)}));

    // Cancel changes nothing on the page.
    panel->findChild<QPushButton*>(QStringLiteral("bitrateCancelButton"))->click();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(sizeLine().startsWith(QStringLiteral("%1 MB Specify profile").arg(mb)));

    // Open again and choose: the summary and its page say how long the recording is.
    evaluate(page, QStringLiteral("document.getElementById('action').click(); 'clicked'"));
    ASSERT_TRUE(QTest::qWaitFor([panel] { return panel->isVisible(); }, 5000));
    pick(panel, 2, QStringLiteral("High quality camera"));
    const QString seconds = QString::number(mb * 8000 / 24000);
    EXPECT_EQ(panel->timeField()->text(), seconds);
    choose->click();
    EXPECT_FALSE(panel->isVisible());
    const QString expected = QStringLiteral("%1 MB (%2 seconds of <span id=\"action\" onclick=\"formAction('sizeButton','')\">"
                                            "H264 High quality camera</span>).")
                                 .arg(mb)
                                 .arg(seconds);
    EXPECT_EQ(w->engine()->findingWithName(QStringLiteral("Repair")).string(FindingSizeKey), expected);
    EXPECT_EQ(w->findingsShown()[w->selectedRow()].string(FindingSizeKey), expected);
    EXPECT_TRUE(QTest::qWaitFor([&] { return sizeLine() == QStringLiteral("%1 MB (%2 seconds of H264 High quality camera).").arg(mb).arg(seconds); }, 10000))
        << sizeLine().toStdString();

    // What is typed in the fields reaches the page as text, never as markup.
    evaluate(page, QStringLiteral("document.getElementById('action').click(); 'clicked'"));
    ASSERT_TRUE(QTest::qWaitFor([panel] { return panel->isVisible(); }, 5000));
    panel->sizeField()->clear();
    QTest::keyClicks(panel->sizeField(), QStringLiteral("<i>9</i>"));
    choose->click();
    EXPECT_TRUE(w->engine()->findingWithName(QStringLiteral("Repair")).string(FindingSizeKey).startsWith(QStringLiteral("&lt;i&gt;9&lt;/i&gt; MB (")));
}

TEST_F(BitratePanelTest, TheFieldsConvertBetweenSizeTimeAndBitrate)
{
    BitratePanel* panel = BitratePanel::shared();
    panel->showBitratePanel(nullptr, false);
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->parentWidget(), nullptr) << "in front on its own without a window";
    // No profile yet: nothing to convert with.
    if (panel->rateField()->text().isEmpty()) {
        EXPECT_FALSE(panel->sizeField()->isEnabled());
        EXPECT_EQ(panel->findChild<QLabel*>(QStringLiteral("bitrateInfoField"))->text(), QStringLiteral("Choose a profile..."));
    }
    // A brand without variants stores two names.
    pick(panel, 0, QStringLiteral("Cameras and camcorders"));
    pick(panel, 1, QStringLiteral("Aiptek"));
    EXPECT_EQ(storedProfile(), (QStringList{QStringLiteral("Cameras and camcorders"), QStringLiteral("Aiptek")}));
    EXPECT_EQ(panel->rateField()->text(), QStringLiteral("8000"));
    EXPECT_TRUE(panel->timeField()->isEnabled());

    pick(panel, 0, QStringLiteral("Other video"));
    pick(panel, 1, QStringLiteral("H264"));
    pick(panel, 2, QStringLiteral("High quality camera"));
    QTest::keyClicks(panel->timeField(), QStringLiteral("60"));
    EXPECT_EQ(panel->sizeField()->text(), QStringLiteral("180"));
    panel->sizeField()->clear();
    QTest::keyClicks(panel->sizeField(), QStringLiteral("500"));
    EXPECT_EQ(panel->timeField()->text(), QStringLiteral("166"));
    // A long recording at a high rate: no overflow of the product.
    panel->timeField()->clear();
    QTest::keyClicks(panel->timeField(), QStringLiteral("200000"));
    EXPECT_EQ(panel->sizeField()->text(), QStringLiteral("600000"));

    // Shown again, the stored profile is preselected.
    panel->hide();
    panel->showBitratePanel(nullptr, false);
    EXPECT_EQ(panel->browserPath(), storedProfile());
    EXPECT_EQ(panel->currentProfile(), QStringLiteral("H264 High quality camera"));
    panel->hide();
}

}  // namespace
