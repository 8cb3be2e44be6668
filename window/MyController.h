#pragma once
// The window of one document: the diagnostic's controls, its results table and
// pages, its working folders, the registry of what runs on its behalf, and the
// window's side of every message the analysis engine sends.
#include "engine/ControllerInterface.h"
#include "engine/TaskList.h"
#include "platform/foundation/Record.h"
#include "platform/foundation/RecordKeys.h"
#include "platform/foundation/Refusal.h"
#include "views/TextFieldWithProgress.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QImage>
#include <QMainWindow>
#include <QMessageBox>
#include <QMap>
#include <QMutex>
#include <QPointer>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebEnginePage>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class AnalysisRun;
class Analyzer;
class BDObject;
class ClipExtraction;
class DeepScan;
struct DiskProbe;
class PatchPanel;
class SamplePanel;
class ScanLink;
class ScanSheet;
namespace clips {
struct Alert;
}
class MyController;
class QLabel;
class QMenu;

class HistoryTableModel;
class QAction;
class QMimeData;
class QPropertyAnimation;
class QTableView;
class QTimer;
class QWebChannel;
class RepairKitPane;
class Request;
class TabButton;
namespace Ui {
class Diagnostic;
}

// The rows of the results table in its four flavours, asking the window for them.
class ResultsTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ResultsTableModel(MyController* owner);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // A clip's name is edited in place (the continuation tag 12): a new name renames it.
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    void reload();
    // The rows' texts and states changed, not their number: the selection stays.
    void refreshData();

private:
    MyController* owner_;
};

// The one object the result pages' scripts reach, under the name "MyController".
// Only these three operations are visible to them.
class PageBridge : public QObject {
    Q_OBJECT
public:
    explicit PageBridge(MyController* owner);
    Q_INVOKABLE void extractClipAction_value_(const QVariant& action, const QVariant& value);
    Q_INVOKABLE QString getClipInformation_(const QVariant& key);
    Q_INVOKABLE QVariant getPieInformation_(const QVariant& key);
    int callCount() const { return calls_; }

private:
    bool answers(const char* operation);
    MyController* owner_;
    int calls_ = 0;
};

class ViewInput;

// The web view's page: its navigation policy is the window's.
class ResultPage : public QWebEnginePage {
    Q_OBJECT
public:
    explicit ResultPage(MyController* owner);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

private:
    MyController* owner_;
};

class MyController : public QMainWindow, public ControllerInterface, public BrokenFileDropTarget {
    Q_OBJECT
public:
    enum class Flavor { None = 0, SearchResults = 1, Findings = 2, WelcomePages = 3, Clips = 4 };

    explicit MyController(Request* document, QWidget* parent = nullptr);
    ~MyController() override;  // stops its activities and waits for their threads first

    Request* document() const { return document_; }
    // The window's number among the open windows ("1", "2", ...), kept for its life.
    QString discriminator() const { return discriminator_; }
    Ui::Diagnostic* ui() const { return ui_.get(); }
    void setToolbarVisible(bool visible);

    // ---- lifecycle, folders, registry (MyController.cpp)
    void doSetup();
    void setDebut(int debut);
    void initWelcomePages();
    QStringList welcomePages() const { return welcomePages_; }
    bool setupFolder(const QString& path);
    void selectRepairFolder();
    void setRepairFolder(const QString& path);
    void validateRepairButton();
    QString kestrovaFolder() const;
    void exitAppAbruptly(const QString& message);

    // Task key -> description; the key of an activity without a process is "".
    QMap<QString, QString> runningTasks() const;
    static bool taskRunningInAppWithDescription(const QString& description);
    void abortAllTasks() { abortAllTasksOfAnalyzer(nullptr); }
    // Asks before closing when something runs; the sheet's answer closes or not.
    bool windowShouldClose();
    void quitWithRunningTasks(int returnCode);
    void closeWindow();
    QMessageBox* currentSheet() const { return sheet_; }

    // ---- the desktop's conventions: New Window, Open Recent, About (MyController.cpp)
    void openRecent(const QString& path);
    void showAbout();
    // The page's "Continue": the strip shows its step towards the repair.
    void continueToNextStep();

    // ---- starting a diagnostic (MyControllerStart.cpp)
    void selectBrokenFile(const QString& path = {});
    void chooseBrokenFile();
    void decideWhatToDoWithFile(const QString& path);
    bool canSetBrokenFileFromDrop() override;
    void setBrokenFileFromDrop(const QString& path) override;
    void setBrokenFile(const QString& path);
    void setRequestFile(const QString& resultFile, const QString& original = {});
    void repair();
    void resetState();
    Analyzer* engine() const;
    bool engineRunning() const;
    QString stateImage() const { return stateImage_; }
    bool isDefectReport() const { return isDefectReport_; }
    bool notPersistent() const { return notPersistent_; }
    // Whole-component containment of canonical paths.
    static bool pathLiesWithin(const QString& path, const QString& folder);
    // Result files: a list of Finding records; entries that do not fit are skipped.
    static RecordList readFindingsFile(const QString& path);
    // Highest relevance first; equal ones keep their order.
    static RecordList sortedByRelevance(RecordList findings);
    // The findings, changed by the window (a page's key, a repaired movie), given to the engine.
    void replaceFindings(const RecordList& list);

    // ---- results table and pages (MyControllerTable.cpp)
    Flavor tableFlavor() const { return tableFlavor_; }
    Flavor currentFlavor() const;
    int rowCount();
    QVariant cellValue(int column, int row) const;
    RecordList findingsShown() const { return findings_; }
    bool selectRow(int row);
    void selectFirstItem();
    void refreshHTMLContentForRow(int row);
    void displayHTMLPage(const QString& nameOrPath);
    int selectedRow() const;
    bool userChoice() const { return userChoice_; }
    void showPreview(bool show);
    bool previewShown() const;
    QUrl guideBase() const;
    // Pages of this window carry scripts and the bridge only when they are its own.
    void loadPage(const QString& html, bool ownPage);
    void loadPageFile(const QString& path);
    bool pageIsOwn(const QUrl& url) const;
    bool pageTrusted() const { return pageTrusted_; }
    bool currentPageOwn() const { return currentPageOwn_; }
    PageBridge* bridge() const { return bridge_; }

    // ---- continuation strip (MyControllerContinuation.cpp)
    quint32 continuationState() const { return continuationState_; }
    void showContinuationPane(bool show);
    bool continuationPaneShown() const { return stripShown_; }
    int stripAnimations() const { return stripAnimations_; }
    void presentResults();
    void setupPreferencesContinuation();
    void selectTab(QObject* sender);
    void continuationAction(int tag);

    // ---- history pane (MyControllerHistory.cpp)
    // Writes the case files into the repair subfolder and records the case.
    void addToHistory();
    void newDocument();
    void showHistoryRow(int row);
    void myHistoryDoubleClickAction(QObject* sender);
    void processAgain();
    void hideHistory() { showContinuationPane(false); }
    bool canProcessAgain() const;
    void showProcessAgainButton(bool show);
    void showSearchField(bool show);
    // Delete: the selected history rows when the history table has the focus.
    void deleteSelected();
    void showHistoryFile();
    // The history changed: every window's table follows.
    void reloadHistory();
    HistoryTableModel* historyModel() const { return historyModel_; }
    QMimeData* historyMimeData(const QList<int>& rows) const;

    // ---- preview browsing and the good file (MyControllerPreview.cpp)
    // The user moved the slider: the picture there is made.
    void previewSlide(float location);
    // One single-location test at a time: while one runs, only the latest location
    // asked for is kept and tested next; none starts while a full diagnostic runs.
    void requestLocation(float location);
    bool locationTestRunning() const { return locationRunning_; }
    int locationTestsStarted() const { return locationTestsStarted_; }
    float shownLocation() const { return shownLocation_; }
    // Shows a picture of the file at its location (in percent) and keeps it for the slider.
    void setPreviewImage(const QImage& image, float location);
    void selectExistingPreviewAt(float location);
    bool tryToSetGoodFile(const QString& path);
    void selectAudioPlaceholder();
    // The previews made again, lowest location first, after a new good file.
    void refreshPreviews();
    QString goodFileDescription() const { return goodFileDescr_; }
    // Hands the preview pictures of the case to the photo library: an album
    // "Kestrova on <item>" under the user's Pictures folder. Waits for the script.
    void import_iPhoto();
    // The shipped script copies the pictures of `images` into the album.
    void runPhotoImport(const QString& album, const QString& images);

    QList<QWidget*> previewMarkers() const;

    // ---- sample extraction and patch tools (MyControllerTools.cpp)
    // Whether the extraction panel describes a sample that can be cut.
    bool validateExtract();
    void validateExtractButton();
    // A menu item shows the panel, the stepper sets the segment count, anything
    // else (the button, or none for a defect report) cuts the sample.
    void extractAction(QObject* sender);
    // A menu item shows the panel; the panel itself runs the pasted script.
    void patchAction(QObject* sender);
    bool extractionRunning() const { return extractRun_ != nullptr; }
    bool patchRunning() const;
    // Asks a running engine to stop and runs `next` once it has ended (at once
    // when none runs). The window keeps serving its events while it waits.
    void stopEngineThen(const std::function<void()>& next);
    // The description of the last sample cut (the form field with tag 11).
    QString sampleDescription() const;
    QWidget* extractWindow() const;
    QWidget* patchWindow() const;
    QWidget* extractForm() const { return extractForm_; }

    // ---- the bitrate panel's window side (MyControllerBitrate.cpp)
    // The panel for the recording-time estimate of `row`, as a sheet on this window.
    void showBitratePanelForRow(const Record& row);
    // Code 1 (choose): the estimate is made again from the chosen profile.
    void bitrateSheetDidEnd(int returnCode);

    // ---- toolbar search over the Footage Handbook (MyControllerSearch.cpp)
    void searchUsingToolbarSearchField();
    // Result records (name, page text, score) of the matching guide pages, best first.
    static RecordList searchResultsForString(const QString& query);
    RecordList searchResults() const { return searchResults_; }
    // Help menu items by tag: 0 features, 1 privacy, 2 types of repair, 3 and 4 SectorSift.
    static QString helpPageForTag(int tag);
    void showHelp(int tag);

    // ---- page bridge (MyControllerBridge.cpp)
    Record rowRecord() const;
    void extractClipAction(const QString& action, const QString& value);
    QString getClipInformation(const QString& key) const;
    QVariant getPieInformation(const QString& key) const;
    bool decideNavigation(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame);
    // Starts watching the user's clicks and keys on the web view (once).
    void watchViewInput();
    // Keys a page may store in the record of its row.
    static bool pageMayStoreKey(const QString& key);

    // ---- ControllerInterface (from the analysis thread or queued to this one)
    QString brokenFile() override;
    QString goodFile() override;
    QString repairFolder() override;
    bool isSlice() override;
    void refreshFindings(Analyzer* analyzer) override;
    void refreshProgressAsync(double percent) override;
    void runEnded(RunState state) override;
    void proposeContinuation(Continuation next) override;
    void playCompleteSound();
    void setupPreviewContinuation();
    void setupNoPreviewContinuation();
    void setupCannotPreviewContinuation();
    void setupScanDeeperContinuation();
    void abortAllTasksOfAnalyzer(Analyzer* analyzer) override;
    void registerTask(const SubprocessPtr& process, const QString& description, const void* owner) override;
    void taskEnded(const Subprocess* process) override;
    void asyncSetPreviewImage(const QImage& image, float location) override;
    void setGoodFile(const QString& path) override;
    bool refreshProgress(double percent) override;
    void reportError(const QString& text);

    int completeSoundsPlayed() const { return completeSounds_; }

    // ---- disk scan (MyControllerScan.cpp)
    void startDiskScan(const QString& disk);
    void initDeepScanSheet();
    ScanSheet* scanSheet() const { return scanSheet_; }
    void deepScanAction(int tag);
    bool continueDeepScan() const { return isDeepScanning_; }
    bool isDeepScanning() const { return isDeepScanning_; }
    bool isSectorSiftWindow() const { return isSectorSiftWindow_; }
    void stopDeepScan();
    void refreshScanProgress(double percent);
    void openSlice(const QString& path);
    void abortedDeepScan();
    void setupDeepScanContinuation();
    void restoreStandardFrame();
    QVariantMap scanSummary();
    void saveSectorSiftData();
    bool openDeepScanFromDictionary(const QVariantMap& historyCase, const DiskProbe& probe);
    bool isSliceWithStop();
    // The scan hears that this slice's diagnostic is over.
    void releaseSlice();
    // The album of every slice's pictures; a slice gets no album of its own.
    static inline const QString kDiskMapAlbumName = QStringLiteral("Kestrova Disk Map");
    static QString diskMapAlbum();
    RecordList clips() const { return clips_; }
    int clipStatusAtRow(int row) const;
    bool defineClip(const QStringList& paths, int row);
    void addNewClipFromiPhotoSelection();
    bool renameClip(int row, const QString& name);
    bool isClipAvailable(const QString& name) const;
    bool isClipAvailableAtRow(int row) const;
    void addClipToExtractQueue(const QString& name);
    void extractClips();
    void cancelExtractClips();
    void refreshClipProgress(const QString& name, double percent);
    void commonActionsAfterExtractFiles(const std::optional<Refusal>& refusal);
    void showClipFile();
    void analyzeClipForQuotationWithDialogs(bool dialogs);
    void quoteWithResultsFrom(MyController* clipWindow);
    // ---- the scan window's disk checks, selection, clip pages and slices (MyControllerScan.cpp,
    // MyControllerTable.cpp, MyControllerStart.cpp)
    void continueDiskScan(const QString& disk, const DiskProbe& probe);
    QString readableSize(qint64 bytes) const;
    // The summary of the selected clips; Extract and Quote follow it.
    void clipsSelectionChanged();
    QList<int> selectedClipRows() const;
    bool clipFileExists(int row) const;
    // The status line of the clip at `row`, as its page shows it.
    QString clipStatusText(int row) const;
    // A slice's window has no close, minimise or zoom button, and stays while its slice is diagnosed.
    void makeSliceWindow();
    // Where the file chooser opens: the last folder used, else the user's Videos folder.
    static QString chooserStartFolder();
    void revealInFileManager(const QString& path);
    // The scan sheet's picture size for the bitrate panel, and the profile chosen there.
    void updateFileSizeInBitratePanel();
    void bitrateChange(const QStringList& result);
    bool setClipSizeText(int row, const QString& text);
    void keepMachineAwake(bool awake);
    // Diagnosed files and scanned disks, newest first, for File > Open Recent.
    static void addRecentDocument(const QString& path);

    // ---- repair kits (RepairKitPane.cpp)
    RepairKitPane* repairKitPane();

signals:
    // The state item changed its image ("NewFile", "StopButton", "FileDone").
    void stateChanged(const QString& image);
    void findingsRefreshed();
    void pageLoaded(bool ok);
    void sheetShown(const QString& title);
    void scanProgressed(double percent);
    void deepScanEnded(bool completed);
    void clipProgressed(const QString& name, int code);

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    friend class ResultsTableModel;
    friend class RepairKitPane;
    void setupToolbar();
    void setupDesktopMenus();
    void installContinueLink();
    void fillRecentMenu(QMenu* menu);
    void setupContinuationPages();
    void setStateImage(const QString& image, bool enabled = true);
    void showSheet(const Refusal& refusal);
    void setStatusText(const QString& text);
    void setTableBackground(const QColor& color);
    void layOutTable(Flavor flavor);
    void setTabs(const QString& leftTitle, const QString& leftId, const QString& rightTitle, const QString& rightId);
    void proposeFileContinuation(quint32 state);
    void stopEverything();
    bool claimRepairSubfolder(const QString& item);
    void releaseRepairSubfolder();
    void onRunFinished();
    void reloadTable();
    void setupHistory();
    void setupSearch();
    void setupPreview();
    void locationTestEnded();
    void startNextLocation();
    void rebuildMarkers();
    // The records the table lists in the search and findings flavours.
    const RecordList* listedRecords() const;
    void writeCaseFiles(const QVariantList& findings);
    QList<int> selectedHistoryRows() const;
    DeepScan* deepScan() const;
    ScanLink* scanLink();
    bool ownsScanSession() const;
    void forgetScannedDisk();
    void shrinkToStrip(bool shrink);
    void closeSliceWindows();
    void sliceRunFinished();
    void showClips();
    void setupClipsActions();
    int clipRow(const QString& name) const;
    void showAlerts(QList<clips::Alert> alerts);
    ClipExtraction* extraction();
    void endScanSession();

    void setupTools();
    void extractionEnded();

    Request* document_;
    QString discriminator_;
    std::unique_ptr<Ui::Diagnostic> ui_;
    ResultsTableModel* model_ = nullptr;
    ResultPage* page_ = nullptr;
    QWebChannel* channel_ = nullptr;
    PageBridge* bridge_ = nullptr;
    QPropertyAnimation* stripAnimation_ = nullptr;
    QPointer<QMessageBox> sheet_;

    // The engine: a diagnostic run, or the analyzer of a saved result.
    AnalysisRun* run_ = nullptr;
    bool hasEngine_ = false;
    bool aborting_ = false;
    std::unique_ptr<Analyzer> resultAnalyzer_;

    mutable QMutex fieldsLock_;  // the fields the analysis thread reads directly
    QString myBrokenFile_;
    QString goodFile_;
    QString kestrovaFolder_;
    std::atomic<bool> slice_{false};
    QString claimedSubfolder_;

    RecordList findings_;
    bool hasFindings_ = false;
    QStringList welcomePages_;
    int debut_ = 0;
    quint32 continuationState_ = 0;
    bool userChoice_ = false;
    Flavor tableFlavor_ = Flavor::None;
    QString goodFileDescr_;
    bool notPersistent_ = false;
    bool isDefectReport_ = false;
    bool pageTrusted_ = true;     // the findings shown may run scripts and reach the bridge
    bool currentPageOwn_ = true;  // the page in the view is one of ours
    int ownLoadsPending_ = 0;     // loads asked for by the window, not yet begun
    ViewInput* viewInput_ = nullptr;  // the user's last click or key on the web view
    static constexpr qsizetype kLargestPageText = 1800000;
    // Long pages are loaded from a file here. Made with the first such page: a
    // window that never shows one leaves nothing behind, even when the program is
    // ended by a signal and no destructor runs.
    std::unique_ptr<QTemporaryDir> pageFolder_;
    QString stateImage_;
    bool stripShown_ = false;
    int stripAnimations_ = 0;
    int completeSounds_ = 0;
    QMap<float, QImage> previews_;

    TaskList tasks_;  // reached from the analysis and tool threads as well

    RecordList searchResults_;
    bool locationRunning_ = false;
    std::optional<float> pendingLocation_;
    QList<float> queuedLocations_;  // refreshPreviews' locations, after the pending one
    int locationTestsStarted_ = 0;
    float shownLocation_ = -1;
    bool settingSlider_ = false;
    // The tools' panels and their running children (MyControllerTools.cpp).
    SamplePanel* extractWindow_ = nullptr;
    QWidget* extractForm_ = nullptr;
    PatchPanel* patchWindow_ = nullptr;
    SubprocessPtr extractRun_;
    QTimer* toolTimer_ = nullptr;
    HistoryTableModel* historyModel_ = nullptr;
    QAction* searchItem_ = nullptr;        // the toolbar's search field
    QAction* processAgainItem_ = nullptr;  // the toolbar's "Reprocess"

    // The disk scan of this window.
    ScanLink* scanLink_ = nullptr;
    ScanSheet* scanSheet_ = nullptr;  // a child of the window
    std::atomic<bool> isDeepScanning_{false};  // read by the copy loop and the extraction
    bool isSectorSiftWindow_ = false;
    QSize standardSize_;
    QSize standardMinimum_;
    RecordList clips_;  // row 0 the disk summary
    QList<std::shared_ptr<BDObject>> clipsStatus_;
    std::unique_ptr<ClipExtraction> extraction_;
    RepairKitPane* repairKitPane_ = nullptr;  // a child of the window
};
