// The window's life: creation, the Kestrova Folder, the task registry, closing
// and quitting, and the engine's messages.
#include "window/MyController.h"

#include "diskscan/ClipExtraction.h"
#include "views/ClipStatus.h"

#include "engine/AnalysisRun.h"
#include "engine/Analyzer.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/KestrovaFolder.h"
#include "platform/foundation/Log.h"
#include "ui_Diagnostic.h"
#include "views/HelpViewer.h"
#include "views/TabButton.h"
#include "window/DeveloperModes.h"
#include "window/RecentDocuments.h"
#include "window/Request.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPropertyAnimation>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWebChannel>
#include <QWebEngineView>

namespace {
// Every window is titled after the file it shows ("clip.mov — Kestrova"), or
// "Kestrova" with its number when it shows none; two windows that show files
// of one name are told apart by their numbers.
void retitleWindows()
{
    // Two passes, because whether a name is shared is known only once the windows have been
    // gathered. If windows 1 and 2 both show clip.mov, they become "clip.mov — Kestrova" and
    // "clip.mov — Kestrova 2"; if window 2 alone shows it, its title is "clip.mov — Kestrova"
    // without the number.
    QList<MyController*> windows;
    QMultiHash<QString, MyController*> byName;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* c = qobject_cast<MyController*>(w)) {
            windows.append(c);
            const QString name = fsutil::lastPathComponent(c->ui()->brokenFileFieldOutlet->text());
            if (!name.isEmpty())
                byName.insert(name, c);
        }
    for (MyController* c : windows) {
        const QString name = fsutil::lastPathComponent(c->ui()->brokenFileFieldOutlet->text());
        const QString number = c->discriminator();
        QString title = number == QLatin1String("1") ? QStringLiteral("Kestrova") : QStringLiteral("Kestrova %1").arg(number);
        if (!name.isEmpty()) {
            title = (byName.count(name) > 1 ? title : QStringLiteral("Kestrova"));
            title = name + QStringLiteral(" \u2014 ") + title;
        }
        c->setWindowTitle(title);
    }
}
}  // namespace

MyController::MyController(Request* document, QWidget* parent)
    : QMainWindow(parent), document_(document), ui_(std::make_unique<Ui::Diagnostic>())
{
    // The form comes first: the steps below reach its widgets through ui_, which holds no widgets
    // before this call.
    ui_->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAcceptDrops(true);
    debut_ = int(defaults::integerForKey(DefaultsKey::StartingPoint));
    // Numbered before the document holds this window, so that its own number is free.
    const int number = document_ && document_->host() ? document_->host()->nextAvailableDiscriminator() : 1;
    discriminator_ = QString::number(number);
    setWindowTitle(number == 1 ? QStringLiteral("Kestrova") : QStringLiteral("Kestrova %1").arg(number));
    run_ = new AnalysisRun(this, this);
    connect(run_, &AnalysisRun::finished, this, &MyController::onRunFinished);
    // Fixed at creation from the document's hint. isSlice hands it out, and playCompleteSound
    // stays silent for such a window.
    slice_ = document_ && document_->forcedHints() == QLatin1String("DeepScan");

    // awakeFromNib
    if (document_ && document_->host())
        document_->host()->applicationHasNewDocument();
    setupToolbar();
    // A change in one window retitles them all, since a name that appears or goes here can decide
    // whether another window needs its number.
    connect(ui_->brokenFileFieldOutlet, &QLineEdit::textChanged, this, [] { retitleWindows(); });

    model_ = new ResultsTableModel(this);
    ui_->myFindingsTable->setModel(model_);
    ui_->myFindingsTable->verticalHeader()->hide();
    ui_->myFindingsTable->horizontalHeader()->setStretchLastSection(true);
    // setModel gives the view a new selection model, so this connection is made after it. If
    // another model were set later, the connection would stay with the old selection model and has
    // to be made again.
    connect(ui_->myFindingsTable->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (!current.isValid())
                    return;
                // refreshFindings reads this flag: once it is set, a refresh looks for the same
                // record again instead of going back to row 0.
                userChoice_ = true;
                selectRow(current.row());
            });

    ui_->myResultsSplitter->setSizes({340, 640});
    ui_->myFindingsTable->setColumnWidth(0, 209);
    ui_->myNoPreviewText2->clear();
    ui_->myPreviewSlider->setEnabled(true);
    continuationState_ = 0;

    page_ = new ResultPage(this);
    ui_->myWebView->setPage(page_);
    ui_->myWebView->setContextMenuPolicy(Qt::NoContextMenu);
    // A file dropped on the page goes where a drop on the window goes.
    ui_->myWebView->setAcceptDrops(false);
    channel_ = new QWebChannel(this);
    bridge_ = new PageBridge(this);
    // Clients of the web channel find the bridge under this name. The object behind it is the
    // PageBridge, not the window itself, so a method added to the window is not reachable from a
    // page until the bridge offers it.
    channel_->registerObject(QStringLiteral("MyController"), bridge_);
    connect(page_, &QWebEnginePage::loadFinished, this, &MyController::pageLoaded);
    installContinueLink();

    setupContinuationPages();
    setupHistory();
    setupSearch();
    setupPreview();
    setupTools();
    repairKitPane();  // every window lists the running repair kits
    setDebut(debut_);
    // Needs setupToolbar to have run, because the state button is looked up by its object name.
    // This image leaves Open enabled and Stop disabled.
    setStateImage(QStringLiteral("NewFile"));

    connect(ui_->actionOpen, &QAction::triggered, this, [this] { chooseBrokenFile(); });
    // A good file can be given while the window proposes to improve the preview.
    connect(ui_->actionChooseGoodFile, &QAction::triggered, this, [this] { continuationAction(6); });
    // The entry is set at the moment the menu opens, from one bit of continuationState_: a state
    // of 12 contains the 8 and enables it, a state of 4 does not.
    connect(ui_->menuFile, &QMenu::aboutToShow, this,
            [this] { ui_->actionChooseGoodFile->setEnabled((continuationState_ & 8) != 0); });
    // The toolbar's state button calls the same function whether or not the engine runs; this
    // entry calls it only during a run.
    connect(ui_->actionStop, &QAction::triggered, this, [this] {
        if (engineRunning())
            selectBrokenFile();
    });
    connect(ui_->actionClose, &QAction::triggered, this, &MyController::closeWindow);
    connect(ui_->actionQuit, &QAction::triggered, this, [this] {
        if (document_ && document_->host())
            document_->host()->requestQuit();
    });
    connect(ui_->actionChangeKestrovaFolder, &QAction::triggered, this, &MyController::selectRepairFolder);
    connect(ui_->actionHandbook, &QAction::triggered, this,
            [] { HelpViewer::shared()->showPage(QStringLiteral("home.html")); });
    setupDesktopMenus();

    // setWindow: the Kestrova Folder is checked once the window is up.
    QTimer::singleShot(0, this, &MyController::doSetup);
}

MyController::~MyController()
{
    endScanSession();
    stopEverything();
    // Follows stopEverything, so the run has been waited for before the subfolder is let go.
    releaseRepairSubfolder();
    // The tables' models ask this window for their cells. Hidden here, while it is
    // still whole, the window lays out no view again when the widget closes it.
    hide();
}

void MyController::stopEverything()
{
    // Nothing may report to a window that is gone: end the activities and wait
    // for their threads before any member goes.
    if (run_) {
        // The order counts: the run is told to stop, then its child processes are ended, and only
        // then is the thread waited for. Waiting first could last as long as a child the thread is
        // itself waiting for. Both closeWindow and the destructor come here, so it can happen
        // twice for one window.
        run_->stop();
        abortAllTasks();
        run_->waitUntilFinished();
    }
}

void MyController::setupToolbar()
{
    auto* bar = new QToolBar(QStringLiteral("Diagnostic"), this);
    // setToolbarVisible finds the toolbar by this name and does nothing when the lookup fails.
    bar->setObjectName(QStringLiteral("myToolbar"));
    bar->setMovable(false);
    bar->setFloatable(false);
    // Takes the toolbar out of the main window's context menu, where the user could otherwise hide
    // it together with the file field and the state button.
    bar->toggleViewAction()->setVisible(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    auto* state = new QToolButton(bar);
    // setStateImage looks the button up by this name. If the two differ, icon and text stay as
    // they are while the menu entries still change.
    state->setObjectName(QStringLiteral("myStateItem"));
    state->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    state->setIconSize(QSize(24, 24));
    state->setMinimumWidth(72);
    connect(state, &QToolButton::clicked, this, [this] {
        // While an abort is in progress a click is ignored, so it can neither stop the run a
        // second time nor begin something new.
        if (!aborting_)
            selectBrokenFile();
    });
    bar->addWidget(state);
    // The broken-file and search fields leave their places in the form for the toolbar.
    bar->addWidget(ui_->brokenFileFieldOutlet);
    // Index 2 holds the search field or "Reprocess", never both.
    searchItem_ = bar->addWidget(ui_->searchFieldOutlet);
    searchItem_->setObjectName(QStringLiteral("Search Document Item Identifier"));
    ui_->myToolbarHome->hide();
    addToolBar(Qt::TopToolBarArea, bar);
    ui_->brokenFileFieldOutlet->setDropTarget(this);
    // Typed text is kept out because this field's text also decides the window titles.
    ui_->brokenFileFieldOutlet->setReadOnly(true);
}

void MyController::setupDesktopMenus()
{
    auto* newWindow = new QAction(QStringLiteral("New Window"), this);
    newWindow->setObjectName(QStringLiteral("actionNewWindow"));
    newWindow->setShortcut(QKeySequence::New);
    connect(newWindow, &QAction::triggered, this, [this] {
        if (document_ && document_->host())
            document_->host()->openDocument();
    });
    ui_->menuFile->insertAction(ui_->actionOpen, newWindow);

    auto* recent = new QMenu(QStringLiteral("Open Recent"), this);
    recent->setObjectName(QStringLiteral("menuOpenRecent"));
    ui_->menuFile->insertMenu(ui_->actionStop, recent);
    // The window keeps no copy of the list, so the menu is built again whenever it opens and shows
    // what other windows have added or cleared since.
    connect(recent, &QMenu::aboutToShow, this, [this, recent] { fillRecentMenu(recent); });
    fillRecentMenu(recent);

    auto* about = new QAction(QStringLiteral("About Kestrova"), this);
    about->setObjectName(QStringLiteral("actionAbout"));
    // On macOS this role moves the entry to the application menu; elsewhere it stays in Help.
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, &MyController::showAbout);
    ui_->menuHelp->addSeparator();
    ui_->menuHelp->addAction(about);
}

void MyController::fillRecentMenu(QMenu* menu)
{
    menu->clear();
    const QStringList paths = recentDocuments::list();
    // Titles and paths are paired by index in the loop below, so menuTitles has to return one
    // title for each path, in the same order.
    const QStringList titles = recentDocuments::menuTitles(paths);
    for (int i = 0; i < paths.size(); ++i) {
        QAction* item = menu->addAction(titles[i]);
        item->setToolTip(paths[i]);
        // The path is captured by value, as the local list is gone by the time the entry is
        // chosen.
        connect(item, &QAction::triggered, this, [this, path = paths[i]] { openRecent(path); });
    }
    menu->addSeparator();
    QAction* clear = menu->addAction(QStringLiteral("Clear Menu"));
    clear->setEnabled(!paths.isEmpty());
    connect(clear, &QAction::triggered, this, [] { recentDocuments::clear(); });
}

void MyController::openRecent(const QString& path)
{
    // An empty window takes the item itself; any other opens a window for it.
    if (brokenFile().isEmpty() && !engineRunning() && !isSectorSiftWindow_) {
        selectBrokenFile(path);
        return;
    }
    if (document_ && document_->host())
        document_->host()->openDocument(path);
}

void MyController::showAbout()
{
    QMessageBox about(QMessageBox::Information, QStringLiteral("About Kestrova"), QString(), QMessageBox::Ok, this);
    about.setObjectName(QStringLiteral("aboutBox"));
    about.setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
    about.setTextFormat(Qt::PlainText);
    // With no version set, the text would end in a space, which trimmed removes.
    about.setText(QStringLiteral("Kestrova %1").arg(QCoreApplication::applicationVersion()).trimmed());
    about.setInformativeText(QStringLiteral("Diagnoses damaged movie files and disks, shows what can be recovered "
                                            "from them, and prepares a repair request."));
    // Emitted before exec, which does not return until the box is closed; a listener would
    // otherwise hear of the box too late.
    emit sheetShown(about.text());
    about.exec();
}

void MyController::setToolbarVisible(bool visible)
{
    if (auto* bar = findChild<QToolBar*>(QStringLiteral("myToolbar")))
        bar->setVisible(visible);
}

void MyController::setStateImage(const QString& image, bool enabled)
{
    stateImage_ = image;
    auto* state = findChild<QToolButton*>(QStringLiteral("myStateItem"));
    if (state) {
        // These defaults serve every image name not tested below. "StopButton" changes icon and
        // text, while "FileDone" changes the icon and keeps "Choose File", since the next click
        // chooses another file.
        QStyle::StandardPixmap icon = QStyle::SP_DialogOpenButton;
        QString text = QStringLiteral("Choose File");
        if (image == QLatin1String("StopButton")) {
            icon = QStyle::SP_MediaStop;
            text = QStringLiteral("Stop");
        } else if (image == QLatin1String("FileDone")) {
            icon = QStyle::SP_DialogApplyButton;
        }
        state->setIcon(style()->standardIcon(icon));
        state->setText(text);
        state->setProperty("imageName", image);
        state->setEnabled(enabled);
    }
    // Choosing only while nothing runs, stopping only while something does;
    // neither while an abort is in progress.
    const bool running = image == QLatin1String("StopButton");
    // With "StopButton" and enabled true, Open is off and Stop is on; with "StopButton" and
    // enabled false, both are off. Another image with enabled true gives Open on and Stop off.
    ui_->actionOpen->setEnabled(enabled && !running);
    ui_->actionStop->setEnabled(enabled && running);
    emit stateChanged(image);
}

// ---------------------------------------------------------------- welcome pages

void MyController::setDebut(int debut)
{
    debut_ = debut;
    // Starting point 1 stands for a damaged disk; other values ask for a movie file.
    ui_->brokenFileFieldOutlet->setPlaceholderText(debut == 1 ? QStringLiteral("Select the damaged disk")
                                                              : QStringLiteral("Select a damaged movie file"));
    initWelcomePages();
}

void MyController::initWelcomePages()
{
    static const QList<QStringList> pages = {
        {QStringLiteral("Getting started"), QStringLiteral("First Aid"), QStringLiteral("Repair after Recording Failure"),
         QStringLiteral("Price and conditions")},
        {QStringLiteral("Getting started"), QStringLiteral("First Aid"), QStringLiteral("SectorSift"),
         QStringLiteral("Repair after Storage Failure"), QStringLiteral("Price and conditions")},
        {QStringLiteral("Getting started"), QStringLiteral("Defects"), QStringLiteral("Bitstream corruption")},
        {QStringLiteral("Getting started"), QStringLiteral("SectorSift"), QStringLiteral("Repair after Storage Failure"),
         QStringLiteral("Price and conditions")},
    };
    // The starting point is the index into the table above, so the order of its rows must match
    // the stored values. A value outside 0 to 3 leaves the previous list in place.
    if (debut_ >= 0 && debut_ < pages.size())
        welcomePages_ = pages[debut_];
    // The test for an existing first entry matters when the starting point was out of range: the
    // list was then not replaced and may already begin with this page, which would be added twice.
    if (defaults::contains(DefaultsKey::SectorSift) && !welcomePages_.startsWith(QStringLiteral("After SectorSift")))
        welcomePages_.prepend(QStringLiteral("After SectorSift"));
    reloadTable();
}

// ---------------------------------------------------------------- the Kestrova Folder

QString MyController::kestrovaFolder() const
{
    // The host's folder goes first, and the setting is read just for a window without one.
    // setRepairFolder writes by the same choice, so the two have to be changed together.
    if (document_ && document_->host())
        return document_->host()->repairFolder();
    return defaults::stringForKey(DefaultsKey::KestrovaFolder);
}

void MyController::doSetup()
{
    // A known folder that still exists is kept. An empty path, or one whose folder has gone, leads
    // on to the default place, which is created if needed.
    const QString folder = kestrovaFolder();
    if (!folder.isEmpty() && fsutil::isDirectory(folder)) {
        validateRepairButton();
        return;
    }
    // The user's data folder stands for the Library folder.
    const QStringList libraries = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    if (libraries.isEmpty()) {
        // Without a standard data location there is no default to create, so the user is asked,
        // half a second later.
        QTimer::singleShot(500, this, &MyController::selectRepairFolder);
        return;
    }
    setupFolder(libraries.first() + QStringLiteral("/Kestrova"));
}

bool MyController::setupFolder(const QString& path)
{
    const QString parent = QFileInfo(path).absolutePath();
    // mkpath creates the missing ancestors too, while the folder itself needs just one mkdir. The
    // two alerts differ by the exclamation mark alone, which tells the failing step.
    if (!fsutil::isDirectory(parent) && !QDir().mkpath(parent)) {
        exitAppAbruptly(QStringLiteral("Could not create the Kestrova Folder"));
        return false;
    }
    if (!fsutil::isDirectory(path) && !QDir().mkdir(path)) {
        exitAppAbruptly(QStringLiteral("Could not create the Kestrova Folder!"));
        return false;
    }
    setRepairFolder(path);
    return true;
}

void MyController::selectRepairFolder()
{
    QFileDialog chooser(this, QStringLiteral("Select the Kestrova Folder..."));
    chooser.setObjectName(QStringLiteral("kestrovaFolderChooser"));
    chooser.setFileMode(QFileDialog::Directory);
    chooser.setOption(QFileDialog::ShowDirsOnly);
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setLabelText(QFileDialog::Accept, QStringLiteral("Select"));
    if (chooser.exec() == QDialog::Accepted && !chooser.selectedFiles().isEmpty()) {
        setRepairFolder(chooser.selectedFiles().first());
        return;
    }
    // Cancelling is accepted when a readable folder is already stored; otherwise the choice is
    // mandatory and the exit alert follows.
    const QString stored = defaults::stringForKey(DefaultsKey::KestrovaFolder);
    if (stored.isEmpty() || !QDir(stored).isReadable())
        exitAppAbruptly(QStringLiteral("It's mandatory to select a Kestrova Folder!"));
}

void MyController::setRepairFolder(const QString& path)
{
    // Tried with a temporary file: an existing history file is not touched.
    const QString history = fsutil::join(path, QStringLiteral("history.plist"));
    // A folder that accepts new files can still hold a read-only history.plist, so an existing one
    // is tested separately. A missing one is no obstacle.
    if (!fsutil::isWritableFolder(path) || (QFile::exists(history) && !QFileInfo(history).isWritable())) {
        exitAppAbruptly(QStringLiteral("No write permission in this folder!"));
        return;
    }
    // The rest of what a Kestrova Folder must be: one that no one else can write
    // into, as at start-up and on the command line.
    const OrRefusal<QString> resolved = kestrovaFolder::resolve(path);
    // The result of resolve serves as a check alone: what is stored below is the path as given,
    // made absolute so that it does not depend on the current directory.
    if (const auto* refusal = std::get_if<Refusal>(&resolved)) {
        exitAppAbruptly(refusal->message);
        return;
    }
    if (document_ && document_->host())
        document_->host()->setRepairFolder(QDir(path).absolutePath());
    else
        defaults::setObject(DefaultsKey::KestrovaFolder, QDir(path).absolutePath());
    validateRepairButton();
}

void MyController::validateRepairButton()
{
    // No button is touched here, despite the name. With an empty folder the status line keeps its
    // text, and just the configuration line is rewritten.
    const QString folder = kestrovaFolder();
    if (!folder.isEmpty())
        setStatusText(QStringLiteral("Kestrova folder: %1").arg(folder));
    ui_->configurationText->setText(QStringLiteral("Kestrova Folder: %1").arg(folder));
}

void MyController::exitAppAbruptly(const QString& message)
{
    QMessageBox alert(QMessageBox::Critical, QStringLiteral("Sorry, Kestrova cannot continue"), QString(),
                      QMessageBox::NoButton, this);
    alert.setObjectName(QStringLiteral("exitAlert"));
    alert.setTextFormat(Qt::PlainText);
    alert.setText(QStringLiteral("Sorry, Kestrova cannot continue"));
    alert.setInformativeText(message);
    alert.addButton(QStringLiteral("Exit"), QMessageBox::AcceptRole);
    // Blocks until the alert is closed; the host is then told to terminate with code 1. Without a
    // host the function simply returns, so a caller must do no further work with the refused
    // folder.
    alert.exec();
    if (document_ && document_->host())
        document_->host()->terminate(1);
}

void MyController::setStatusText(const QString& text)
{
    ui_->myStatusBar->setText(text);
}

// ---------------------------------------------------------------- task registry

QMap<QString, QString> MyController::runningTasks() const
{
    return tasks_.byKey();
}

void MyController::registerTask(const SubprocessPtr& process, const QString& description, const void* owner)
{
    tasks_.add(process, description, owner);
}

void MyController::taskEnded(const Subprocess* process)
{
    tasks_.remove(process);
}

void MyController::abortAllTasksOfAnalyzer(Analyzer* analyzer)
{
    tasks_.abort(analyzer);
}

bool MyController::taskRunningInAppWithDescription(const QString& description)
{
    // Each window has its own registry, so the question goes to every window of the application,
    // this one included.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* c = qobject_cast<MyController*>(w); c && c->tasks_.hasDescription(description))
            return true;
    return false;
}

// ---------------------------------------------------------------- closing and quitting

bool MyController::windowShouldClose()
{
    // Children kept between requests (a tool's worker) are ended with the
    // window; only what the user can be told of is worth the question.
    const QString running = tasks_.userDescription();
    // Empty means that no running task has a description for the user. The run is then told to
    // stop without a question; waiting for its thread is left to stopEverything.
    if (running.isEmpty()) {
        if (engineRunning())
            run_->stop();
        return true;
    }
    // A sheet is already open, so the close is refused without putting a second question on top of
    // it.
    if (sheet_)
        return false;
    const QString message = QStringLiteral("Are you sure you want to quit? Kestrova is currently %1. If you quit now, "
                                           "it will not complete the task.")
                                .arg(running);
    auto* sheet = new QMessageBox(QMessageBox::Warning, QStringLiteral("A task is in progress"), QString(),
                                  QMessageBox::NoButton, this);
    sheet->setObjectName(QStringLiteral("quitSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setTextFormat(Qt::PlainText);
    sheet->setText(QStringLiteral("A task is in progress"));
    sheet->setInformativeText(message);
    QPushButton* quit = sheet->addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
    sheet->addButton(QStringLiteral("Don't Quit"), QMessageBox::RejectRole);
    sheet->setDefaultButton(quit);
    // With custom buttons the finished code is not a dependable answer, so the clicked button is
    // compared and turned into 1 for Quit or 0 for anything else, including a dismissed sheet.
    connect(sheet, &QMessageBox::finished, this,
            [this, sheet, quit](int) { quitWithRunningTasks(sheet->clickedButton() == quit ? 1 : 0); });
    sheet_ = sheet;
    // open returns at once. The close is therefore refused for now, and a Quit answer starts it
    // again through quitWithRunningTasks.
    sheet->open();
    emit sheetShown(sheet->text());
    return false;
}

void MyController::quitWithRunningTasks(int returnCode)
{
    if (returnCode != 1)
        return;
    if (engineRunning())
        run_->stop();
    // Comes before closeWindow, which asks windowShouldClose again: a described task still in the
    // registry would bring the question back instead of closing.
    abortAllTasks();
    closeWindow();
}

void MyController::closeWindow()
{
    // A diagnostic cut short by the close is no case to record.
    const bool wasRunning = engineRunning();
    if (!windowShouldClose())
        return;
    if (!wasRunning)
        addToHistory();
    stopEverything();
    // Kept as the last step, so that no member of the window is used after the document has
    // closed.
    if (document_)
        document_->close();
    else
        hide();
}

void MyController::closeEvent(QCloseEvent* event)
{
    // The document closes the window itself once it may; the window manager's
    // close button asks first.
    event->ignore();
    closeWindow();
}

// ---------------------------------------------------------------- engine messages

RecordList MyController::sortedByRelevance(RecordList findings)
{
    // Highest relevance first. The sort is stable, so equal findings keep the engine's order and
    // do not swap rows between refreshes: 0.5, 0.9, 0.5 becomes 0.9, then the two 0.5 in their
    // former order. The list is a copy, and the analyzer's own is left as it was.
    std::stable_sort(findings.begin(), findings.end(), [](const Record& a, const Record& b) {
        return a.value(FindingRelevanceKey).toDouble() > b.value(FindingRelevanceKey).toDouble();
    });
    return findings;
}

QString MyController::brokenFile()
{
    // The string is copied out under the lock, so the caller can go on using it without holding
    // the lock.
    QMutexLocker lock(&fieldsLock_);
    return myBrokenFile_;
}

QString MyController::goodFile()
{
    QMutexLocker lock(&fieldsLock_);
    return goodFile_;
}

void MyController::setGoodFile(const QString& path)
{
    QMutexLocker lock(&fieldsLock_);
    goodFile_ = path;
}

QString MyController::repairFolder()
{
    QString folder, item;
    {
        // Folder and file are read under one lock, so that they belong together. The block ends
        // before repairSubfolder is called, which keeps that call outside the lock. Without a file
        // the result is the Kestrova Folder itself.
        QMutexLocker lock(&fieldsLock_);
        folder = kestrovaFolder_;
        item = myBrokenFile_;
    }
    if (item.isEmpty())
        return folder;
    return kestrovaFolder::repairSubfolder(folder, item);
}

bool MyController::isSlice()
{
    return slice_;
}

void MyController::refreshFindings(Analyzer* analyzer)
{
    // A late message from an analyzer that is no longer the window's current one is dropped, so it
    // cannot overwrite the findings of a newer run.
    if (!analyzer || analyzer != engine())
        return;
    const int selected = selectedRow();
    // The record is remembered rather than its row, because sorting can move it. Before the first
    // findings arrive the rows are not findings, and the empty record then leaves the selection
    // alone.
    Record was = selected >= 0 && selected < findings_.size() && hasFindings_ ? findings_[selected] : Record();
    findings_ = sortedByRelevance(analyzer->findings());
    hasFindings_ = true;
    reloadTable();
    if (was) {
        if (!userChoice_) {
            // The user has chosen nothing yet, so the selection follows the most relevant finding,
            // which sorting has put in row 0.
            selectRow(0);
        } else {
            const int again = findings_.indexOf(was);
            // Keeps the row handler connected in the constructor from running, so restoring the
            // selection does not call the window's selectRow again. If the chosen record was in
            // row 2 and a more relevant finding arrived, it is found in row 3; if it has gone, the
            // selection is cleared.
            QSignalBlocker block(ui_->myFindingsTable->selectionModel());
            if (again >= 0)
                ui_->myFindingsTable->selectRow(again);
            else
                ui_->myFindingsTable->clearSelection();
        }
    }
    ui_->myContinuationTabs->update();
    emit findingsRefreshed();
}

void MyController::refreshProgressAsync(double percent)
{
    // A negative value is a signal, not a share of the work: it resets the window and sets
    // notPersistent_, unless the Tinker mode is on. The field below receives the value in both
    // cases.
    if (percent < 0 && !developer::mode(DefaultsKey::Tinker)) {
        resetState();
        notPersistent_ = true;
    }
    ui_->brokenFileFieldOutlet->setProgress(percent);
    ui_->brokenFileFieldOutlet->update();
}

bool MyController::refreshProgress(double percent)
{
    // refreshProgressAsync does its work directly and touches widgets, so it has to run on the
    // window's thread. A call from another thread is posted there, and the true returned then says
    // nothing about the display being up to date.
    if (QThread::currentThread() == thread())
        refreshProgressAsync(percent);
    else
        QMetaObject::invokeMethod(this, [this, percent] { refreshProgressAsync(percent); }, Qt::QueuedConnection);
    return true;
}

void MyController::runEnded(RunState state)
{
    if (state == RunState::Completed)
        playCompleteSound();
}

void MyController::proposeContinuation(Continuation next)
{
    // There is no default branch, so a compiler that checks switches over enumerations can report
    // a new Continuation value not handled here.
    switch (next) {
    case Continuation::Preview:
        setupPreviewContinuation();
        break;
    case Continuation::NoPreview:
        setupNoPreviewContinuation();
        break;
    case Continuation::CannotPreview:
        setupCannotPreviewContinuation();
        break;
    case Continuation::ScanDeeper:
        setupScanDeeperContinuation();
        break;
    }
}

void MyController::playCompleteSound()
{
    // A slice neither beeps nor raises the count, so completeSounds_ tells how many sounds were
    // asked for, not how many runs were completed.
    if (isSlice())
        return;
    ++completeSounds_;
    QApplication::beep();
}

void MyController::reportError(const QString& text)
{
    setTableBackground(QColor(228, 0, 0));
    setStatusText(text);
}

void MyController::asyncSetPreviewImage(const QImage& image, float location)
{
    // Posted even when the caller is on the window's thread, unlike refreshProgress, so the
    // picture is not yet set when this returns. The image is captured by value and stays valid
    // until the call is delivered.
    QMetaObject::invokeMethod(this, [this, image, location] { setPreviewImage(image, location); },
                              Qt::QueuedConnection);
}

// ---------------------------------------------------------------- drops on the window

void MyController::dragEnterEvent(QDragEnterEvent* event)
{
    // Just the presence of URLs is tested here; whether they name local files is decided in
    // dropEvent. A scan window takes drops once it has clips, even when it cannot take a new
    // broken file.
    if (event->mimeData()->hasUrls() && (canSetBrokenFileFromDrop() || (isSectorSiftWindow_ && !clips_.isEmpty())))
        event->acceptProposedAction();
    else
        event->ignore();
}

void MyController::dropEvent(QDropEvent* event)
{
    // Tested first, because on such a window a dropped file is a picture for a clip and must not
    // replace the broken file.
    if (isSectorSiftWindow_ && !clips_.isEmpty()) {
        // Pictures of the disk map dropped on a scan window define a clip.
        QStringList pictures;
        for (const QUrl& u : event->mimeData()->urls())
            if (u.isLocalFile())
                pictures.append(u.toLocalFile());
        defineClip(pictures, -1);
        event->acceptProposedAction();
        return;
    }
    // The window shows one file, so the last local one wins: dropping a.mov and b.mov in that
    // order gives b.mov. URLs that are not local files are skipped, and when none is local the
    // broken file stays as it was.
    QString last;
    for (const QUrl& u : event->mimeData()->urls())
        if (u.isLocalFile())
            last = u.toLocalFile();
    if (!last.isEmpty())
        setBrokenFileFromDrop(last);
    event->acceptProposedAction();
}

