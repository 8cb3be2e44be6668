#pragma once
// The engine of one diagnostic: runs the analysis stages in order on a thread of
// its own, keeps the findings, file map and hints, maps stage progress into one
// percentage, obeys stop requests at progress reports and proposes what to do next.
#include "engine/ControllerInterface.h"
#include "parsers/ParserHost.h"
#include "platform/foundation/Record.h"
#include "platform/foundation/RecordKeys.h"
#include "platform/foundation/Subprocess.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSizeF>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// Thrown by a progress report after a stop request; caught at the thread entry,
// so that every frame on the way out closes its files and frees its memory.
struct AnalyzerAbort {};

struct LocationOutcome;
struct ParserPass;

using TableRows = QList<QStringList>;

// Keys of the Finder attributes dictionary.
inline const QString NSFileHFSTypeCode = QStringLiteral("NSFileHFSTypeCode");
inline const QString NSFileHFSCreatorCode = QStringLiteral("NSFileHFSCreatorCode");
inline const QString NSFileSize = QStringLiteral("NSFileSize");
inline const QString PhysicalFileSize = QStringLiteral("PhysicalFileSize");
inline const QString LogicalResFileSize = QStringLiteral("LogicalResFileSize");
inline const QString PhysicalResFileSize = QStringLiteral("PhysicalResFileSize");

class Analyzer : public QObject, public ParserHost {
    Q_OBJECT
public:
    struct ProgressRange {
        unsigned location = 0;
        unsigned length = 0;
    };
    static constexpr int kLayerCount = 10;
    static constexpr quint64 kSmallFileLimit = 1000000;     // below: small
    static constexpr quint64 kHugeFileLimit = 4000000000ULL; // above: huge

    // initWithController: — create on the interface thread: queued messages to
    // the window are delivered through this object's thread.
    explicit Analyzer(ControllerInterface* controller);
    ~Analyzer() override;

    // ---- Thread entries and the stop protocol
    // An AnalysisRun (AnalysisRun.h) owns the thread an entry runs on.
    void startAnalysis(QObject* unused = nullptr);  // full diagnostic
    void setLocation(float location);                // single-location test
    // Marks the analyzer running before its thread begins, so that a stop given
    // in between is kept; an entry that starts afterwards keeps that state.
    void announceRun();
    void stop();
    bool isRunning() const { return signal_.load() != 2; }
    bool stopRequested() const { return signal_.load() == 1; }
    [[noreturn]] void abortAnalyzer();

    // ---- Progress
    void pushProgressLayer();
    void popProgressLayer();
    void setProgressLayer(ProgressRange range);
    void setProgressLayer(unsigned location, unsigned length) { setProgressLayer(ProgressRange{location, length}); }
    void reportProgress(double percent) override;
    // `percent` of the range at `depth`, as a percentage of the whole bar.
    static double throughLayers(const std::array<ProgressRange, kLayerCount>& layers, int depth, double percent);
    // The progress range of the n-th location tested.
    static ProgressRange locationRange(int n);
    int progressLayer() const { return progressLayer_; }

    void proposeContinuation();

    // ---- Forwarded to the window
    QString brokenFile() override;
    QString goodFile() override;
    QString repairFolder() override;

    // ---- Findings, file map and hints
    void addFinding(const QString& name, const QString& templ, float relevance, float location,
                    const QVariant& flag = {});
    void addFinding(const QString& name, const QString& templ, float relevance) override;
    Record findingWithName(const QString& name);
    RecordList findings();
    QString addToMap(const QString& label, const QString& description, const QImage& image, float location,
                     int status);
    RecordList fileMap();
    Record findingsAtLocation(float location);
    Record findingsAtLocation(float location, float tolerance);
    void setFindings(const RecordList& findings, const RecordList& fileMap);
    void addHintToFindings(const QString& hint, const QString& kind = {}) override;
    bool hasHint(const QString& hint) override;
    std::optional<QStringList> hints();
    QHash<QString, int> h264Tokens();
    QString buildPageWithRecipe(const QString& recipe, const TableRows& tableData = {}) const override;
    const QHash<QString, QString>& corpus() const { return corpus_; }

    // ---- File inspection
    void prepareRepairFolder();
    bool performFileInspection();
    static QVariantMap finderAttributes(const QString& path);
    static quint64 folderSize(const QString& path);

    // ---- Picture files
    QString generatePhotoFile(const QString& mediaName, const QString& description, const QImage& image,
                              float location);
    // Compresses a location's picture for its map file ahead, on the location's own
    // thread: the map file, written in location order, then only stores it.
    void compressPictureAhead(const QImage& image);
    void cleanImagesFolder();
    QString imagesFolder();

    // Each stage below owns the region between its markers (declarations only);
    // its operations live in the .cpp file named in the marker.

    // ==== movie inspection and safe preview: MovieExamination.cpp, SafePreview.cpp ====
    bool performExtremitiesInspection();
    TableRows analyzeMovieWithPath(const QString& path);
    // The first frame of a movie, taken by movieprobe in a process of its own with
    // its files in `folder`: nullopt when it failed, crashed or timed out (nil), an
    // empty image for a movie without video, else the picture. A nil preview counts
    // as a zero-length JPEG and a zero-width picture wherever it is measured.
    static std::optional<QImage> getPreviewSafely(const QString& movie, const QString& folder);
    // The same in the repair subfolder; the child is registered with the window.
    std::optional<QImage> getPreviewSafely(const QString& movie) override;
    static bool canSafelyOpen(const QString& movie, const QString& folder);
    // The bundle's decoding tools run in workers of this analyzer, each loaded
    // once per diagnostic (ToolWorker.h); probes of the same stream are answered
    // from memory within it.
    ToolWorker::Outcome runTool(const QString& tool, const QStringList& arguments,
                                const QString& workingDirectory, int timeoutMs) override;
    // Analyses running in this process now (full diagnostics and single locations).
    static int runningAnalyses();
    QList<ToolWorker::Outcome> runTools(const QString& tool, const QList<ToolRequest>& requests,
                                        int timeoutMs) override;
    int rememberedAnswer(const QByteArray& question, const std::function<std::optional<int>()>& ask) override;
    // Ends the workers and forgets the answers: the diagnostic is over.
    void endWorkers();
    struct ImporterComponent {
        quint32 codecType = 0;
        QString name;      // the decoder's short name ("h264", "prores", ...)
        QString longName;  // its descriptive name
    };
    static std::optional<ImporterComponent> findImporterComponent(quint32 codec);
    static bool isPerianActive();
    float confirmPreviewLocation(float location);
    // ==== end movie inspection and safe preview ====

    // ==== media test: MediaTest.cpp ====
    void performExtensiveMediaTestFrom(int from, int locs);
    bool performMediaTest(bool allFrameSizes);
    // The frame-size service of the parsers.
    QSizeF nextFrameSize() override;
    float sizeProgress() override;
    void addFrameSize(QSizeF size) override;
    void promoteCurrentSizeToDefault() override;
    // Locations tested side by side that had to be tested again in turn, in this
    // diagnostic: their answers no longer held when their turn came.
    int locationsTestedAgain() const { return locationsTestedAgain_; }
    // ==== end media test ====

    // ==== data-integrity test: DataIntegrity.cpp ====
    bool performZipTest();
    bool performPlainExtract();
    // Cuts the sample "extract" of `path` into the repair subfolder (also used
    // by the repair request on the good file, without progress reporting).
    bool extractFromFile(const QString& path, bool withProgressReporting);
    // Sample size of a brand's media; 0 keeps the current one.
    static int sampleSizeForBrand(const QString& brand);
    // ==== end data-integrity test ====

    // ==== container test: ContainerTest.cpp ====
    bool performContainerTest();
    // Starts the test's two tools ahead, to read the file beside the data-integrity
    // test; performContainerTest then waits for them.
    void startContainerTools();
    // ==== end container test ====

    // ==== media statistics, brands and hints: MediaStatistics.cpp ====
    using PCMInfo = ::PCMInfo;
    static constexpr int kMaxPCMInfos = 100;

    // The media name when exactly one media finding exists, else "NotIdentified" / "Multiple".
    QString mediaFound();
    bool mediaFoundEverywhere() const { return mediaFoundEverywhere_; }
    // The same for brand findings.
    QString brandFound();
    // The name of the last brand finding in list order; nullopt when none.
    std::optional<QString> brandFoundOrNil();
    // Flags of the last finding whose name contains `text`; 0 when none.
    int specificFlagsFor(const QString& text);
    void addBrandToFindings(const QString& brand) override;
    // A new recording-time text for the summary (after a bitrate profile was chosen).
    void sizeInfoDidChangeTo(const QString& text);
    void addPCMInfo(const PCMInfo& info) override;
    QList<PCMInfo> pcmInfos() const;
    // Condense the PCM runs and the H.264 tokens into hints (after all locations were tested).
    void analyzePCMInfos();
    void analyzeH264TokenInfos();
    // ==== end media statistics ====

    // ==== summary: Summary.cpp ====
    void addSummary();
    // ==== end summary ====

    // ---- Child processes
    // Runs a child registered with the window under `description`, calling
    // `everySecond` while it runs (a progress report there lets a stop end it).
    // At timeoutMs (<0: none) the child is terminated. Null when it cannot start.
    SubprocessPtr runTask(const SubprocessSpec& launch, const QString& description, int timeoutMs = -1,
                          const std::function<void()>& everySecond = {}, QString* error = nullptr) override;

    ControllerInterface* controller() const { return myController_; }

    // ---- What the stages found, read on the analysis thread or once the run has
    // ended (the flags at any time). A window reads the snapshots above instead.
    bool opensInQT() const { return opensInQT_; }
    bool anyMediaFound() const { return mediaFound_; }  // mediaFound() names the media
    bool hasPreview() const { return hasPreview_; }
    bool smallFile() const { return smallFile_; }
    bool hugeFile() const { return hugeFile_; }
    bool notAMovieFile() const { return notAMovieFile_; }
    bool canContainAMovie() const { return canContainAMovie_; }
    bool vTrack() const { return vTrack_; }
    bool canPreview() const { return canPreview_; }
    quint64 fileSize() const { return fileSize_; }
    QByteArray stsdAtom() const { return stsdAtom_; }
    quint32 fourcc() const { return fourcc_; }
    QSizeF guessSize() const { return guessSize_; }
    int sampleSize() const { return sampleSize_; }
    int pcmIndex() const { return pcmIndex_; }
    float location() const { return location_; }
    QStringList videoParsers() const { return videoParsers_; }
    QList<QSizeF> frameSizes() const { return frameSizes_; }
    // The data-integrity table (a snapshot; empty until that test ran).
    QVariantList zipSlices() const;

signals:
    // Told to a window in addition to the controller messages; connect them
    // queued: they are emitted on the analysis thread.
    void findingsChanged();
    void fileMapChanged();
    void progressChanged(double percent);

private:
    friend class AnalyzerStage;
    friend class LocationHost;

    // ---- The media test's locations side by side (MediaTest.cpp)
    void setLocationRange(int n) { setProgressLayer(locationRange(n)); }
    // Whether the locations after the first may be tested side by side.
    bool canTestSideBySide();
    // Tests locations first..locs-1 on threads of their own, each from the state
    // the locations before `first` left, then applies them in order: each as it
    // was tested when the state then still answers as it did, else tested again
    // in turn. `successes` counts the locations that found media, on from those before `first`.
    void testSideBySideFrom(int first, int locs, int& successes);
    class LocationsAhead;
    // From now on only percentages above every one shown are shown (showProgress);
    // false: all again.
    void holdProgressBar(bool held);
    // Applies the locations tested ahead in order, as testSideBySideFrom says.
    // `early`: they started before the location that precedes them had been
    // applied; at the first one whose state no longer holds the rest is left, and
    // its index answered, to be tested side by side afresh from there.
    std::optional<int> commitAhead(LocationsAhead& ahead, int& successes, bool early);
    bool stillHolds(const LocationOutcome& outcome, bool allFrameSizes);
    // What a location did, applied as if it had been tested now; whether it found media.
    bool applyLocationOutcome(const LocationOutcome& outcome);
    // What the parsers of a location found, made findings, map entry and hints.
    bool applyParserPass(const ParserPass& pass);

    // Unlocked lookups, for use inside the locked operations.
    Record findingNamed(const QString& name) const;
    Record mapEntryNear(float location, float tolerance) const;
    // addToMap under the data lock; the change is told once the lock is released.
    QString storeMapEntry(const QString& label, const QString& description, const QImage& image, float location,
                           int status);
    void runFullDiagnostic();
    void runSingleLocation(float location);
    void queueToWindow(std::function<void()> message);
    void queueToWindowAndWait(std::function<void()> message);
    // Shows an overall percentage in the window (refreshProgressAsync and
    // progressChanged); sent directly when already on the interface thread.
    // While locations run side by side only a percentage above every one shown
    // so far is shown: the bar never goes back.
    void showProgress(double percent, bool alwaysQueued = false);
    void sendProgress(double percent, bool alwaysQueued);
    bool isOwnPicture(const QString& path);
    void prepareContainerTest();
    // checkContainer (check) or parseStructure, started and registered; null when
    // it cannot start.
    SubprocessPtr startContainerTool(bool check);
    // Waits for a registered child, calling everySecond once a second meanwhile.
    void awaitTask(const SubprocessPtr& tool, const std::function<void()>& everySecond);
    // Ends the tools started ahead that no stage waited for.
    void dropEarlyTasks();

    ControllerInterface* myController_;
    mutable QMutex dataLock_;
    RecordList findings_;
    RecordList fileMap_;
    QHash<QString, QString> corpus_;
    std::optional<QStringList> allHints_;
    std::optional<QHash<QString, int>> h264Tokens_;

    // ---- State (fields in declaration order of the design; see the stages)
    std::atomic<int> signal_{2};  // 0 running, 1 stop requested, 2 not running
    QStringList videoParsers_;
    QList<QSizeF> frameSizes_;
    float location_ = 0;
    int iterator_ = 0;
    std::atomic<bool> opensInQT_{false};
    std::atomic<bool> mediaFound_{false};
    std::atomic<bool> hasPreview_{false};
    std::atomic<bool> smallFile_{false};
    std::atomic<bool> hugeFile_{false};
    std::atomic<bool> mediaFoundEverywhere_{false};
    bool uniformSlice_ = false;  // a slice of a disk scan holding one byte value throughout
    bool sideBySide_ = false;    // a full diagnostic without SequentialStages
    std::atomic<bool> monotoneProgress_{false};
    QMutex progressLock_;
    double shownProgress_ = -1;  // under progressLock_
    int locationsTestedAgain_ = 0;
    std::atomic<bool> notAMovieFile_{false};
    std::atomic<bool> canContainAMovie_{false};
    std::atomic<bool> vTrack_{false};
    std::atomic<bool> canPreview_{false};
    int progressLayer_ = 0;
    std::array<ProgressRange, kLayerCount> layer_{};
    std::atomic<quint64> fileSize_{0};
    QByteArray stsdAtom_;  // null when none was found
    quint32 fourcc_ = 0;
    QSizeF guessSize_{0, 0};
    int sampleSize_ = 0;
    QList<PCMInfo> pcmInfos_;
    int pcmIndex_ = 0;
    QVariantList zipSlices_;  // under dataLock_; empty until the data-integrity test ran
    SubprocessPtr containerCheck_, structureParse_;  // started ahead, not yet waited for
    int containerStartCount_ = 0;  // entries of "tmp" before checkContainer started
    // The tools' workers, under workersLock_. A worker serves one request at a
    // time and is lent to the thread asking for as long as the request lasts; a
    // thread that finds all of a tool's workers busy gets one more. A worker
    // whose program the settings changed is replaced.
    struct PooledWorker {
        QString tool;
        std::unique_ptr<ToolWorker> worker;
        bool busy = false;
    };
    // A worker of `tool`, busy until returned. `spare`: only while fewer workers
    // than toolWidth() are busy, else null; otherwise one is always had.
    ToolWorker* borrowWorker(const QString& tool, const SubprocessSpec& launch, bool spare);
    void returnWorker(ToolWorker* worker);
    class WorkerLoan {
    public:
        WorkerLoan(Analyzer& a, const QString& tool, const SubprocessSpec& launch, bool spare)
            : a_(a), worker_(a.borrowWorker(tool, launch, spare)) {}
        ~WorkerLoan()
        {
            if (worker_)
                a_.returnWorker(worker_);
        }
        WorkerLoan(const WorkerLoan&) = delete;
        WorkerLoan& operator=(const WorkerLoan&) = delete;
        ToolWorker* get() const { return worker_; }

    private:
        Analyzer& a_;
        ToolWorker* worker_;
    };
    // Workers busy at once, over all threads of this analysis: the cores the
    // diagnostics running now leave to each.
    static int toolWidth();
    // The movie's first frame by a movieprobe worker, its files in `folder`;
    // everySecond is called while it runs (a stop ends the wait there).
    std::optional<QImage> previewSafelyIn(const QString& movie, const QString& folder,
                                          const std::function<void()>& everySecond);
    // Starts the movieprobe worker, which every diagnostic asks first, so that its
    // loading overlaps the file inspection.
    void startWorkersAhead();
    QMutex workersLock_;
    std::vector<PooledWorker> workers_;
    int busyWorkers_ = 0;
    QMutex answersLock_;
    QMutex picturesLock_;
    QHash<qint64, QByteArray> picturesAhead_;  // under picturesLock_: by the picture's cache key
    QHash<QByteArray, int> rememberedAnswers_;  // by the digest of the question
};
