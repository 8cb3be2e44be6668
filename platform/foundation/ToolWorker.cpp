#include "platform/foundation/ToolWorker.h"

#include <QElapsedTimer>
#include <QFile>

#include <climits>

namespace {
// An idle child leaves at once when its input ends; this is the most it is given.
constexpr int kLeaveMs = 1000;
// The most a fork server is given to finish loading and answer, before the
// child is started the usual way.
constexpr int kForkWaitMs = 10000;
}  // namespace

ToolWorker::ToolWorker(const SubprocessSpec& launch, const QString& description, TaskRegistry* registry,
                       const void* owner, const QStringList& forkServer)
    : launch_(launch), description_(description), registry_(registry), owner_(owner), forkArguments_(forkServer)
{
    launch_.keepInputOpen = true;
    launch_.standardOutput = StreamTarget::capture();
}

ToolWorker::~ToolWorker()
{
    end();
}

SubprocessPtr ToolWorker::child() const
{
    QMutexLocker locker(&lock_);
    return child_;
}

void ToolWorker::end()
{
    drop(true);
}

void ToolWorker::letGo()
{
    if (const SubprocessPtr c = child())
        c->closeInput();
}

void ToolWorker::drop(bool gently)
{
    SubprocessPtr gone;
    {
        QMutexLocker locker(&lock_);
        gone = std::exchange(child_, nullptr);
    }
    if (!gone)
        return;
    if (gently) {
        gone->closeInput();
        if (!gone->waitForFinished(kLeaveMs))
            gone->kill();
    } else {
        gone->kill();
    }
    gone->waitForFinished(-1);
    if (registry_)
        registry_->taskEnded(gone.get());
}

SubprocessPtr ToolWorker::runningChild(QString* error)
{
    SubprocessPtr child = this->child();
    if (child && !child->isRunning()) {  // ended between requests (a stop, a kill)
        drop(false);
        child = nullptr;
    }
    if (child)
        return child;
    child = startChild(error);
    if (!child)
        return nullptr;
    ++started_;
    {
        QMutexLocker locker(&lock_);
        child_ = child;
    }
    if (registry_)
        registry_->registerTask(child, description_, owner_);
    return child;
}

bool ToolWorker::holdForkServer()
{
    if (forkArguments_.isEmpty())
        return false;
    if (!forkServer_)
        forkServer_ = ForkServer::shared(launch_, forkArguments_);
    return forkServer_ != nullptr;
}

SubprocessPtr ToolWorker::startChild(QString* error)
{
    if (holdForkServer()) {
        if (SubprocessPtr forked = forkServer_->spawn(kForkWaitMs))
            return forked;
        forkServer_.reset();  // broken down: this worker's children start afresh
        forkArguments_.clear();
    }
    return Subprocess::start(launch_, error);
}

bool ToolWorker::start(QString* error)
{
    // The server loads meanwhile; forking the child then takes no time.
    if (!child() && holdForkServer())
        return true;
    return runningChild(error) != nullptr;
}

ToolWorker::Outcome ToolWorker::request(const QString& workingDirectory, const QStringList& arguments,
                                        int timeoutMs, const std::function<void()>& everySecond, int* status,
                                        QString* error)
{
    QByteArray message;
    for (const QString& field : QStringList{workingDirectory} + arguments) {
        const QByteArray bytes = QFile::encodeName(field);
        if (bytes.isEmpty() || bytes.contains('\0')) {
            if (error)
                *error = QStringLiteral("a request field is empty or holds a NUL byte");
            return Outcome::Failed;
        }
        message += bytes + '\0';
    }
    message += '\0';

    const SubprocessPtr child = runningChild(error);
    if (!child)
        return Outcome::Failed;

    // Whatever ends this request early leaves an answer in flight that would pass
    // for the next request's: the child goes with it.
    struct DropUnlessAnswered {
        ToolWorker* worker;
        bool answered = false;
        ~DropUnlessAnswered()
        {
            if (!answered)
                worker->drop(false);
        }
    } guard{this};

    QElapsedTimer clock;
    clock.start();
    const int limit = timeoutMs < 0 ? INT_MAX : timeoutMs;
    if (!child->writeInput(message, limit))
        return child->isRunning() ? Outcome::TimedOut : Outcome::Failed;
    for (;;) {
        const qint64 left = limit - clock.elapsed();
        if (left <= 0)
            return Outcome::TimedOut;
        const int slice = everySecond ? int(std::min<qint64>(left, 1000)) : int(std::min<qint64>(left, INT_MAX));
        if (const std::optional<QByteArray> line = child->readLine(slice)) {
            guard.answered = true;
            if (status)
                *status = line->toInt();
            return Outcome::Answered;
        }
        if (!child->isRunning())
            return Outcome::Failed;
        if (everySecond && clock.elapsed() < limit)
            everySecond();
    }
}
