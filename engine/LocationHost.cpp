/*
 * Runs the parsers on one location against private copies of the frame sizes and hints, so that
 * several locations can run at once. run() records the start state in outcome_ and enters the
 * parser loop, which calls back into the host. Frame-size calls change the list and cursor in
 * outcome_, findings are logged as effects, and hint questions are logged with their answers. The
 * analyzer later compares start state and answers with its own, then replays the effects in order.
 * Progress, previews and tools go straight to the analyzer.
 */
#include "engine/LocationHost.h"

#include "parsers/ParseResult.h"
#include "platform/foundation/RecordKeys.h"

#include <algorithm>

namespace {
std::atomic<int> hostsAlive{0};
}  // namespace

// ---------------------------------------------------------------- frame sizes

QSizeF frameSizeService::next(const QList<QSizeF>& sizes, int& iterator)
{
    // A 0x0 size marks the end of the list, and the cursor stays where it is.
    if (iterator < 0 || iterator >= sizes.size())
        return QSizeF(0, 0);
    // The cursor now stands one past the size handed out, which is why the functions below take
    // iterator - 1 as the current size.
    return sizes.at(iterator++);
}

float frameSizeService::progress(const QList<QSizeF>& sizes, int iterator)
{
    // Thirteen sizes make the whole range; a list that has grown (a size from the
    // file's movie structure, one learnt from a bitstream) shares it among all its
    // sizes, so that the parser never reports past the end of its range.
    const qsizetype count =
        std::count_if(sizes.cbegin(), sizes.cend(), [](const QSizeF& s) { return s.width() > 0; });
    // Only sizes with a positive width count. With 10 of them and the cursor at 3 this gives 3/13,
    // about 23 percent; with 15 it gives 3/15, 20 percent.
    const float handedOut = float(std::min<qsizetype>(std::max(iterator, 0), count));
    return handedOut / float(std::max<qsizetype>(13, count)) * 100.0f;
}

void frameSizeService::add(QList<QSizeF>& sizes, int iterator, QSizeF size)
{
    // Removing first keeps the size in the list once. The new one takes the current place: adding
    // X to A, B, C with the cursor at 2 gives A, X, B, C, so promoteCurrent() would move X and
    // next() returns B again. Before any size is handed out, it goes to the front.
    sizes.removeAll(size);
    sizes.insert(std::clamp<qsizetype>(iterator - 1, 0, sizes.size()), size);
}

void frameSizeService::promoteCurrent(QList<QSizeF>& sizes, int iterator)
{
    // The others keep their order: A, B, C with the cursor at 2 becomes B, A, C. The cursor does
    // not move.
    if (iterator >= 1 && iterator - 1 < sizes.size())
        sizes.move(iterator - 1, 0);
}

bool frameSizeService::same(const QList<QSizeF>& a, const QList<QSizeF>& b)
{
    // The lengths must be compared first, as std::equal would read past the end of a shorter b.
    return a.size() == b.size() && std::equal(a.cbegin(), a.cend(), b.cbegin(), [](const QSizeF& x, const QSizeF& y) {
               // Compared by field because the == of QSizeF is fuzzy and would accept sizes that
               // differ slightly.
               return x.width() == y.width() && x.height() == y.height();
           });
}

// ---------------------------------------------------------------- the host

LocationHost::LocationHost(Analyzer& analyzer, const std::atomic<bool>& cancelled, const QString& folder,
                           const std::array<Analyzer::ProgressRange, Analyzer::kLayerCount>& layers, int depth)
    : analyzer_(analyzer),
      cancelled_(cancelled),
      folder_(folder),
      brokenFile_(analyzer.brokenFile()),
      goodFile_(analyzer.goodFile()),
      layers_(layers),
      depth_(std::clamp(depth, 0, Analyzer::kLayerCount - 1))
{
    ++hostsAlive;
}

LocationHost::~LocationHost()
{
    --hostsAlive;
}

int LocationHost::alive()
{
    return hostsAlive.load();
}

LocationOutcome LocationHost::run(float location, const QStringList& videoParsers, const QList<QSizeF>& frameSizes,
                                  const std::optional<QStringList>& hints, bool allFrameSizes)
{
    outcome_ = {};
    outcome_.goodFile = goodFile_;
    outcome_.videoParsers = videoParsers;
    outcome_.startSizes = frameSizes;
    outcome_.allFrameSizes = allFrameSizes;
    outcome_.frameSizes = frameSizes;
    // Without hints both sets stay empty, and hasHint() answers false until this location adds
    // some.
    startHints_.clear();
    ownHints_.clear();
    if (hints)
        startHints_ = QSet<QString>(hints->cbegin(), hints->cend());
    checkStop();
    outcome_.pass = runParsers(
        *this, videoParsers, location, allFrameSizes,
        [this](unsigned start, unsigned length) {
            // The parser's range lies one layer below the location's own. The report that follows
            // also checks for a stop before each parser starts.
            layers_[size_t(depth_)] = {start, length};
            reportProgress(0);
        },
        [this]() -> int& { return outcome_.iterator; });
    if (outcome_.pass.found.contains(ParsedImage))
        analyzer_.compressPictureAhead(outcome_.pass.found.value(ParsedImage).value<QImage>());
    // Leaves outcome_ moved from; the next run() assigns it afresh.
    return std::move(outcome_);
}

void LocationHost::checkStop() const
{
    // The first condition stops the whole analysis, the second only the locations tested ahead
    // together. The exception unwinds through the parser and out of run().
    if (analyzer_.stopRequested() || cancelled_.load())
        throw AnalyzerAbort{};
}

std::shared_ptr<const movie::ByteSource> LocationHost::brokenFileSource()
{
    return analyzer_.brokenFileSource();
}

QSizeF LocationHost::nextFrameSize()
{
    return frameSizeService::next(outcome_.frameSizes, outcome_.iterator);
}

float LocationHost::sizeProgress()
{
    return frameSizeService::progress(outcome_.frameSizes, outcome_.iterator);
}

void LocationHost::addFrameSize(QSizeF size)
{
    frameSizeService::add(outcome_.frameSizes, outcome_.iterator, size);
}

void LocationHost::promoteCurrentSizeToDefault()
{
    frameSizeService::promoteCurrent(outcome_.frameSizes, outcome_.iterator);
}

void LocationHost::reportProgress(double percent)
{
    const double p = Analyzer::throughLayers(layers_, depth_, percent);
    // Checked before showing, so that a cancelled location no longer moves the bar.
    checkStop();
    analyzer_.showProgress(p);
}

void LocationHost::addHintToFindings(const QString& hint, const QString& kind)
{
    if (hint.isEmpty())
        return;
    outcome_.effects.push_back({LocationOutcome::Effect::Kind::Hint, hint, kind, 0, {}});
    // Hints of this kind are logged but not counted as the location's own, so asking for one is
    // still recorded as a read.
    if (kind != TmpH264TokenItemKey)
        ownHints_.insert(hint);
}

void LocationHost::addFinding(const QString& name, const QString& templ, float relevance)
{
    outcome_.effects.push_back({LocationOutcome::Effect::Kind::Finding, name, templ, relevance, {}});
}

void LocationHost::addBrandToFindings(const QString& brand)
{
    // The catalogue lookup and the test for an empty name happen at replay, in the analyzer.
    outcome_.effects.push_back({LocationOutcome::Effect::Kind::Brand, brand, {}, 0, {}});
}

QString LocationHost::buildPageWithRecipe(const QString& recipe, const QList<QStringList>& tableData) const
{
    return analyzer_.buildPageWithRecipe(recipe, tableData);
}

void LocationHost::addPCMInfo(const PCMInfo& info)
{
    // Repeats are kept here: the analyzer drops them and applies its limit at replay, when the
    // runs of earlier locations are already in its list.
    outcome_.effects.push_back({LocationOutcome::Effect::Kind::PCM, {}, {}, 0, info});
}

bool LocationHost::hasHint(const QString& hint)
{
    // Not recorded as a read, since the answer does not depend on earlier locations.
    if (ownHints_.contains(hint))
        return true;
    const bool answer = startHints_.contains(hint);
    // A false answer matters too: if an earlier location adds the hint meanwhile, this outcome no
    // longer holds.
    outcome_.reads.append({hint, answer});
    return answer;
}

std::optional<QImage> LocationHost::getPreviewSafely(const QString& movie)
{
    // Works in this location's own folder, apart from the locations running beside it.
    return analyzer_.previewSafelyIn(movie, folder_, [this] { checkStop(); });
}

SubprocessPtr LocationHost::runTask(const SubprocessSpec& launch, const QString& description, int timeoutMs,
                                    const std::function<void()>& everySecond, QString* error)
{
    return analyzer_.runTask(launch, description, timeoutMs, everySecond, error);
}

ToolWorker::Outcome LocationHost::runTool(const QString& tool, const QStringList& arguments,
                                          const QString& workingDirectory, int timeoutMs)
{
    return analyzer_.runTool(tool, arguments, workingDirectory, timeoutMs);
}

QList<ToolWorker::Outcome> LocationHost::runTools(const QString& tool, const QList<ToolRequest>& requests,
                                                  int timeoutMs)
{
    return analyzer_.runTools(tool, requests, timeoutMs);
}

int LocationHost::rememberedAnswer(const QByteArray& question, const std::function<std::optional<int>()>& ask)
{
    // Not noted in outcome_, so the answer plays no part in deciding whether the outcome still
    // holds.
    return analyzer_.rememberedAnswer(question, ask);
}
