// The continuation strip: the next step proposed when a diagnostic ends.
#include "engine/Analyzer.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "ui_Diagnostic.h"
#include "views/TabButton.h"
#include "window/MyController.h"
#include "window/RecentDocuments.h"
#include "window/RepairRequest.h"
#include "window/Request.h"

#include <QPropertyAnimation>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

namespace {
const QString kCanImprove =
    QStringLiteral("If the Preview picture is not satisfactory, you can try several options to improve it.");

// The name is kept in the "imageName" property as well as choosing the icon. A name other than
// "ArrowUp" or "CloseButton", "ArrowDown" included, gets the down arrow.
void setImage(QToolButton* button, const QString& image)
{
    button->setProperty("imageName", image);
    QStyle::StandardPixmap icon = QStyle::SP_ArrowDown;
    if (image == QLatin1String("ArrowUp"))
        icon = QStyle::SP_ArrowUp;
    else if (image == QLatin1String("CloseButton"))
        icon = QStyle::SP_TitleBarCloseButton;
    button->setIcon(button->style()->standardIcon(icon));
}
}  // namespace

void MyController::setupContinuationPages()
{
    // The tabs share the strip beside its corner, in halves or the left one alone,
    // at whatever width the window has: their titles never widen it.
    for (TabButton* tab : {ui_->myLeftContinuationButton, ui_->myRightContinuationButton}) {
        connect(tab, &QPushButton::clicked, this, [this, tab] { selectTab(tab); });
        tab->setSizePolicy(QSizePolicy::Ignored, tab->sizePolicy().verticalPolicy());
        ui_->tabsLayout->setStretchFactor(tab, 1);
    }
    connect(ui_->myContinuationCorner, &QToolButton::clicked, this, [this] { selectTab(ui_->myContinuationCorner); });
    connect(ui_->myStatusBarButton, &QToolButton::clicked, this, [this] { selectTab(ui_->myStatusBarButton); });
    connect(ui_->myStatusBar, &QPushButton::clicked, this, [this] { selectTab(ui_->myStatusBarButton); });
    // The buttons on the pages are wired by their "tag" property, whose number
    // continuationAction() switches on. A button without that property is passed over here and
    // needs a connection of its own.
    for (QPushButton* b : ui_->myContinuationTabView->findChildren<QPushButton*>()) {
        const QVariant tag = b->property("tag");
        if (tag.isValid())
            connect(b, &QPushButton::clicked, this, [this, t = tag.toInt()] { continuationAction(t); });
    }
    connect(ui_->changeKestrovaFolder, &QPushButton::clicked, this, &MyController::selectRepairFolder);
    setImage(ui_->myContinuationCorner, QStringLiteral("ArrowDown"));
    setImage(ui_->myStatusBarButton, QStringLiteral("ArrowUp"));
    // A maximum height of 0 keeps the strip closed until showContinuationPane() animates this same
    // property.
    ui_->myContinuationStrip->setMaximumHeight(0);
    stripAnimation_ = new QPropertyAnimation(ui_->myContinuationStrip, "maximumHeight", this);
    stripAnimation_->setDuration(200);
}

// Opens or closes the strip by animating its maximum height, and turns the status bar arrow to
// match. Nothing happens for a slice or when the strip is already in the wanted state, so callers
// may ask repeatedly.
void MyController::showContinuationPane(bool show)
{
    if (isSlice())
        return;
    if (show == stripShown_)
        return;
    stripShown_ = show;
    ++stripAnimations_;
    const int height = ui_->myContinuationStrip->sizeHint().height();
    stripAnimation_->stop();
    // Starting from the present maximum, not from 0 or the full height, lets a change of direction
    // halfway go on without a jump: closing at 60 of 150 pixels runs from 60 to 0.
    stripAnimation_->setStartValue(ui_->myContinuationStrip->maximumHeight());
    stripAnimation_->setEndValue(show ? height : 0);
    stripAnimation_->start();
    setImage(ui_->myStatusBarButton, show ? QStringLiteral("ArrowDown") : QStringLiteral("ArrowUp"));
}

// The common first step of the proposals: it ends the look of a running diagnostic, sees that a
// finding is selected and records the case. It runs again when a proposal is put back after the
// preferences, so its steps must bear repeating.
void MyController::presentResults()
{
    setStateImage(QStringLiteral("FileDone"));
    setImage(ui_->myContinuationCorner, QStringLiteral("ArrowDown"));
    // Only a text ending in three dots is cleared; a message such as "Could not write
    // history.plist" stays readable.
    if (ui_->myStatusBar->text().endsWith(QLatin1String("...")))
        setStatusText(QString());
    if (!isSlice())
        ui_->myPreviewSlider->setEnabled(true);
    refreshProgressAsync(0);
    rebuildMarkers();
    if (selectedRow() < 0 && rowCount() > 0) {
        {
            // The selection model's signals are held back so that its handlers do not run as well;
            // selectRow(0) is called directly afterwards. A selection that already exists is left
            // as it is.
            QSignalBlocker block(ui_->myFindingsTable->selectionModel());
            ui_->myFindingsTable->selectRow(0);
        }
        selectRow(0);
    }
    addToHistory();
    if (!isSlice())
        recentDocuments::add(brokenFile());
}

// The ids must be object names of pages inside myContinuationTabView: selectTab() finds the page
// by the tab's alternate title, and an id without a page switches nothing. An empty right title
// hides the right tab, which leaves the left one the whole width beside the corner.
void MyController::setTabs(const QString& leftTitle, const QString& leftId, const QString& rightTitle,
                           const QString& rightId)
{
    TabButton* left = ui_->myLeftContinuationButton;
    TabButton* right = ui_->myRightContinuationButton;
    left->setText(leftTitle);
    left->setAlternateTitle(leftId);
    right->setText(rightTitle);
    right->setAlternateTitle(rightId);
    right->setVisible(!rightTitle.isEmpty());
}

// The new state replaces the old one whole, which also drops the 0x10 bit set by the preferences.
// The left page is chosen before the strip opens, so it opens on the right content.
void MyController::proposeFileContinuation(quint32 state)
{
    continuationState_ = state;
    selectTab(ui_->myLeftContinuationButton);
    showContinuationPane(true);
}

void MyController::setupNoPreviewContinuation()
{
    presentResults();
    if (isSlice())
        setTabs(QStringLiteral("Improve Preview"), QStringLiteral("NoPreview"), QStringLiteral("SectorSift"),
                QStringLiteral("SliceStop"));
    else
        setTabs(QStringLiteral("Improve Preview"), QStringLiteral("NoPreview"), QStringLiteral("Repair"),
                QStringLiteral("Repair"));
    ui_->myNoPreviewText->setText(QStringLiteral("Video Preview can work better if you provide a good file recorded "
                                                 "with the same settings as the damaged one."));
    ui_->myShowImproveButton->hide();
    ui_->myShowImproveButton2->hide();
    ui_->myCanImproveText->setText(kCanImprove);
    ui_->myRightContinuationButton->update();
    // 10 is 8 | 2: once selectTab() has masked out 0x12, the remaining 8 leads back to this
    // proposal.
    proposeFileContinuation(10);
}

void MyController::setupPreviewContinuation()
{
    presentResults();
    if (isSlice())
        setTabs(QStringLiteral("SectorSift"), QStringLiteral("SliceStop"), {}, {});
    else
        setTabs(QStringLiteral("Repair"), QStringLiteral("Repair"), {}, {});
    ui_->myCanImproveText->setText(kCanImprove);
    // Exactly one of the two buttons shows: the second for a slice, the first otherwise.
    ui_->myShowImproveButton->setVisible(!isSlice());
    ui_->myShowImproveButton2->setVisible(isSlice());
    // 3 is 1 | 2, of which selectTab() keeps the 1 to find its way back here.
    proposeFileContinuation(3);
}

void MyController::setupCannotPreviewContinuation()
{
    presentResults();
    if (isSlice())
        setTabs(QStringLiteral("SectorSift"), QStringLiteral("SliceStop"), {}, {});
    else
        setTabs(QStringLiteral("Repair"), QStringLiteral("Repair"), {}, {});
    ui_->myCanImproveText->setText(QStringLiteral("Neither can Kestrova propose a preview for the type of media found."));
    ui_->myShowImproveButton->hide();
    ui_->myShowImproveButton2->hide();
    proposeFileContinuation(0x20);
}

void MyController::setupScanDeeperContinuation()
{
    if (continuationState_ > 0) {
        setupPreviewContinuation();
        return;
    }
    presentResults();
    if (isSlice())
        setTabs(QStringLiteral("SectorSift"), QStringLiteral("SliceStop"), QStringLiteral("Manual Scan"),
                QStringLiteral("ScanDeeper"));
    else
        setTabs(QStringLiteral("Human Inspection"), QStringLiteral("HumanDiagnostic"), QStringLiteral("Manual Scan"),
                QStringLiteral("ScanDeeper"));
    proposeFileContinuation(4);
}

void MyController::setupPreferencesContinuation()
{
    setTabs(QStringLiteral("Preferences"), QStringLiteral("Configuration"), {}, {});
    selectTab(ui_->myLeftContinuationButton);
    // The bit is added, not assigned, so that a proposal beneath survives in the other bits. 10
    // becomes 0x1A, which is above 0x10, and the corner turns into a close button leading back.
    // From 0 the state becomes exactly 0x10 and the corner keeps its image.
    continuationState_ |= 0x10;
    if (continuationState_ > 0x10)
        setImage(ui_->myContinuationCorner, QStringLiteral("CloseButton"));
    showContinuationPane(true);
}

// Serves two kinds of sender. A tab of the strip brings up its page and returns, without changing
// the state or opening the strip. The corner and the status bar button act on continuationState_
// instead: they open the preferences, go back to the proposal under them, or toggle the strip.
void MyController::selectTab(QObject* sender)
{
    auto* tab = qobject_cast<TabButton*>(sender);
    if (tab && (tab == ui_->myLeftContinuationButton || tab == ui_->myRightContinuationButton)) {
        ui_->myLeftContinuationButton->setImageName(QStringLiteral("UnselectedTab"));
        ui_->myRightContinuationButton->setImageName(QStringLiteral("UnselectedTab"));
        tab->setImageName(QStringLiteral("SelectedTab"));
        if (QWidget* page = ui_->myContinuationTabView->findChild<QWidget*>(tab->alternateTitle())) {
            ui_->myContinuationTabView->setCurrentWidget(page);
            for (QPushButton* b : page->findChildren<QPushButton*>())
                b->setDefault(b->property("alternateTitle").toString() == QLatin1String("default"));
        }
        return;
    }
    const quint32 state = continuationState_;
    if (state == 0) {
        setupPreferencesContinuation();
    } else if (state > 0x10 && (state & 0x10)) {
        // The mask removes the preferences bit and the 2 that some proposals carry, leaving one
        // value per proposal: 0x13 gives 1, 0x1A gives 8 and 0x30 gives 0x20.
        switch (state & ~quint32(0x12)) {
        case 1:
            setupPreviewContinuation();
            break;
        case 4:
            setupScanDeeperContinuation();
            break;
        case 8:
            setupNoPreviewContinuation();
            break;
        case 0x20:
            setupCannotPreviewContinuation();
            break;
        default:
            break;
        }
    } else {
        showContinuationPane(!stripShown_);
    }
}

void MyController::continueToNextStep()
{
    const quint32 state = continuationState_;
    // 0x10 alone means that the preferences or the history are up with no proposal beneath, so
    // there is as little to continue to as with 0.
    if (state == 0 || state == 0x10) {
        setStatusText(QStringLiteral("The next step is proposed once the diagnostic has ended."));
        return;
    }
    if (state & 0x10)
        selectTab(ui_->myContinuationCorner);  // the proposal under the preferences
    TabButton* right = ui_->myRightContinuationButton;
    // isHidden() tells whether the tab itself was hidden, as setTabs() does for an empty title;
    // isVisible() would also depend on the widgets around it.
    const bool repairOnRight = !right->isHidden() && right->alternateTitle() == QLatin1String("Repair");
    selectTab(repairOnRight ? right : ui_->myLeftContinuationButton);
    // Selecting a tab does not open the strip, so it is opened here.
    showContinuationPane(true);
}

void MyController::continuationAction(int tag)
{
    switch (tag) {
    case 1:
        setupNoPreviewContinuation();
        break;
    case 2:
    case 5:
        RepairRequest::of(this)->showQuoteSheet();
        break;
    case 3:
        showPreview(true);
        break;
    case 6:
        selectAudioPlaceholder();
        break;
    case 7:
        setupPreferencesContinuation();
        break;
    case 9:
        extractClips();
        break;
    case 10:
        analyzeClipForQuotationWithDialogs(true);
        break;
    case 11:
        if (document_ && document_->host())
            document_->host()->declareDocumentProcessed(this);
        break;
    case 12:
        if (const int row = selectedRow(); row >= 0) {
            const QModelIndex name = ui_->myFindingsTable->model()->index(row, 0);
            // The name cell in column 0 is made current before its editor opens. Without a
            // selected row nothing is edited.
            ui_->myFindingsTable->setCurrentIndex(name);
            ui_->myFindingsTable->edit(name);
        }
        break;
    case 13:
        showClipFile();
        break;
    case 14:
        deleteSelected();
        break;
    case 16:
        addNewClipFromiPhotoSelection();
        break;
    default:
        break;  // 4, 8 and 15 have no action
    }
}
