// The media test: the registered parsers tried in turn at locations spread over
// the file; what they find becomes findings, file map entries and hints.
#include "engine/Analyzer.h"
#include "engine/LocationHost.h"

#include "engine/ApplicationInterface.h"
#include "parsers/ParseResult.h"
#include "parsers/VideoParser.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Resources.h"

#include <QDir>
#include <QFile>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Whether the file holds one byte value throughout (an empty part of a disk),
// read in big sequential reads; false when it cannot be read.
bool holdsOneByteValue(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    int value = -1;
    for (;;) {
        const qint64 n = file.read(chunk.data(), chunk.size());
        if (n < 0)
            return false;
        if (n == 0)
            return value >= 0;
        const char first = value < 0 ? chunk[0] : char(value);
        value = quint8(first);
        for (qint64 i = 0; i < n; ++i)
            if (chunk[i] != first)
                return false;
    }
}

// Percent of the file, in the order tested; -1 ends the table.
constexpr float kTestLocations[] = {25, 75, 0, 12.5f, 62.5f, 37.5f, 87.5f, 100, 50, -1};
constexpr int kTestLocationCount = int(sizeof(kTestLocations) / sizeof(kTestLocations[0]));
constexpr qsizetype kParserFamily = 16;

QString guidePageFor(const QString& mediaName)
{
    if (ApplicationInterface* app = ApplicationInterface::shared())
        if (const auto brand = app->brandWithName(mediaName)) {
            const QString page = resources::textOfResource(brand->value(QStringLiteral("guidePage")).toString(), {},
                                                           QStringLiteral("FootageHandbook"));
            if (!page.isNull())
                return page;
        }
    return QStringLiteral("No information found");
}

}  // namespace

void Analyzer::performExtensiveMediaTestFrom(int from, int locs)
{
    // An activity without a process: the window shows it, nothing can end it.
    myController_->registerTask(nullptr, QStringLiteral("searching media"), this);
    struct EndActivity {
        ControllerInterface* c;
        ~EndActivity() { c->taskEnded(nullptr); }
    } endActivity{myController_};

    sampleSize_ = VideoParser::optimalChunkSize();
    if (guessSize_.width() > 0)
        frameSizes_.prepend(guessSize_);
    pushProgressLayer();
    // The disk map asks of an empty slice only that its pictures say "no media".
    uniformSlice_ = myController_->isSlice() && holdsOneByteValue(brokenFile());
    const bool sbad = brokenFile().endsWith(QLatin1String("sbad"));
    int successes = 0;
    // The other locations are tested beside the first, from the state before it, and
    // taken when that still holds after it: with a good file (its description gives
    // the frame size), and without one where the first location's size search leaves
    // the sizes as they were (a picture at the first size tried, or none). Where it
    // found nothing, they are given up and only the two the rule of three waits for
    // are tested. The bar never goes back from then on, also where they are not taken.
    struct HeldBar {
        Analyzer* a = nullptr;
        ~HeldBar()
        {
            if (a)
                a->holdProgressBar(false);
        }
    } heldBar;
    std::unique_ptr<LocationsAhead> early;
    if (from + 1 < locs && canTestSideBySide()) {
        holdProgressBar(true);
        heldBar.a = this;
        early = std::make_unique<LocationsAhead>(*this, from + 1, locs, false);
    }
    for (int i = from; i < kTestLocationCount && kTestLocations[i] >= 0 && i < locs; ++i) {
        if (early && i > from) {
            const std::unique_ptr<LocationsAhead> run = std::move(early);
            std::optional<int> rest;
            if (successes > 0)
                rest = commitAhead(*run, successes, true);
            else
                rest = i;  // the rule of three tests fewer ahead
            if (!rest)
                break;
            i = *rest;
        }
        if (i > from && canTestSideBySide()) {
            // Where the first location found nothing, only the two locations the rule
            // of three waits for are tested ahead: random data or text is not searched
            // nine times over. The others follow once one of those has found media.
            const int ahead = successes == 0 && i < 3 ? std::min(locs, 3) : locs;
            testSideBySideFrom(i, ahead, successes);
            if (ahead < locs && successes > 0)
                testSideBySideFrom(ahead, locs, successes);
            break;
        }
        const int n = i + 1;
        location_ = sbad ? 0 : kTestLocations[i];
        setLocationRange(n);
        if (performMediaTest(successes == 0))
            ++successes;
        if (n == 3 && successes == 0 && !myController_->isSlice())
            break;
        if (sbad)
            break;
    }
    if (!pcmInfos_.isEmpty())
        analyzePCMInfos();
    analyzeH264TokenInfos();
    popProgressLayer();

    const QString media = mediaFound();
    if (media != QLatin1String("NotIdentified") && media != QLatin1String("Multiple"))
        addHintToFindings(media, VideoFormatItemKey);
    mediaFoundEverywhere_ = successes > 7;
}

Analyzer::ProgressRange Analyzer::locationRange(int n)
{
    return n == 1 ? ProgressRange{0, 40} : ProgressRange{unsigned(40 + (n - 2) * 7.5), 7};
}

bool Analyzer::canTestSideBySide()
{
    if (!sideBySide_ || myController_->isSlice() || uniformSlice_ || brokenFile().endsWith(QLatin1String("sbad")))
        return false;
    // The preview movie kept must be the last location's, in the repair subfolder.
    if (defaults::contains(DefaultsKey::KeepVideo))
        return false;
    // A good file of the repair subfolder (the one made from the file's own movie
    // structure) is a file the parsers there rewrite: each location must see it
    // as the one before left it.
    const QString repair = repairFolder();
    const QString good = goodFile();
    if (repair.isEmpty() || (!good.isEmpty() && good.startsWith(repair + QLatin1Char('/'))))
        return false;
    return toolWidth() > 1;
}

// Locations tested on threads of their own, each from the state the run had when
// they started; taken in location order. Whatever is not taken when it ends is
// cancelled, and nothing of it is left running.
class Analyzer::LocationsAhead {
public:
    struct Slot {
        bool done = false;
        bool stopped = false;
        std::optional<LocationOutcome> outcome;
    };

    LocationsAhead(Analyzer& a, int first, int locs, bool allSizes) : a_(a), first_(first)
    {
        int end = first;
        while (end < kTestLocationCount && kTestLocations[end] >= 0 && end < locs)
            ++end;
        count_ = end - first;
        parsers_ = a.videoParsers_;
        sizes_ = a.frameSizes_;
        startHints_ = a.hints();
        allSizes_ = allSizes;
        tmp_ = fsutil::join(a.repairFolder(), QStringLiteral("tmp"));
        results_.resize(size_t(count_));
        // The bar shows the furthest any location has come; each location's own
        // range is what it would have in turn.
        outerBar_ = a.monotoneProgress_;
        if (!outerBar_)
            a.holdProgressBar(true);
        depth_ = a.progressLayer_;
        baseLayers_ = a.layer_;
        const int width = std::min(toolWidth(), count_);
        for (int t = 0; t < width; ++t)
            threads_.emplace_back([this] { testAhead(); });
    }

    ~LocationsAhead()
    {
        cancelled_ = true;
        for (std::thread& t : threads_)
            t.join();
        if (!outerBar_)
            a_.holdProgressBar(false);
        // Pictures of locations tested again, or never applied, are not asked for.
        QMutexLocker lock(&a_.picturesLock_);
        a_.picturesAhead_.clear();
    }

    int first() const { return first_; }
    int count() const { return count_; }

    // Location first() + k, once it is done.
    Slot take(int k)
    {
        std::unique_lock<std::mutex> lock(resultsLock_);
        slotDone_.wait(lock, [&] { return results_[size_t(k)].done; });
        return std::move(results_[size_t(k)]);
    }

private:
    void testAhead()
    {
        for (int k = next_++; k < count_ && !cancelled_; k = next_++) {
            const int n = first_ + k + 1;
            const QString folder = fsutil::join(tmp_, QStringLiteral("location%1").arg(n));
            Slot result;
            if (!folder.isEmpty() && QDir().mkpath(folder)) {
                std::array<ProgressRange, kLayerCount> layers = baseLayers_;
                layers[size_t(depth_)] = locationRange(n);
                try {
                    LocationHost host(a_, cancelled_, folder, layers, depth_ + 1);
                    result.outcome = host.run(kTestLocations[first_ + k], parsers_, sizes_, startHints_, allSizes_);
                } catch (const AnalyzerAbort&) {
                    result.stopped = true;
                } catch (...) {
                    // Tested again in turn, where the failure shows as it would have.
                    result.outcome.reset();
                }
                fsutil::removeTree(folder);
            }
            result.done = true;
            {
                std::lock_guard<std::mutex> lock(resultsLock_);
                results_[size_t(k)] = std::move(result);
            }
            slotDone_.notify_all();
        }
    }

    Analyzer& a_;
    int first_ = 0;
    int count_ = 0;
    QStringList parsers_;
    QList<QSizeF> sizes_;
    std::optional<QStringList> startHints_;
    bool allSizes_ = false;
    bool outerBar_ = false;  // the bar was held before, and stays so after
    QString tmp_;
    int depth_ = 0;
    std::array<ProgressRange, kLayerCount> baseLayers_{};
    std::vector<Slot> results_;
    std::mutex resultsLock_;
    std::condition_variable slotDone_;
    std::atomic<int> next_{0};
    std::atomic<bool> cancelled_{false};
    std::vector<std::thread> threads_;
};

void Analyzer::holdProgressBar(bool held)
{
    if (held) {
        QMutexLocker lock(&progressLock_);
        shownProgress_ = -1;
    }
    monotoneProgress_ = held;
}

void Analyzer::testSideBySideFrom(int first, int locs, int& successes)
{
    LocationsAhead ahead(*this, first, locs, successes == 0);
    commitAhead(ahead, successes, false);
}

std::optional<int> Analyzer::commitAhead(LocationsAhead& ahead, int& successes, bool early)
{
    for (int k = 0; k < ahead.count(); ++k) {
        const int n = ahead.first() + k + 1;
        location_ = kTestLocations[ahead.first() + k];
        setLocationRange(n);
        LocationsAhead::Slot slot = ahead.take(k);
        if (slot.stopped)
            reportProgress(0);  // a stop: this report ends the analysis
        bool found = false;
        if (slot.outcome && stillHolds(*slot.outcome, successes == 0)) {
            found = applyLocationOutcome(*slot.outcome);
        } else if (early) {
            return ahead.first() + k;
        } else {
            ++locationsTestedAgain_;
            found = performMediaTest(successes == 0);
        }
        if (found)
            ++successes;
        if (n == 3 && successes == 0)
            break;
    }
    return std::nullopt;
}

bool Analyzer::stillHolds(const LocationOutcome& outcome, bool allFrameSizes)
{
    if (outcome.goodFile != goodFile() || outcome.allFrameSizes != allFrameSizes || outcome.videoParsers != videoParsers_ ||
        !frameSizeService::same(outcome.startSizes, frameSizes_))
        return false;
    for (const LocationOutcome::HintRead& read : outcome.reads)
        if (hasHint(read.hint) != read.answer)
            return false;
    return true;
}

bool Analyzer::applyLocationOutcome(const LocationOutcome& outcome)
{
    using Kind = LocationOutcome::Effect::Kind;
    for (const LocationOutcome::Effect& e : outcome.effects) {
        switch (e.kind) {
        case Kind::Hint: addHintToFindings(e.text, e.detail); break;
        case Kind::Finding: addFinding(e.text, e.detail, e.relevance); break;
        case Kind::Brand: addBrandToFindings(e.text); break;
        case Kind::PCM: addPCMInfo(e.pcm); break;
        }
    }
    frameSizes_ = outcome.frameSizes;
    iterator_ = outcome.iterator;
    return applyParserPass(outcome.pass);
}

ParserPass runParsers(ParserHost& host, const QStringList& parsers, float location, bool allFrameSizes,
                      const std::function<void(unsigned, unsigned)>& setParserRange,
                      const std::function<int&()>& frameSizeIterator)
{
    // The parsers together take about two thirds of the range, shared as among the
    // sixteen of the family even while not all of them are in the table, so that a
    // short table never pushes a parser past the end of the range.
    const double share = 66.66666666 / double(std::max<qsizetype>(parsers.size(), kParserFamily));
    int start = 0;
    // A location is labelled with one media: the first parser whose units cover most
    // of the bytes there, else the one that covers more of them than the others (a
    // window across two recordings of a card).
    ParserPass best;
    double bestShare = -1;
    int bestIterator = 0;
    for (const QString& name : parsers) {
        std::unique_ptr<VideoParser> parser = parserRegistry::create(name, &host);
        if (!parser)
            continue;  // an unknown class finds nothing
        const double units = parser->timeUnits() * share;
        setParserRange(unsigned(start), unsigned(units));
        start = int(start + units);
        frameSizeIterator() = 0;
        const QVariantMap result = parser->scanTestAllSizes(location, allFrameSizes);
        if (result.value(ParsedStatus).toInt() < 1)
            continue;
        // A parser that notes no units (sound alone, a few formats) takes the location
        // where it is the first to find media, and never from another.
        const std::optional<double> covered = parser->shareOfLocation(location);
        if (!covered) {
            if (bestShare >= 0)
                continue;
            return {result, name};
        }
        if (*covered > bestShare) {
            best = {result, name};
            bestShare = *covered;
            bestIterator = frameSizeIterator();
        }
        if (*covered > 0.5)
            break;
    }
    frameSizeIterator() = bestIterator;
    return best;
}

bool Analyzer::performMediaTest(bool allFrameSizes)
{
    if (uniformSlice_) {
        // No parser finds media in bytes of one value; the picture still says so.
        reportProgress(100);
        addToMap(QString(), QString(), QImage(), location_, 0);
        return false;
    }
    pushProgressLayer();
    const ParserPass pass = runParsers(
        *this, videoParsers_, location_, allFrameSizes,
        [this](unsigned start, unsigned length) { setProgressLayer(start, length); }, [this]() -> int& { return iterator_; });
    popProgressLayer();
    return applyParserPass(pass);
}

bool Analyzer::applyParserPass(const ParserPass& pass)
{
    const QVariantMap& found = pass.found;
    const QString& foundBy = pass.foundBy;
    const int status = found.value(ParsedStatus).toInt();
    if (status >= 1) {
        const QString label = found.value(ParsedDescription).toString();
        const QVariant flag = found.value(FindingFlagKey);
        if (status == CodecMissing)
            addFinding(QStringLiteral("Codec missing!"), buildPageWithRecipe(QStringLiteral("MissingCodec")), 4);
        addFinding(label, guidePageFor(label.mid(MediaLabelPrefix.size())), 3.5f, location_, flag);
        mediaFound_ = true;
        if (const auto entry = parserRegistry::find(foundBy))
            sampleSize_ = entry->optimalChunkSize;
        if (!found.contains(ParsedImage)) {
            addToMap(label, QStringLiteral(""), QImage(), location_, status);
        } else {
            const QImage image = found.value(ParsedImage).value<QImage>();
            addFinding(QStringLiteral("Frames Preview"), QStringLiteral(""), 5, location_, flag);
            hasPreview_ = true;
            const QSizeF size = found.value(ParsedSize).toSizeF();
            const QString description =
                QString::asprintf("%.0fx%.0f", double(size.width()), double(size.height()));
            addToMap(label, description, image, location_, status);
            // A picture from past the window or before it: the map notes where it lies.
            if (found.contains(ParsedLocation)) {
                if (Record entry = findingsAtLocation(location_))
                    entry.setValue(ParsedLocation, found.value(ParsedLocation));
            }
            myController_->asyncSetPreviewImage(image, location_);
            // What worked here is tried first at the next location.
            videoParsers_.removeAll(foundBy);
            videoParsers_.prepend(foundBy);
            if (iterator_ > 0 && iterator_ - 1 < frameSizes_.size())
                frameSizes_.move(iterator_ - 1, 0);
            addHintToFindings(QStringLiteral("Dimensions: ") + description, DimensionsItemKey);
        }
        if (found.contains(ParsedHint))
            addHintToFindings(found.value(ParsedHint).toString());
    }
    if (status < 1)
        addToMap(QString(), QString(), QImage(), location_, 0);
    if (!defaults::contains(DefaultsKey::KeepVideo))
        fsutil::removeTree(fsutil::join(repairFolder(), QStringLiteral("RepairedVideo.mov")));
    return status >= 1;
}

QSizeF Analyzer::nextFrameSize()
{
    return frameSizeService::next(frameSizes_, iterator_);
}

float Analyzer::sizeProgress()
{
    return frameSizeService::progress(frameSizes_, iterator_);
}

void Analyzer::addFrameSize(QSizeF size)
{
    frameSizeService::add(frameSizes_, iterator_, size);
}

void Analyzer::promoteCurrentSizeToDefault()
{
    frameSizeService::promoteCurrent(frameSizes_, iterator_);
}
