#include "engine/Analyzer.h"

#include "engine/ApplicationInterface.h"
#include "parsers/VideoParser.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Resources.h"
#include "table/BuiltInParsers.h"

#include <QThread>
#include <algorithm>
#include <limits>

namespace {

// The corpus resource parsed once per process: every analyzer reads the same pieces.
const QHash<QString, QString>& sharedCorpus()
{
    static const QHash<QString, QString> corpus = [] {
        QHash<QString, QString> pieces;
        const QString text = resources::textOfResource(QStringLiteral("Corpus"), QStringLiteral("html"));
        if (text.isNull()) {
            qCWarning(kestrovaLog, "Kestrova: the page corpus resource is missing; finding pages will be bare");
            pieces.insert(QStringLiteral("HTMLStyle"), QString());
            return pieces;
        }
        const QStringList parts = text.split(QStringLiteral("**"));
        pieces.insert(QStringLiteral("HTMLStyle"), parts.value(0));
        for (qsizetype i = 1; i < parts.size() - 1; i += 2)
            pieces.insert(parts[i].trimmed(), parts[i + 1]);
        return pieces;
    }();
    return corpus;
}

std::atomic<int> analysesRunning{0};

// Counts a run of an analysis thread entry for as long as it lasts.
struct RunningAnalysis {
    RunningAnalysis() { ++analysesRunning; }
    ~RunningAnalysis() { --analysesRunning; }
};

}  // namespace

int Analyzer::runningAnalyses()
{
    return analysesRunning.load();
}

Analyzer::Analyzer(ControllerInterface* controller)
    : myController_(controller)
{
    // The parser table is the registry: its names, in its order.
    parserRegistry::addBuiltIns();
    videoParsers_ = parserRegistry::names();
    frameSizes_ = {{1280, 720}, {640, 480}, {320, 240},  {768, 576},   {480, 360},
                   {512, 384},  {352, 288}, {720, 480},  {1920, 1080}, {1440, 1080},
                   {720, 486},  {176, 144}, {160, 120},  {0, 0}};
    corpus_ = sharedCorpus();
}

Analyzer::~Analyzer()
{
    // A run ends its workers while the window is there to hear of it; here its
    // task registry may be gone already.
    for (PooledWorker& w : workers_)
        w.worker->forgetRegistry();
    endWorkers();
}

// ---------------------------------------------------------------- messages

void Analyzer::queueToWindow(std::function<void()> message)
{
    QMetaObject::invokeMethod(this, std::move(message), Qt::QueuedConnection);
}

void Analyzer::queueToWindowAndWait(std::function<void()> message)
{
    // Waiting on our own thread's queue would never return.
    if (QThread::currentThread() == thread())
        message();
    else
        QMetaObject::invokeMethod(this, std::move(message), Qt::BlockingQueuedConnection);
}

QString Analyzer::brokenFile()
{
    return myController_->brokenFile();
}

QString Analyzer::goodFile()
{
    return myController_->goodFile();
}

QString Analyzer::repairFolder()
{
    return myController_->repairFolder();
}

// ---------------------------------------------------------------- thread entries

void Analyzer::startAnalysis(QObject*)
{
    const RunningAnalysis counted;
    try {
        runFullDiagnostic();
    } catch (const AnalyzerAbort&) {
        // The stop protocol has already told the window and ended the children.
        queueToWindow([c = myController_] { c->runEnded(RunState::Stopped); });
    }
    dropEarlyTasks();
    endWorkers();
}

void Analyzer::setLocation(float location)
{
    const RunningAnalysis counted;
    try {
        runSingleLocation(location);
    } catch (const AnalyzerAbort&) {
    }
    endWorkers();
}

void Analyzer::announceRun()
{
    int idle = 2;
    signal_.compare_exchange_strong(idle, 0);
}

void Analyzer::runFullDiagnostic()
{
    announceRun();  // a stop given since the run was announced stays requested
    const bool skipZip = defaults::boolForKey(DefaultsKey::SkipZip);
    const bool skipContainer = defaults::boolForKey(DefaultsKey::SkipContainer);

    sideBySide_ = !defaults::boolForKey(DefaultsKey::SequentialStages);

    setProgressLayer(0, 2);
    prepareRepairFolder();
    // The file inspection asks movieprobe first, unless it finds no file to ask about.
    if (fsutil::exists(brokenFile()) && !fsutil::isDirectory(brokenFile()))
        startWorkersAhead();

    setProgressLayer(2, 3);
    if (!performFileInspection()) {
        signal_ = 1;
        setProgressLayer(100, 0);  // this report ends the analysis
    }
    if (!opensInQT_ && !performExtremitiesInspection()) {
        signal_ = 1;
        setProgressLayer(100, 0);
    }

    setProgressLayer(5, 35);
    performExtensiveMediaTestFrom(0, 9);

    if (!myController_->isSlice()) {
        if (mediaFoundEverywhere_) {
            setProgressLayer(40, 60);
            performPlainExtract();
        } else {
            setProgressLayer(40, 20);
            // The container tools read the file beside the data-integrity tool:
            // neither depends on the other, and their findings come in the same order.
            if (!(smallFile_ || skipZip) && !(hugeFile_ || skipContainer)
                && !defaults::boolForKey(DefaultsKey::SequentialStages))
                startContainerTools();
            if (smallFile_ || skipZip) {
                fsutil::removeTree(fsutil::join(repairFolder(), QStringLiteral("logz.txt")));
                performPlainExtract();
            } else {
                performZipTest();
            }
            setProgressLayer(60, 40);
            if (hugeFile_ || skipContainer)
                fsutil::removeTree(fsutil::join(repairFolder(), QStringLiteral("logc.txt")));
            else
                performContainerTest();
        }
    }

    setProgressLayer(100, 0);
    queueToWindow([c = myController_] { c->runEnded(RunState::Completed); });
    proposeContinuation();
    if (ApplicationInterface* app = ApplicationInterface::shared())
        queueToWindowAndWait([app, c = myController_] { app->notifyEndOfProcessing(c); });
    signal_ = 2;
}

void Analyzer::runSingleLocation(float location)
{
    announceRun();
    progressLayer_ = 0;
    location_ = location;
    mediaFound_ = false;
    hasPreview_ = false;
    setProgressLayer(50, 50);
    performMediaTest(true);
    proposeContinuation();
    signal_ = 2;
}

void Analyzer::stop()
{
    int running = 0;
    // Only a running analysis can be asked to stop; a finished one stays finished.
    signal_.compare_exchange_strong(running, 1);
}

void Analyzer::abortAnalyzer()
{
    signal_ = 2;
    myController_->abortAllTasksOfAnalyzer(this);
    throw AnalyzerAbort{};
}

// ---------------------------------------------------------------- progress

void Analyzer::pushProgressLayer()
{
    if (progressLayer_ < kLayerCount - 1)
        ++progressLayer_;
}

void Analyzer::popProgressLayer()
{
    if (progressLayer_ > 0)
        --progressLayer_;
}

void Analyzer::setProgressLayer(ProgressRange range)
{
    layer_[progressLayer_] = range;
    reportProgress(0);
}

double Analyzer::throughLayers(const std::array<ProgressRange, kLayerCount>& layers, int depth, double percent)
{
    double p = percent;
    for (int d = depth; d >= 0; --d)
        p = layers[size_t(d)].location + layers[size_t(d)].length * p / 100.0;
    return p;
}

void Analyzer::reportProgress(double percent)
{
    double p = throughLayers(layer_, progressLayer_, percent);
    const bool stopping = stopRequested();
    if (stopping)
        p = -1;
    showProgress(p);
    if (stopping)
        abortAnalyzer();
}

void Analyzer::showProgress(double percent, bool alwaysQueued)
{
    if (!monotoneProgress_.load()) {
        sendProgress(percent, alwaysQueued);
        return;
    }
    // Locations side by side: under the lock, so that the window is told the
    // percentages in rising order, and a stop's -1 last whatever a location
    // still reports on its way out.
    QMutexLocker lock(&progressLock_);
    if (percent >= 0 && percent <= shownProgress_)
        return;
    shownProgress_ = percent < 0 ? std::numeric_limits<double>::infinity() : percent;
    sendProgress(percent, alwaysQueued);
}

void Analyzer::sendProgress(double percent, bool alwaysQueued)
{
    ApplicationInterface* app = ApplicationInterface::shared();
    if (!alwaysQueued && app && QThread::currentThread() == app->mainThread())
        myController_->refreshProgressAsync(percent);
    else
        queueToWindow([c = myController_, percent] { c->refreshProgressAsync(percent); });
    emit progressChanged(percent);
}

// ---------------------------------------------------------------- continuation

void Analyzer::proposeContinuation()
{
    if (findings().isEmpty())
        addFinding(QStringLiteral("No Media Found"), buildPageWithRecipe(QStringLiteral("NoMediaFound")), 5);

    canPreview_ = false;
    if (mediaFound_) {
        bool can = true;  // a missing brand or value does not forbid previews
        if (ApplicationInterface* app = ApplicationInterface::shared())
            if (const auto brand = app->brandWithName(mediaFound()))
                can = !brand->value(QStringLiteral("CanPreview")).toString().startsWith(QLatin1Char('N'));
        canPreview_ = can;
    }

    if (!myController_->isSlice())
        addSummary();

    Continuation next = Continuation::NoPreview;
    if (hasPreview_ || findingWithName(QStringLiteral("Codec missing!")))
        next = Continuation::Preview;
    else if (mediaFound_ && !canPreview_)
        next = Continuation::CannotPreview;
    else if (!mediaFound_)
        next = Continuation::ScanDeeper;
    queueToWindowAndWait([c = myController_, next] { c->proposeContinuation(next); });
}

// ---------------------------------------------------------------- children

SubprocessPtr Analyzer::runTask(const SubprocessSpec& launch, const QString& description, int timeoutMs,
                                const std::function<void()>& everySecond, QString* error)
{
    return Subprocess::run(launch, myController_, description, this, timeoutMs, error, everySecond);
}
