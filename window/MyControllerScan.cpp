// The window side of a disk scan: the scan sheet, the strip the window shrinks
// to while the slices are copied and diagnosed, the end of the scan (the disk
// summary, its case file and history entry, or the abort), the reopening of a
// scanned disk, the clips defined on the disk map, their extraction and the
// album of the map's pictures.
#include "diskscan/CaseFiles.h"
#include "diskscan/ClipExtraction.h"
#include "diskscan/Clips.h"
#include "diskscan/DeepScan.h"
#include "diskscan/ScanChecks.h"
#include "diskscan/ScanSummary.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/KestrovaFolder.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Resources.h"
#include "ui_Diagnostic.h"
#include "views/ClipStatus.h"
#include "views/TabButton.h"
#include "views/VTTableView.h"
#include "window/BitratePanel.h"
#include "window/MyController.h"
#include "window/RepairKitPane.h"
#include "window/RepairRequest.h"
#include "window/Request.h"
#include "window/ScanSheet.h"


#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QProcess>
#include <QPropertyAnimation>
#include <QSettings>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTableView>
#include <QThread>
#include <QToolButton>

#include <cmath>

// What the engine and the extraction queue ask of the scan window.
class ScanLink : public QObject, public ScanController, public ClipExtractionHost {
public:
    // The link is a child of the window, so Qt deletes it with the window and window_ stays valid
    // for its whole life. Nearly all its methods just pass the call on.
    explicit ScanLink(MyController* window) : QObject(window), window_(window) {}

    QString repairFolder() override { return window_->repairFolder(); }
    bool continueDeepScan() override { return window_->continueDeepScan(); }
    void refreshProgressAsync(double percent) override { window_->refreshScanProgress(percent); }
    void openSlice(const QString& path) override { window_->openSlice(path); }
    void playCompleteSound() override { window_->playCompleteSound(); }
    void setupDeepScanContinuation() override { window_->setupDeepScanContinuation(); }
    void abortedDeepScan() override { window_->abortedDeepScan(); }
    void registerTask(const SubprocessPtr& process, const QString& description, const void* owner) override
    {
        window_->registerTask(process, description, owner);
    }
    void taskEnded(const Subprocess* process) override { window_->taskEnded(process); }
    void refreshClipProgress(const QString& clipName, double percent) override
    {
        window_->refreshClipProgress(clipName, percent);
    }
    void tryToLaunchRepair(const QString& path) override { window_->repairKitPane()->tryToLaunchRepair(path); }
    // The first argument is not used: the window needs only the refusal, if there is one, to end
    // an extraction.
    void extractionEnded(bool, const std::optional<Refusal>& refusal) override
    {
        window_->commonActionsAfterExtractFiles(refusal);
    }

private:
    MyController* window_;
};

namespace {

const QString kNoMedia = QStringLiteral("no media");
// defineClip looks for this text in the clip page and puts each picture in front of it, so the
// page resource has to carry it exactly.
const QString kPicturesMarker = QStringLiteral("<!-- Clips pictures until here -->");
// The height in pixels that shrinkToStrip gives the window during a scan; the width stays.
constexpr int kStripHeight = 79;

QString partialResultsText()
{
    return QStringLiteral("Partial results can be found in Slice subfolders of your Kestrova Folder. Disk map is "
                          "visible in the albums of your Pictures folder whose name start with \"Kestrova\".");
}

}  // namespace

// ---------------------------------------------------------------- the session

DeepScan* MyController::deepScan() const
{
    // The scan object belongs to the host, not to this window, so it can be engaged by another
    // window. Callers must allow for null when there is no document or host.
    RequestHost* host = document_ ? document_->host() : nullptr;
    return host ? host->deepScan() : nullptr;
}

// Made on first use and then kept, so that the pointer given to the scan stays the same and
// ownsScanSession can recognise it.
ScanLink* MyController::scanLink()
{
    if (!scanLink_)
        scanLink_ = new ScanLink(this);
    return scanLink_;
}

// Tells whether the host's scan is engaged by this very window. The cast matters because ScanLink
// has several bases: the comparison has to be made with its ScanController part. Check this before
// ending a session, or another window's scan would be cut off.
bool MyController::ownsScanSession() const
{
    DeepScan* scan = deepScan();
    return scan && scanLink_ && scan->scanController() == static_cast<ScanController*>(scanLink_);
}

// First step of a scan: it checks that scanning is possible, frees this window's earlier session
// and looks the disk up on a worker thread. The work then goes on in continueDiskScan, back on the
// interface thread.
void MyController::startDiskScan(const QString& disk)
{
    DeepScan* scan = deepScan();
    RequestHost* host = document_ ? document_->host() : nullptr;
    if (!scan || !host) {
        showSheet({Refusal::Kind::Input, QStringLiteral("SectorSift is not available"),
                   QStringLiteral("This window cannot scan disks. Please choose a damaged movie file.")});
        setStateImage(QStringLiteral("NewFile"));
        return;
    }
    if (ownsScanSession()) {
        // The disk this window shows given again: its session is taken up anew,
        // unless a copy or an extraction of it still runs.
        if (isDeepScanning_) {
            QApplication::beep();
            setStateImage(QStringLiteral("FileDone"));
            return;
        }
        // The queue was built with the device, block size and folder of the old session, so it
        // goes before the session does. extraction() makes a new one when it is next needed.
        extraction_.reset();
        scan->disengageMediaScan();
    }
    showProcessAgainButton(false);
    // Finding the disk runs df and opens the device: not on the interface thread.
    auto probe = std::make_shared<DiskProbe>();
    // The worker writes the probe and the window reads it only after finished, so no lock is
    // needed. The shared pointer keeps it alive for both sides, and with the window as context the
    // continuation is dropped if the window is gone by then.
    QThread* look = QThread::create([probe, disk] { *probe = DeepScan::probeDisk(disk); });
    connect(look, &QThread::finished, this, [this, probe, disk] { continueDiskScan(disk, *probe); });
    connect(look, &QThread::finished, look, &QObject::deleteLater);
    look->start();
}

// Second step, once the disk has been probed. It ends in one of three ways: a refusal shown on a
// sheet, the results of an earlier scan taken from the history, or a new session with the scan
// sheet open. The host and the document are checked again, since they may have changed during the
// probe.
void MyController::continueDiskScan(const QString& disk, const DiskProbe& probe)
{
    DeepScan* scan = deepScan();
    RequestHost* host = document_ ? document_->host() : nullptr;
    if (!scan || !host || (document_ && document_->isClosing()))
        return;
    // Puts the window back in its state for a new file, with the slider usable again.
    const auto refuse = [this](const Refusal& why) {
        showSheet(why);
        setStateImage(QStringLiteral("NewFile"));
        ui_->myPreviewSlider->setEnabled(true);
    };
    // A probe that already carries a refusal skips this test but is not turned away here: it goes
    // on to the history and then to engage, whose reason is shown if it fails.
    if (!probe.refusal)
        if (const auto exposed = scanchecks::exposure(kestrovaFolder(), disk, probe.device)) {
            refuse(*exposed);
            return;
        }
    // A disk whose path equals a history entry's file is not scanned again. Its stored results are
    // opened instead, and a fresh scan needs that entry deleted first.
    for (const QVariant& c : host->allCases()) {
        const QVariantMap entry = c.toMap();
        if (entry.value(HistoryFileKey).toString() == disk) {
            openDeepScanFromDictionary(entry, probe);
            return;
        }
    }
    Refusal why;
    if (!scan->engage(probe, scanLink(), &why)) {
        refuse(why);
        return;
    }
    // The session is engaged by now, so a folder that cannot be claimed has to release it again,
    // or the scan would stay bound to this window.
    if (!claimRepairSubfolder(disk) || repairFolder().isEmpty()) {
        scan->disengageMediaScan();
        showSheet(kestrovaFolder::conflictingNames(true));
        setStateImage(QStringLiteral("NewFile"));
        return;
    }
    host->setScanController(this);
    debut_ = 1;
    hideHistory();
    isSectorSiftWindow_ = true;
    initDeepScanSheet();
}

// Fills the sheet and opens it. The estimates are worked out through action 304 before it opens,
// so that the start button already reflects the free space.
void MyController::initDeepScanSheet()
{
    DeepScan* scan = deepScan();
    if (!scan)
        return;
    // The sheet is made once and used again. The connection is made in the same block so that
    // opening the sheet several times does not connect the signal several times; the direct call
    // shows the choice already made in the panel.
    if (!scanSheet_) {
        scanSheet_ = new ScanSheet(this, [this](int tag) { deepScanAction(tag); });
        connect(BitratePanel::shared(), &BitratePanel::bitrateChanged, this, &MyController::bitrateChange);
        bitrateChange(BitratePanel::bitrateResult());
    }
    scanSheet_->myDiskInfo->setText(
        QStringLiteral("Disk: %1\nCapacity: %2").arg(ui_->brokenFileFieldOutlet->text(), scan->deviceCapacity()));
    scanSheet_->myStopAfterSliceOption->setChecked(defaults::boolForKey(DefaultsKey::SliceStop));
    deepScanAction(304);
    scanSheet_->open();
    emit sheetShown(scanSheet_->windowTitle());
}

// Handles the actions of the scan sheet by tag. Tags without a case are ignored, and nothing
// happens before the sheet exists.
void MyController::deepScanAction(int tag)
{
    DeepScan* scan = deepScan();
    if (!scan || !scanSheet_)
        return;
    switch (tag) {
    case 301: {  // cancel
        // Only the window that holds the session may cancel it. The folder is released while the
        // disk's name is still set, and the name is cleared after that, as in abortedDeepScan.
        if (!ownsScanSession())
            return;
        isSectorSiftWindow_ = false;
        scan->disengageMediaScan();
        releaseRepairSubfolder();
        forgetScannedDisk();
        setStateImage(QStringLiteral("NewFile"));
        scanSheet_->hide();
        break;
    }
    case 302: {  // start
        scanSheet_->accept();
        defaults::setObject(DefaultsKey::SliceStop, scanSheet_->myStopAfterSliceOption->isChecked());
        // The album takes the map's pictures; a folder that cannot be made ends the scan at once.
        if (!QDir().mkpath(diskMapAlbum())) {
            abortedDeepScan();
            return;
        }
        // The number of slices and the block range are handed over before startScan, and the flag
        // is set before it too, so that calls coming back from the scan find the window already in
        // its scanning state.
        isDeepScanning_ = true;
        scan->setParallelSlices(scanSheet_->mySlicesAtATime->value());
        scan->setBlocksRange(scanSheet_->myDeepScanModifiers->text());
        scan->startScan();
        keepMachineAwake(true);
        setStatusText(QStringLiteral("SectorSift in progress..."));
        setStateImage(QStringLiteral("StopButton"));
        shrinkToStrip(true);
        break;
    }
    case 303: {
        // The slice range is for those who ask for it a few times (counted for the whole run).
        static int rangeKeyPresses = 0;
        // The count is static, so presses in different windows add up. The field appears at the
        // sixth press.
        if (++rangeKeyPresses >= 6)
            scanSheet_->myDeepScanModifiers->show();
        break;
    }
    case 304: {  // resolution slider
        int slices = 0;
        const QString label = scan->scanResolutionForIndex(scanSheet_->myResolutionSlider->value(), &slices);
        scanSheet_->myScanResolution->setText(label);
        // The slices being diagnosed and the one being copied.
        const qint64 needed = scan->blockSize() * (scanSheet_->mySlicesAtATime->value() + 1);
        // Two slices at a time need room for three blocks: two being diagnosed and one being
        // copied. If the free space cannot be read it counts as 0, which keeps the start button
        // disabled.
        const quint64 free = fsutil::freeBytes(kestrovaFolder()).value_or(0);
        const bool enough = free >= quint64(needed);
        scanSheet_->myStartButton->setEnabled(enough);
        if (enough) {
            const QString duration = ScanSheet::durationEstimate(slices, scanSheet_->mySlicesAtATime->value());
            scanSheet_->mySliceInfo->setText(QStringLiteral("Disk Map with %1 images for %2 slices\nScan duration: %3 "
                                                            "(estimate)")
                                                 .arg(slices * 8)
                                                 .arg(slices)
                                                 .arg(duration));
        } else {
            RequestHost* host = document_ ? document_->host() : nullptr;
            const QString size = host ? host->readableSize(needed) : DeepScan::readableDataSize(needed);
            scanSheet_->mySliceInfo->setText(
                QStringLiteral("Not enough disk space!\nA minimum of %1 is needed in the Kestrova Folder.").arg(size));
        }
        updateFileSizeInBitratePanel();
        break;
    }
    case 305:  // the image / time equivalence
        updateFileSizeInBitratePanel();
        BitratePanel::shared()->showBitratePanel(nullptr, false);
        break;
    default:
        break;
    }
}

// Turns the label back into a number of megabytes: "500 MB" gives 500 and "2 GB" gives 2000. This
// relies on the label starting with a whole number followed by a space.
void MyController::updateFileSizeInBitratePanel()
{
    if (!scanSheet_)
        return;
    // The label is a quarter of a slice: one picture of the map, in MB.
    const QString label = scanSheet_->myScanResolution->text();
    const qint64 mb = label.section(QLatin1Char(' '), 0, 0).toLongLong() *
                      (label.endsWith(QLatin1String("GB")) ? 1000 : 1);
    BitratePanel::shared()->setBitrateFileSize(QString::number(mb));
}

// Entries 0 and 3 of the result are shown, so it needs at least four of them. A shorter list means
// that no choice has been made, and the sheet asks for one.
void MyController::bitrateChange(const QStringList& result)
{
    if (!scanSheet_)
        return;
    scanSheet_->myDeepScanBitrate->setText(result.size() > 3
                                               ? QStringLiteral("%1 seconds of %2 per image").arg(result[3], result[0])
                                               : QStringLiteral("Determine the image / time equivalence"));
}

// Clears the disk from the field, the member and the document together. The member is written
// under fieldsLock_, the lock that clipFileExists also takes to read it.
void MyController::forgetScannedDisk()
{
    ui_->brokenFileFieldOutlet->setText(QString());
    ui_->brokenFileFieldOutlet->setProgress(0);
    {
        QMutexLocker lock(&fieldsLock_);
        myBrokenFile_.clear();
    }
    if (document_)
        document_->setFileName(QString());
}

void MyController::shrinkToStrip(bool shrink)
{
    // While the scan runs the window is a strip with the disk's field and its progress.
    ui_->myResultsArea->setVisible(!shrink);
    ui_->myContinuationStrip->setVisible(!shrink);
    showSearchField(!shrink);
    ui_->myStatusBarButton->setVisible(!shrink);
    ui_->myContinuationCorner->setVisible(!shrink);
    if (shrink) {
        standardSize_ = size();
        standardMinimum_ = minimumSize();
    }
    // A window of 900 by 600 becomes 900 by 79, and goes back to 900 by 600. Without a recorded
    // size the current one is used.
    const QSize standard = standardSize_.isValid() ? standardSize_ : size();
    const QSize target = shrink ? QSize(standard.width(), kStripHeight) : standard;
    // The minimum has to drop before the animation starts, otherwise Qt would hold the window at
    // its usual minimum height and the strip would never be reached.
    setMinimumSize(shrink ? QSize(0, 0) : standardMinimum_);
    auto* animation = new QPropertyAnimation(this, "size", this);
    animation->setDuration(200);
    animation->setStartValue(size());
    animation->setEndValue(target);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void MyController::restoreStandardFrame()
{
    shrinkToStrip(false);
    showSearchField(true);
}

// Marks the scan as stopped and cancels a running extraction. The session and the folder are not
// released here; that is the work of abortedDeepScan, which the scan reaches through the link.
void MyController::stopDeepScan()
{
    isDeepScanning_ = false;
    setStateImage(stateImage_, false);
    setStatusText(QStringLiteral("Aborting SectorSift..."));
    if (extraction_ && extraction_->isRunning())
        extraction_->cancelExtractClips();
}

void MyController::refreshScanProgress(double percent)
{
    ui_->brokenFileFieldOutlet->setProgress(percent);
    ui_->brokenFileFieldOutlet->update();
    emit scanProgressed(percent);
}

namespace {

// Keeps a slice's window open while its slice is diagnosed: closing it then would
// leave the slice half done and the scan without its part of the map.
class SliceCloseGuard : public QObject {
public:
    explicit SliceCloseGuard(MyController* window) : QObject(window), window_(window)
    {
        // makeSliceWindow looks for this name to see whether the window already has its guard.
        setObjectName(QStringLiteral("sliceCloseGuard"));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Ignoring the event makes QWidget::close report failure, and returning true keeps the
        // window from handling it at all. Once the engine stops, closing works as usual.
        if (watched == window_ && event->type() == QEvent::Close && window_->engineRunning()) {
            event->ignore();
            QApplication::beep();
            return true;
        }
        return false;
    }

private:
    MyController* window_;
};

}  // namespace

namespace {

// Pictures of the disk map dropped between two clip rows define a clip there;
// a drop above the disk summary is refused.
class ClipDropFilter : public QObject {
public:
    ClipDropFilter(MyController* window, QTableView* table) : QObject(table), window_(window), table_(table) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Enter and move share one branch because Qt's enter event derives from its move event.
        // All three cases return true, which keeps the table's own drop handling out.
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (insertionRow(drag->position().toPoint(), drag->mimeData()) > 0)
                drag->acceptProposedAction();
            else
                drag->ignore();
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const int row = insertionRow(drop->position().toPoint(), drop->mimeData());
            // Row 0 is the disk summary and -1 is a refusal, so a clip can only go to row 1 or
            // below.
            if (row <= 0) {
                drop->ignore();
                return true;
            }
            QStringList pictures;
            for (const QUrl& u : drop->mimeData()->urls())
                if (u.isLocalFile())
                    pictures.append(u.toLocalFile());
            QApplication::setActiveWindow(window_);
            window_->defineClip(pictures, row);
            drop->acceptProposedAction();
            return true;
        }
        default:
            return false;
        }
    }

private:
    // The row a drop at `point` goes before, the row count below the last; -1 when refused.
    int insertionRow(const QPoint& point, const QMimeData* data) const
    {
        // Needs a scan window with its summary row, and a drag that carries URLs.
        if (!window_->isSectorSiftWindow() || window_->clips().isEmpty() || !data || !data->hasUrls())
            return -1;
        const QModelIndex at = table_->indexAt(point);
        if (!at.isValid())
            return int(window_->clips().size());
        const QRect rect = table_->visualRect(at);
        // The upper half of a row means before it and the rest means after it. For row 3 drawn
        // from y 60 to 79 the centre is 69: a drop at 65 gives 3 and one at 72 gives 4. On the
        // summary, the upper half gives 0, which is refused, and the lower half gives 1.
        return point.y() < rect.center().y() ? at.row() : at.row() + 1;
    }
    MyController* window_;
    QTableView* table_;
};

// The menu of a clip row: what the strip's buttons do, for that row.
class ClipRowMenu : public QObject, public TableMenuDelegate {
public:
    explicit ClipRowMenu(MyController* window) : QObject(window), window_(window) {}
    bool shouldSelectRowForMenuOfTableView(int row, QTableView* table) override
    {
        if (row <= 0 || !window_->isSectorSiftWindow() || row >= window_->clips().size())
            return false;
        // A click on a row outside the selection selects that row. A click inside a selection of
        // several clips leaves it whole, so the menu acts on all of them.
        if (!table->selectionModel()->isRowSelected(row))
            table->selectRow(row);
        return true;
    }

private:
    MyController* window_;
};

}  // namespace

// Makes this window the window of a slice: it cannot be closed while its engine runs and has no
// close, minimise or maximise button. A second call does nothing, since the guard is already
// there.
void MyController::makeSliceWindow()
{
    if (findChild<QObject*>(QStringLiteral("sliceCloseGuard"), Qt::FindDirectChildrenOnly))
        return;
    installEventFilter(new SliceCloseGuard(this));
    // Qt hides a window when its flags change, so a window that was visible has to be shown again.
    const bool shown = isVisible();
    setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) &
                   ~(Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    if (shown)
        show();
}

// Opens the copied slice as a document with its own window. If that fails, the slice is reported
// as processed right away, because no window will ever do it.
void MyController::openSlice(const QString& path)
{
    RequestHost* host = document_ ? document_->host() : nullptr;
    Request* slice = host ? host->openDocumentWithContentsOfFile(path) : nullptr;
    if (slice && slice->windowController())
        slice->windowController()->makeSliceWindow();
    if (!slice) {
        qCWarning(kestrovaLog, "Error");
        if (DeepScan* scan = deepScan())
            scan->sliceProcessed(path);
    }
}

// Closes the other documents opened with the "DeepScan" hint and leaves this window's own alone.
// Each slice is reported as processed before its document closes, while its file name can still be
// read.
void MyController::closeSliceWindows()
{
    RequestHost* host = document_ ? document_->host() : nullptr;
    if (!host)
        return;
    for (Request* d : host->documents())
        if (d != document_ && d->forcedHints() == QLatin1String("DeepScan")) {
            if (MyController* slice = d->windowController())
                slice->releaseSlice();
            d->close();
        }
}

// ---------------------------------------------------------------- slice windows

bool MyController::isSliceWithStop()
{
    // The setting is read at each call, and the start of a scan writes it from the sheet's
    // checkbox.
    return isSlice() && defaults::boolForKey(DefaultsKey::SliceStop);
}

// The folder lies under "Kestrova" in the user's Pictures folder, or in the home folder where the
// system names none. Only the path is built here; the start of a scan creates the folder.
QString MyController::diskMapAlbum()
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return fsutil::join(fsutil::join(pictures.isEmpty() ? QDir::homePath() : pictures, QStringLiteral("Kestrova")),
                        kDiskMapAlbumName);
}

// Tells the scan that this window's slice is done with, by its file name. In a window that is not
// a slice it does nothing, so endScanSession can call it for any window.
void MyController::releaseSlice()
{
    if (!slice_ || !document_)
        return;
    if (DeepScan* scan = deepScan())
        scan->sliceProcessed(document_->fileName());
}

// Called for a slice whose diagnostic is over. With the stop option the scan waits for the button;
// otherwise the document is declared processed at once, provided that the scan still runs.
void MyController::sliceRunFinished()
{
    if (!slice_ || !document_ || document_->isClosing())
        return;
    if (isSliceWithStop()) {
        // The slice kept open: the scan goes on when the user says so, who hears it waits.
        QApplication::beep();
        // Looked up by name so that a second run in the same slice does not add another button.
        if (!ui_->SliceStop->findChild<QPushButton*>(QStringLiteral("continueScanButton"))) {
            auto* go = new QPushButton(QStringLiteral("Continue SectorSift"), ui_->SliceStop);
            go->setObjectName(QStringLiteral("continueScanButton"));
            ui_->SliceStop->layout()->addWidget(go);
            connect(go, &QPushButton::clicked, this, [this] {
                // The document is checked again at the click, which may come long after the button
                // was made.
                if (RequestHost* host = document_ ? document_->host() : nullptr)
                    host->declareDocumentProcessed(this);
            });
        }
        return;
    }
    // A slice whose diagnostic ended without its end of processing (stopped by
    // its own verdict, or by its window) still lets the scan go on.
    DeepScan* scan = deepScan();
    RequestHost* host = document_->host();
    if (scan && host && scan->isDeepScanning())
        host->declareDocumentProcessed(this);
}

// ---------------------------------------------------------------- the end of a scan

void MyController::abortedDeepScan()
{
    // Undoes what the start of a scan did, after an error or a stop. It also serves when the album
    // folder could not be made, before the scan ever started.
    keepMachineAwake(false);
    DeepScan* scan = deepScan();
    closeSliceWindows();
    restoreStandardFrame();
    // The error is read before the session is released further down. With no error text, the sheet
    // says where the partial results are.
    const QString error = scan ? scan->scanError() : QString();
    QString text = error.isEmpty() ? partialResultsText() : error;
    if (error.contains(QLatin1String("Permission denied")))
        text += QStringLiteral("\nMaybe starting Kestrova from root user solves the problem. Please contact Talvoren "
                               "technical support.");
    showSheet({Refusal::Kind::Unreadable, QStringLiteral("Aborted SectorSift!"), text});
    isSectorSiftWindow_ = false;
    isDeepScanning_ = false;
    // A session held by another window must not be ended from here.
    if (scan && ownsScanSession())
        scan->disengageMediaScan();
    releaseRepairSubfolder();
    forgetScannedDisk();
    setStatusText(QString());
    setStateImage(QStringLiteral("NewFile"));
    emit deepScanEnded(false);
}

// The normal end of a scan, reached through the link: the window gets its size back, the clip
// table is filled and shown, and the result is saved. The signal comes last, when all this is in
// place.
void MyController::setupDeepScanContinuation()
{
    keepMachineAwake(false);
    addRecentDocument(brokenFile());
    restoreStandardFrame();
    isDeepScanning_ = false;
    setStateImage(QStringLiteral("FileDone"));
    setStatusText(QString());
    refreshScanProgress(0);
    // Row 0 is always the disk summary and clips start at row 1. clips_ and clipsStatus_ run in
    // parallel, so whatever is added to one has to be added to the other at the same index.
    if (clips_.isEmpty()) {
        clips_.append(Record::make(scanSummary()));
        clipsStatus_.append(std::make_shared<BDObject>());
    }
    showClips();
    repairKitPane()->proposeAfterScan();  // repair kits: the kits' or the quote's proposal
    saveSectorSiftData();
    emit deepScanEnded(true);
}

// Shows the clip table with the summary selected and opens the clips' tabs. Both a finished scan
// and a reopened one end here, so clips_ must be filled before.
void MyController::showClips()
{
    reloadTable();
    {
        // With the model's signals blocked, its listeners do not react to this selection;
        // selectRow then does the window's part once.
        QSignalBlocker block(ui_->myFindingsTable->selectionModel());
        ui_->myFindingsTable->selectRow(0);
    }
    selectRow(0);
    setupClipsActions();
    setTabs(QStringLiteral("Clips"), QStringLiteral("ClipsActions"), QStringLiteral("Add Clips"),
            QStringLiteral("AddClip"));
    selectTab(ui_->myLeftContinuationButton);
    showContinuationPane(true);
}

// Builds the buttons, the drop filter and the row menu of the clips' pages. It must run only once
// per window, since a second pass would double the connections; the extract button's presence
// shows that it has run.
void MyController::setupClipsActions()
{
    if (ui_->ClipsActions->findChild<QPushButton*>(QStringLiteral("extractClipsButton")))
        return;
    ui_->addClipText->setText(QStringLiteral(
        "Drop consecutive pictures of the disk map (from the album \"Kestrova Disk Map\" in your Pictures folder) on "
        "this window, or pick them in the album, to define a clip: one recording to extract and repair."));
    ui_->myClipsActionsText->hide();
    ui_->myClipsActionsQuoteText->hide();
    ui_->myClipsActionsExtractText->setText(QStringLiteral(
        "Clips are extracted from the disk as soon as they are defined. Select clips to extract them again, to ask "
        "for a quote or to show the clip's file."));
    // The clips' page has up to four lines of text in a strip of fixed height: its
    // buttons stand beside the text instead of under it.
    {
        // The casts here and in the lambda below require both pages to have a box layout.
        auto* outer = static_cast<QBoxLayout*>(ui_->ClipsActions->layout());
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        for (QLabel* l : {ui_->myClipsActionsText, ui_->myClipsActionsExtractText, ui_->myClipsActionsQuoteText}) {
            outer->removeWidget(l);
            texts->addWidget(l);
        }
        texts->addStretch(1);
        auto* row = new QHBoxLayout;
        // This name lets the lambda below find the row beside the text. The other page has no such
        // row, so it gets one under its text.
        row->setObjectName(QStringLiteral("buttonRow"));
        row->addStretch(0);
        auto* body = new QHBoxLayout;
        body->addLayout(texts, 1);
        body->addLayout(row);
        outer->addLayout(body);
        outer->setContentsMargins(9, 4, 9, 4);
    }
    // One row of buttons under each page's text.
    const auto add = [](QWidget* page, const QString& name, const QString& title) {
        auto* row = page->findChild<QHBoxLayout*>(QStringLiteral("buttonRow"));
        if (!row) {
            row = new QHBoxLayout;
            row->setObjectName(QStringLiteral("buttonRow"));
            row->addStretch(1);
            static_cast<QBoxLayout*>(page->layout())->addLayout(row);
        }
        auto* b = new QPushButton(title, page);
        b->setObjectName(name);
        // The stretch stays the last item: the first button goes in at 0, the next at 1, so the
        // buttons keep the order in which they are added.
        row->insertWidget(row->count() - 1, b);
        return b;
    };
    connect(add(ui_->AddClip, QStringLiteral("albumClipButton"), QStringLiteral("Pick in the Album...")),
            &QPushButton::clicked, this, &MyController::addNewClipFromiPhotoSelection);
    connect(add(ui_->ClipsActions, QStringLiteral("extractClipsButton"), QStringLiteral("Extract")),
            &QPushButton::clicked, this, &MyController::extractClips);
    connect(add(ui_->ClipsActions, QStringLiteral("quoteClipsButton"), QStringLiteral("Quote")),
            &QPushButton::clicked, this, [this] { analyzeClipForQuotationWithDialogs(true); });
    connect(add(ui_->ClipsActions, QStringLiteral("showClipButton"), QStringLiteral("Show Clip File")),
            &QPushButton::clicked, this, &MyController::showClipFile);
    ui_->myClipsActionsText->show();
    ui_->myClipsActionsQuoteText->show();
    connect(ui_->myFindingsTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { clipsSelectionChanged(); });
    clipsSelectionChanged();
    ui_->myFindingsTable->viewport()->setAcceptDrops(true);
    ui_->myFindingsTable->viewport()->installEventFilter(new ClipDropFilter(this, ui_->myFindingsTable));
    auto* menu = new QMenu(ui_->myFindingsTable);
    menu->setObjectName(QStringLiteral("clipRowMenu"));
    menu->addAction(QStringLiteral("Extract"), this, &MyController::extractClips);
    menu->addAction(QStringLiteral("Quote"), this, [this] { analyzeClipForQuotationWithDialogs(true); });
    menu->addAction(QStringLiteral("Show Clip File"), this, &MyController::showClipFile);
    // The name is in column 0. The cell is made current before its editor opens.
    menu->addAction(QStringLiteral("Rename"), this, [this] {
        const QModelIndex name = ui_->myFindingsTable->model()->index(selectedRow(), 0);
        ui_->myFindingsTable->setCurrentIndex(name);
        ui_->myFindingsTable->edit(name);
    });
    ui_->myFindingsTable->setRowMenu(menu);
    ui_->myFindingsTable->setMenuDelegate(new ClipRowMenu(this));
}

// The rows of the selected clips in ascending order, without the summary. The sort is needed
// because the selection model gives them in no fixed order.
QList<int> MyController::selectedClipRows() const
{
    QList<int> rows;
    for (const QModelIndex& i : ui_->myFindingsTable->selectionModel()->selectedRows())
        if (i.row() > 0 && i.row() < clips_.size())
            rows.append(i.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Builds the folder from the two fields while holding the lock, so that the disk cannot change
// halfway. A name that is not a valid clip name is never looked up as a file.
bool MyController::clipFileExists(int row) const
{
    if (row <= 0 || row >= clips_.size())
        return false;
    const QString name = clips_[row].string(FindingNameKey);
    QMutexLocker lock(&fieldsLock_);
    const QString folder = myBrokenFile_.isEmpty() ? kestrovaFolder_
                                                   : kestrovaFolder::repairSubfolder(kestrovaFolder_, myBrokenFile_);
    return clips::isValidClipName(name) && QFileInfo(fsutil::join(folder, name)).isFile();
}

// The text depends on three things: the step of the clip, whether its file is there and whether
// its record has repair sessions.
QString MyController::clipStatusText(int row) const
{
    if (row < 0 || row >= clips_.size())
        return QString();
    return scansummary::statusText(clipStatusAtRow(row), clipFileExists(row), clips_[row].toMap().contains(QStringLiteral("RepairSessions")),
                                   clips_[row].string(FindingNameKey));
}

// Brings the texts and buttons of the clips' page in line with the selection. Other methods call
// it after a rename, progress or an extraction, possibly before the page is built, hence the early
// returns.
void MyController::clipsSelectionChanged()
{
    if (!isSectorSiftWindow_ || clips_.isEmpty())
        return;
    auto* extract = ui_->ClipsActions->findChild<QPushButton*>(QStringLiteral("extractClipsButton"));
    auto* quote = ui_->ClipsActions->findChild<QPushButton*>(QStringLiteral("quoteClipsButton"));
    if (!extract || !quote)
        return;
    const QList<int> rows = selectedClipRows();
    QList<QStringList> ranges;
    int extracted = 0;
    for (int row : rows) {
        ranges.append(clips_[row].value(FindingRangesKey).toStringList());
        extracted += clipFileExists(row) ? 1 : 0;
    }
    DeepScan* scan = deepScan();
    // Without a session of its own the window cannot size the ranges, and the sum stays 0.
    const qint64 bytes = scan && ownsScanSession() ? scan->totalSizeForRanges(ranges) : 0;
    // The extract button's present state goes in as well, so it has to be read before it is set
    // below.
    const scansummary::Selection summary =
        scansummary::selection(int(rows.size()), bytes, fsutil::freeBytes(repairFolder()).value_or(0), extracted,
                               isDeepScanning_, extract->isEnabled(), [this](qint64 b) { return readableSize(b); });
    ui_->myClipsActionsText->setText(rows.isEmpty() ? QString() : summary.countText);
    ui_->myClipsActionsExtractText->setText(summary.extractText);
    ui_->myClipsActionsQuoteText->setText(summary.quoteText);
    extract->setEnabled(summary.extractEnabled);
    quote->setEnabled(summary.quoteEnabled);
}

// Builds the record of row 0 from the scan's report. A missing report counts as an empty one, so
// there is always a summary to show.
QVariantMap MyController::scanSummary()
{
    DeepScan* scan = deepScan();
    const ScanReport report = (scan ? scan->report() : std::nullopt).value_or(ScanReport());
    return scansummary::diskSummary(report,
                                    resources::textOfResource(QStringLiteral("scanSummary"), QStringLiteral("html"),
                                                              QStringLiteral("summary")),
                                    [this](qint64 bytes) { return readableSize(bytes); }, BitratePanel::bitrateResult());
}

// Uses the host's way of writing sizes, and the scan's own where there is no host.
QString MyController::readableSize(qint64 bytes) const
{
    RequestHost* host = document_ ? document_->host() : nullptr;
    return host ? host->readableSize(bytes) : DeepScan::readableDataSize(bytes);
}

// Saves the report with the current clips, in the case file of the repair folder and in the
// history. It is called after each change to the clips, so both follow the table. Without a report
// or a folder nothing is written.
void MyController::saveSectorSiftData()
{
    DeepScan* scan = deepScan();
    const QString report = scan ? scan->sectorSiftReport() : QString();
    const QString folder = repairFolder();
    if (report.isEmpty() || folder.isEmpty())
        return;
    const casefiles::ScanCase scanCase{report, records::toVariantList(clips_)};
    QString error;
    // A failure here is only logged, and the history entry is still tried: on reopening, either of
    // the two can supply the results.
    if (!casefiles::writeScanCase(folder, scanCase, &error))
        qCWarning(kestrovaLog, "The scan's case file could not be saved: %s", qPrintable(error));
    // The history keeps findings: the scan is one of them, holding the report and the clips.
    QVariantMap finding = casefiles::scanCaseDictionary(scanCase);
    finding.insert(FindingNameKey, QStringLiteral("SectorSift"));
    finding.insert(FindingRelevanceKey, 0.0);
    RequestHost* host = document_ ? document_->host() : nullptr;
    if (host && !host->addCaseToHistory(this, QVariantList{finding}))
        setStatusText(QStringLiteral("Could not write history.plist"));
}

// Takes up an earlier scan instead of running a new one. The results come from the history's
// findings or, failing that, from the case file. Returns false, after a sheet, if the session
// cannot be restored or the folder cannot be claimed.
bool MyController::openDeepScanFromDictionary(const QVariantMap& historyCase, const DiskProbe& probe)
{
    std::optional<casefiles::ScanCase> stored =
        casefiles::scanCaseInFindings(historyCase.value(HistoryFindingsKey).toList());
    if (!stored)
        stored = casefiles::readScanCase(historyCase.value(HistoryCasesKey).toString());
    DeepScan* scan = deepScan();
    const QString disk = ui_->brokenFileFieldOutlet->text();
    Refusal why;
    // The scan is configured only if both it and the stored case exist, so a true result also
    // means that both can be used below.
    const bool restored = scan && stored && scan->configureFromReport(stored->report, probe, scanLink(), &why);
    if (!restored || !claimRepairSubfolder(disk)) {
        // The session was restored but the folder was not claimed: the session must be given back.
        if (restored)
            scan->disengageMediaScan();
        showSheet({Refusal::Kind::Unreadable, QStringLiteral("Disk not available!"),
                   QStringLiteral("Kestrova cannot work with the results of the last Sector Sift.\n\nPlease check "
                                  "that the damaged disk is mounted and readable, and that no other SectorSift session "
                                  "is running.")});
        setStateImage(QStringLiteral("NewFile"));
        return false;
    }
    if (RequestHost* host = document_ ? document_->host() : nullptr)
        host->setScanController(this);
    clips_.clear();
    clipsStatus_.clear();
    for (const QVariant& c : stored->clips) {
        // Entries that are not maps or have no name are left out, since clips are found by their
        // name.
        if (c.typeId() != QMetaType::QVariantMap || c.toMap().value(FindingNameKey).toString().isEmpty())
            continue;
        clips_.append(Record::make(c.toMap()));
        clipsStatus_.append(std::make_shared<BDObject>());
    }
    if (clips_.isEmpty()) {
        clips_.append(Record::make(scanSummary()));
        clipsStatus_.append(std::make_shared<BDObject>());
    }
    // Needs one status object for each clip, so it comes after the loop that makes them.
    repairKitPane()->initClipsStatus();  // repair kits: codes of the stored repair sessions
    isSectorSiftWindow_ = true;
    hideHistory();
    setStateImage(QStringLiteral("FileDone"));
    showClips();
    repairKitPane()->proposeAfterScan();  // repair kits: the kits' or the quote's proposal
    showSheet({Refusal::Kind::Busy, QStringLiteral("Disk already scanned!"),
               QStringLiteral("Kestrova will work with the results of the last Sector Sift.\n\nIf you want to do a "
                              "fresh scan, please delete the %1 entry from the History pane first.")
                   .arg(fsutil::lastPathComponent(disk))});
    emit deepScanEnded(true);
    return true;
}

// ---------------------------------------------------------------- clips

int MyController::clipRow(const QString& name) const
{
    // The search starts at 1, so the disk summary is never taken for a clip, even if the names are
    // equal. The first match counts; names are kept distinct by defineClip and renameClip.
    for (int i = 1; i < clips_.size(); ++i)
        if (clips_[i].string(FindingNameKey) == name)
            return i;
    return -1;
}

// Makes a clip from pictures of the disk map, puts it in the table, saves it and queues its
// extraction. The alerts are shown whether or not a clip came out of it, and the result tells
// which.
bool MyController::defineClip(const QStringList& paths, int row)
{
    DeepScan* scan = deepScan();
    if (!isSectorSiftWindow_ || clips_.isEmpty() || !scan)
        return false;
    const ScanReport report = scan->report().value_or(ScanReport());
    const QStringList known = report.allTypes;
    const int total = report.totalResults;
    // The list holds every name in the table, the summary's included, so that the new clip's name
    // can be checked against them.
    QStringList taken;
    for (const Record& c : clips_)
        taken.append(c.string(FindingNameKey));
    QList<clips::Alert> alerts;
    std::optional<QVariantMap> clip = clips::defineClip(paths, taken, known, total, &alerts);
    if (clip) {
        QString page = resources::textOfResource(QStringLiteral("clip"), QStringLiteral("html"));
        // Only the pictures recognised as parts of the map are shown. Each goes right before the
        // marker, which keeps them in the order given; if the page has no marker, the position -1
        // becomes 0.
        for (const QString& path : paths)
            if (clips::parseMapPicture(QFileInfo(path).fileName(), known))
                page.insert(std::max<qsizetype>(0, page.indexOf(kPicturesMarker)),
                            QStringLiteral("<img src='%1' width=120> ")
                                .arg(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toHtmlEscaped()));
        clip->insert(FindingTemplateKey, page);
        const QStringList ranges = clip->value(FindingRangesKey).toStringList();
        const qint64 bytes = scan->totalSizeForRanges({ranges});
        clip->insert(FindingSizeKey, scansummary::sizeText(clip->value(FindingPrimaryBrandKey).toString(), bytes,
                                                           BitratePanel::bitrateResult()));
        // With four rows, row 2 inserts at 2, while 4 or -1 adds the clip at the end. Row 0 also
        // means the end, since the summary keeps its place.
        const int at = row > 0 && row < clips_.size() ? row : int(clips_.size());
        clips_.insert(at, Record::make(*clip));
        clipsStatus_.insert(at, std::make_shared<BDObject>());
        reloadTable();
        {
            QSignalBlocker block(ui_->myFindingsTable->selectionModel());
            ui_->myFindingsTable->selectRow(at);
        }
        selectRow(at);
        // Defining it was the user's choice: the first row's turn after a scan does not take the new clip's place.
        userChoice_ = true;
        // The clip is in the table and saved before it is queued, because addClipToExtractQueue
        // finds it there by name.
        saveSectorSiftData();
        addClipToExtractQueue(clip->value(FindingNameKey).toString());
    }
    showAlerts(alerts);
    return clip.has_value();
}

// Shows the first alert and hands the rest to the next call when it is dismissed. Three alerts
// make four calls, the last with an empty list. open() does not block, so the caller goes on at
// once.
void MyController::showAlerts(QList<clips::Alert> alerts)
{
    if (alerts.isEmpty())
        return;
    const clips::Alert first = alerts.takeFirst();
    auto* alert = new QMessageBox(QMessageBox::Information, first.title, first.title, QMessageBox::Ok, this);
    alert->setObjectName(QStringLiteral("clipAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setTextFormat(Qt::PlainText);
    alert->setInformativeText(first.text);
    // One after the other: the next once this one is dismissed.
    connect(alert, &QMessageBox::finished, this, [this, alerts] { showAlerts(alerts); });
    alert->open();
    emit sheetShown(first.title);
}

// Lets the user pick a clip's pictures from the album folder. The dialog does not block and
// deletes itself on closing; the clip goes to the end of the table.
void MyController::addNewClipFromiPhotoSelection()
{
    auto* chooser = new QFileDialog(this, QStringLiteral("Pictures of one clip"), diskMapAlbum(),
                                    QStringLiteral("Disk map pictures (Kestrova-slice*.jpg)"));
    chooser->setObjectName(QStringLiteral("albumSelection"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::ExistingFiles);
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    connect(chooser, &QFileDialog::filesSelected, this, [this](QStringList files) {
        files.sort();  // in the album's order: slice, then place in the slice
        if (files.isEmpty())
            QApplication::beep();
        else
            defineClip(files, -1);
    });
    chooser->open();
}

// Renames the clip and its file together. It is refused with a beep for the summary, a clip being
// worked on, an invalid name or a name in use, which includes the clip's present one.
bool MyController::renameClip(int row, const QString& name)
{
    const bool taken = std::any_of(clips_.cbegin(), clips_.cend(),
                                   [&](const Record& c) { return c.string(FindingNameKey) == name; });
    if (row <= 0 || row >= clips_.size() || !isClipAvailableAtRow(row) || !clips::isValidClipName(name) || taken) {
        QApplication::beep();
        return false;
    }
    // The file is renamed before the record, so a failure leaves the row as it was. A clip not yet
    // extracted has no file, and then only its record changes.
    const QString from = fsutil::join(repairFolder(), clips_[row].string(FindingNameKey));
    const QString to = fsutil::join(repairFolder(), name);
    // A rename never replaces a file that is there already.
    if (fsutil::exists(to) || (fsutil::exists(from) && !QFile::rename(from, to))) {
        QApplication::beep();
        return false;
    }
    QVariantMap m = clips_[row].toMap();
    m.insert(FindingNameKey, name);
    clips_[row] = Record::make(m);
    // The rows stay as they are (an edit in the table may still be closing).
    if (model_)
        model_->refreshData();
    clipsSelectionChanged();
    saveSectorSiftData();
    return true;
}

// Unlike the other changes to a row, this one is also allowed on the summary in row 0.
bool MyController::setClipSizeText(int row, const QString& text)
{
    if (row < 0 || row >= clips_.size())
        return false;
    QVariantMap m = clips_[row].toMap();
    m.insert(FindingSizeKey, text);
    clips_[row] = Record::make(m);
    saveSectorSiftData();
    return true;
}

bool MyController::isClipAvailableAtRow(int row) const
{
    if (row <= 0 || row >= clipsStatus_.size())
        return false;
    // Steps from 0 to 100 mean that work on the clip is under way. So 40 and 100 make it
    // unavailable, while -1 and 101 leave it free.
    const int code = clipsStatus_[row]->currentStep();
    return code < 0 || code > 100;
}

bool MyController::isClipAvailable(const QString& name) const
{
    // An unknown name gives row -1, which counts as not available.
    return isClipAvailableAtRow(clipRow(name));
}

// The extraction queue is made when first needed and then kept. It gets the device, block size and
// folder as they are at that moment, so it must be reset when the session changes. Null as long as
// no device is known.
ClipExtraction* MyController::extraction()
{
    DeepScan* scan = deepScan();
    if (!extraction_ && scan && !scan->device().isEmpty())
        extraction_ = std::make_unique<ClipExtraction>(scanLink(), scan->device(), scan->blockSize(), repairFolder(),
                                                       scan->deviceSize());
    return extraction_.get();
}

// Queues the disk ranges of a clip by its name, not its row, because rows move when clips are
// inserted. Unknown names and a missing queue are ignored.
void MyController::addClipToExtractQueue(const QString& name)
{
    const int row = clipRow(name);
    ClipExtraction* queue = extraction();
    if (row < 0 || !queue)
        return;
    const QStringList ranges = clips_[row].value(FindingRangesKey).toStringList();
    if (ranges.isEmpty()) {
        QApplication::beep();  // nothing of the disk to extract
        return;
    }
    queue->addClipToExtractQueue(name, ranges);
}

// Queues every selected clip; the summary is left out even when it is selected.
void MyController::extractClips()
{
    for (const QModelIndex& i : ui_->myFindingsTable->selectionModel()->selectedRows())
        if (i.row() > 0 && i.row() < clips_.size())
            addClipToExtractQueue(clips_[i.row()].string(FindingNameKey));
}

void MyController::cancelExtractClips()
{
    if (extraction_)
        extraction_->cancelExtractClips();
}

// Progress comes by clip name, and a name no longer in the table is ignored. The fraction is cut:
// 40.7 becomes step 40.
void MyController::refreshClipProgress(const QString& name, double percent)
{
    const int row = clipRow(name);
    if (row < 0)
        return;
    // The table and page are redrawn only if the status object reports true, while the signal
    // below goes out at each call.
    if (clipsStatus_[row]->setCurrentStep(int(percent)) && model_) {
        model_->refreshData();
        refreshHTMLContentForRow(row);
        clipsSelectionChanged();
    }
    emit clipProgressed(name, int(percent));
}

// Brings the table, buttons and open page up to date after an extraction, whether it ended well or
// with a refusal.
void MyController::commonActionsAfterExtractFiles(const std::optional<Refusal>& refusal)
{
    if (refusal)
        showSheet(*refusal);
    setStatusText(QString());
    if (model_)
        model_->refreshData();
    clipsSelectionChanged();
    // The open clip page tells what the extraction left.
    if (const int row = selectedRow(); row > 0)
        refreshHTMLContentForRow(row);
}

// Does nothing for the summary or for a clip whose file is not there yet.
void MyController::showClipFile()
{
    const int row = selectedRow();
    if (row <= 0 || row >= clips_.size())
        return;
    const QString name = clips_[row].string(FindingNameKey);
    const QString path = fsutil::join(repairFolder(), name);
    if (clips::isValidClipName(name) && fsutil::exists(path))
        revealInFileManager(path);
}

void MyController::revealInFileManager(const QString& path)
{
    // The file manager's own interface shows the file selected in its folder; without
    // one on the session, the folder is opened.
    const QString folder = QFileInfo(path).absolutePath();
    auto* ask = new QProcess(this);
    connect(ask, &QProcess::finished, this, [ask, folder](int code, QProcess::ExitStatus status) {
        // The call also fails when nothing on the session answers to that name, and then the
        // folder is opened instead.
        if (status != QProcess::NormalExit || code != 0)
            QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        ask->deleteLater();
    });
    connect(ask, &QProcess::errorOccurred, this, [ask, folder](QProcess::ProcessError e) {
        // A program that cannot start never sends finished, so the fallback and the cleanup are
        // repeated here. Other errors are left to the handler above, so the folder is not opened
        // twice.
        if (e == QProcess::FailedToStart) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
            ask->deleteLater();
        }
    });
    ask->start(QStringLiteral("dbus-send"),
               {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.FileManager1"), QStringLiteral("--type=method_call"),
                QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1.ShowItems"),
                QStringLiteral("array:string:") + QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded),
                QStringLiteral("string:")});
}

void MyController::keepMachineAwake(bool awake)
{
    // A long scan keeps the machine from sleeping through a block inhibit of the
    // session's login manager, held by a child for as long as the scan runs; where
    // there is none, the child ends at once and nothing is held.
    auto* held = findChild<QProcess*>(QStringLiteral("keepAwake"), Qt::FindDirectChildrenOnly);
    if (!awake) {
        if (held) {
            // Asks the child to end and waits up to a second. If it is still there, deleting the
            // QProcess kills it.
            held->terminate();
            held->waitForFinished(1000);
            delete held;
        }
        return;
    }
    // One inhibit is enough, so a second call while it is held starts nothing.
    if (held)
        return;
    auto* inhibit = new QProcess(this);
    inhibit->setObjectName(QStringLiteral("keepAwake"));
    inhibit->setStandardOutputFile(QProcess::nullDevice());
    inhibit->setStandardErrorFile(QProcess::nullDevice());
    // The inhibit lasts as long as the command it wraps, hence a sleep without end. The child
    // belongs to the window and goes with it.
    inhibit->start(QStringLiteral("systemd-inhibit"),
                   {QStringLiteral("--what=sleep:idle"), QStringLiteral("--who=Kestrova"),
                    QStringLiteral("--why=scanning a disk"), QStringLiteral("--mode=block"), QStringLiteral("sleep"),
                    QStringLiteral("infinity")});
}

void MyController::addRecentDocument(const QString& path)
{
    if (path.isEmpty())
        return;
    QSettings settings;
    QStringList recent = settings.value(QStringLiteral("RecentDocuments")).toStringList();
    // A path already in the list moves to the front instead of appearing twice. With ten others
    // stored, the new one enters and the oldest drops out.
    recent.removeAll(path);
    recent.prepend(path);
    settings.setValue(QStringLiteral("RecentDocuments"), recent.mid(0, 10));
}

// Prepares a quote for the selected clips, which must all have the same media type. Only the
// topmost one is opened for diagnosis: with rows 5 and 2 selected, that is row 2.
void MyController::analyzeClipForQuotationWithDialogs(bool)
{
    const QModelIndexList rows = ui_->myFindingsTable->selectionModel()->selectedRows();
    QString label;
    int first = -1;
    for (const QModelIndex& i : rows) {
        if (i.row() <= 0 || i.row() >= clips_.size())
            continue;
        const QString here = clips_[i.row()].string(FindingPrimaryBrandKey);
        if (first >= 0 && here != label) {
            showSheet({Refusal::Kind::Input, QStringLiteral("Multiple media types!"),
                       QStringLiteral("A quotation can be done only on clips with the same media type.\n\nIf several "
                                      "media types must be repaired, several quotations are needed.")});
            return;
        }
        label = here;
        if (first < 0 || i.row() < first)
            first = i.row();
    }
    if (first < 0 || !isClipAvailableAtRow(first))
        return;
    const QString name = clips_[first].string(FindingNameKey);
    const QString path = fsutil::join(repairFolder(), name);
    RequestHost* host = document_ ? document_->host() : nullptr;
    // The quote needs the extracted file, so a clip without one ends here without a message.
    if (!clips::isValidClipName(name) || !QFileInfo(path).isFile() || !host)
        return;
    // The clip is diagnosed like a damaged file; its results come back in quoteWithResultsFrom.
    QMetaObject::invokeMethod(this, [host, path] { host->openClipForQuotation(path); }, Qt::QueuedConnection);
}

// Second half of the quote: the window that diagnosed the clip is closed, and the request sheet
// opens on this window.
void MyController::quoteWithResultsFrom(MyController* clipWindow)
{
    if (clipWindow && clipWindow->document())
        clipWindow->document()->close();
    // The quote is asked for an extracted clip (its flag bit), with the clip's findings.
    RepairRequest* request = RepairRequest::of(this);
    request->addQuoteFlags(2);
    request->showQuoteSheet();
}

// To be called when the window goes away. The queue is dropped before the session, since it holds
// the link to this window; a slice window also reports its slice, so that the scan does not wait
// for it.
void MyController::endScanSession()
{
    // Nothing of the scan may call on a window that is going.
    extraction_.reset();
    if (DeepScan* scan = deepScan(); scan && ownsScanSession())
        scan->endSession();
    releaseSlice();
}

int MyController::clipStatusAtRow(int row) const
{
    // A row outside the list gives -1, which isClipAvailableAtRow would read as a free step; that
    // method checks the row itself first.
    return row >= 0 && row < clipsStatus_.size() ? clipsStatus_[row]->currentStep() : -1;
}
