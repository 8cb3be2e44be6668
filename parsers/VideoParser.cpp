/*
 * Supplies what parsers share: a host's default ways of running tools, the scan window, the
 * measure of how much of a location a parser's units cover, the good-file hint, result maps and
 * the table of parser classes. adjustScanToLength turns a start percentage and a byte length into
 * the window that scanWindow, notePictureOffset and shareOfLocation then read, so it has to run
 * before them. A walk reports units through startNotingUnits, noteUnit and noteWalkEnd, and
 * shareOfLocation weighs them afterwards. The table is guarded by one mutex, and parsers are built
 * after it is released.
 */
#include "parsers/VideoParser.h"

#include "platform/foundation/Resources.h"
#include "platform/movie/Movie.h"

#include <algorithm>
#include <QElapsedTimer>

#include <QFile>
#include <QMutex>

// The host must not be null, as it is asked for its source and paths here, and it must outlive the
// parser, which keeps the bare pointer. The paths are copied once, so a later change in the host
// does not reach this parser.
VideoParser::VideoParser(ParserHost* analyzer)
    : myAnalyzer_(analyzer), reader_(analyzer->brokenFileSource())
{
    myGoodFile_ = analyzer->goodFile();
    myRepairFolder_ = analyzer->repairFolder();
}

VideoParser::~VideoParser() = default;

std::shared_ptr<const movie::ByteSource> ParserHost::brokenFileSource()
{
    return movie::ByteSource::openFile(QFile::encodeName(brokenFile()).toStdString());
}

ToolWorker::Outcome ParserHost::runTool(const QString& tool, const QStringList& arguments,
                                        const QString& workingDirectory, int timeoutMs)
{
    SubprocessSpec launch;
    launch.program = resources::toolPath(tool);
    launch.arguments = arguments;
    launch.workingDirectory = workingDirectory;
    if (launch.program.isEmpty())
        return ToolWorker::Outcome::Failed;
    QElapsedTimer clock;
    clock.start();
    const SubprocessPtr child = runTask(launch, tool, timeoutMs);
    if (!child)
        return ToolWorker::Outcome::Failed;
    // Elapsed time is tested before the crash flag, so a child that ran to the limit counts as
    // timed out however it ended. A negative timeout switches this test off.
    if (timeoutMs >= 0 && clock.elapsed() >= timeoutMs)
        return ToolWorker::Outcome::TimedOut;
    return child->crashed() ? ToolWorker::Outcome::Failed : ToolWorker::Outcome::Answered;
}

// Runs the requests one after another, so the timeout applies to each separately and outcomes
// stand in request order. A failure does not stop the rest.
QList<ToolWorker::Outcome> ParserHost::runTools(const QString& tool, const QList<ToolRequest>& requests,
                                               int timeoutMs)
{
    QList<ToolWorker::Outcome> outcomes;
    for (const ToolRequest& r : requests)
        outcomes.append(runTool(tool, r.arguments, r.workingDirectory, timeoutMs));
    return outcomes;
}

// This default remembers nothing: it ignores the key and asks again on every call. No answer
// becomes -1.
int ParserHost::rememberedAnswer(const QByteArray&, const std::function<std::optional<int>()>& ask)
{
    return ask().value_or(-1);
}


// ---------------------------------------------------------------- scan window

void VideoParser::adjustScanToLength(int length)
{
    brokenFileSize_ = reader().size();
    // An empty file has no window to speak of: it is all of it.
    percentage_ = brokenFileSize_ == 0 ? 100.0f
                                       : float(double(startPercentage_) + double(length) * 100.0 / double(brokenFileSize_));
    if (percentage_ > 100) {
        // Near the end of the file the window slides back to keep its length: start 90 with a
        // length of 20% gives 110, so the window becomes 80 to 100. From a start of 80 or less it
        // is cut short instead: 50 plus 60% becomes 50 to 100.
        if (startPercentage_ > 80)
            startPercentage_ = startPercentage_ - (percentage_ - 100);
        percentage_ = 100;
        // A length greater than the whole file would push the start below zero.
        if (startPercentage_ < 0)
            startPercentage_ = 0;
    }
}

std::pair<quint64, quint64> VideoParser::scanWindow()
{
    const quint64 size = reader().size();
    const quint64 start = quint64(double(startPercentage_) / 100.0 * double(size));
    const quint64 end = std::min(size, quint64(double(percentage_) / 100.0 * double(size)));
    return {start, end};
}

void VideoParser::notePictureOffset(QVariantMap& result, quint64 offset)
{
    const auto [start, end] = scanWindow();
    // The window is half-open, so an offset equal to its end counts as outside. The size test
    // keeps the division from a zero divisor.
    if ((offset < start || offset >= end) && reader().size() > 0)
        result.insert(ParsedLocation, float(100.0 * double(offset) / double(reader().size())));
}

// ---------------------------------------------------------------- where the media lies

std::optional<std::vector<Region>> VideoParser::unitsFound()
{
    return unitsNoted_;
}

void VideoParser::startNotingUnits()
{
    // An empty list differs from none: a walk that finds no unit then scores a share of 0, while a
    // parser that never notes units gets no share at all.
    unitsNoted_.emplace();
    walkedTo_.reset();
}

void VideoParser::noteWalkEnd(quint64 offset)
{
    walkedTo_ = offset;
}

void VideoParser::noteUnit(quint64 offset, quint64 length)
{
    if (!unitsNoted_)
        unitsNoted_.emplace();
    unitsNoted_->push_back({offset, offset + length});
}

// Takes up to 1 MiB at the location, joins nearby runs and returns the covered fraction: 256 KiB
// of overlap with a full 1 MiB gives 0.25.
std::optional<double> VideoParser::shareOfLocation(float location)
{
    const std::optional<std::vector<Region>> runs = unitsFound();
    if (!runs)
        return std::nullopt;
    auto [start, end] = scanWindow();
    // A walk that stopped at its frame limit says nothing of the bytes past it.
    if (walkedTo_)
        end = std::clamp(*walkedTo_, start, end);
    const quint64 at = std::clamp(quint64(double(location) / 100.0 * double(reader().size())), start, end);
    Region near{at, std::min(end, at + kLocationBytes)};
    // At the very end nothing lies ahead, so the bytes just before are measured instead, no
    // further back than the window's start.
    if (near.start >= near.end)
        near = {std::max(start, at - std::min(at, kLocationBytes)), at};
    if (near.start >= near.end)
        return std::nullopt;
    // Runs this near are one: the sound a recorder writes between chunks of frames
    // (PCM in half-second chunks, a camera's metadata) lies between them.
    std::vector<Region> merged;
    for (const Region& r : *runs) {
        // Relies on runs in file order. A run ending at 1,000,000 and one starting at 1,400,000
        // join, since the gap of 400,000 is within 524,288 bytes. The max keeps a run nested in
        // the previous one from shortening it.
        if (!merged.empty() && r.start >= merged.back().start && r.start <= merged.back().end + kSoundBetweenUnits)
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    }
    quint64 covered = 0;
    for (const Region& r : merged) {
        const quint64 from = std::max(r.start, near.start), to = std::min(r.end, near.end);
        covered += to > from ? to - from : 0;
    }
    // Runs out of order stay separate and may overlap, counting bytes twice; the cap holds the
    // share at 1.
    return std::min(1.0, double(covered) / double(near.end - near.start));
}

// ---------------------------------------------------------------- good file

bool VideoParser::goodFileIsOwnStructure() const
{
    // The added slash makes the match stop at a folder boundary, so "/a/repair2/x.mov" does not
    // pass for a file in "/a/repair".
    return !myGoodFile_.isEmpty() &&
           (myGoodFile_ == myAnalyzer_->brokenFile() ||
            (!myRepairFolder_.isEmpty() && myGoodFile_.startsWith(myRepairFolder_ + QLatin1Char('/'))));
}

bool VideoParser::validateHintFile(const QString& codecList)
{
    if (myGoodFile_.isEmpty())
        return false;
    const std::unique_ptr<movie::Movie> good = movie::Movie::open(QFile::encodeName(myGoodFile_).toStdString());
    if (!good)
        return false;
    const movie::Track* video = good->indTrackType(1, movie::fourcc("vide"));
    if (!video)
        return false;
    const movie::SampleDescription description = video->firstSampleDescription();
    if (description.empty())
        return false;
    const QString codec = QString::fromLatin1(movie::fourccText(description.codecType()).c_str());
    // Compares whole entries of the "|"-separated list, so part of a codec name does not match.
    if (!codecList.split(QLatin1Char('|')).contains(codec))
        return false;
    // The hint fields are written only once every check has passed; a refusal leaves their earlier
    // values. The bytes are copied because the description is local.
    vImageDesc_ = QByteArray(reinterpret_cast<const char*>(description.bytes().data()), qsizetype(description.bytes().size()));
    compressor_ = description.codecType();
    wwidth_ = description.width();
    hheight_ = description.height();
    return true;
}

// ---------------------------------------------------------------- scans and results

QVariantMap VideoParser::scan(float)
{
    return {};
}

QVariantMap VideoParser::scanTestAllSizes(float location, bool)
{
    // The base ignores the all-sizes flag and makes a single first-pass scan.
    isSecondPass_ = false;
    return scan(location);
}

QVariantMap VideoParser::noMediaFound()
{
    return {{ParsedStatus, int(NoMedia)}};
}

QVariantMap VideoParser::result(int status, const QString& label, const QString& extraKey, const QVariant& extra) const
{
    QVariantMap r{{ParsedStatus, status}};
    if (label.isNull())
        return r;
    r.insert(ParsedDescription, label);
    // An empty key means there is no extra entry, and size and flag still follow. A key with an
    // invalid value ends the map after the label.
    if (!extraKey.isEmpty()) {
        if (!extra.isValid())
            return r;
        r.insert(extraKey, extra);
    }
    r.insert(ParsedSize, vFrameSize_);
    r.insert(FindingFlagKey, specificFlags_);
    return r;
}

QVariantMap VideoParser::mediaFound(const QString& label)
{
    return result(MediaFound, label, {}, {});
}

QVariantMap VideoParser::mediaFoundButNotCodec(const QString& label, const QString& codec)
{
    // A QVariant holding a null QString is still valid, so a null codec is turned into an invalid
    // QVariant for result() to stop at it.
    return result(CodecMissing, label, ParsedCodec, codec.isNull() ? QVariant() : QVariant(codec));
}

QVariantMap VideoParser::mediaFoundWithPreview(const QString& label, const std::optional<QImage>& image)
{
    return result(MediaWithPreview, label, ParsedImage, image ? QVariant::fromValue(*image) : QVariant());
}

// ---------------------------------------------------------------- registry

namespace parserRegistry {

namespace {
QMutex registryLock;
// The list is built on first use. Callers of this and of indexOf must already hold registryLock,
// as neither takes it.
QList<Entry>& table()
{
    static QList<Entry> entries;
    return entries;
}
qsizetype indexOf(const QString& name)
{
    const QList<Entry>& t = table();
    for (qsizetype i = 0; i < t.size(); ++i)
        if (t[i].name == name)
            return i;
    return -1;
}

// Answers nothing, refuses every request.
class NilHost : public ParserHost {
public:
    QString brokenFile() override { return {}; }
    // Overridden so that the default does not try to open a file with an empty name.
    std::shared_ptr<const movie::ByteSource> brokenFileSource() override { return nullptr; }
    QString goodFile() override { return {}; }
    QString repairFolder() override { return {}; }
    QSizeF nextFrameSize() override { return {0, 0}; }
    float sizeProgress() override { return 0; }
    void addFrameSize(QSizeF) override {}
    void promoteCurrentSizeToDefault() override {}
    void reportProgress(double) override {}
    void addHintToFindings(const QString&, const QString&) override {}
    void addFinding(const QString&, const QString&, float) override {}
    void addBrandToFindings(const QString&) override {}
    void addPCMInfo(const PCMInfo&) override {}
    bool hasHint(const QString&) override { return false; }
    std::optional<QImage> getPreviewSafely(const QString&) override { return std::nullopt; }
    SubprocessPtr runTask(const SubprocessSpec&, const QString&, int, const std::function<void()>&,
                          QString* error) override
    {
        if (error)
            *error = QStringLiteral("no child processes here");
        return nullptr;
    }
};
}  // namespace

ParserHost& nilHost()
{
    static NilHost host;
    return host;
}

void add(const Entry& entry)
{
    QMutexLocker lock(&registryLock);
    const qsizetype at = indexOf(entry.name);
    // Replacing in place keeps the entry's rank, which decides when the class is tried.
    if (at < 0)
        table().append(entry);
    else
        table()[at] = entry;
}

void remove(const QString& name)
{
    QMutexLocker lock(&registryLock);
    const qsizetype at = indexOf(name);
    if (at >= 0)
        table().removeAt(at);
}

std::optional<Entry> find(const QString& name)
{
    QMutexLocker lock(&registryLock);
    const qsizetype at = indexOf(name);
    if (at < 0)
        return std::nullopt;
    return table()[at];
}

QList<Entry> entries()
{
    QMutexLocker lock(&registryLock);
    // Returns a copy, so callers can loop over it without the lock while the table changes.
    return table();
}

QStringList names()
{
    QStringList out;
    for (const Entry& e : entries())
        out << e.name;
    return out;
}

std::unique_ptr<VideoParser> create(const QString& name, ParserHost* analyzer)
{
    // find() has released the lock by the time the factory runs, so a constructor may use the
    // registry without deadlock. An unknown name or an entry with no factory gives null.
    const std::optional<Entry> entry = find(name);
    return entry && entry->create ? entry->create(analyzer) : nullptr;
}

}  // namespace parserRegistry
