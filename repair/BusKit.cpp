/*
 * Queues clip paths that arrive over D-Bus and repairs them one at a time on a worker thread,
 * while the object's own thread keeps the queue, the timers and job_. A command reaches startNext,
 * which fills job_ and starts the worker; the worker reports through advance and last of all
 * queues finished, which joins it, posts the outcome, drops the job and calls startNext for the
 * next clip. Both threads send news, so newsLock_ guards the progress fields.
 */
#include "repair/BusKit.h"

#include "repair/MovieCheck.h"
#include "repair/Rebuild.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace repair {

namespace {

const QString kObjectPath = QStringLiteral("/org/kestrova/ClipMender");
// post builds its signal by hand, so this has to stay equal to the interface name in the class's
// Q_CLASSINFO.
const QString kInterface = QStringLiteral("org.kestrova.ClipMender");
// The walk is most of the work; the check of the written movie is the rest.
constexpr int kWalkShare = 800;

}  // namespace

// The worker fills outcome and check without a lock; finished reads them only once it has joined
// the worker.
struct BusKit::Job {
    QString path;    // the clip, as the command named it
    QString folder;  // the Kestrova Folder: the parent of the clip's folder
    QString movie, still;
    RebuildOutcome outcome;
    MovieCheck check;
};

BusKit::BusKit(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus)
{
    // Lets the list of files travel inside a variant of the news map; Qt D-Bus cannot marshal the
    // type unregistered.
    qDBusRegisterMetaType<QList<QVariantMap>>();
    ticker_.setInterval(100);
    connect(&ticker_, &QTimer::timeout, this, &BusKit::tick);
    idle_.setSingleShot(true);
    idle_.setInterval(kIdleExitMs);
    connect(&idle_, &QTimer::timeout, this, &BusKit::idleExpired);
}

// Nothing cancels a running repair, so this waits for it to end; destroying a thread that is still
// joinable would terminate the program.
BusKit::~BusKit()
{
    if (worker_.joinable())
        worker_.join();
}

bool BusKit::start(QString* why)
{
    if (!bus_.isConnected()) {
        *why = QStringLiteral("no session bus: ") + bus_.lastError().message();
        return false;
    }
    // Exported before the name is taken, so that whoever sees the name appear finds the object
    // there.
    if (!bus_.registerObject(kObjectPath, this,
                             QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportAllProperties)) {
        *why = QStringLiteral("cannot export ") + kObjectPath;
        return false;
    }
    // One owner per name: never queued behind another kit.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus_.interface()->registerService(
        kBusName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        *why = kBusName + QStringLiteral(" is held by another kit");
        return false;
    }
    idle_.start();
    return true;
}

// The name goes first, so that no new command can come; one already on its way
// is still delivered, and then the kit takes its name back and stays.
void BusKit::idleExpired()
{
    if (job_ || !waiting_.isEmpty())
        return;
    bus_.interface()->unregisterService(kBusName);
    // Delivers a command already on its way; it may set job_, hence the second test. The idle
    // timer needs no restart here, as startNext does that when the queue runs empty.
    QCoreApplication::processEvents();
    if (waiting_.isEmpty() && !job_) {
        QCoreApplication::quit();
        return;
    }
    bus_.interface()->registerService(kBusName, QDBusConnectionInterface::DontQueueService,
                                      QDBusConnectionInterface::DontAllowReplacement);
}

QString BusKit::kitDesc() const
{
    return QStringLiteral("Kestrova repair kit");
}

void BusKit::KestrovaCommand(const QVariantMap& info)
{
    const QString path = info.value(QStringLiteral("Path")).toString();
    // Only an absolute path names a clip inside a Kestrova Folder; anything else is no clip's.
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return;
    if (waiting_.contains(path) || (job_ && job_->path == path))
        return;
    waiting_.append(path);
    startNext();
}

void BusKit::startNext()
{
    if (job_)
        return;
    if (waiting_.isEmpty()) {
        idle_.start();
        return;
    }
    idle_.stop();
    job_ = std::make_unique<Job>();
    job_->path = waiting_.takeFirst();
    // For /M/Fest/Clips/A1.mov the folder becomes /M/Fest and the movie
    // /M/Fest/Clips/A1-repaired.mov.
    const QFileInfo clip(QDir::cleanPath(job_->path));
    job_->folder = QFileInfo(clip.absolutePath()).absolutePath();
    // Beside the clip, inside its folder of the Kestrova Folder.
    const QString stem = clip.absoluteDir().filePath(clip.completeBaseName() + QStringLiteral("-repaired"));
    job_->movie = stem + QStringLiteral(".mov");
    job_->still = stem + QStringLiteral(".png");
    // Reset by hand, because advance never lowers it. No percent equals -1, so advance(0) sends 0
    // % at once and starts sinceNews_ before tick can read it.
    permille_ = 0;
    sentPercent_ = -1;
    advance(0);
    ticker_.start();
    Job* job = job_.get();
    worker_ = std::thread([this, job] {
        RebuildRequest request;
        request.damaged = QFile::encodeName(job->path).toStdString();
        request.output = QFile::encodeName(job->movie).toStdString();
        // A fraction of 0.5 is 400 permille in the walk and 800 + 100 = 900 in the check.
        job->outcome = rebuild(request, [this](double f) { advance(int(f * kWalkShare)); });
        if (job->outcome.status == Repaired) {
            advance(kWalkShare);
            job->check = checkMovie(request.output, QFile::encodeName(job->still).toStdString(),
                                    [this](double f) { advance(kWalkShare + int(f * (1000 - kWalkShare))); });
        }
        // Queued, so that finished runs on the object's thread: it joins the worker, which a
        // thread cannot do to itself.
        QMetaObject::invokeMethod(this, &BusKit::finished, Qt::QueuedConnection);
    });
}

// Below 100 % until the completion says so.
void BusKit::advance(int permille)
{
    std::lock_guard<std::mutex> hold(newsLock_);
    // The present value is the lower bound, so progress never goes back. From 452, 457 stays
    // within 45 % and sends nothing, while 460 sends.
    permille_ = std::clamp(permille, permille_, 999);
    if (permille_ / 10 != sentPercent_)
        post({});
}

// A worker busy on one stretch still gives news every second.
void BusKit::tick()
{
    std::lock_guard<std::mutex> hold(newsLock_);
    if (job_ && sinceNews_.elapsed() >= 1000)
        post({});
}

// The caller holds newsLock_, which is not recursive, and job_ is set. A "Files" entry marks the
// completion and makes it 100 %, even with the empty list of a failed repair.
void BusKit::post(const QVariantMap& extra)
{
    QVariantMap news = extra;
    const int permille = extra.contains(QStringLiteral("Files")) ? 1000 : permille_;
    news.insert(QStringLiteral("BrokenFile"), job_->path);
    news.insert(QStringLiteral("Start"), 0.0);
    news.insert(QStringLiteral("End"), 100.0);
    news.insert(QStringLiteral("lastP"), permille / 10.0);
    news.insert(QStringLiteral("KitDesc"), kitDesc());
    news.insert(QStringLiteral("KestrovaFolder"), job_->folder);
    sentPercent_ = permille / 10;
    sinceNews_.start();
    QDBusMessage signal = QDBusMessage::createSignal(kObjectPath, kInterface, QStringLiteral("RepairKitNews"));
    signal << news;
    bus_.send(signal);
}

void BusKit::finished()
{
    worker_.join();
    ticker_.stop();
    const Job& job = *job_;
    QList<QVariantMap> files;
    QString info;
    if (job.outcome.status == Repaired) {
        QVariantMap file{{QStringLiteral("durationKey"), job.check.seconds},
                         {QStringLiteral("repairedPathKey"), QDir(job.folder).relativeFilePath(job.movie)}};
        if (job.check.stillWritten)
            file.insert(QStringLiteral("stillPathKey"), job.still);
        files.append(file);
        info = QStringLiteral("Repaired: ") + QString::fromStdString(job.outcome.message) + QLatin1Char('\n');
        // Said only of a movie every packet of which decoded.
        if (job.check.consistent())
            info += QStringLiteral("Consistent: all %1 packets decode without an error").arg(job.check.packets);
        else
            info += QStringLiteral("Not consistent: %1 of %2 packets do not decode; %3")
                        .arg(job.check.errors)
                        .arg(job.check.packets)
                        .arg(QString::fromStdString(job.check.why));
    } else {
        info = QStringLiteral("Not repaired: ") + QString::fromStdString(job.outcome.message);
    }
    {
        std::lock_guard<std::mutex> hold(newsLock_);
        // Comes before the reset, since post reads the clip's path and folder from job_.
        post({{QStringLiteral("Files"), QVariant::fromValue(files)}, {QStringLiteral("Info"), info}});
    }
    job_.reset();
    startNext();
}

}  // namespace repair
