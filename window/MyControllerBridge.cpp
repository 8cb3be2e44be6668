// The result pages' bridge to the window and the web view's navigation policy.
#include "engine/Analyzer.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Resources.h"
#include "ui_Diagnostic.h"
#include "views/HelpViewer.h"
#include "window/MyController.h"
#include "window/RepairKitPane.h"

#include <QChildEvent>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <cmath>

PageBridge::PageBridge(MyController* owner) : QObject(owner), owner_(owner) {}

bool PageBridge::answers(const char* operation)
{
    // Only the window's own pages: a page from elsewhere has no channel, and
    // should one still reach this object, it is not answered. (The view's own
    // address is no guide while a page loads; the window knows what it loaded.)
    if (!owner_->currentPageOwn()) {
        qCWarning(kestrovaLog, "Page bridge: %s refused for a page that is not Kestrova's", operation);
        return false;
    }
    ++calls_;
    return true;
}

void PageBridge::extractClipAction_value_(const QVariant& action, const QVariant& value)
{
    if (!answers("extractClipAction_value_"))
        return;
    if (action.typeId() != QMetaType::QString || value.typeId() != QMetaType::QString ||
        owner_->selectedRow() < 0) {
        qCWarning(kestrovaLog, "Javascript %s with non-NSString arguments", "extractClipAction_value_");
        return;
    }
    owner_->extractClipAction(action.toString(), value.toString());
}

QString PageBridge::getClipInformation_(const QVariant& key)
{
    if (!answers("getClipInformation_") || key.typeId() != QMetaType::QString)
        return QString();
    return owner_->getClipInformation(key.toString());
}

QVariant PageBridge::getPieInformation_(const QVariant& key)
{
    if (!answers("getPieInformation_") || key.typeId() != QMetaType::QString)
        return QVariantList();
    return owner_->getPieInformation(key.toString());
}

// The user's clicks and keys on the web view, as the widgets see them: a page's
// script can make none of these, so a navigation after one is the user's. The
// view's focus proxy, which takes the input, comes with its first page: every
// child the view gains is watched as well.
class ViewInput : public QObject {
public:
    explicit ViewInput(QWidget* view) : QObject(view)
    {
        view->installEventFilter(this);
        for (QObject* child : view->findChildren<QObject*>())
            child->installEventFilter(this);
    }
    // Whether the last click or key came within the last second; each one
    // stands for one navigation only.
    bool takeRecent()
    {
        const bool recent = last_.isValid() && !last_.hasExpired(kRecentMs);
        last_.invalidate();
        return recent;
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::ChildAdded:
            static_cast<QChildEvent*>(event)->child()->installEventFilter(this);
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::KeyPress:
            last_.start();
            break;
        default:
            break;
        }
        return false;
    }

private:
    static constexpr qint64 kRecentMs = 1000;
    QElapsedTimer last_;
};

void MyController::installContinueLink()
{
    // The result pages say "Push Continue": the underlined word is the control.
    QWebEngineScript script;
    script.setName(QStringLiteral("kestrovaContinue"));
    script.setInjectionPoint(QWebEngineScript::DocumentReady);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(QStringLiteral(R"JS(
;(function () {
  // The word may come with the page or be filled in later by its own scripts.
  function isContinue(e) { return e && e.tagName === 'U' && e.textContent.trim() === 'Continue'; }
  function mark(root) {
    (root.querySelectorAll ? root.querySelectorAll('u') : []).forEach(function (u) {
      if (!isContinue(u) || u.getAttribute('role') === 'link') return;
      u.setAttribute('role', 'link');
      u.setAttribute('tabindex', '0');
      u.style.cursor = 'pointer';
    });
  }
  function go(e) {
    if (!isContinue(e.target)) return;
    if (e.type === 'keydown' && e.key !== 'Enter' && e.key !== ' ') return;
    if (window.MyController) window.MyController.extractClipAction_value_('Continue', '');
  }
  document.addEventListener('click', go);
  document.addEventListener('keydown', go);
  mark(document);
  new MutationObserver(function () { mark(document); })
    .observe(document.documentElement, {childList: true, subtree: true});
})();
)JS"));
    page_->scripts().insert(script);
}

void MyController::watchViewInput()
{
    if (!viewInput_)
        viewInput_ = new ViewInput(ui_->myWebView);
}

ResultPage::ResultPage(MyController* owner) : QWebEnginePage(owner), owner_(owner) {}

bool ResultPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    return owner_->decideNavigation(url, type, isMainFrame);
}

// ---------------------------------------------------------------- the row's record

Record MyController::rowRecord() const
{
    const int row = selectedRow();
    const RecordList* list = currentFlavor() == Flavor::Clips ? &clips_ : &findings_;
    if ((currentFlavor() != Flavor::Findings && currentFlavor() != Flavor::Clips) || row < 0 || row >= list->size())
        return Record();
    return (*list)[row];
}

bool MyController::pageMayStoreKey(const QString& key)
{
    // Keys the program reads itself are not a page's to change.
    static const QStringList own = {QStringLiteral("RepairSessions"), QStringLiteral("Files"),
                                    QStringLiteral("repairedInfo")};
    return !key.isEmpty() && !key.startsWith(QLatin1String("Finding")) && !key.startsWith(QLatin1String("History")) &&
           !own.contains(key);
}

namespace {

// A movie player of the desktop, by the names Debian gives them; ffplay comes with FFmpeg.
QString moviePlayer()
{
    for (const char* name : {"mpv", "vlc", "totem", "celluloid", "ffplay"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!path.isEmpty())
            return path;
    }
    return QString();
}

}  // namespace

void MyController::extractClipAction(const QString& action, const QString& value)
{
    // The page's "Continue", when the user clicked it (a script alone opens nothing).
    if (action == QLatin1String("Continue")) {
        if (viewInput_ && viewInput_->takeRecent())
            continueToNextStep();
        return;
    }
    const Record r = rowRecord();
    if (!r)
        return;
    const QString k = kestrovaFolder();
    if (action == QLatin1String("revealButton")) {
        const QString path = value.isEmpty() ? fsutil::join(repairFolder(), r.string(FindingNameKey)) : value;
        if (pathLiesWithin(path, k) && fsutil::exists(path))
            QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
        return;
    }
    if (action == QLatin1String("playbackButton")) {
        const QFileInfo file(value);
        // An existing regular file of this diagnostic's folder, with a movie player only.
        if (!file.exists() || !QFileInfo(file.canonicalFilePath()).isFile() || !pathLiesWithin(value, k))
            return;
        // A clip's page plays only the movies a repair kit made of that clip.
        if (currentFlavor() == Flavor::Clips && !repairKitPane()->isRepairedMovie(value))
            return;
        const QString player = moviePlayer();
        if (!player.isEmpty())
            QProcess::startDetached(player, {file.canonicalFilePath()});
        return;
    }
    if (action == QLatin1String("Preview")) {
        bool ok = false;
        const float location = value.toFloat(&ok);
        // The picture of the file map entry within 0.02 of the location; none there: no move.
        if (ok) {
            auto nearest = previews_.cend();
            for (auto it = previews_.lowerBound(location - 0.02f); it != previews_.cend() && it.key() <= location + 0.02f; ++it)
                if (nearest == previews_.cend() || std::abs(it.key() - location) < std::abs(nearest.key() - location))
                    nearest = it;
            if (nearest != previews_.cend())
                setPreviewImage(nearest.value(), nearest.key());
        }
        for (int i = 0; i < findings_.size(); ++i)
            if (findings_[i].string(FindingNameKey) == QLatin1String("Frames Preview")) {
                {
                    QSignalBlocker block(ui_->myFindingsTable->selectionModel());
                    ui_->myFindingsTable->selectRow(i);
                }
                selectRow(i);
                break;
            }
        return;
    }
    if (isSectorSiftWindow_ && action == QLatin1String("extract")) {
        extractClips();
        return;
    }
    if (isSectorSiftWindow_ && action == QLatin1String("cancelExtract")) {
        cancelExtractClips();
        return;
    }
    if (isSectorSiftWindow_ && action == QLatin1String("renameClip")) {
        // The name is edited in the table, its text selected; the rename follows the edit.
        const QModelIndex name = ui_->myFindingsTable->model()->index(selectedRow(), 0);
        ui_->myFindingsTable->setCurrentIndex(name);
        ui_->myFindingsTable->edit(name);
        return;
    }
    if (action == QLatin1String("sizeButton")) {
        showBitratePanelForRow(r);
        return;
    }
    if (action == QLatin1String("renameClip") || action == QLatin1String("extract") ||
        action == QLatin1String("cancelExtract"))
        return;  // the clips belong to disk-scan windows
    if (!pageMayStoreKey(action)) {
        qCWarning(kestrovaLog, "Page bridge: the key %s is not a page's to store", qPrintable(action));
        return;
    }
    QVariantMap copy = r.toMap();
    copy.insert(action, value);
    const int row = selectedRow();
    RecordList list = findings_;
    list[row] = Record::make(copy);
    replaceFindings(list);
    // The engine keeps copies of the records, so the row is selected again by its
    // place (relevance, the order, cannot be changed by a page).
    if (row < rowCount()) {
        QSignalBlocker block(ui_->myFindingsTable->selectionModel());
        ui_->myFindingsTable->selectRow(row);
    }
}

void MyController::replaceFindings(const RecordList& list)
{
    if (Analyzer* a = engine()) {
        a->setFindings(list, a->fileMap());
        refreshFindings(a);
    } else {
        findings_ = list;
        reloadTable();
    }
}

QString MyController::getClipInformation(const QString& key) const
{
    if (const std::optional<QString> kits = repairKitPane_ ? repairKitPane_->clipInformation(key) : std::nullopt)
        return *kits;
    const Record r = rowRecord();
    if (!r)
        return QString();
    // A clip's status is what its extraction and repair have come to now.
    if (currentFlavor() == Flavor::Clips && key == FindingStatusKey)
        return clipStatusText(selectedRow());
    const QVariant v = r.value(key);
    return v.canConvert<QString>() ? v.toString() : QString();
}

QVariant MyController::getPieInformation(const QString& key) const
{
    const Record r = rowRecord();
    const QVariant v = r ? r.value(key) : QVariant();
    return v.isValid() ? v : QVariant(QVariantList());
}

// ---------------------------------------------------------------- navigation

bool MyController::decideNavigation(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame)
{
    // Every load passes here first, so the clicks on any page shown are seen.
    watchViewInput();
    // The window's own loads (a page's text, a page file) come typed; anything
    // else typed (a file dropped on the view) is not one of them.
    if (isMainFrame && type == QWebEnginePage::NavigationTypeTyped && ownLoadsPending_ > 0) {
        --ownLoadsPending_;
        return true;
    }
    // Script navigations come as link clicks too: only one right after the
    // user's own click or key on the view is taken for one.
    const auto clickedByUser = [&] {
        if (type != QWebEnginePage::NavigationTypeLinkClicked)
            return false;
        if (viewInput_ && viewInput_->takeRecent())
            return true;
        qCWarning(kestrovaLog, "Navigation to %s dropped: no click or key on the view came before it",
                  qPrintable(url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                                          QUrl::RemoveFragment).toString()));
        return false;
    };
    if (!url.isLocalFile()) {
        const QString scheme = url.scheme().toLower();
        if ((scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
             scheme == QLatin1String("mailto")) &&
            clickedByUser())
            QDesktopServices::openUrl(url);
        return false;
    }
    const QString path = url.toLocalFile();
    const bool inShare = pathLiesWithin(path, resources::shareDirectory());
    if (path.endsWith(QLatin1String("html"))) {
        if (inShare && clickedByUser())
            HelpViewer::shared()->showPage(fsutil::lastPathComponent(path));
        return false;
    }
    // Style sheets and pictures of the guide load; any other file is not
    // taken for anything (a dropped file goes to the broken-file field).
    return inShare;
}
