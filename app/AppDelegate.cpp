/*
 * Launches the application, keeps the list of open documents and links the windows, the case
 * history and the disk scan. openDocument lists each new Request before loading it, and
 * documentDidClose takes it out and may end the program. Slices and quotation clips of a disk scan
 * open by the same path but get a forced hint. notifyEndOfProcessing later reads that hint to
 * choose between closing the document and quoting from it. applicationWillFinishLaunching has to
 * run on the main thread, because it records the current thread as mainThread_.
 */
#include "app/AppDelegate.h"

#include "engine/BrandCatalogue.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MachineInfo.h"
#include "window/MyController.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>
#include <QWidget>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

// The history gets a function instead of a path, so the folder setting is read when the function
// is called, and a folder chosen later through setRepairFolder can be seen.
AppDelegate::AppDelegate() : history_([] { return defaults::stringForKey(DefaultsKey::KestrovaFolder); })
{
    ApplicationInterface::setShared(this);
}

AppDelegate::~AppDelegate()
{
    // Windows stop and wait for their threads as their documents go.
    for (const QPointer<Request>& d : documents_)
        delete d.data();
    // The dialog has no parent widget, so nothing else deletes it. A QPointer already cleared
    // gives null, which delete accepts.
    delete startingPointWindow_.data();
    // Another delegate may have become the shared one since, and its registration must survive
    // this destructor.
    if (ApplicationInterface::shared() == this)
        ApplicationInterface::setShared(nullptr);
    qCInfo(kestrovaLog, "bye:");
}

int AppDelegate::webEngineMajorVersion()
{
    return QString::fromLatin1(qWebEngineChromiumVersion()).section(QLatin1Char('.'), 0, 0).toInt();
}

void AppDelegate::applicationWillFinishLaunching()
{
    checkWebKit(webEngineMajorVersion());
    const QString folder = defaults::stringForKey(DefaultsKey::KestrovaFolder);
    // Assigned directly, not through setRepairFolder, so launching does not write the setting
    // back.
    repairFolder_ = folder.isEmpty() ? QString() : folder;
    BrandCatalogue::brands();
    cascadePoint_.reset();
    mainThread_ = QThread::currentThread();
    inProcess_ = false;
    deepScanning_ = false;
    if (defaults::integerForKey(DefaultsKey::HideStartingPoint) != 1)
        loadStartingPointWindow();
    history_.refreshHistoryFromFile();
}

void AppDelegate::checkWebKit(int engineMajorVersion)
{
    // The presence of the key counts, not its value.
    if (defaults::contains(DefaultsKey::SafariWarning))
        return;
    // The result pages' charts draw with any engine since Chromium 87 (Qt 6.2).
    if (engineMajorVersion >= 87)
        return;
    QMessageBox alert(QMessageBox::Information, QStringLiteral("Kestrova is best seen with Safari 4"),
                      QStringLiteral("Kestrova is best seen with Safari 4"));
    alert.setObjectName(QStringLiteral("webEngineWarning"));
    alert.setInformativeText(QStringLiteral("Some charts may not draw correctly unless you upgrade your Safari browser "
                                            "to version 4. It is not necessary to make Safari the default browser."));
    alert.exec();
    // Stored only after the dialog returns, so a process that ends while it is open shows the
    // notice again at the next launch.
    defaults::setObject(DefaultsKey::SafariWarning, QStringLiteral("x"));
}

void AppDelegate::loadStartingPointWindow()
{
    auto* w = new QDialog;
    w->setObjectName(QStringLiteral("startWindow"));
    w->setWindowTitle(QStringLiteral("Kestrova"));
    auto* layout = new QVBoxLayout(w);
    layout->addWidget(new QLabel(QStringLiteral("<b>What do you want to diagnose?</b>"), w));
    static const char* const choices[] = {"A damaged movie file", "A damaged disk or memory card",
                                          "Defects of a movie file", "A disk after SectorSift"};
    auto* group = new QButtonGroup(w);
    // The loop index becomes the button id and later the stored StartingPoint: "Defects of a movie
    // file" is 2. Reordering the choices would change the meaning of values already stored.
    for (int i = 0; i < 4; ++i) {
        auto* b = new QPushButton(QString::fromLatin1(choices[i]), w);
        b->setFocusPolicy(Qt::NoFocus);
        group->addButton(b, i);
        layout->addWidget(b);
    }
    auto* hide = new QCheckBox(QStringLiteral("Do not show this window again"), w);
    layout->addWidget(hide);
    // The choice is stored before openDocument, so code that runs during opening reads the new
    // value. The checkbox counts only together with a choice: ticking it and closing the window
    // stores nothing.
    connect(group, &QButtonGroup::idClicked, this, [this, hide](int id) {
        defaults::setObject(DefaultsKey::StartingPoint, id);
        if (hide->isChecked())
            defaults::setObject(DefaultsKey::HideStartingPoint, 1);
        openDocument();
    });
    // Closing it with no document open ends the application.
    connect(w, &QDialog::rejected, this, [this] {
        if (quitWhenLastDocumentCloses_ && documents().isEmpty())
            QCoreApplication::quit();
    });
    startingPointWindow_ = w;
    w->show();
}

// ---------------------------------------------------------------- documents

Request* AppDelegate::openDocument(const QString& path)
{
    auto* document = new Request(this, path);
    // Listed before loading, so that documents() already counts it while its window is being made.
    // nextCascadePointForWindow relies on this when it tests for a single document. Until
    // makeWindowControllers has run, windowController() may be null.
    documents_.append(document);
    document->readFromFile(path, QString());
    document->makeWindowControllers();
    return document;
}

// Returns a fresh list without the documents already deleted, so callers can close or delete
// documents while looping without disturbing documents_.
QList<Request*> AppDelegate::documents()
{
    QList<Request*> out;
    for (const QPointer<Request>& d : documents_)
        if (d)
            out.append(d);
    return out;
}

int AppDelegate::nextAvailableDiscriminator()
{
    QStringList taken;
    for (Request* d : documents()) {
        if (!d->windowController())
            break;
        taken << d->windowController()->discriminator();
    }
    return HistoryStore::nextAvailableDiscriminator(taken);
}

void AppDelegate::documentDidClose(Request* document)
{
    documents_.removeAll(document);
    // Deleted documents leave null pointers behind. Left in place, they would keep documents_ from
    // being empty and the program from quitting.
    documents_.removeAll(nullptr);
    if (quitWhenLastDocumentCloses_ && documents_.isEmpty() &&
        !(startingPointWindow_ && startingPointWindow_->isVisible()))
        QCoreApplication::quit();
}

// Hiding the dialog does not emit rejected, so the quit check tied to closing it does not run
// here.
void AppDelegate::applicationHasNewDocument()
{
    if (startingPointWindow_)
        startingPointWindow_->hide();
}

QPoint AppDelegate::nextCascadePointForWindow(QWidget* window)
{
    // A single document is the one now being placed, so the cascade starts afresh from that
    // window's own position.
    if (documents().size() == 1)
        cascadePoint_.reset();
    // The window fits the screen's available area at any scale, its frame too
    // (before the first show its margins are not known: room for a title bar).
    const QRect area = window->screen()->availableGeometry();
    const QSize margins = (window->frameGeometry().size() - window->size()).expandedTo(QSize(8, 40));
    window->resize(window->size().boundedTo(area.size() - margins));
    // The size is read again because a minimum size can keep the window larger than resize asked
    // for.
    const QSize frame = window->size() + margins;
    if (!cascadePoint_)
        cascadePoint_ = window->frameGeometry().topLeft();
    else
        *cascadePoint_ += QPoint(22, 22);
    // A cascade that would leave the area starts again at its corner.
    if (!area.contains(QRect(*cascadePoint_, frame)))
        cascadePoint_ = area.topLeft();
    window->move(*cascadePoint_);
    standardWindowSize_ = window->size();
    return *cascadePoint_;
}

bool AppDelegate::applicationShouldTerminate()
{
    for (Request* d : documents()) {
        MyController* c = d->windowController();
        if (!c)
            break;
        // One refusal answers for the whole application, and the remaining windows are not asked.
        if (!c->windowShouldClose())
            return false;
    }
    return true;
}

void AppDelegate::requestQuit()
{
    if (applicationShouldTerminate())
        terminate(0);
}

void AppDelegate::terminate(int status)
{
    // A handler takes over completely: no document is deleted and the event loop keeps running.
    if (terminateHandler_) {
        terminateHandler_(status);
        return;
    }
    for (Request* d : documents())
        delete d;
    // This only tells the event loop to return with the status, so the caller's code still
    // continues after terminate.
    QCoreApplication::exit(status);
}

void AppDelegate::setRepairFolder(const QString& path)
{
    // A null and an empty string compare equal, so clearing a folder that was never set writes
    // nothing.
    if (path == repairFolder_)
        return;
    repairFolder_ = path;
    defaults::setObject(DefaultsKey::KestrovaFolder, path);
    QSettings().sync();
}

// ---------------------------------------------------------------- engine side

void AppDelegate::notifyEndOfProcessing(ControllerInterface* window)
{
    if (!inProcess_ && !deepScan_.inProcess())
        return;
    // A null or foreign window leaves c null and the hints empty, and then only inProcess_ is
    // refreshed. The hints are a copy, still readable after the document has closed.
    auto* c = dynamic_cast<MyController*>(window);
    const QString hints = c && c->document() ? c->document()->forcedHints() : QString();
    if ((deepScanning_ || deepScan_.isDeepScanning()) && hints == QLatin1String("DeepScan")) {
        // A slice kept open stays in process until the user goes on from it.
        if (defaults::boolForKey(DefaultsKey::SliceStop))
            return;
        declareDocumentProcessed(c);
    }
    if (hints == QLatin1String("forQuote") && scanController_ && c)
        scanController_->quoteWithResultsFrom(c);
    inProcess_ = deepScan_.inProcess();
}

Request* AppDelegate::openDocumentWithContentsOfFile(const QString& path)
{
    if (scanController_) {
        // Slice windows open just under the scan's strip, which stays in view.
        const QRect frame = scanController_->frameGeometry();
        // A strip at (100,50) with a frame 80 high puts slices at (100,130).
        attachSlice_ = QPoint(frame.x(), frame.y() + frame.height());
    }
    Request* document = openDocument(path);
    // The file name alone decides: other files open as ordinary documents, without the hint that
    // lets notifyEndOfProcessing close them. The move comes after openDocument, so it overrides
    // the position given there.
    if (fsutil::lastPathComponent(path).startsWith(QLatin1String("slice"))) {
        document->setForcedHints(QStringLiteral("DeepScan"));
        if (scanController_ && document->windowController()) {
            document->windowController()->setGoodFile(scanController_->goodFile());
            document->windowController()->move(attachSlice_);
        }
    }
    return document;
}

// Returns null after a warning when the path is missing or a folder, so callers must check the
// result.
Request* AppDelegate::openClipForQuotation(const QString& path)
{
    if (!QFileInfo(path).isFile()) {
        QMessageBox::warning(nullptr, QStringLiteral("Kestrova"), QStringLiteral("Cannot open clip for quotation"));
        return nullptr;
    }
    Request* document = openDocument(path);
    // Without this, notifyEndOfProcessing would ignore the clip's end whenever the scan itself
    // reports that it is not in process.
    inProcess_ = true;
    document->setForcedHints(QStringLiteral("forQuote"));
    if (scanController_ && document->windowController())
        document->windowController()->setGoodFile(scanController_->goodFile());
    return document;
}

// Everything needed from the controller is taken before close(), the good file included. A null
// controller only brings inProcess_ back in line with the scan.
void AppDelegate::declareDocumentProcessed(MyController* controller)
{
    if (controller) {
        controller->import_iPhoto();
        if (controller->isSliceWithStop() && scanController_)
            scanController_->setGoodFile(controller->goodFile());
        // The scan hears of the slice now, not once the window is gone.
        controller->releaseSlice();
        if (controller->document())
            controller->document()->close();
    }
    inProcess_ = deepScan_.inProcess();
}

QString AppDelegate::bestGuessTimeForBrand(const QString& brand, quint64 size)
{
    return BrandCatalogue::bestGuessTimeForBrand(brand, size);
}

void AppDelegate::reportMediaToDeepScan(const QString& media, const QString& slice, bool hasPreview, float location)
{
    deepScan_.reportMediaToDeepScan(media, slice, hasPreview, location);
}

std::optional<QVariantMap> AppDelegate::brandWithName(const QString& brand)
{
    return BrandCatalogue::brandWithName(brand);
}

// ---------------------------------------------------------------- history

void AppDelegate::refreshHistoryFromFile()
{
    history_.refreshHistoryFromFile();
    historyDidChange();
}

// True does not prove that a case was added: without a controller there is nothing to write, and
// that counts as success.
bool AppDelegate::addCaseToHistory(MyController* controller, const QVariantList& findings)
{
    if (!controller)
        return true;
    const bool written = history_.addCaseToHistory(controller->brokenFile(), controller->repairFolder(), findings);
    // The windows reload even when writing failed, so they show what the store now holds.
    historyDidChange();
    return written;
}

bool AppDelegate::removeFromHistory(const QList<int>& indexes)
{
    const bool written = history_.removeFromHistory(indexes);
    historyDidChange();
    return written;
}

// Documents that have no window yet are skipped.
void AppDelegate::historyDidChange()
{
    for (Request* d : documents())
        if (MyController* c = d->windowController())
            c->reloadHistory();
}

QStringList AppDelegate::machineInformation()
{
    return {MachineInfo::systemVersionString(), MachineInfo::modelName(), MachineInfo::archCPU()};
}
