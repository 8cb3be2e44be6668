// The history pane: the window's own case recorded, past cases listed, shown
// again, diagnosed again, removed, revealed and dragged out.
#include "diskscan/CaseFiles.h"
#include "engine/AnalysisRun.h"
#include "engine/Analyzer.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "ui_Diagnostic.h"
#include "views/TabButton.h"
#include "window/MyController.h"
#include "window/Request.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QToolBar>
#include <QUrl>

// The rows of the history table, asking the application's history for them.
class HistoryTableModel : public QAbstractTableModel {
public:
    // The owner is also the QObject parent, so the window deletes the model and owner_ stays valid
    // for the model's life.
    explicit HistoryTableModel(MyController* owner) : QAbstractTableModel(owner), owner_(owner) {}

    int rowCount(const QModelIndex& parent = {}) const override
    {
        RequestHost* h = host();
        // The count is asked of the host at each call, not taken from items_. A valid parent gives
        // 0 because a table's cells have no children.
        return parent.isValid() || !h ? 0 : h->historyCount();
    }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 2; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // Other roles are turned away first, so that fonts, colours and the like do not cost a
        // look at the history and the disk.
        if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
            return {};
        RequestHost* h = host();
        const auto entry = h ? h->historyAtIndex(index.row()) : std::nullopt;
        if (!entry)
            return {};
        const QString path = entry->value(HistoryFileKey).toString();
        // The tooltip is the full path in both columns, which helps where a cell is too narrow for
        // it.
        if (index.column() == 0 || role == Qt::ToolTipRole)
            return path;
        if (fsutil::isDirectory(path))
            return QStringLiteral("Disk");
        const std::optional<quint64> size = fsutil::fileSize(path);
        // A file that is gone or cannot be read still keeps its row, with "-" as its size.
        if (!size || !QFileInfo(path).isReadable())
            return QStringLiteral("-");
        return h->readableSize(qint64(*size));
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        return section == 0 ? QStringLiteral("Diagnosed item") : QStringLiteral("Size");
    }
    // Edits of history cells are discarded: none are offered.
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled : Qt::NoItemFlags;
    }
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
    QStringList mimeTypes() const override { return {QStringLiteral("text/uri-list")}; }
    QMimeData* mimeData(const QModelIndexList& indexes) const override
    {
        QList<int> rows;
        // A row can arrive once for each of its cells, so repeats are dropped before sorting:
        // cells of rows 2, 2, 0, 0 give rows 0 and 2.
        for (const QModelIndex& i : indexes)
            if (!rows.contains(i.row()))
                rows.append(i.row());
        std::sort(rows.begin(), rows.end());
        return owner_->historyMimeData(rows);
    }
    // The item of a row as listed before the last change (a null string past the list).
    QString itemAt(int row) const { return items_.value(row); }
    // Takes a new snapshot of the items and tells the views to start over. The reset clears the
    // table's selection and current index, so reloadHistory() has to read both before calling
    // this.
    void reload()
    {
        beginResetModel();
        items_.clear();
        if (RequestHost* h = host())
            for (int r = 0; r < h->historyCount(); ++r)
                items_.append(h->historyAtIndex(r).value_or(QVariantMap()).value(HistoryFileKey).toString());
        endResetModel();
    }

private:
    // Null while the window has no document or the document has no host; the model then shows an
    // empty table.
    RequestHost* host() const { return owner_->document() ? owner_->document()->host() : nullptr; }
    MyController* owner_;
    // The paths as of the last reload(), one per row. They may lag behind the host's list, and
    // reloadHistory() relies on that to learn which item stood in a row before a change.
    QStringList items_;
};

namespace {
// The Delete key in the history table, also when the window is not the active one.
class DeleteKeyFilter : public QObject {
public:
    DeleteKeyFilter(QObject* parent, std::function<void()> onDelete) : QObject(parent), onDelete_(std::move(onDelete)) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
                onDelete_();
                // Returning true consumes the key, so the table does not handle it as well.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> onDelete_;
};
}  // namespace

// Builds the history table's model and connections, and the Delete and Reprocess actions. The
// model is set before the connections because setModel() gives the table a new selection model,
// and handlers tied to an earlier one would not hear of its changes.
void MyController::setupHistory()
{
    historyModel_ = new HistoryTableModel(this);
    QTableView* table = ui_->myHistoryTable;
    table->setModel(historyModel_);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    // A row picked by the user: the case shown now is recorded first.
    connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (!current.isValid())
                    return;
                const int row = current.row();
                // While a diagnostic runs nothing is recorded, and showHistoryRow() then only
                // beeps.
                if (!engineRunning())
                    addToHistory();
                showHistoryRow(row);
            });
    connect(table, &QTableView::doubleClicked, this, [this, table] { myHistoryDoubleClickAction(table); });
    connect(table, &QWidget::customContextMenuRequested, this, [this, table](const QPoint& at) {
        const QModelIndex index = table->indexAt(at);
        if (!index.isValid())
            return;
        {
            // With its signals blocked the selection model does not set off the handler above, so
            // a right click shows the case without recording the present one first. The view is
            // not told of the change either, hence the explicit update of the viewport.
            QSignalBlocker block(table->selectionModel());
            table->selectionModel()->setCurrentIndex(
                index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        }
        table->viewport()->update();
        showHistoryRow(index.row());
        QMenu menu(this);
        menu.setObjectName(QStringLiteral("historyMenu"));
        menu.addAction(QStringLiteral("Show in File Manager"), this, &MyController::showHistoryFile);
        menu.addAction(QStringLiteral("Diagnose Again"), this, &MyController::processAgain);
        menu.addAction(QStringLiteral("Remove from History"), this, [this, table] {
            // deleteSelected() does nothing unless the history table has the window's focus, so
            // the menu gives it the focus first.
            table->setFocus();
            deleteSelected();
        });
        // For a scroll area such as this table, the position requested is in viewport coordinates,
        // so the viewport does the mapping.
        menu.exec(table->viewport()->mapToGlobal(at));
    });

    table->installEventFilter(new DeleteKeyFilter(table, [this] { deleteSelected(); }));
    auto* remove = new QAction(QStringLiteral("Delete"), this);
    remove->setObjectName(QStringLiteral("actionDelete"));
    remove->setShortcut(QKeySequence::Delete);
    remove->setShortcutContext(Qt::WindowShortcut);
    connect(remove, &QAction::triggered, this, &MyController::deleteSelected);
    addAction(remove);

    // The action is only created here; showProcessAgainButton() puts it into the toolbar and takes
    // it out.
    processAgainItem_ = new QAction(style()->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Reprocess"), this);
    processAgainItem_->setObjectName(QStringLiteral("ProcessAgain"));
    connect(processAgainItem_, &QAction::triggered, this, &MyController::processAgain);
}

void MyController::reloadHistory()
{
    // The cases picked stay picked when the list changes under them, by their
    // item: a change merged from another instance moves cases to other rows, and
    // a Delete must remove what the user picked, not what came to stand there.
    QTableView* table = ui_->myHistoryTable;
    QStringList picked;
    for (const int r : selectedHistoryRows())
        picked.append(historyModel_->itemAt(r));
    // Without a current index the row is -1, for which itemAt() gives a null string, and no row is
    // made current below.
    const QString current = historyModel_->itemAt(table->currentIndex().row());
    historyModel_->reload();
    // Restoring the selection must not look like a pick by the user: unblocked, the change of
    // current row would record the present case and show another.
    QSignalBlocker block(table->selectionModel());
    for (int r = 0; r < historyModel_->rowCount(); ++r) {
        const QString item = historyModel_->itemAt(r);
        // Matching is by path, not by row: if "/b" was picked in row 1 and a new case now stands
        // in row 0, "/b" is found and selected in row 2.
        if (picked.contains(item))
            table->selectionModel()->select(historyModel_->index(r, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // NoUpdate moves the current index alone and leaves the rows selected so far untouched.
        if (!current.isNull() && item == current)
            table->selectionModel()->setCurrentIndex(historyModel_->index(r, 0), QItemSelectionModel::NoUpdate);
    }
}

// The rows come back in ascending order, whatever order they were picked in; with nothing selected
// the list is empty.
QList<int> MyController::selectedHistoryRows() const
{
    QList<int> rows;
    for (const QModelIndex& i : ui_->myHistoryTable->selectionModel()->selectedRows())
        rows.append(i.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

// ---------------------------------------------------------------- the window's own case

void MyController::writeCaseFiles(const QVariantList& findings)
{
    // The files go into the repair folder only when it already exists; it is not created here.
    const QString sub = repairFolder();
    if (sub.isEmpty() || !fsutil::isDirectory(sub))
        return;
    Analyzer* a = resultAnalyzer_ ? nullptr : run_->analyzer();
    QString error;
    // A file map that cannot be saved is logged and does not keep the findings from being written.
    // A case shown from its files has no file map to write, since the running analyzer is not
    // consulted then.
    if (a && !casefiles::writeFileMap(sub, a->fileMap(), &error))
        qCWarning(kestrovaLog, "The file map could not be saved: %s", qPrintable(error));
    if (!casefiles::writeFindings(sub, findings, &error))
        qCWarning(kestrovaLog, "The case file could not be saved: %s", qPrintable(error));
}

// Records the window's case on disk and in the history. It runs from presentResults() and again
// whenever another history row is picked, so the same diagnostic can pass through here more than
// once.
void MyController::addToHistory()
{
    if (brokenFile().isEmpty())
        return;
    // A case shown from its files is on disk already; only a diagnostic that ran
    // in this window has something new to record, an aborted one too.
    Analyzer* a = resultAnalyzer_ ? nullptr : run_->analyzer();
    if (!a)
        return;
    QVariantList findings = records::toVariantList(a->findings());
    if (!findings.isEmpty()) {
        if (const std::optional<QStringList> hints = a->hints()) {
            // toMap() returns a copy, so the changed map has to be put back into the list. The
            // hints travel with the last finding; without findings they are not recorded.
            QVariantMap last = findings.last().toMap();
            last.insert(FindingExtras, *hints);
            findings.last() = last;
        }
    }
    // The case files come before the test below, so a slice or a window that is not persistent
    // still gets them, but no history entry.
    writeCaseFiles(findings);
    if (isSlice() || notPersistent_)
        return;
    addRecentDocument(brokenFile());
    RequestHost* host = document_ ? document_->host() : nullptr;
    if (host && !host->addCaseToHistory(this, findings))
        setStatusText(QStringLiteral("Could not write history.plist"));
}

// ---------------------------------------------------------------- showing past cases

void MyController::newDocument()
{
    setTabs(QStringLiteral("History"), QStringLiteral("RecentDiagnostics"), {}, {});
    selectTab(ui_->myLeftContinuationButton);
    RequestHost* host = document_ ? document_->host() : nullptr;
    // A new window lists what other instances recorded since.
    if (host)
        host->refreshHistoryFromFile();
    // The table is reloaded after the host has read its file, so that the snapshot includes what
    // was merged in.
    reloadHistory();
    if (host && host->historyCount() > 0 && brokenFile().isEmpty()) {
        // 0x10 without other bits marks a pane with no proposal beneath: the corner then toggles
        // the strip, and continueToNextStep() shows only its message.
        continuationState_ = 0x10;
        showContinuationPane(true);
    }
}

// Shows a past case, from its files if it has them and otherwise as a bare item with an empty
// findings table. A row without an entry leaves the window as it is, and so does a running
// diagnostic, because both tests come before any state is dropped.
void MyController::showHistoryRow(int row)
{
    RequestHost* host = document_ ? document_->host() : nullptr;
    const std::optional<QVariantMap> entry = host ? host->historyAtIndex(row) : std::nullopt;
    if (!entry)
        return;
    if (engineRunning()) {
        QApplication::beep();  // the running diagnostic keeps the window
        return;
    }
    const QString item = entry->value(HistoryFileKey).toString();
    const QString folder = entry->value(HistoryCasesKey).toString();
    const QString caseFile = fsutil::join(folder, QStringLiteral("upload-tmp/case.plist"));
    const QString scanCase = fsutil::join(folder, QStringLiteral("upload-tmp/SSFCase.plist"));
    hasEngine_ = false;
    resultAnalyzer_.reset();
    releaseRepairSubfolder();
    // The case is opened from its files only if it has a case.plist and no SSFCase.plist beside
    // it. The test for an empty folder comes first, as the paths joined from it would not point
    // into a case.
    if (!folder.isEmpty() && fsutil::exists(caseFile) && !fsutil::exists(scanCase)) {
        setRequestFile(caseFile, item);
        showProcessAgainButton(true);
        return;
    }
    ui_->brokenFileFieldOutlet->setText(item);
    {
        // myBrokenFile_ is changed under fieldsLock_, held just for the assignment and released
        // before the table is reloaded.
        QMutexLocker lock(&fieldsLock_);
        myBrokenFile_.clear();
    }
    findings_.clear();
    hasFindings_ = false;
    reloadTable();
    selectRow(0);
}

void MyController::myHistoryDoubleClickAction(QObject* sender)
{
    if (sender == ui_->myHistoryTable && ui_->myHistoryTable->selectionModel()->hasSelection())
        processAgain();
}

// Starts a new diagnostic of the item named in the text field, not of the selected row; an empty
// field does nothing. The item is copied before resetState() runs.
void MyController::processAgain()
{
    const QString item = ui_->brokenFileFieldOutlet->text();
    if (item.isEmpty())
        return;
    resetState();
    // This order matters: showSearchField(true) adds the field only while the third place is free,
    // so the Reprocess button has to leave first. The other way round, the toolbar would end up
    // with neither.
    showProcessAgainButton(false);
    showSearchField(true);
    selectBrokenFile(item);
}

// ---------------------------------------------------------------- the toolbar's third place

namespace {
// Counts from 0, so index 2 is the third action; null when the bar is missing or has fewer than
// three.
QAction* thirdItem(QToolBar* bar)
{
    const QList<QAction*> items = bar ? bar->actions() : QList<QAction*>();
    return items.size() > 2 ? items[2] : nullptr;
}
}  // namespace

bool MyController::canProcessAgain() const
{
    const QAction* third = thirdItem(findChild<QToolBar*>(QStringLiteral("myToolbar")));
    return third && third->objectName() == QLatin1String("ProcessAgain");
}

void MyController::showProcessAgainButton(bool show)
{
    auto* bar = findChild<QToolBar*>(QStringLiteral("myToolbar"));
    // Asking for the state the toolbar is already in changes nothing, so the removal below can
    // rely on the third action being Reprocess.
    if (!bar || show == canProcessAgain())
        return;
    if (show) {
        if (thirdItem(bar) == searchItem_)
            bar->removeAction(searchItem_);
        // With the search field taken out of a bar of three, thirdItem() is null and
        // insertAction() appends, so Reprocess becomes third. If some other action stands there,
        // Reprocess goes in before it.
        bar->insertAction(thirdItem(bar), processAgainItem_);
    } else {
        bar->removeAction(thirdItem(bar));
    }
}

void MyController::showSearchField(bool show)
{
    auto* bar = findChild<QToolBar*>(QStringLiteral("myToolbar"));
    if (!bar)
        return;
    const bool taken = thirdItem(bar) != nullptr;
    // A place already taken is not touched when showing, while hiding removes whatever action
    // stands third, Reprocess included. removeAction() does not delete the action, so it can be
    // put back later.
    if (show && !taken)
        bar->addAction(searchItem_);
    else if (!show && taken)
        bar->removeAction(thirdItem(bar));
}

// ---------------------------------------------------------------- removing, revealing, dragging

void MyController::deleteSelected()
{
    // The window's keyboard focus, also while another window is the active one.
    if (focusWidget() != ui_->myHistoryTable)
        return;  // the clips of a disk scan come with the disk scan
    const QList<int> rows = selectedHistoryRows();
    if (rows.isEmpty())
        return;
    RequestHost* host = document_ ? document_->host() : nullptr;
    if (!host)
        return;
    // A failed write is only reported; the window is cleared and the list reloaded all the same.
    if (!host->removeFromHistory(rows))
        setStatusText(QStringLiteral("Could not write history.plist"));
    ui_->brokenFileFieldOutlet->clear();
    {
        QMutexLocker lock(&fieldsLock_);
        myBrokenFile_.clear();
    }
    // A running diagnostic keeps its engine and its repair subfolder.
    if (!engineRunning()) {
        hasEngine_ = false;
        resultAnalyzer_.reset();
        releaseRepairSubfolder();
    }
    findings_.clear();
    hasFindings_ = false;
    reloadTable();
    reloadHistory();
    // If the current case is still listed, reloadHistory() has made it current again with signals
    // blocked, so it has to be shown by hand here.
    showHistoryRow(ui_->myHistoryTable->currentIndex().row());
}

// Opens the folder that holds the item of the current row, not the item itself: for "/media/a.mov"
// that is "/media".
void MyController::showHistoryFile()
{
    const QModelIndex current = ui_->myHistoryTable->currentIndex();
    RequestHost* host = document_ ? document_->host() : nullptr;
    const auto entry = host && current.isValid() ? host->historyAtIndex(current.row()) : std::nullopt;
    if (!entry)
        return;
    const QString parent = QFileInfo(entry->value(HistoryFileKey).toString()).absolutePath();
    QDesktopServices::openUrl(QUrl::fromLocalFile(parent));
}

QMimeData* MyController::historyMimeData(const QList<int>& rows) const
{
    RequestHost* host = document_ ? document_->host() : nullptr;
    const QVariantList cases = host ? host->allCases() : QVariantList();
    QList<QUrl> urls;
    // Rows outside the list are skipped, so a drag begun on an older list cannot read past its
    // end.
    for (const int r : rows)
        if (r >= 0 && r < cases.size())
            urls.append(QUrl::fromLocalFile(cases[r].toMap().value(HistoryFileKey).toString()));
    // The caller takes over the new object. It is returned even when no row gave a URL, and
    // setUrls() stores the text/uri-list format that the model announces in mimeTypes().
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}
