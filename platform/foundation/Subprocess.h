#pragma once
// Child processes, started from an argument list (never through a shell).
//
// A Subprocess may be waited on by the thread that started it and terminated from
// any thread: signals go through a process file descriptor, so they can never reach
// another process that reused the pid.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class Subprocess;
using SubprocessPtr = std::shared_ptr<Subprocess>;

// Where one of the child's standard streams goes.
struct StreamTarget {
    enum Kind { Null, Inherit, File, Capture };
    Kind kind = Null;
    QString path;  // for File: made afresh (whatever stood at the name is replaced), mode 0600
    static StreamTarget null() { return {Null, {}}; }
    static StreamTarget inherit() { return {Inherit, {}}; }
    static StreamTarget file(const QString& p) { return {File, p}; }
    static StreamTarget capture() { return {Capture, {}}; }
};

struct SubprocessSpec {
    QString program;            // absolute path, or a name looked up on PATH
    QStringList arguments;      // argv[1..]
    QString workingDirectory = QString();  // empty: the caller's
    // Environment: the caller's, with these changes applied.
    QStringList setEnvironment = {};    // "NAME=value"
    QStringList unsetEnvironment = {};  // "NAME"
    QByteArray standardInput = {};  // written to the child's stdin, which is then closed
    StreamTarget standardOutput = StreamTarget::null();
    StreamTarget standardError = StreamTarget::null();
    bool noCoreDump = false;    // RLIMIT_CORE 0 in the child
    // The child's stdin stays a pipe after standardInput is written, for
    // writeInput(); closeInput() ends it.
    bool keepInputOpen = false;
    // A descriptor of the caller's given to the child as its stdin instead of
    // the above (a socket, say); the caller keeps its own.
    int standardInputDescriptor = -1;
};

// Anything that keeps a list of running children, so that a stop or a quit can
// end them. `owner` is an opaque tag (the analyzer that asked), may be null.
class TaskRegistry {
public:
    virtual ~TaskRegistry() = default;
    virtual void registerTask(const SubprocessPtr& process, const QString& description, const void* owner) = 0;
    virtual void taskEnded(const Subprocess* process) = 0;
};

class Subprocess {
public:
    ~Subprocess();  // a child still running is killed and reaped
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // Starts the child. On failure (program not found, not executable, fork
    // failed, a stream file cannot be opened) answers null and sets *error.
    static SubprocessPtr start(const SubprocessSpec& launch, QString* error = nullptr);

    // Takes over a child of this process that was started by other means (a
    // tool's fork server, ForkServer.h): `inFd` becomes its input, kept open, and
    // `outFd` its captured output; both are the new object's. Answers null, and
    // closes both, when `pid` is not an unreaped child of this process.
    static SubprocessPtr adopt(qint64 pid, int inFd, int outFd);

    // Starts the child, registers it with `registry` (may be null) under
    // `description`, waits for it to end (at most timeoutMs, <0: no limit; at the
    // limit it is terminated and waited for), calling `everySecond` once a second
    // while it runs, tells the registry it ended (also when everySecond throws)
    // and answers it. Answers null when it could not start.
    static SubprocessPtr run(const SubprocessSpec& launch, TaskRegistry* registry, const QString& description,
                             const void* owner, int timeoutMs = -1, QString* error = nullptr,
                             const std::function<void()>& everySecond = {});

    // Waits until the child ends or timeoutMs passes (<0: no limit; 0: poll).
    // Answers true once the child has ended (it is then reaped). Returns the moment
    // the child ends, not at the next tick. While waiting, stdin is fed and
    // captured output is collected.
    bool waitForFinished(int timeoutMs = -1);

    bool isRunning() const;
    qint64 pid() const;
    // Exit status once ended: exitCode() for a normal exit, or -1 when the child
    // died of a signal (then exitSignal() names it).
    int exitCode() const;
    int exitSignal() const;
    bool crashed() const;  // ended by a signal

    // SIGTERM / SIGKILL; harmless once the child has ended. Safe from any thread.
    void terminate();
    void kill();

    // For keepInputOpen: writes all of `data` within timeoutMs; false when the
    // child closed its input, ended or did not take it in time.
    bool writeInput(const QByteArray& data, int timeoutMs);
    void closeInput();
    // The next line of captured standard output, without its line break; nullopt
    // when none is complete within timeoutMs or the output ended first.
    std::optional<QByteArray> readLine(int timeoutMs);

    // Output collected for StreamTarget::capture().
    QByteArray readAllStandardOutput();
    QByteArray readAllStandardError();

    // Convenience: run to completion (no registry), capturing stdout.
    static std::optional<QByteArray> captureOutput(const QString& program, const QStringList& arguments,
                                                   int timeoutMs = -1, int* exitCode = nullptr);

private:
    Subprocess() = default;
    struct Impl;
    std::unique_ptr<Impl> d_;
};
