#pragma once
// A bundle tool kept loaded between requests: its serving mode (ServingMode.h)
// runs in a child of its own, so a decoder that crashes on damaged data takes
// only that child down. One request at a time; a child that dies, passes the
// limit of a request or is stopped is killed and dropped, and the next request
// starts a fresh one. The child is registered with the task registry for as
// long as it lives.
#include "platform/foundation/ForkServer.h"
#include "platform/foundation/Subprocess.h"

#include <QMutex>

class ToolWorker {
public:
    enum class Outcome { Answered, Failed, TimedOut };

    // `launch` starts the tool in its serving mode (its arguments select it).
    // `forkServer`: the arguments of the tool's fork-server mode (ForkServer.h),
    // through which children start without loading the tool again; empty, or
    // when that server fails, each child starts with an exec of its own.
    ToolWorker(const SubprocessSpec& launch, const QString& description, TaskRegistry* registry,
               const void* owner, const QStringList& forkServer = {});
    ~ToolWorker();
    ToolWorker(const ToolWorker&) = delete;
    ToolWorker& operator=(const ToolWorker&) = delete;

    // Runs the tool's command line `arguments` in `workingDirectory` (neither may
    // hold an empty or NUL field) and waits at most timeoutMs for the answer,
    // calling `everySecond` once a second meanwhile (it may throw: the child is
    // then dropped). Failed: the child could not start, died or was stopped;
    // TimedOut: it was killed at the limit. `status` gets the run's exit status.
    Outcome request(const QString& workingDirectory, const QStringList& arguments, int timeoutMs,
                    const std::function<void()>& everySecond = {}, int* status = nullptr,
                    QString* error = nullptr);

    // Starts the serving child now, when none is running, so that its loading
    // overlaps other work; the next request then finds it ready (with a fork
    // server, the server is started and the child forked at that request).
    // False when it cannot start.
    bool start(QString* error = nullptr);

    const SubprocessSpec& launch() const { return launch_; }
    // What the task registry is told the child is.
    const QString& description() const { return description_; }
    // The serving child, null between a failure and the next request.
    SubprocessPtr child() const;
    // How many children this worker started.
    int started() const { return started_; }
    // Ends the child (it leaves at the end of its input).
    void end();
    // Ends the child's input without waiting for it to leave, so that several
    // workers' children leave at the same time; end() then waits.
    void letGo();
    // The registry is no more (or is going): nothing is told to it from now on.
    void forgetRegistry() { registry_ = nullptr; }

private:
    void drop(bool gently);
    // The running child, started when there is none; null when it cannot start.
    SubprocessPtr runningChild(QString* error);
    // A new serving child, forked by the server when there is one.
    SubprocessPtr startChild(QString* error);
    bool holdForkServer();

    SubprocessSpec launch_;
    QString description_;
    TaskRegistry* registry_;
    const void* owner_;
    mutable QMutex lock_;  // guards child_ against child() from other threads
    SubprocessPtr child_;
    int started_ = 0;
    QStringList forkArguments_;
    std::shared_ptr<ForkServer> forkServer_;  // held while this worker lives
};
