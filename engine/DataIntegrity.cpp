// The data-integrity test (how well slices of the file compress) and the
// extraction of the sample that travels with a repair request.
#include "engine/Analyzer.h"

#include "engine/ApplicationInterface.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Resources.h"

#include <QFile>
#include <algorithm>

namespace {

const QString kLogName = QStringLiteral("logz.txt");
constexpr double kZipProgressSpan = 300000000;      // folder growth that fills the range
constexpr double kExtractProgressSpan = 100000000;
constexpr qint64 kSampleGrain = 20480;
constexpr qint64 kTailLength = 1000000;

// Empties the log of the run to come; false when it cannot be written.
bool emptyLog(const QString& path)
{
    return !path.isEmpty() && fsutil::writeFresh(path, {});
}

// Runs a tool whose progress shows as growth of the repair subfolder. Once a
// second the growth since the start, scaled by `span`, is reported when the
// folder grew. A stop also ends a tool that stalls: the stop takes effect at
// the next second, through a report of the last value.
SubprocessPtr runGrowingTool(Analyzer& a, const SubprocessSpec& launch, const QString& description, double span)
{
    const QString folder = a.repairFolder();
    const quint64 start = Analyzer::folderSize(folder);
    quint64 last = start;
    double shown = 0;
    return a.runTask(launch, description, -1, [&] {
        const quint64 now = Analyzer::folderSize(folder);
        if (now > last) {
            last = now;
            shown = double(now - start) * 100.0 / span;
            a.reportProgress(shown);
        } else if (a.stopRequested()) {
            a.reportProgress(shown);
        }
    });
}

struct Verdict {
    QString name;
    QString recipe;
    float relevance;
    bool canContainAMovie = false;
    bool notAMovieFile = false;
};

// The verdict on the slice rates; `rates` is not empty.
Verdict judge(const QList<int>& rates)
{
    const qsizetype n = rates.size();
    int minimum = 100, maximum = 0, sum = 0, high = 0, veryHigh = 0;
    for (int rate : rates) {
        minimum = std::min(minimum, rate);
        maximum = std::max(maximum, rate);
        sum += rate;
        high += rate > 20;
        veryHigh += rate > 65;
    }
    const int average = sum / int(n);
    const bool uniform = minimum > 0.85 * average && 1.15 * average > maximum;
    const QString table = QStringLiteral("**DataIntegrity**Table|Slice|Compression");
    if (high > 0.76 * double(n) && veryHigh == 0 && uniform)
        return {QStringLiteral("Can contain a Movie"), QStringLiteral("CanBeMovieLow") + table, 3, true, false};
    if (high > 0.76 * double(n))
        return {QStringLiteral("Not a movie file!"), QStringLiteral("MashedData") + table, 3, false, true};
    if (high >= 1)
        return {QStringLiteral("Alien data found!"), QStringLiteral("AlienData") + table, 3};
    return {QStringLiteral("Can contain a Movie"), QStringLiteral("CanBeMovie") + table, 1, true, false};
}

}  // namespace

bool Analyzer::performZipTest()
{
    const QString repair = repairFolder();
    const QString logPath = fsutil::join(repair, kLogName);
    const QString error = QStringLiteral("Error in Data Integrity test");
    if (!emptyLog(logPath)) {
        addFinding(error, QString(), 5);
        return false;
    }

    SubprocessSpec launch;
    launch.program = resources::toolPath(QStringLiteral("zipTest"));
    launch.arguments = {brokenFile(), fsutil::join(repair, QStringLiteral("tmp"))};
    launch.workingDirectory = resources::libexecDirectory();
    launch.standardOutput = StreamTarget::file(logPath);
    // A tool that is missing or cannot start leaves the log empty: judged below.
    if (!launch.program.isEmpty())
        runGrowingTool(*this, launch, QStringLiteral("analyzing compression rate of data"), kZipProgressSpan);

    const std::optional<QByteArray> log = fsutil::readTrusted(logPath);
    const QStringList parts = log ? QString::fromUtf8(*log).split(QLatin1Char('\n')) : QStringList();
    if (parts.size() < 4) {
        addFinding(error, QString(), 5);
        return false;
    }

    // A report whose slice count is not a positive number, or disagrees with
    // its lines, gives no verdict (and never a division by zero).
    bool counted = false;
    const int n = parts[1].trimmed().toInt(&counted);
    if (counted && n > 0 && parts.size() == qsizetype(n) + 4) {
        QList<int> rates;
        TableRows rows;
        for (int i = 0; i < n; ++i) {
            const int rate = parts[3 + i].trimmed().toInt();
            rates.append(rate);
            rows.append({QStringLiteral("Slice #%1").arg(i + 1), QStringLiteral("%1 %").arg(rate)});
        }
        const Verdict verdict = judge(rates);
        const QString page = buildPageWithRecipe(verdict.recipe, rows);
        QVariantList slices;
        for (const QStringList& row : rows)
            slices.append(row);
        {
            QMutexLocker lock(&dataLock_);
            zipSlices_ = slices;
        }
        if (verdict.canContainAMovie)
            canContainAMovie_ = true;
        if (verdict.notAMovieFile)
            notAMovieFile_ = true;
        addFinding(verdict.name, page, verdict.relevance);
    }

    // The bar goes to the middle of the stage's range whatever the outcome.
    showProgress(50, true);
    return true;
}

bool Analyzer::performPlainExtract()
{
    return extractFromFile(brokenFile(), true);
}

bool Analyzer::extractFromFile(const QString& path, bool withProgressReporting)
{
    const QString repair = repairFolder();
    const QString logPath = fsutil::join(repair, kLogName);
    emptyLog(logPath);

    // The size of what the tool will read, through a link as it would.
    const qint64 size = qint64(fsutil::fileSize(path).value_or(0));

    const int brandSize = sampleSizeForBrand(brandFound());
    if (brandSize != 0)
        sampleSize_ = brandSize;
    // The smaller sample after a failed upload is worked out afresh each time,
    // so that a second extraction (the good file's) is not made smaller again.
    qint64 sample = sampleSize_;
    if (defaults::contains(DefaultsKey::UploadProblems))
        sample /= 4;

    qint64 middle, end, tail;
    if (3 * sample <= size) {
        middle = size / 2 / kSampleGrain * kSampleGrain;
        end = std::max<qint64>(0, size - kTailLength) / kSampleGrain * kSampleGrain;
        tail = size - end;
    } else {
        sample = size;
        middle = end = size;
        tail = 0;
    }

    SubprocessSpec launch;
    launch.program = resources::toolPath(QStringLiteral("extractOptimalSample"));
    launch.arguments = {path, QString::number(sample), QString::number(middle), QString::number(end),
                      QString::number(tail)};
    launch.workingDirectory = repair;
    launch.standardOutput = StreamTarget::file(logPath);
    if (launch.program.isEmpty() || repair.isEmpty())
        return true;  // the repair request looks for the sample itself
    if (withProgressReporting) {
        runGrowingTool(*this, launch, QStringLiteral("extracting data"), kExtractProgressSpan);
    } else if (const SubprocessPtr tool = Subprocess::start(launch)) {
        tool->waitForFinished();
    }
    return true;
}

int Analyzer::sampleSizeForBrand(const QString& brand)
{
    const QString dvAudio = QStringLiteral("DV + Audio");
    bool isDvAudio = brand == dvAudio;
    // Brand findings carry the catalogue's display name: that of "DV + Audio"
    // names the same brand.
    if (!isDvAudio && !brand.isEmpty())
        if (ApplicationInterface* app = ApplicationInterface::shared())
            if (const std::optional<QVariantMap> entry = app->brandWithName(dvAudio))
                isDvAudio = entry->value(QStringLiteral("fullName")).toString() == brand;
    return isDvAudio ? 41943040 : 0;
}
