#include "platform/foundation/Subprocess.h"

#include "platform/foundation/FileSystem.h"

#include <QElapsedTimer>

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

using Clock = std::chrono::steady_clock;

// What the child writes to the report pipe when it cannot become the program.
enum ChildStage : int { StageChdir = 1, StageExec = 2 };
struct ChildReport {
    int stage;
    int error;
};

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Descriptors meant for the child's 0/1/2 are kept at 3 or above, so that the
// dup2 calls in the child can never overwrite one source with another.
int keepAboveStandard(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

int openCloexec(const QByteArray& path, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = ::open(path.constData(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return keepAboveStandard(fd);
}

bool makePipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    fds[0] = keepAboveStandard(fds[0]);
    fds[1] = keepAboveStandard(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        closeFd(fds[0]);
        closeFd(fds[1]);
        return false;
    }
    return true;
}

void setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray nameOf(const QByteArray& entry)
{
    const qsizetype eq = entry.indexOf('=');
    return eq < 0 ? entry : entry.left(eq);
}

// The caller's environment with the requested changes; empty optional (and
// *error set) when an entry to set is not NAME=value.
std::optional<std::vector<QByteArray>> childEnvironment(const SubprocessSpec& request, QString* error)
{
    std::vector<QByteArray> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    auto removeName = [&env](const QByteArray& name) {
        env.erase(std::remove_if(env.begin(), env.end(), [&](const QByteArray& e) { return nameOf(e) == name; }),
                  env.end());
    };
    for (const QString& name : request.unsetEnvironment)
        removeName(name.toLocal8Bit());
    for (const QString& entry : request.setEnvironment) {
        const QByteArray bytes = entry.toLocal8Bit();
        if (bytes.indexOf('=') <= 0) {
            if (error)
                *error = QStringLiteral("invalid environment entry \"%1\", expected NAME=value").arg(entry);
            return std::nullopt;
        }
        removeName(nameOf(bytes));
        env.push_back(bytes);
    }
    return env;
}

// Resolves the program the way execvp would, but before forking (the child may
// not allocate) and without ever falling back to a shell.
std::optional<QByteArray> resolveProgram(const QString& program, const std::vector<QByteArray>& env,
                                         QString* error)
{
    const QByteArray name = QFile::encodeName(program);
    if (name.isEmpty()) {
        if (error)
            *error = QStringLiteral("cannot run an empty program name");
        return std::nullopt;
    }
    if (name.contains('/')) {
        // Relative to the caller's folder, not to the child's working directory.
        if (name.startsWith('/'))
            return name;
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return name;
        return QByteArray(cwd) + '/' + name;
    }
    QByteArray path = "/usr/local/bin:/usr/bin:/bin";
    for (const QByteArray& e : env)
        if (e.startsWith("PATH="))
            path = e.mid(5);
    int failure = ENOENT;
    for (const QByteArray& dirRaw : path.split(':')) {
        const QByteArray dir = dirRaw.isEmpty() ? QByteArray(".") : dirRaw;
        const QByteArray candidate = dir + '/' + name;
        struct stat st;
        if (::stat(candidate.constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::access(candidate.constData(), X_OK) == 0)
            return candidate;
        failure = EACCES;
    }
    if (error)
        *error = QStringLiteral("cannot run %1: %2").arg(program, errnoText(failure));
    return std::nullopt;
}

std::vector<char*> pointersTo(std::vector<QByteArray>& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (QByteArray& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The child runs in the parent's memory until its execve (as posix_spawn does):
// copying the page tables of a process holding decoded pictures and a hundred
// libraries took 4 to 10 ms a child, and every page the parent wrote afterwards
// was copied again. So from here to execve only raw system calls, on the
// child's own stack: no libc state, no sanitizer interceptor, nothing of the
// parent's memory written.
struct ChildStart {
    int in, out, err, report;
    const char* dir;
    bool noCore;
    const char* path;
    char* const* argv;
    char* const* envp;
};

// The kernel's own sigaction record (not libc's).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

#if defined(__clang__) || defined(__GNUC__)
#define KESTROVA_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))
#else
#define KESTROVA_CHILD_CODE
#endif

KESTROVA_CHILD_CODE long childCall(long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
    long result;
#if defined(__x86_64__)
    register long r10 asm("r10") = d;
    asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
#elif defined(__aarch64__)
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    result = x0;
#else
#error "child start: no raw system call for this architecture"
#endif
    return result;  // -errno on failure, as the kernel answers
}

[[noreturn]] KESTROVA_CHILD_CODE int becomeChild(void* start)
{
    const ChildStart& c = *static_cast<const ChildStart*>(start);
    // An ignored SIGPIPE would otherwise be inherited through execve.
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    for (long sig = 1; sig <= 64; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            childCall(SYS_rt_sigaction, sig, long(&dfl), 0, sizeof dfl.mask);
    const unsigned long none = 0;
    childCall(SYS_rt_sigprocmask, SIG_SETMASK, long(&none), 0, sizeof none);

    const int targets[3] = {c.in, c.out, c.err};
    for (int fd = 0; fd < 3; ++fd)
        if (targets[fd] >= 0 && targets[fd] != fd)
            childCall(SYS_dup3, targets[fd], fd, 0);

    // Whatever the parent opened without O_CLOEXEC (other threads, libraries)
    // must not reach the program.
    if (childCall(SYS_close_range, 3, long(~0U), CLOSE_RANGE_CLOEXEC) != 0) {
        struct rlimit lim {};
        long top = 4096;
        if (childCall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, long(&lim)) == 0 && lim.rlim_cur != RLIM_INFINITY)
            top = long(std::min<rlim_t>(lim.rlim_cur, 1 << 16));
        for (long fd = 3; fd < top; ++fd)
            childCall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
    }

    if (c.noCore) {
        const struct rlimit zero = {0, 0};
        childCall(SYS_prlimit64, 0, RLIMIT_CORE, long(&zero), 0);
    }

    ChildReport r{StageChdir, 0};
    long failed = c.dir ? childCall(SYS_chdir, long(c.dir)) : 0;
    if (failed < 0) {
        r.error = int(-failed);
    } else {
        failed = childCall(SYS_execve, long(c.path), long(c.argv), long(c.envp));
        r = {StageExec, int(-failed)};
    }
    while (childCall(SYS_write, c.report, long(&r), sizeof r) == -EINTR) {
    }
    for (;;)
        childCall(SYS_exit_group, 127);
}

// Starts the child in the parent's memory; the parent's thread waits until the
// child has called execve or ended. Answers its pid, or -1 with errno.
pid_t spawnChild(ChildStart& start)
{
    constexpr std::size_t kStack = 64 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return -1;
    const pid_t pid = ::clone(becomeChild, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                              &start);
    const int error = errno;
    ::munmap(stack, kStack);
    errno = error;
    return pid;
}

int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

}  // namespace

struct Subprocess::Impl {
    pid_t pid = -1;
    int pidfd = -1;  // stays open until destruction, so signals cannot reach a reused pid

    // Parent's ends of the child's streams; -1 once closed.
    int inFd = -1;
    int outFd = -1;
    int errFd = -1;
    QByteArray input;
    qsizetype inputWritten = 0;
    bool keepInputOpen = false;
    QByteArray out;
    QByteArray err;

    // Guards the end state against terminate()/kill()/isRunning() from other threads.
    mutable std::mutex mutex;
    bool ended = false;
    int exitCode = -1;
    int exitSignal = 0;

    ~Impl()
    {
        closeFd(inFd);
        closeFd(outFd);
        closeFd(errFd);
        closeFd(pidfd);
    }

    void signal(int sig)
    {
        std::lock_guard lock(mutex);
        if (ended)
            return;
#ifdef SYS_pidfd_send_signal
        if (pidfd >= 0) {
            ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
            return;
        }
#endif
        // Without a pidfd the pid is still ours: it is only reaped under this lock.
        ::kill(pid, sig);
    }

    // Has the child exited (reaped or not)? Never reaps.
    bool hasExited() const
    {
        std::lock_guard lock(mutex);
        if (ended)
            return true;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            return ::poll(&p, 1, 0) > 0;
        }
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    }

    // Collects the exit status; `block` false answers false if not yet exited.
    bool reap(bool block)
    {
        std::lock_guard lock(mutex);
        if (ended)
            return true;
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        const int flags = WEXITED | (block ? 0 : WNOHANG);
        int rc;
        do {
            rc = pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &info, flags) : -1;
            if (pidfd < 0 || (rc < 0 && errno == EINVAL))
                rc = ::waitid(P_PID, pid, &info, flags);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            // Reaped elsewhere (SIGCHLD ignored, a stray wait(-1)): the status is lost.
            ended = true;
            return true;
        }
        if (info.si_pid == 0)
            return false;
        ended = true;
        if (info.si_code == CLD_EXITED) {
            exitCode = info.si_status;
        } else {
            exitCode = -1;
            exitSignal = info.si_status;
        }
        return true;
    }

    // Reads what is available now; closes the descriptor at end of file.
    static void readSome(int& fd, QByteArray& into)
    {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                into.append(buf, n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                closeFd(fd);
            return;
        }
    }

    void writeSome()
    {
        // A child that stops reading must not kill us with SIGPIPE: block it on
        // this thread and swallow the one our write raises.
        sigset_t pipeSet, old, pending;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigpending(&pending);
        const bool wasPending = sigismember(&pending, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        bool broken = false;
        while (inputWritten < input.size()) {
            const ssize_t n = ::write(inFd, input.constData() + inputWritten,
                                      static_cast<size_t>(input.size() - inputWritten));
            if (n > 0) {
                inputWritten += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            broken = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            break;
        }
        if (broken && !wasPending) {
            const timespec zero{0, 0};
            ::sigtimedwait(&pipeSet, nullptr, &zero);
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (broken || (inputWritten >= input.size() && !keepInputOpen)) {
            closeFd(inFd);
            input.clear();
        } else if (inputWritten >= input.size()) {
            input.clear();
            inputWritten = 0;
        }
    }

    void drainOutput()
    {
        if (outFd >= 0)
            readSome(outFd, out);
        if (errFd >= 0)
            readSome(errFd, err);
    }

    bool wait(int timeoutMs)
    {
        if (ended)
            return true;
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        for (;;) {
            pollfd fds[4];
            nfds_t n = 0;
            int pidIndex = -1, inIndex = -1, outIndex = -1, errIndex = -1;
            if (pidfd >= 0) {
                pidIndex = static_cast<int>(n);
                fds[n++] = {pidfd, POLLIN, 0};
            }
            if (inFd >= 0 && inputWritten < input.size()) {
                inIndex = static_cast<int>(n);
                fds[n++] = {inFd, POLLOUT, 0};
            }
            if (outFd >= 0) {
                outIndex = static_cast<int>(n);
                fds[n++] = {outFd, POLLIN, 0};
            }
            if (errFd >= 0) {
                errIndex = static_cast<int>(n);
                fds[n++] = {errFd, POLLIN, 0};
            }
            int pollMs = -1;
            if (timeoutMs >= 0) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                pollMs = static_cast<int>(std::max<long long>(left, 0));
            }
            // Without a pidfd nothing wakes us when the child ends: look again soon.
            if (pidfd < 0 && (pollMs < 0 || pollMs > 10))
                pollMs = 10;
            const int ready = ::poll(fds, n, pollMs);
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready > 0) {
                if (inIndex >= 0 && fds[inIndex].revents)
                    writeSome();
                if (outIndex >= 0 && fds[outIndex].revents)
                    readSome(outFd, out);
                if (errIndex >= 0 && fds[errIndex].revents)
                    readSome(errFd, err);
            }
            const bool exitedNow = pidIndex >= 0 ? (ready > 0 && fds[pidIndex].revents) : hasExited();
            if (exitedNow && reap(false)) {
                closeFd(inFd);
                // Everything the child wrote is in the pipes by now; stop at what is
                // there, as a grandchild may keep the pipe open forever.
                drainOutput();
                return true;
            }
            if (timeoutMs >= 0 && Clock::now() >= deadline)
                return false;
        }
    }
};

Subprocess::~Subprocess()
{
    if (!d_)
        return;
    if (!d_->ended) {
        d_->signal(SIGKILL);
        d_->reap(true);
    }
}

SubprocessPtr Subprocess::start(const SubprocessSpec& request, QString* error)
{
    std::optional<std::vector<QByteArray>> env = childEnvironment(request, error);
    if (!env)
        return nullptr;
    const std::optional<QByteArray> path = resolveProgram(request.program, *env, error);
    if (!path)
        return nullptr;
    std::vector<QByteArray> args;
    args.reserve(static_cast<size_t>(request.arguments.size()) + 1);
    args.push_back(QFile::encodeName(request.program));
    for (const QString& a : request.arguments)
        args.push_back(a.toLocal8Bit());
    std::vector<char*> argv = pointersTo(args);
    std::vector<char*> envp = pointersTo(*env);
    const QByteArray dir = QFile::encodeName(request.workingDirectory);

    // Descriptors for the child's 0/1/2 (-1: inherit) and the parent's ends.
    int childIn = -1, childOut = -1, childErr = -1;
    int parentIn = -1, parentOut = -1, parentErr = -1;
    int report[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* fd : {&childIn, &childOut, &childErr, &parentIn, &parentOut, &parentErr, &report[0], &report[1]})
            closeFd(*fd);
    };
    auto fail = [&](const QString& message) -> SubprocessPtr {
        closeAll();
        if (error)
            *error = message;
        return nullptr;
    };

    if (request.standardInputDescriptor >= 0) {
        childIn = ::fcntl(request.standardInputDescriptor, F_DUPFD_CLOEXEC, 3);
        if (childIn < 0)
            return fail(QStringLiteral("cannot run %1: %2").arg(request.program, errnoText(errno)));
    } else if (!request.standardInput.isEmpty() || request.keepInputOpen) {
        int p[2];
        if (!makePipe(p))
            return fail(QStringLiteral("cannot run %1: %2").arg(request.program, errnoText(errno)));
        childIn = p[0];
        parentIn = p[1];
        setNonBlocking(parentIn);
    } else {
        childIn = openCloexec("/dev/null", O_RDONLY);
        if (childIn < 0)
            return fail(QStringLiteral("cannot open /dev/null: %1").arg(errnoText(errno)));
    }

    // Opens where one output stream goes; answers an error message or empty.
    auto openTarget = [&](const StreamTarget& t, int& child, int& parent) -> QString {
        switch (t.kind) {
        case StreamTarget::Inherit:
            break;
        case StreamTarget::Null:
            child = openCloexec("/dev/null", O_WRONLY);
            if (child < 0)
                return QStringLiteral("cannot open /dev/null: %1").arg(errnoText(errno));
            break;
        case StreamTarget::File:
            // Made afresh, so that a link or a FIFO at the name is never written through.
            child = keepAboveStandard(fsutil::createFresh(t.path));
            if (child < 0)
                return QStringLiteral("cannot open %1: %2").arg(t.path, errnoText(errno));
            break;
        case StreamTarget::Capture: {
            int p[2];
            if (!makePipe(p))
                return QStringLiteral("cannot run %1: %2").arg(request.program, errnoText(errno));
            parent = p[0];
            child = p[1];
            setNonBlocking(parent);
            break;
        }
        }
        return {};
    };
    if (const QString e = openTarget(request.standardOutput, childOut, parentOut); !e.isEmpty())
        return fail(e);
    const bool sameFile = request.standardOutput.kind == StreamTarget::File &&
                          request.standardError.kind == StreamTarget::File &&
                          request.standardOutput.path == request.standardError.path;
    if (sameFile) {
        // One open file for both, or each stream would overwrite the other.
        childErr = ::fcntl(childOut, F_DUPFD_CLOEXEC, 3);
        if (childErr < 0)
            return fail(QStringLiteral("cannot open %1: %2").arg(request.standardError.path, errnoText(errno)));
    } else if (const QString e = openTarget(request.standardError, childErr, parentErr); !e.isEmpty()) {
        return fail(e);
    }
    if (!makePipe(report))
        return fail(QStringLiteral("cannot run %1: %2").arg(request.program, errnoText(errno)));

    // Signals stay blocked across the child's start so no parent handler runs in the child
    // before it has reset them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    ChildStart childStart{childIn, childOut, childErr, report[1], dir.isEmpty() ? nullptr : dir.constData(),
                          request.noCoreDump, path->constData(), argv.data(), envp.data()};
    const pid_t pid = spawnChild(childStart);
    const int forkError = errno;
    // The child is unreaped, so its pid cannot be reused before the pidfd exists.
    const int pidfd = pid > 0 ? openPidfd(pid) : -1;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0)
        return fail(QStringLiteral("cannot run %1: %2").arg(request.program, errnoText(forkError)));

    closeFd(childIn);
    closeFd(childOut);
    closeFd(childErr);
    closeFd(report[1]);

    SubprocessPtr proc(new Subprocess);
    proc->d_ = std::make_unique<Impl>();
    Impl& d = *proc->d_;
    d.pid = pid;
    d.pidfd = pidfd;

    // The report pipe closes on a successful exec; a report means it failed.
    ChildReport r{0, 0};
    ssize_t got;
    do
        got = ::read(report[0], &r, sizeof r);
    while (got < 0 && errno == EINTR);
    closeFd(report[0]);
    if (got == static_cast<ssize_t>(sizeof r)) {
        d.reap(true);
        closeAll();
        if (error) {
            *error = r.stage == StageChdir
                         ? QStringLiteral("cannot run %1: cannot enter working directory %2: %3")
                               .arg(request.program, request.workingDirectory, errnoText(r.error))
                         : QStringLiteral("cannot run %1: %2").arg(request.program, errnoText(r.error));
        }
        return nullptr;
    }

    d.inFd = std::exchange(parentIn, -1);
    d.outFd = std::exchange(parentOut, -1);
    d.errFd = std::exchange(parentErr, -1);
    d.input = request.standardInput;
    d.keepInputOpen = request.keepInputOpen;
    return proc;
}

SubprocessPtr Subprocess::adopt(qint64 pid, int inFd, int outFd)
{
    // Only our own unreaped child answers here (running or not): its pid cannot
    // have been reused, and its end is ours to collect.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (pid <= 0 || ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        closeFd(inFd);
        closeFd(outFd);
        return nullptr;
    }
    SubprocessPtr proc(new Subprocess);
    proc->d_ = std::make_unique<Impl>();
    Impl& d = *proc->d_;
    d.pid = pid_t(pid);
    d.pidfd = openPidfd(d.pid);
    d.inFd = inFd;
    d.outFd = outFd;
    if (inFd >= 0)
        setNonBlocking(inFd);
    if (outFd >= 0)
        setNonBlocking(outFd);
    d.keepInputOpen = true;
    return proc;
}

namespace {

// Waits for the child within the limit (calling everySecond once a second while
// it runs), then asks it to stop, then forces it. Answers true when the limit
// was reached.
bool finishWithin(Subprocess& p, int timeoutMs, const std::function<void()>& everySecond)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        int slice = everySecond ? 1000 : timeoutMs;
        if (timeoutMs >= 0) {
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0)
                break;
            slice = slice < 0 ? int(left) : int(std::min<qint64>(slice, left));
        }
        if (p.waitForFinished(slice))
            return false;
        if (everySecond)
            everySecond();
    }
    p.terminate();
    if (!p.waitForFinished(2000)) {
        p.kill();
        p.waitForFinished(-1);
    }
    return true;
}

}  // namespace

SubprocessPtr Subprocess::run(const SubprocessSpec& request, TaskRegistry* registry, const QString& description,
                              const void* owner, int timeoutMs, QString* error,
                              const std::function<void()>& everySecond)
{
    SubprocessPtr p = start(request, error);
    if (!p)
        return nullptr;
    if (!registry) {
        finishWithin(*p, timeoutMs, everySecond);
        return p;
    }
    registry->registerTask(p, description, owner);
    // The registry forgets the child however the wait ends, an exception from
    // everySecond included.
    struct Unregister {
        TaskRegistry* registry;
        Subprocess* process;
        ~Unregister() { registry->taskEnded(process); }
    } unregister{registry, p.get()};
    finishWithin(*p, timeoutMs, everySecond);
    return p;
}

bool Subprocess::waitForFinished(int timeoutMs)
{
    return d_->wait(timeoutMs);
}

bool Subprocess::isRunning() const
{
    return !d_->hasExited();
}

qint64 Subprocess::pid() const
{
    return d_->pid;
}

int Subprocess::exitCode() const
{
    std::lock_guard lock(d_->mutex);
    return d_->exitCode;
}

int Subprocess::exitSignal() const
{
    std::lock_guard lock(d_->mutex);
    return d_->exitSignal;
}

bool Subprocess::crashed() const
{
    std::lock_guard lock(d_->mutex);
    return d_->exitSignal != 0;
}

void Subprocess::terminate()
{
    d_->signal(SIGTERM);
}

void Subprocess::kill()
{
    d_->signal(SIGKILL);
}

bool Subprocess::writeInput(const QByteArray& data, int timeoutMs)
{
    Impl& d = *d_;
    if (d.inFd < 0)
        return false;
    d.input += data;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    while (d.inFd >= 0 && d.inputWritten < d.input.size()) {
        d.writeSome();
        if (d.inFd < 0 || d.inputWritten >= d.input.size())
            break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{d.inFd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    return d.inFd >= 0 && d.input.isEmpty();
}

void Subprocess::closeInput()
{
    closeFd(d_->inFd);
    d_->input.clear();
}

std::optional<QByteArray> Subprocess::readLine(int timeoutMs)
{
    Impl& d = *d_;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        const qsizetype end = d.out.indexOf('\n');
        if (end >= 0) {
            const QByteArray line = d.out.left(end);
            d.out.remove(0, end + 1);
            return line;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        if (d.outFd < 0) {  // no line can come any more: wait for the end instead
            d.wait(static_cast<int>(left));
            return std::nullopt;
        }
        // The output pipe ends when the child does (unless a grandchild holds it):
        // the pidfd tells of the end too.
        pollfd fds[2] = {{d.outFd, POLLIN, 0}, {d.pidfd, POLLIN, 0}};
        const int ready = ::poll(fds, d.pidfd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 100)));
        if (ready < 0 && errno != EINTR)
            return std::nullopt;
        Impl::readSome(d.outFd, d.out);
        if (d.out.indexOf('\n') < 0 && d.hasExited()) {
            d.drainOutput();
            if (d.out.indexOf('\n') < 0)
                return std::nullopt;
        }
    }
}

QByteArray Subprocess::readAllStandardOutput()
{
    if (d_->outFd >= 0)
        Impl::readSome(d_->outFd, d_->out);
    return std::exchange(d_->out, {});
}

QByteArray Subprocess::readAllStandardError()
{
    if (d_->errFd >= 0)
        Impl::readSome(d_->errFd, d_->err);
    return std::exchange(d_->err, {});
}

std::optional<QByteArray> Subprocess::captureOutput(const QString& program, const QStringList& arguments,
                                                    int timeoutMs, int* exitCode)
{
    SubprocessSpec request;
    request.program = program;
    request.arguments = arguments;
    request.standardOutput = StreamTarget::capture();
    const SubprocessPtr p = start(request);
    if (!p)
        return std::nullopt;
    const bool timedOut = finishWithin(*p, timeoutMs, {});
    if (exitCode)
        *exitCode = p->exitCode();
    if (timedOut)
        return std::nullopt;
    return p->readAllStandardOutput();
}
