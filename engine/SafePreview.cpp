// The first frame of a movie taken in a separate process (movieprobe), so that a
// decoder that crashes on damaged data cannot take the diagnostic down.
#include "engine/Analyzer.h"
#include "engine/SafePreview.h"

#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Resources.h"
#include "platform/movie/Decoders.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>
#include <QtEndian>
#include <algorithm>
#include <thread>

namespace {

// Twenty one-second checks, as one wait that ends the moment movieprobe ends.
constexpr int kProbeLimitMs = 20000;
// Bigger than any frame.tiff movieprobe writes (8K RGB is 100 MB).
constexpr qint64 kMaxTiffBytes = 256 * 1024 * 1024;

const QString kLogFile = QStringLiteral("logQT.txt");
const QString kFrameFile = QStringLiteral("frame.tiff");
const QString kReferenceFile = QStringLiteral("refQT.mov");

QString movieprobeProgram()
{
    const QString chosen = defaults::stringForKey(DefaultsKey::MovieprobePath);
    return chosen.isEmpty() ? resources::toolPath(QStringLiteral("movieprobe")) : chosen;
}

// A baseline TIFF as movieprobe writes it: uncompressed, 8-bit, chunky RGB, RGBA or
// grey, in strips, either byte order. Anything else answers a null image.
QImage readTiff(const QString& path)
{
    const std::optional<QByteArray> read = fsutil::readTrusted(path, kMaxTiffBytes + 1);
    if (!read || read->size() > kMaxTiffBytes)
        return {};
    const QByteArray& data = *read;
    const auto* p = reinterpret_cast<const uchar*>(data.constData());
    const quint64 size = quint64(data.size());
    if (size < 8 || (data.left(4) != QByteArray("II*\0", 4) && data.left(4) != QByteArray("MM\0*", 4)))
        return {};
    const bool little = data[0] == 'I';
    auto u16 = [&](quint64 at) -> quint32 {
        return at + 2 > size ? 0 : little ? qFromLittleEndian<quint16>(p + at) : qFromBigEndian<quint16>(p + at);
    };
    auto u32 = [&](quint64 at) -> quint32 {
        return at + 4 > size ? 0 : little ? qFromLittleEndian<quint32>(p + at) : qFromBigEndian<quint32>(p + at);
    };

    const quint64 ifd = u32(4);
    const quint32 count = u16(ifd);
    if (ifd + 2 + quint64(count) * 12 > size)
        return {};
    quint32 width = 0, height = 0, compression = 1, photometric = 2, samples = 1, rowsPerStrip = 0;
    bool eightBits = true;
    QList<quint64> stripOffsets, stripCounts;
    // The values of one entry, read from the entry itself or from where it points.
    auto values = [&](quint64 entry) {
        QList<quint64> out;
        const quint32 type = u16(entry + 2);
        const quint64 n = u32(entry + 4);
        const quint64 width = type == 3 ? 2 : type == 4 ? 4 : 0;
        if (width == 0 || n == 0 || n > 1 << 20)
            return out;
        const quint64 at = n * width <= 4 ? entry + 8 : u32(entry + 8);
        if (at + n * width > size)
            return out;
        for (quint64 i = 0; i < n; ++i)
            out << (width == 2 ? u16(at + i * 2) : u32(at + i * 4));
        return out;
    };
    // One rational (type 5), always where the entry points; 0 when unreadable.
    auto rational = [&](quint64 entry) {
        const quint64 at = u32(entry + 8);
        if (u16(entry + 2) != 5 || u32(entry + 4) != 1 || at + 8 > size || u32(at + 4) == 0)
            return 0.0;
        return double(u32(at)) / double(u32(at + 4));
    };
    double xResolution = 0, yResolution = 0;
    for (quint32 i = 0; i < count; ++i) {
        const quint64 entry = ifd + 2 + quint64(i) * 12;
        const QList<quint64> v = values(entry);
        const quint64 first = v.value(0);
        switch (u16(entry)) {
        case 256: width = quint32(first); break;
        case 257: height = quint32(first); break;
        case 258:
            for (quint64 bits : v)
                eightBits = eightBits && bits == 8;
            break;
        case 259: compression = quint32(first); break;
        case 262: photometric = quint32(first); break;
        case 273: stripOffsets = v; break;
        case 277: samples = quint32(first); break;
        case 278: rowsPerStrip = quint32(first); break;
        case 279: stripCounts = v; break;
        case 282: xResolution = rational(entry); break;
        case 283: yResolution = rational(entry); break;
        case 284:
            if (first != 1)
                return {};  // planes one after the other
            break;
        default: break;
        }
    }
    QImage::Format format = QImage::Format_Invalid;
    if (samples == 3 && photometric == 2)
        format = QImage::Format_RGB888;
    else if (samples == 4 && photometric == 2)
        format = QImage::Format_RGBA8888;
    else if (samples == 1 && photometric == 1)
        format = QImage::Format_Grayscale8;
    if (format == QImage::Format_Invalid || !eightBits || compression != 1 || width == 0 || height == 0 ||
        width > 32768 || height > 32768 || stripOffsets.isEmpty() || stripOffsets.size() != stripCounts.size())
        return {};
    if (rowsPerStrip == 0 || rowsPerStrip > height)
        rowsPerStrip = height;

    QImage image(int(width), int(height), format);
    if (image.isNull())
        return {};
    const quint64 rowBytes = quint64(width) * samples;
    quint32 row = 0;
    for (qsizetype s = 0; s < stripOffsets.size() && row < height; ++s) {
        const quint64 rows = std::min<quint64>(rowsPerStrip, height - row);
        if (stripOffsets[s] + rows * rowBytes > size || stripCounts[s] < rows * rowBytes)
            return {};
        for (quint64 r = 0; r < rows; ++r, ++row)
            memcpy(image.scanLine(int(row)), p + stripOffsets[s] + r * rowBytes, size_t(rowBytes));
    }
    if (row != height)
        return {};
    // The pixel's shape rides along as the picture's densities (PAR = down / across).
    constexpr double kInchesPerMeter = 1 / 0.0254;
    if (xResolution > 0 && yResolution > 0 && xResolution / yResolution < 255 && yResolution / xResolution < 255) {
        image.setDotsPerMeterX(qRound(xResolution * kInchesPerMeter));
        image.setDotsPerMeterY(qRound(yResolution * kInchesPerMeter));
    }
    return image;
}

// The movieprobe worker's launch: its environment is this process's with
// "USER" set to "nobody" and "LOGNAME" removed; a decoder crash leaves no core
// file and no dialog.
SubprocessSpec movieprobeLaunch(const QString& program)
{
    SubprocessSpec launch;
    launch.program = program;
    launch.arguments = {QStringLiteral("--serve")};
    launch.setEnvironment = {QStringLiteral("USER=nobody")};
    launch.unsetEnvironment = {QStringLiteral("LOGNAME")};
    launch.noCoreDump = true;
    return launch;
}

// One movieprobe run in `worker`: the movie, the folder and the command "0", in
// this process's folder, as a child of its own would be run. `everySecond` runs
// once a second meanwhile: a stop requested then ends the wait (it throws).
std::optional<QImage> runMovieprobe(const QString& movie, const QString& folder, ToolWorker& worker,
                                    const std::function<void()>& everySecond)
{
    const QString log = fsutil::join(folder, kLogFile);
    if (movie.isEmpty() || log.isEmpty())
        return std::nullopt;
    // Nothing of an earlier run may pass for this one's answer.
    for (const QString& name : {kLogFile, kFrameFile, kReferenceFile})
        QFile::remove(fsutil::join(folder, name));

    QString error;
    const ToolWorker::Outcome run = worker.request(QDir::currentPath(), {movie, folder, QStringLiteral("0")},
                                                   kProbeLimitMs, everySecond, nullptr, &error);
    if (run == ToolWorker::Outcome::TimedOut) {
        qCWarning(kestrovaLog, "movieprobe timed out");
        return std::nullopt;
    }
    if (run == ToolWorker::Outcome::Failed && !error.isEmpty()) {
        qCWarning(kestrovaLog, "movieprobe could not start: %s", qUtf8Printable(error));
        return std::nullopt;
    }

    // A crash leaves no outcome, or an outcome without its picture: judged alike.
    const std::optional<QByteArray> read = fsutil::readTrusted(log, 16);
    if (!read)
        return std::nullopt;
    const QByteArray& outcome = *read;
    if (outcome.startsWith("OK")) {
        const QImage frame = readTiff(fsutil::join(folder, kFrameFile));
        return frame.isNull() ? std::nullopt : std::optional<QImage>(frame);
    }
    if (outcome.startsWith("NO VIDEO"))
        return QImage();
    return std::nullopt;
}

}  // namespace

std::optional<QImage> Analyzer::getPreviewSafely(const QString& movie, const QString& folder)
{
    const QString program = movieprobeProgram();
    if (program.isEmpty()) {
        qCWarning(kestrovaLog, "movieprobe is missing");
        return std::nullopt;
    }
    // No analyzer to keep it: a worker for this one question.
    ToolWorker worker(movieprobeLaunch(program), QStringLiteral("movieprobe"), nullptr, nullptr);
    return runMovieprobe(movie, folder, worker, {});
}

std::optional<QImage> Analyzer::getPreviewSafely(const QString& movie)
{
    return previewSafelyIn(movie, repairFolder(), [this] {
        if (stopRequested())
            reportProgress(0);
    });
}

std::optional<QImage> Analyzer::previewSafelyIn(const QString& movie, const QString& folder,
                                                const std::function<void()>& everySecond)
{
    const QString program = movieprobeProgram();
    if (program.isEmpty()) {
        qCWarning(kestrovaLog, "movieprobe is missing");
        return std::nullopt;
    }
    const WorkerLoan worker(*this, QStringLiteral("movieprobe"), movieprobeLaunch(program), false);
    return runMovieprobe(movie, folder, *worker.get(), everySecond);
}

namespace {

// A bundle tool in its serving mode; no program when the tool is missing.
SubprocessSpec servingLaunch(const QString& tool)
{
    SubprocessSpec launch;
    launch.program = resources::toolPath(tool);
    launch.arguments = {QStringLiteral("--serve")};
    return launch;
}

// The bundle's own tools fork their workers from one loaded copy; a program
// chosen in the settings starts each worker itself.
QStringList forkServerOf(const QString& tool, const SubprocessSpec& launch)
{
    if (launch.program != resources::toolPath(tool))
        return {};
    return {QStringLiteral("--fork-server")};
}

}  // namespace

void Analyzer::startWorkersAhead()
{
    const QString program = movieprobeProgram();
    if (!program.isEmpty()) {
        const WorkerLoan worker(*this, QStringLiteral("movieprobe"), movieprobeLaunch(program), false);
        (void)worker.get()->start();
    }
    // Without a good file the first location's walk asks the decoder probe which
    // camera made the frames.
    const SubprocessSpec ldecod = servingLaunch(QStringLiteral("ldecod"));
    if (goodFile().isEmpty() && !ldecod.program.isEmpty()) {
        const WorkerLoan worker(*this, QStringLiteral("ldecod"), ldecod, false);
        (void)worker.get()->start();
    }
}

int Analyzer::toolWidth()
{
    // The cores shared among the diagnostics running now: in a batch that fills
    // the machine, further workers would only cost their start.
    return std::max(1, QThread::idealThreadCount() / std::max(1, runningAnalyses()));
}

ToolWorker* Analyzer::borrowWorker(const QString& tool, const SubprocessSpec& launch, bool spare)
{
    QMutexLocker lock(&workersLock_);
    if (spare && busyWorkers_ >= toolWidth())
        return nullptr;
    int ofTool = 0;
    for (PooledWorker& w : workers_) {
        if (w.tool != tool)
            continue;
        ++ofTool;
        if (w.busy)
            continue;
        // A worker whose program the settings changed is replaced.
        if (w.worker->launch().program != launch.program)
            w.worker = std::make_unique<ToolWorker>(launch, w.worker->description(), myController_, this,
                                                    forkServerOf(tool, launch));
        w.busy = true;
        ++busyWorkers_;
        return w.worker.get();
    }
    // Every worker of the tool is serving someone: one more, named after its rank.
    const QString name = ofTool == 0 ? tool : QStringLiteral("%1 %2").arg(tool).arg(ofTool + 1);
    workers_.push_back(
        {tool, std::make_unique<ToolWorker>(launch, name, myController_, this, forkServerOf(tool, launch)), true});
    ++busyWorkers_;
    return workers_.back().worker.get();
}

void Analyzer::returnWorker(ToolWorker* worker)
{
    QMutexLocker lock(&workersLock_);
    for (PooledWorker& w : workers_)
        if (w.worker.get() == worker && w.busy) {
            w.busy = false;
            --busyWorkers_;
            return;
        }
}

ToolWorker::Outcome Analyzer::runTool(const QString& tool, const QStringList& arguments,
                                      const QString& workingDirectory, int timeoutMs)
{
    const SubprocessSpec launch = servingLaunch(tool);
    if (launch.program.isEmpty())
        return ToolWorker::Outcome::Failed;
    const WorkerLoan worker(*this, tool, launch, false);
    return worker.get()->request(workingDirectory, arguments, timeoutMs);
}

QList<ToolWorker::Outcome> Analyzer::runTools(const QString& tool, const QList<ToolRequest>& requests,
                                             int timeoutMs)
{
    const SubprocessSpec launch = servingLaunch(tool);
    QList<ToolWorker::Outcome> outcomes(requests.size(), ToolWorker::Outcome::Failed);
    if (launch.program.isEmpty() || requests.isEmpty())
        return outcomes;
    // One worker of our own, and beside it those the width leaves spare; a
    // request never waits for a worker another thread is using.
    std::vector<std::unique_ptr<WorkerLoan>> pool;
    pool.push_back(std::make_unique<WorkerLoan>(*this, tool, launch, false));
    while (qsizetype(pool.size()) < requests.size()) {
        auto spare = std::make_unique<WorkerLoan>(*this, tool, launch, true);
        if (!spare->get())
            break;
        pool.push_back(std::move(spare));
    }
    const qsizetype width = qsizetype(pool.size());
    // Worker k takes requests k, k + width, ...; the first one on this thread.
    auto serve = [&](qsizetype k) {
        for (qsizetype i = k; i < requests.size(); i += width)
            outcomes[i] = pool[size_t(k)]->get()->request(requests[i].workingDirectory, requests[i].arguments,
                                                          timeoutMs);
    };
    std::vector<std::thread> others;
    for (qsizetype k = 1; k < width; ++k)
        others.emplace_back(serve, k);
    serve(0);
    for (std::thread& t : others)
        t.join();
    return outcomes;
}

int Analyzer::rememberedAnswer(const QByteArray& question, const std::function<std::optional<int>()>& ask)
{
    const QByteArray digest = QCryptographicHash::hash(question, QCryptographicHash::Sha256);
    {
        QMutexLocker lock(&answersLock_);
        if (const auto known = rememberedAnswers_.constFind(digest); known != rememberedAnswers_.constEnd())
            return *known;
    }
    const std::optional<int> answer = ask();
    if (!answer)
        return -1;
    QMutexLocker lock(&answersLock_);
    rememberedAnswers_.insert(digest, *answer);
    return *answer;
}

void Analyzer::endWorkers()
{
    std::vector<PooledWorker> gone;
    {
        QMutexLocker lock(&workersLock_);
        gone.swap(workers_);
        busyWorkers_ = 0;
    }
    // Their children leave together, and are waited for outside the lock.
    for (PooledWorker& w : gone)
        w.worker->letGo();
    gone.clear();
    QMutexLocker lock(&answersLock_);
    rememberedAnswers_.clear();
}

bool Analyzer::canSafelyOpen(const QString& movie, const QString& folder)
{
    return getPreviewSafely(movie, folder).has_value();
}

std::optional<Analyzer::ImporterComponent> Analyzer::findImporterComponent(quint32 codec)
{
    const std::optional<movie::DecoderComponent> found = movie::findImporterComponent(codec);
    if (!found || !found->video)
        return std::nullopt;
    return ImporterComponent{found->codecType, QString::fromStdString(found->name),
                             QString::fromStdString(found->longName)};
}

bool Analyzer::isPerianActive()
{
    return movie::isPerianActive();
}

float Analyzer::confirmPreviewLocation(float location)
{
    QMutexLocker lock(&dataLock_);
    if (fileMap_.isEmpty())
        return location;
    for (const Record& entry : fileMap_)
        if (entry.value(FindingLocationsKey).toFloat() == location)
            return location;
    const qsizetype pick = qsizetype(QRandomGenerator::global()->bounded(quint32(fileMap_.size())));
    return fileMap_[pick].value(FindingLocationsKey).toFloat();
}
