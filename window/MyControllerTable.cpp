// The results table in its flavours, and the page shown for its selected row.
#include "window/MyController.h"

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/KestrovaFolder.h"
#include "platform/foundation/Resources.h"
#include "ui_Diagnostic.h"
#include "views/ClipStatus.h"
#include "views/RelevanceCell.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelection>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

// Fills the results table from the window's own lists and shows the page that belongs to the
// chosen row. The model stores no rows: it asks the window for counts, cells and flavour at each
// call, so a changed list has to be announced through reloadTable(). The flavour follows from
// which lists hold something, and the table is laid out anew only when it changes. Choosing a row
// leads through selectRow() to loadPage(), which sets what the page may do, scripts and access to
// the window, before loading it, because all pages share one web page object.
ResultsTableModel::ResultsTableModel(MyController* owner) : QAbstractTableModel(owner), owner_(owner) {}

int ResultsTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : owner_->rowCount();
}

int ResultsTableModel::columnCount(const QModelIndex& parent) const
{
    // A disk's clips show their media and, in a column of its own, their status.
    return parent.isValid() ? 0 : owner_->currentFlavor() == MyController::Flavor::Clips ? 3 : 2;
}

QVariant ResultsTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    // The editor gets the same text as the display, so renaming starts from the current name.
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return owner_->cellValue(index.column(), index.row());
    // The tooltip repeats the name, which may be cut off in its narrow column.
    if (role == Qt::ToolTipRole && index.column() == 0)
        return owner_->cellValue(0, index.row());
    // A clip whose file is not there yet is written in green.
    if (role == Qt::ForegroundRole && owner_->currentFlavor() == MyController::Flavor::Clips && index.column() < 2 &&
        index.row() > 0 && !owner_->clipFileExists(index.row()))
        return QColor(155, 222, 155);
    return {};
}

Qt::ItemFlags ResultsTableModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    // Row 0 is the disk summary; a clip being extracted keeps its name.
    if (index.isValid() && index.column() == 0 && index.row() > 0 &&
        owner_->currentFlavor() == MyController::Flavor::Clips && owner_->isClipAvailableAtRow(index.row()))
        f |= Qt::ItemIsEditable;
    return f;
}

bool ResultsTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // Asking flags() again applies the same rule to every caller: the summary row and a clip being
    // extracted refuse a new name.
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable))
        return false;
    const QString name = value.toString();
    if (name == owner_->cellValue(0, index.row()).toString())
        return true;  // unchanged
    // After the editor has closed: the rename reloads the table under it.
    QMetaObject::invokeMethod(
        owner_, [owner = owner_, row = index.row(), name] { owner->renameClip(row, name); }, Qt::QueuedConnection);
    // The rename is only queued at this point, so true means that the name was accepted, not that
    // the clip has been renamed.
    return true;
}

void ResultsTableModel::refreshData()
{
    // An empty table has no last row to name, so nothing is announced. Unlike reload(), this keeps
    // the selection.
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

QVariant ResultsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    const MyController::Flavor f = owner_->currentFlavor();
    if (f == MyController::Flavor::Clips)
        return section == 0 ? QStringLiteral("Disk Contents") : section == 1 ? QStringLiteral("Media") : QString();
    if (section == 0)
        return f == MyController::Flavor::Findings ? QStringLiteral("Finding") : QStringLiteral("Topic");
    return QStringLiteral("Relevance");
}

void ResultsTableModel::reload()
{
    // A reset makes the view forget its selection and current cell, and reloadTable() puts the
    // selection back for clips.
    beginResetModel();
    endResetModel();
}

// ---------------------------------------------------------------- flavours

MyController::Flavor MyController::currentFlavor() const
{
    // The order is the precedence: clips hide search results, which hide findings, which hide the
    // welcome pages.
    if (isSectorSiftWindow_ && !clips_.isEmpty())
        return Flavor::Clips;
    if (!searchResults_.isEmpty())
        return Flavor::SearchResults;
    // The flag decides, not the list, so a result without any findings shows an empty findings
    // table instead of the welcome pages.
    return hasFindings_ ? Flavor::Findings : Flavor::WelcomePages;
}

const RecordList* MyController::listedRecords() const
{
    // The pointer leads to a member of the window and is not the caller's to delete. Null stands
    // for the welcome pages, which are plain names and not records.
    switch (currentFlavor()) {
    case Flavor::SearchResults:
        return &searchResults_;
    case Flavor::Findings:
        return &findings_;
    case Flavor::Clips:
        return &clips_;
    default:
        return nullptr;
    }
}

int MyController::rowCount()
{
    const RecordList* records = listedRecords();
    return records ? int(records->size()) : int(welcomePages_.size());
}

void MyController::reloadTable()
{
    if (!model_)
        return;
    const Flavor f = currentFlavor();
    if (f != tableFlavor_) {
        // With a new flavour the user's earlier choice no longer means anything. Clearing it lets
        // the delayed selectFirstItem() pick row 0, unless the user chooses a row within that half
        // second.
        userChoice_ = false;
        tableFlavor_ = f;
        QTimer::singleShot(500, this, &MyController::selectFirstItem);
        layOutTable(f);
    }
    // A reload keeps the rows selected that are still there.
    const QList<int> selected = f == Flavor::Clips ? selectedClipRows() : QList<int>();
    // The selection has to be read before the reset below wipes it. Row 0 can be restored without
    // a range check, because the Clips flavour implies that clips_ is not empty.
    const bool hadRowZero = f == Flavor::Clips && ui_->myFindingsTable->selectionModel()->isRowSelected(0);
    model_->reload();
    if (f == Flavor::Clips && (!selected.isEmpty() || hadRowZero)) {
        // With its signals blocked, putting the rows back does not look like a fresh choice to
        // those who listen to the selection model.
        QSignalBlocker block(ui_->myFindingsTable->selectionModel());
        QItemSelection again;
        for (int row : selected)
            if (row < model_->rowCount())
                again.select(model_->index(row, 0), model_->index(row, model_->columnCount() - 1));
        if (hadRowZero)
            again.select(model_->index(0, 0), model_->index(0, model_->columnCount() - 1));
        ui_->myFindingsTable->selectionModel()->select(again, QItemSelectionModel::ClearAndSelect);
    }
}

void MyController::layOutTable(Flavor flavor)
{
    QTableView* table = ui_->myFindingsTable;
    // Each branch sets whatever the other one changes, delegates, selection mode and edit
    // triggers, so the table can switch back and forth between layouts.
    if (flavor == Flavor::Clips) {
        // The disk's layout: several clips at a time, their media in plain text, their status spinners.
        table->setItemDelegateForColumn(1, nullptr);
        // A view does not take ownership of a delegate; the table as its parent does, so a
        // replaced delegate lives until the table is destroyed.
        table->setItemDelegateForColumn(2, new BDDiscreteProgressCell(table));
        table->setSelectionMode(QAbstractItemView::ExtendedSelection);
        table->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
        table->setColumnWidth(0, 169);
        table->setColumnWidth(1, 100);  // the status spinners take what is left
        setTableBackground(QColor(235, 247, 235));
        return;
    }
    table->setItemDelegateForColumn(1, new RelevanceCell(table));
    table->setItemDelegateForColumn(2, nullptr);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setColumnWidth(0, 209);
    setTableBackground(flavor == Flavor::Findings ? QColor(228, 235, 247) : QColor(223, 223, 204));
}

void MyController::setTableBackground(const QColor& color)
{
    QPalette p = ui_->myFindingsTable->palette();
    p.setColor(QPalette::Base, color);
    // Both roles get the same colour, so rows look alike even if alternating colours are on.
    p.setColor(QPalette::AlternateBase, color);
    ui_->myFindingsTable->setPalette(p);
}

QVariant MyController::cellValue(int column, int row) const
{
    if (const RecordList* records = listedRecords()) {
        // Covers the -1 that selectedRow() returns for no selection as well as rows beyond a list
        // that has shrunk.
        if (row < 0 || row >= records->size())
            return {};
        if (column == 0)
            return (*records)[row].string(FindingNameKey);
        // Comparing the address tells clips from the other two record lists, whose second column
        // holds a number instead of text.
        if (records == &clips_) {
            if (column == 2)
                return clipStatusAtRow(row);
            // The summary row has no medium of its own and stays blank, while a clip without one
            // gets a dash.
            if (column != 1 || row == 0)
                return QString();
            const QString brand = clips_[row].string(FindingPrimaryBrandKey);
            return brand == QLatin1String("nomedia") || brand == QLatin1String("no media") || brand.isEmpty()
                       ? QStringLiteral("-")
                       : brand;
        }
        if (column == 1) {
            // Relevance is scaled so that the first record gets 5: with 80 at the top, a record of
            // 20 gives 5 * 20 / 80 = 1.25. The list is expected to be sorted, highest first; a top
            // of zero or less gives 0 and avoids the division.
            const double top = records->first().value(FindingRelevanceKey).toDouble();
            const double here = (*records)[row].value(FindingRelevanceKey).toDouble();
            return top > 0 ? float(5.0 * here / top) : 0.0f;
        }
        return {};
    }
    if (row < 0 || row >= welcomePages_.size())
        return {};
    if (column == 0)
        return welcomePages_[row];
    if (column == 1)
        return float(5.0 / (row + 1));
    return {};
}

int MyController::selectedRow() const
{
    // Of several selected rows, the one whose page is shown: the current one.
    const QItemSelectionModel* selection = ui_->myFindingsTable->selectionModel();
    const QModelIndex current = selection->currentIndex();
    // The current cell can sit in a row that is no longer selected, for instance after a
    // Ctrl-click took it out, so being current is not enough.
    if (current.isValid() && selection->isRowSelected(current.row()))
        return current.row();
    const QModelIndexList rows = selection->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void MyController::selectFirstItem()
{
    // A row the user picked is left alone, but a choice that has since lost its selection does not
    // hold this back.
    if (rowCount() == 0 || (userChoice_ && selectedRow() >= 0))
        return;
    {
        // Blocking the signals leaves the explicit selectRow(0) below as the one place that loads
        // the page.
        QSignalBlocker block(ui_->myFindingsTable->selectionModel());
        ui_->myFindingsTable->selectRow(0);
    }
    selectRow(0);
}

// ---------------------------------------------------------------- pages

QUrl MyController::guideBase() const
{
    const QString home = resources::pathForResource(QStringLiteral("home"), QStringLiteral("html"),
                                                    QStringLiteral("FootageHandbook"));
    // The closing slash matters: without it a relative link would replace the folder's own name
    // instead of being looked up inside it.
    return QUrl::fromLocalFile(QFileInfo(home).absolutePath() + QLatin1Char('/'));
}

bool MyController::selectRow(int row)
{
    // This loads the page but does not touch the table's selection. A row out of range returns
    // false and leaves the shown page as it was.
    if (currentFlavor() == Flavor::SearchResults) {
        if (row < 0 || row >= searchResults_.size())
            return false;
        showPreview(false);
        loadPage(searchResults_[row].string(FindingTemplateKey), true);
        return true;
    }
    if (currentFlavor() == Flavor::Findings || currentFlavor() == Flavor::Clips) {
        const RecordList& list = *listedRecords();
        if (row < 0 || row >= list.size())
            return false;
        const QString page = list[row].string(FindingTemplateKey);
        // A record without a page shows the preview pane instead; the empty text is still loaded,
        // which clears the previous page from the web view.
        showPreview(page.isEmpty());
        // Only findings depend on pageTrusted_, since setRequestFile() can take them from any
        // result file.
        loadPage(page, currentFlavor() == Flavor::Clips || pageTrusted_);
        return true;
    }
    if (row < 0 || row >= welcomePages_.size())
        return false;
    // The page's file name is the title in lower case.
    const QString file = resources::pathForResource(welcomePages_[row].toLower(), QStringLiteral("html"),
                                                    QStringLiteral("FootageHandbook"));
    if (!file.isEmpty()) {
        QFile f(file);
        if (f.open(QIODevice::ReadOnly))
            loadPage(QString::fromUtf8(f.readAll()), true);
    }
    showPreview(false);
    return true;
}

void MyController::refreshHTMLContentForRow(int row)
{
    // Another row's page is not on screen, so a change to it needs no reload now; it is read
    // afresh when that row is selected.
    if (row == selectedRow())
        selectRow(row);
}

void MyController::displayHTMLPage(const QString& nameOrPath)
{
    // The name is tried as a resource, then in lower case in the handbook, and last as a path.
    // Text from the resources may run its scripts; a file found by path is judged by
    // loadPageFile().
    QString text = resources::textOfResource(nameOrPath, QStringLiteral("html"));
    if (text.isNull())
        text = resources::textOfResource(nameOrPath.toLower(), QStringLiteral("html"), QStringLiteral("FootageHandbook"));
    showPreview(false);
    {
        QSignalBlocker block(ui_->myFindingsTable->selectionModel());
        ui_->myFindingsTable->clearSelection();
    }
    if (!text.isNull())
        loadPage(text, true);
    else if (QFileInfo(nameOrPath).isFile())
        loadPageFile(nameOrPath);
}

void MyController::showPreview(bool show)
{
    ui_->myPageStack->setCurrentWidget(show ? ui_->myPreviewPane : static_cast<QWidget*>(ui_->myWebView));
}

bool MyController::previewShown() const
{
    return ui_->myPageStack->currentWidget() == ui_->myPreviewPane;
}

namespace {

// Gives a page the window as window.MyController before its own handlers of
// DOMContentLoaded run, so that they can ask it for their values.
QString bridgeBootstrap()
{
    // The library has to come first in the script, because the code appended to it constructs a
    // QWebChannel.
    QFile js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString out;
    if (js.open(QIODevice::ReadOnly))
        out = QString::fromUtf8(js.readAll());
    // Listeners for DOMContentLoaded that are added before the channel answers wait in pending and
    // run once both the channel is ready and the document is loaded, whichever comes last.
    // splice(0) empties the queue, so none runs twice, and an error is thrown again from a timer
    // so that the remaining listeners still run. Without a channel the function returns early and
    // changes nothing. The leading semicolon keeps the library's last expression from being read
    // as a function to call.
    out += QStringLiteral(R"JS(
;(function () {
  if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined') return;
  var add = document.addEventListener.bind(document);
  var pending = [], ready = false, loaded = false;
  function release() {
    if (!ready || !loaded) return;
    document.addEventListener = add;
    pending.splice(0).forEach(function (fn) {
      try { fn.call(document, new Event('DOMContentLoaded')); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  document.addEventListener = function (type, fn, options) {
    if (type === 'DOMContentLoaded' && !ready) { pending.push(fn); return; }
    return add(type, fn, options);
  };
  add('DOMContentLoaded', function () { loaded = true; release(); });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    window.MyController = channel.objects.MyController;
    ready = true;
    release();
  });
})();
)JS");
    return out;
}

}  // namespace

void MyController::loadPage(const QString& html, bool ownPage)
{
    // The script stays with page_ across loads, so it is looked up by name and inserted once.
    if (page_->scripts().find(QStringLiteral("kestrovaBridge")).isEmpty()) {
        QWebEngineScript script;
        script.setName(QStringLiteral("kestrovaBridge"));
        // It must run before the page's own scripts to catch their listeners, and in their world,
        // or they would not see window.MyController.
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        script.setSourceCode(bridgeBootstrap());
        page_->scripts().insert(script);
    }
    currentPageOwn_ = ownPage;
    // Set for each load, since the page object still carries the rights of the page before.
    // Without a channel the page has no way to the window.
    page_->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, ownPage);
    page_->setWebChannel(ownPage ? channel_ : nullptr);
    ++ownLoadsPending_;
    // The limit applies to encoded bytes, not characters: an accented letter takes two.
    const QByteArray bytes = html.toUtf8();
    // The view takes a page's text only up to 2 MB; a longer page goes through a
    // file of the window's own, its links resolving in the guide as before.
    if (bytes.size() >= kLargestPageText && !pageFolder_)
        pageFolder_ = std::make_unique<QTemporaryDir>();
    // The size is tested first because pageFolder_ may still be null for a short page. If the
    // folder could not be made, the text is handed over directly after all.
    if (bytes.size() < kLargestPageText || !pageFolder_->isValid()) {
        page_->setHtml(html, guideBase());
        return;
    }
    const QString path = pageFolder_->filePath(QStringLiteral("page.html"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        page_->setHtml(html, guideBase());
        return;
    }
    // The file lies in a temporary folder, so its relative links would be looked up there. The
    // base element goes in front because the first one in a document counts.
    file.write("<base href=\"" + guideBase().toEncoded() + "\">");
    file.write(bytes);
    // Closing writes out what is still buffered, so the view reads the whole page.
    file.close();
    page_->load(QUrl::fromLocalFile(path));
}

void MyController::loadPageFile(const QString& path)
{
    const QUrl url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    // Where the file lies decides here, whereas loadPage() is told by its caller.
    const bool own = pageIsOwn(url);
    currentPageOwn_ = own;
    page_->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, own);
    page_->setWebChannel(own ? channel_ : nullptr);
    ++ownLoadsPending_;
    page_->load(url);
}

bool MyController::pageIsOwn(const QUrl& url) const
{
    if (!url.isLocalFile())
        return false;
    const QString path = url.toLocalFile();
    // Files shipped with the program qualify by place alone; links are resolved, so a link leading
    // out of the share directory does not.
    if (pathLiesWithin(path, resources::shareDirectory()))
        return true;
    // In a repair subfolder (below a folder that is itself inside the Kestrova
    // Folder) that only this user can have written.
    const QString k = QFileInfo(kestrovaFolder()).canonicalFilePath();
    const QString real = QFileInfo(path).canonicalFilePath();
    // canonicalFilePath() is empty for whatever does not exist, and an empty path must not get as
    // far as the comparison of folders.
    if (k.isEmpty() || real.isEmpty() || !pathLiesWithin(real, k))
        return false;
    // With k as /data/K and the file /data/K/clip/p.html, rel is clip/p.html and the folder
    // examined is /data/K/clip. A file directly in /data/K has no slash in rel and is refused.
    const QString rel = QDir(k).relativeFilePath(real);
    return rel.contains(QLatin1Char('/')) &&
           kestrovaFolder::isTrustedRepairSubfolder(k, fsutil::join(k, rel.section(QLatin1Char('/'), 0, 0)));
}
