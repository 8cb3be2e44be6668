// The result page's "Push Continue": the word is the control, and it opens the
// strip's step towards the repair.
#include "tests/window/WindowTestFixture.h"
#include "views/TabButton.h"

namespace windowtest {
namespace {

class ContinueTest : public WindowTestFixture {};

TEST_F(ContinueTest, ClickingTheWordContinueOfTheSummaryOpensTheRepairStep)
{
    MyController* w = open();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    // Before any proposal the word says where the next step will come from.
    w->continueToNextStep();
    EXPECT_EQ(w->ui()->myStatusBar->text(), QStringLiteral("The next step is proposed once the diagnostic has ended."));

    ASSERT_TRUE(diagnose(w, copyOfSample(QStringLiteral("Videos/holiday.mov"))));
    int summary = -1;
    for (int r = 0; r < w->findingsShown().size(); ++r)
        if (w->findingsShown()[r].contains(FindingSummaryKey))
            summary = r;
    ASSERT_GE(summary, 0);
    if (w->selectedRow() != summary) {
        w->selectRow(summary);
        ASSERT_TRUE(waitForPage(w));
    }
    w->showContinuationPane(false);
    ASSERT_FALSE(w->continuationPaneShown());
    QTest::qWait(600);  // the strip has slid out, the page is laid out again
    QWebEnginePage* page = w->ui()->myWebView->page();
    // Where the word lies on the screen, once the page is laid out.
    const QString find = QStringLiteral(
        "(function(){var u=[].find.call(document.querySelectorAll('u'),function(e){return e.textContent==='Continue'&&e.getBoundingClientRect().width>0;});"
        "if(!u||u.getAttribute('role')!=='link')return '';u.scrollIntoView();var r=u.getBoundingClientRect();"
        "return Math.round(r.left+r.width/2)+','+Math.round(r.top+r.height/2);})()");
    const auto wordOnScreen = [&] {
        QString at;
        EXPECT_TRUE(QTest::qWaitFor([&] { return !(at = evaluate(page, find)).isEmpty(); }, 15000))
            << "the summary shows the word Continue as a link";
        return QPoint(at.section(u',', 0, 0).toInt(), at.section(u',', 1, 1).toInt());
    };
    (void)wordOnScreen();

    // A script calling the bridge by itself opens nothing.
    evaluate(page, QStringLiteral("window.MyController.extractClipAction_value_('Continue','');1"));
    QTest::qWait(300);
    EXPECT_FALSE(w->continuationPaneShown());

    QWidget* input = w->ui()->myWebView->focusProxy();
    ASSERT_NE(input, nullptr);
    // Clicked where the word is now (a busy machine may still be laying the page out).
    for (int attempt = 0; attempt < 5 && !w->continuationPaneShown(); ++attempt) {
        QTest::mouseClick(input, Qt::LeftButton, {}, wordOnScreen());
        (void)QTest::qWaitFor([w] { return w->continuationPaneShown(); }, 2000);
    }
    ASSERT_TRUE(w->continuationPaneShown());
    EXPECT_EQ(w->ui()->myContinuationTabView->currentWidget()->objectName(), QStringLiteral("Repair"));
    EXPECT_EQ(w->ui()->myRightContinuationButton->imageName(), QStringLiteral("SelectedTab"));
    screenshot(w, "continue-clicked.png");
}

}  // namespace
}  // namespace windowtest
