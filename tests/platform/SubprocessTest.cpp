/*
 * Starts real child processes through Subprocess and checks what the caller gets back: exit codes
 * and signals, captured or redirected streams, environment, working directory, time limits and
 * registry calls. A test describes a child in a SubprocessSpec, often built by command() or
 * shell(), starts it, waits for the end and only then compares results; runCaptured() joins those
 * steps where output matters. Other tests adopt a forked child, or check that descriptors and
 * signal state of this process stay out of the child. Environment, core limit and signal state
 * belong to the whole test binary, so tests that change them also restore them.
 */
#include "platform/foundation/Subprocess.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const QString kSh = QStringLiteral("/bin/sh");

SubprocessSpec command(const QString& program, const QStringList& arguments = {})
{
    SubprocessSpec request;
    request.program = program;
    request.arguments = arguments;
    return request;
}

// The script is a single argument of "sh -c", so redirection, $$ and exec in it are the shell's
// work. $$ is the pid of the started child itself, which lets a script signal itself.
SubprocessSpec shell(const QString& script)
{
    return command(kSh, {QStringLiteral("-c"), script});
}

// Runs to the end with stdout (and stderr) captured, failing the test if it
// cannot start or does not end within 20 s.
struct Finished {
    SubprocessPtr process;
    QByteArray out;
    QByteArray err;
};
// Takes its own copy of the spec, so a caller can use its request again with the stream targets as
// it left them.
Finished runCaptured(SubprocessSpec request)
{
    request.standardOutput = StreamTarget::capture();
    // Only a standard error left at Null becomes captured; a target that the test chose itself is
    // kept.
    if (request.standardError.kind == StreamTarget::Null)
        request.standardError = StreamTarget::capture();
    QString error;
    Finished f;
    f.process = Subprocess::start(request, &error);
    EXPECT_TRUE(f.process) << error.toStdString();
    // EXPECT_TRUE notes the failure but carries on, so the null process has to be returned before
    // it is dereferenced. Callers then stop at their own ASSERT_TRUE(f.process).
    if (!f.process)
        return f;
    EXPECT_TRUE(f.process->waitForFinished(20000));
    // Read only after the wait, so that the buffers hold the child's whole output and not just its
    // beginning.
    f.out = f.process->readAllStandardOutput();
    f.err = f.process->readAllStandardError();
    return f;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // The marker keeps a file that cannot be opened from comparing equal to an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Keeps the calls in the order they came. The running state is sampled inside each callback,
// because asking the process later would not tell what the registry could see at that moment.
struct RecordingRegistry : TaskRegistry {
    struct Event {
        QString kind;
        // A plain pointer, used to compare identity; the recording does not keep the process
        // alive.
        const Subprocess* process;
        QString description;
        const void* owner;
        bool running;
    };
    std::vector<Event> events;
    void registerTask(const SubprocessPtr& p, const QString& description, const void* owner) override
    {
        events.push_back({QStringLiteral("register"), p.get(), description, owner, p->isRunning()});
    }
    void taskEnded(const Subprocess* p) override
    {
        events.push_back({QStringLiteral("ended"), p, {}, nullptr, p->isRunning()});
    }
};

}  // namespace

TEST(Subprocess, ReportsExitCodesAndSignals)
{
    struct Case {
        const char* script;
        int exitCode;
        int signal;
    };
    // A child ended by a signal has no exit code and reports -1. 255 is the highest code an exit
    // status can carry, and it must not turn into that -1.
    const Case cases[] = {
        {"exit 0", 0, 0},
        {"exit 3", 3, 0},
        {"exit 255", 255, 0},
        {"kill -TERM $$", -1, SIGTERM},
        {"kill -KILL $$", -1, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const SubprocessPtr p = Subprocess::start(shell(QString::fromLatin1(c.script)));
        ASSERT_TRUE(p);
        EXPECT_GT(p->pid(), 0);
        ASSERT_TRUE(p->waitForFinished(10000));
        EXPECT_FALSE(p->isRunning());
        EXPECT_EQ(p->exitCode(), c.exitCode);
        EXPECT_EQ(p->exitSignal(), c.signal);
        EXPECT_EQ(p->crashed(), c.signal != 0);
        EXPECT_TRUE(p->waitForFinished(0));  // stays ended
    }
}

TEST(Subprocess, ArgumentsArriveVerbatimWithoutAShell)
{
    // A shell would split, expand or unquote nearly all of these. The empty string has to survive
    // as an argument of its own, which shows as an empty line in the output.
    const QStringList args = {
        QStringLiteral("two words"),  QStringLiteral("'single'"), QStringLiteral("\"double\""),
        QStringLiteral("$(echo hi)"), QStringLiteral("`id`"),     QStringLiteral("$HOME"),
        QStringLiteral("*"),          QStringLiteral("a;b|c&d>e"), QStringLiteral(""),
        QStringLiteral("back\\slash"), QStringLiteral("caf\u00e9 \u2713"), QStringLiteral("  padded  "),
    };
    // Neither an exit code nor the -1 of a signalled child, so a call that leaves it unset is
    // noticed.
    int code = -2;
    // printf receives a backslash and an n and turns them into the line break itself. It repeats
    // the format for each remaining argument, so the 12 arguments give 12 lines.
    const std::optional<QByteArray> out =
        Subprocess::captureOutput(QStringLiteral("/usr/bin/printf"), QStringList{QStringLiteral("%s\\n")} + args,
                                  10000, &code);
    ASSERT_TRUE(out);
    EXPECT_EQ(code, 0);
    // join() puts line breaks only between the arguments; printf also ends the last one with a
    // line break, hence the extra one.
    EXPECT_EQ(QString::fromUtf8(*out), args.join(QLatin1Char('\n')) + QLatin1Char('\n'));

    // A bare name is looked up on PATH.
    const std::optional<QByteArray> viaPath =
        Subprocess::captureOutput(QStringLiteral("printf"), {QStringLiteral("[%s]"), QStringLiteral("x y")});
    ASSERT_TRUE(viaPath);
    EXPECT_EQ(*viaPath, QByteArray("[x y]"));
}

TEST(Subprocess, EnvironmentIsTheCallersWithChanges)
{
    // Our own environment is put back afterwards, for the tests that follow.
    struct Saved {
        const char* name;
        // No value means that the variable was unset, which must be restored by removing it and
        // not by setting it to an empty string.
        std::optional<QByteArray> value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"LOGNAME", "USER", "KESTROVA_INHERITED"})
        saved.push_back({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
    // Created before the first change, so the old values also come back when an ASSERT leaves the
    // test early.
    const auto restore = qScopeGuard([&saved] {
        for (const Saved& s : saved)
            s.value ? qputenv(s.name, *s.value) : qunsetenv(s.name);
    });
    // Each variable plays one part: LOGNAME is to be removed, KESTROVA_INHERITED passed on
    // unchanged, and USER replaced by a new value.
    qputenv("LOGNAME", "someone");
    qputenv("KESTROVA_INHERITED", "kept");
    qputenv("USER", "before");
    SubprocessSpec request;
    request.program = QStringLiteral("/usr/bin/env");
    // Only the first '=' separates name from value, so the second entry must arrive with the value
    // "a=b c".
    request.setEnvironment = {QStringLiteral("USER=nobody"), QStringLiteral("KESTROVA_ADDED=a=b c")};
    request.unsetEnvironment = {QStringLiteral("LOGNAME")};
    const Finished f = runCaptured(request);
    ASSERT_TRUE(f.process);
    const QList<QByteArray> lines = f.out.split('\n');
    // Exactly one match matters: a value added twice would be counted here, and the loop below
    // catches an old USER left beside the new one.
    EXPECT_EQ(lines.count("USER=nobody"), 1);
    EXPECT_EQ(lines.count("KESTROVA_ADDED=a=b c"), 1);
    EXPECT_EQ(lines.count("KESTROVA_INHERITED=kept"), 1);
    for (const QByteArray& line : lines) {
        EXPECT_FALSE(line.startsWith("LOGNAME=")) << line.constData();
        EXPECT_NE(line, QByteArray("USER=before"));
    }
    EXPECT_EQ(qgetenv("LOGNAME"), QByteArray("someone"));  // the caller's own is untouched

    QString error;
    // An entry without '=' is refused by start() before there is a child, and the message has to
    // name the entry.
    SubprocessSpec bad = request;
    bad.setEnvironment = {QStringLiteral("NOEQUALS")};
    EXPECT_FALSE(Subprocess::start(bad, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("NOEQUALS"))) << error.toStdString();
}

TEST(Subprocess, FeedsStandardInputAndCollectsBothOutputsConcurrently)
{
    // Counting numbers, "0 1 2 ...", up to at least 3 MiB (3145728 bytes). Since the text does not
    // repeat, a lost, doubled or swapped block changes the result.
    QByteArray big;
    big.reserve(3 << 20);
    for (int i = 0; big.size() < (3 << 20); ++i)
        big += QByteArray::number(i) + ' ';
    struct Case {
        const char* name;
        QString program;
        QStringList arguments;
        QByteArray input;
        QByteArray out;
        QByteArray err;
    };
    const Case cases[] = {
        {"small through cat", QStringLiteral("/bin/cat"), {}, "hello\nworld", "hello\nworld", ""},
        {"no input reads end of file", QStringLiteral("/bin/cat"), {}, "", "", ""},
        {"3 MiB through cat", QStringLiteral("/bin/cat"), {}, big, big, ""},
        // Both output pipes fill while input is still being written.
        {"3 MiB to stdout and stderr", QStringLiteral("/usr/bin/tee"), {QStringLiteral("/dev/stderr")}, big, big, big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubprocessSpec request;
        request.program = c.program;
        request.arguments = c.arguments;
        request.standardInput = c.input;
        const Finished f = runCaptured(request);
        ASSERT_TRUE(f.process);
        EXPECT_EQ(f.process->exitCode(), 0);
        // Sizes are compared on their own and contents as a plain true or false, so a mismatch
        // does not print megabytes of data.
        EXPECT_EQ(f.out.size(), c.out.size());
        EXPECT_TRUE(f.out == c.out);
        EXPECT_EQ(f.err.size(), c.err.size());
        EXPECT_TRUE(f.err == c.err);
    }

    // A child that never reads its input ends normally; the rest is dropped.
    SubprocessSpec ignoring = shell(QStringLiteral("exec 0<&-; echo done"));
    // The input is far larger than a pipe's usual buffer, so most of it is still unwritten when
    // the shell closes its standard input. The broken pipe that follows must neither hurt this
    // process nor count as a failure of the child.
    ignoring.standardInput = big;
    const Finished f = runCaptured(ignoring);
    ASSERT_TRUE(f.process);
    EXPECT_EQ(f.process->exitCode(), 0);
    EXPECT_EQ(f.out, QByteArray("done\n"));
}

TEST(Subprocess, WritesStreamsToFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString outPath = dir.filePath(QStringLiteral("out.txt"));
    const QString errPath = dir.filePath(QStringLiteral("err.txt"));
    const QString bothPath = dir.filePath(QStringLiteral("both.txt"));
    // Longer than the "out\n" written over it, so without truncation a tail of the old text would
    // remain.
    ASSERT_TRUE(writeTestFile(outPath, "old content that must be truncated away\n"));
    struct Case {
        const char* name;
        QString outTarget;
        QString errTarget;
        std::vector<std::pair<QString, QByteArray>> expected;
    };
    // With one file for both streams, two separate file offsets would let "err\n" overwrite
    // "out\n" at the start. Getting "out\nerr\n" needs both streams to write at a common end.
    const Case cases[] = {
        {"separate files", outPath, errPath, {{outPath, "out\n"}, {errPath, "err\n"}}},
        {"one file for both", bothPath, bothPath, {{bothPath, "out\nerr\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubprocessSpec request = shell(QStringLiteral("echo out; echo err >&2"));
        request.standardOutput = StreamTarget::file(c.outTarget);
        request.standardError = StreamTarget::file(c.errTarget);
        const SubprocessPtr p = Subprocess::start(request);
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->waitForFinished(10000));
        EXPECT_EQ(p->exitCode(), 0);
        for (const auto& [path, bytes] : c.expected)
            EXPECT_EQ(readFile(path), bytes) << path.toStdString();
        // The output went to the file, so there is nothing to hand out from memory.
        EXPECT_TRUE(p->readAllStandardOutput().isEmpty());
    }

    QString error;
    // The program itself could run; only the missing folder of its output file stops the start,
    // and the message must give both the path and the system's reason.
    SubprocessSpec unopenable = shell(QStringLiteral("true"));
    unopenable.standardOutput = StreamTarget::file(dir.filePath(QStringLiteral("missing/out.txt")));
    EXPECT_FALSE(Subprocess::start(unopenable, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("missing/out.txt"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("No such file or directory"))) << error.toStdString();
}

TEST(Subprocess, RunsInTheWorkingDirectory)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The temporary folder may be reached through a symbolic link, while /bin/pwd prints the
    // resolved path.
    const QString canonical = QDir(dir.path()).canonicalPath();
    // If both were the same folder, a child that ignored workingDirectory would pass too.
    ASSERT_NE(canonical, QDir::currentPath());
    SubprocessSpec request;
    request.program = QStringLiteral("/bin/pwd");
    request.workingDirectory = dir.path();
    const Finished f = runCaptured(request);
    ASSERT_TRUE(f.process);
    EXPECT_EQ(QString::fromLocal8Bit(f.out).trimmed(), canonical);

    QString error;
    // A missing folder has to fail in start() with a reason, not run the program somewhere else.
    request.workingDirectory = dir.filePath(QStringLiteral("gone"));
    EXPECT_FALSE(Subprocess::start(request, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("gone"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("No such file or directory"))) << error.toStdString();
}

TEST(Subprocess, StartFailuresAnswerNullWithAReason)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString plain = dir.filePath(QStringLiteral("not-executable"));
    // The content is a valid script, so the missing execute permission is what must stop it.
    ASSERT_TRUE(writeTestFile(plain, "#!/bin/sh\necho hi\n"));
    struct Case {
        QString program;
        QString expected;
    };
    // Covers a missing path, a bare name found nowhere on PATH, a file without execute permission
    // and a folder, for which the system also answers "Permission denied".
    const Case cases[] = {
        {QStringLiteral("/no/such/program"), QStringLiteral("cannot run /no/such/program: No such file or directory")},
        {QStringLiteral("kestrova-no-such-tool"),
         QStringLiteral("cannot run kestrova-no-such-tool: No such file or directory")},
        {plain, QStringLiteral("cannot run %1: Permission denied").arg(plain)},
        {dir.path(), QStringLiteral("cannot run %1: Permission denied").arg(dir.path())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        QString error;
        EXPECT_FALSE(Subprocess::start(command(c.program), &error));
        EXPECT_EQ(error, c.expected);
        RecordingRegistry registry;
        // Emptied so that the text compared below can only come from run().
        error.clear();
        EXPECT_FALSE(Subprocess::run(command(c.program), &registry, QStringLiteral("x"), nullptr,
                                     1000, &error));
        EXPECT_EQ(error, c.expected);
        // A child that never started must not be registered, as no end would follow to take it off
        // again.
        EXPECT_TRUE(registry.events.empty());
        EXPECT_FALSE(Subprocess::captureOutput(c.program, {}));
    }
}

TEST(Subprocess, WaitReturnsTheMomentTheChildEnds)
{
    const SubprocessPtr p = Subprocess::start(
        command(QStringLiteral("/bin/sleep"), {QStringLiteral("0.2")}));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->isRunning());
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(p->waitForFinished(10000));
    // Well above the 200 ms sleep and well below the 10 s limit, so a wait that sits out its limit
    // fails here.
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_EQ(p->exitCode(), 0);
    EXPECT_FALSE(p->crashed());
}

TEST(Subprocess, WaitTimesOutThenTerminateEndsTheChild)
{
    const SubprocessPtr p = Subprocess::start(
        command(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}));
    ASSERT_TRUE(p);
    // A limit of 0 only asks for the present state, and the child has nearly 30 s left.
    EXPECT_FALSE(p->waitForFinished(0));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(p->waitForFinished(200));
    // 190 instead of 200 leaves a little room for rounding between the two clocks.
    EXPECT_GE(timer.elapsed(), 190);
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_TRUE(p->isRunning());
    p->terminate();
    // A signal takes effect some time after it is sent, so the exit state is read only after this
    // wait has succeeded.
    ASSERT_TRUE(p->waitForFinished(10000));
    EXPECT_FALSE(p->isRunning());
    EXPECT_TRUE(p->crashed());
    EXPECT_EQ(p->exitSignal(), SIGTERM);
    EXPECT_EQ(p->exitCode(), -1);
    p->kill();  // harmless once ended
    p->terminate();
    // The signal that ended the child stays on record; the later kill() must not turn it into
    // SIGKILL.
    EXPECT_EQ(p->exitSignal(), SIGTERM);
}

TEST(Subprocess, TerminateFromAnotherThreadWhileWaiting)
{
    const SubprocessPtr p = Subprocess::start(
        command(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}));
    ASSERT_TRUE(p);
    // The thread holds its own copy of the pointer, so the process object is still there when it
    // calls terminate().
    std::thread stopper([p] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        p->terminate();
    });
    QElapsedTimer timer;
    timer.start();
    const bool ended = p->waitForFinished(20000);
    // Joined before any ASSERT can leave the test: destroying a std::thread that is still joinable
    // ends the whole program.
    stopper.join();
    ASSERT_TRUE(ended);
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(p->exitSignal(), SIGTERM);
}

TEST(Subprocess, DestroyingARunningChildKillsAndReapsIt)
{
    // Lives outside the inner block, since the number is needed after the process object is gone.
    qint64 pid = 0;
    {
        const SubprocessPtr p = Subprocess::start(
            command(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}));
        ASSERT_TRUE(p);
        pid = p->pid();
        // Signal 0 delivers nothing and only checks that the pid exists. A zombie would pass this
        // check as well, which is why the test ends by asking for ESRCH.
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
    }
    // Reaped, not a zombie: the pid no longer exists.
    const int rc = ::kill(static_cast<pid_t>(pid), 0);
    // Copied at once, because the checks below may change errno.
    const int error = errno;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, ESRCH);
}

// Whether `fd` is an open descriptor of this process.
bool isOpen(int fd)
{
    // F_GETFD fails with EBADF only for a number that is not open; any other result counts as
    // open.
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(Subprocess, AdoptTakesOnlyAnUnreapedChildOfOurs)
{
    // Children of ours made by other means, running and ended (not yet reaped).
    struct Child {
        const char* what;
        bool ends;
        int exitCode, exitSignal;
    };
    // The running child ends of the kill() below. The one that has already ended must still report
    // its own code 3, although kill() is called on it too.
    for (const Child& c : {Child{"running", false, -1, SIGKILL}, Child{"ended, not reaped", true, 3, 0}}) {
        SCOPED_TRACE(c.what);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The forked copy must not return into the test run. _exit() also skips exit handlers
            // and leaves the buffered output copied from the parent unflushed.
            if (!c.ends)
                ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(3);
        }
        if (c.ends) {
            siginfo_t info{};
            // WNOWAIT waits for the end but leaves the status uncollected, so adopt() still finds
            // a child that can be reaped.
            ASSERT_EQ(::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
        }
        // No descriptors come with these children; the refused calls further down pass the ends of
        // a pipe in the same two places.
        const SubprocessPtr p = Subprocess::adopt(pid, -1, -1);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->pid(), pid);
        EXPECT_EQ(p->isRunning(), !c.ends);
        p->kill();
        ASSERT_TRUE(p->waitForFinished(10000));
        EXPECT_EQ(p->exitCode(), c.exitCode);
        EXPECT_EQ(p->exitSignal(), c.exitSignal);
    }

    // Not ours: a child's child, which reports how it ended through its parent.
    SubprocessSpec parent = shell(QStringLiteral("sleep 30 & echo $!; wait $!; echo $?"));
    // The shell prints the pid of its background sleep, waits for it, then prints its status. One
    // stream thus carries the pid to try now and the proof, later, of how it ended.
    parent.standardOutput = StreamTarget::capture();
    const SubprocessPtr sh = Subprocess::start(parent);
    ASSERT_TRUE(sh);
    // Reads just the first line while the shell is still running; waiting for all output would
    // take the full 30 s.
    const std::optional<QByteArray> line = sh->readLine(10000);
    ASSERT_TRUE(line);
    const pid_t grandchild = pid_t(line->toLongLong());
    ASSERT_GT(grandchild, 0);
    // And one that was ours, reaped already.
    const SubprocessPtr done = Subprocess::start(command(QStringLiteral("/bin/true")));
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->waitForFinished(10000));

    for (const auto& [what, pid] : {std::pair{"a child's child", qint64(grandchild)}, std::pair{"reaped", done->pid()}}) {
        SCOPED_TRACE(what);
        int fds[2];
        // A new pipe for each case, as the refused call closes both ends.
        ASSERT_EQ(::pipe(fds), 0);
        EXPECT_FALSE(Subprocess::adopt(pid, fds[0], fds[1]));
        EXPECT_FALSE(isOpen(fds[0]));  // both are the call's: closed on refusal
        EXPECT_FALSE(isOpen(fds[1]));
    }
    // The child's child was never signalled: it ends of the signal sent now.
    ASSERT_EQ(::kill(grandchild, SIGUSR1), 0);
    ASSERT_TRUE(sh->waitForFinished(10000));
    // The pid line was taken by readLine(), so only the status is left. A shell reports death by a
    // signal as 128 plus its number: 138 where SIGUSR1 is 10, but 137 had adopt() sent SIGKILL.
    EXPECT_EQ(sh->readAllStandardOutput().trimmed(), QByteArray::number(128 + SIGUSR1));
}

TEST(Subprocess, RunRegistersAndEndsTheTaskAndTerminatesAtTheLimit)
{
    struct Case {
        const char* name;
        QString script;
        int timeoutMs;
        int exitCode;
        int signal;
        qint64 minMs;
        qint64 maxMs;
    };
    // exec keeps the pid, so the signal reaches sleep and not a shell waiting for it. An ignored
    // signal stays ignored across exec, so the last child survives SIGTERM: 200 ms plus 2 s gives
    // about 2200 ms, checked as at least 2100. A limit of -1 means none.
    const Case cases[] = {
        {"ends by itself", QStringLiteral("exit 4"), -1, 4, 0, 0, 5000},
        {"terminated at the limit", QStringLiteral("exec sleep 30"), 200, -1, SIGTERM, 190, 2000},
        // Ignores SIGTERM, so it is killed 2 s after the limit.
        {"killed when it ignores terminate", QStringLiteral("trap '' TERM; exec sleep 30"), 200, -1, SIGKILL, 2100,
         6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingRegistry registry;
        // Only its address is used, as a unique owner to recognise in the recorded event.
        const int ownerTag = 0;
        QElapsedTimer timer;
        timer.start();
        const SubprocessPtr p =
            Subprocess::run(shell(c.script), &registry, QStringLiteral("probe task"), &ownerTag, c.timeoutMs);
        const qint64 elapsed = timer.elapsed();
        ASSERT_TRUE(p);
        EXPECT_FALSE(p->isRunning());
        EXPECT_EQ(p->exitCode(), c.exitCode);
        EXPECT_EQ(p->exitSignal(), c.signal);
        EXPECT_GE(elapsed, c.minMs);
        EXPECT_LT(elapsed, c.maxMs);
        // One start and one end, both already recorded when run() returns.
        ASSERT_EQ(registry.events.size(), 2u);
        EXPECT_EQ(registry.events[0].kind, QStringLiteral("register"));
        EXPECT_EQ(registry.events[0].process, p.get());
        EXPECT_EQ(registry.events[0].description, QStringLiteral("probe task"));
        EXPECT_EQ(registry.events[0].owner, &ownerTag);
        EXPECT_EQ(registry.events[1].kind, QStringLiteral("ended"));
        EXPECT_EQ(registry.events[1].process, p.get());
        // Sampled inside taskEnded(), so the child had already ended when the registry was told.
        EXPECT_FALSE(registry.events[1].running);
    }
}

TEST(Subprocess, CaptureOutputAnswersNothingOnTimeout)
{
    int code = -2;
    // A non-zero exit is still an answer: the output comes back and the 6 goes to code.
    const std::optional<QByteArray> out =
        Subprocess::captureOutput(kSh, {QStringLiteral("-c"), QStringLiteral("echo partial; exit 6")}, 5000, &code);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, QByteArray("partial\n"));
    EXPECT_EQ(code, 6);

    QElapsedTimer timer;
    timer.start();
    // The text printed before the limit is dropped, so a caller cannot take half an answer for a
    // whole one.
    EXPECT_FALSE(Subprocess::captureOutput(kSh, {QStringLiteral("-c"), QStringLiteral("echo partial; exec sleep 30")},
                                           200, &code));
    EXPECT_LT(timer.elapsed(), 2000);
    // The 6 from the first call must not remain, so a timeout has to write the code as well.
    EXPECT_EQ(code, -1);
}

TEST(Subprocess, NoCoreDumpSetsTheChildsCoreLimitToZero)
{
    // Raise our own soft limit so that "0" in the child can only come from the option.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
    // The shell prints this limit in blocks, so one below 1024 bytes could show as 0 even without
    // the option.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1024)
        GTEST_SKIP() << "hard core limit too low to tell the difference";
    struct rlimit raised = saved;
    // A process may raise its soft limit as far as the hard one without special rights.
    raised.rlim_cur = saved.rlim_max == RLIM_INFINITY ? RLIM_INFINITY : saved.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &raised), 0);
    // The run without the option is the control: it shows that the raised limit does reach a
    // child, so the 0 in the other run comes from noCoreDump.
    for (const bool noCore : {true, false}) {
        SCOPED_TRACE(noCore);
        SubprocessSpec request = shell(QStringLiteral("ulimit -c"));
        request.noCoreDump = noCore;
        const Finished f = runCaptured(request);
        ASSERT_TRUE(f.process);
        if (noCore)
            EXPECT_EQ(f.out, QByteArray("0\n"));
        else
            EXPECT_NE(f.out.trimmed(), QByteArray("0"));
        // Needed for the control run, where empty output would also differ from "0".
        EXPECT_FALSE(f.out.isEmpty());
    }
    ::setrlimit(RLIMIT_CORE, &saved);
}

TEST(Subprocess, ParentDescriptorsDoNotLeakIntoTheChild)
{
    // Opened the careless way, without O_CLOEXEC, at numbers no shell uses.
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // F_DUPFD takes the first free number from the given one upwards and leaves close-on-exec off
    // on the copy, so a plain fork and exec would hand these to the child.
    const std::vector<int> leaked = {::fcntl(file, F_DUPFD, 200), ::fcntl(pipeFds[0], F_DUPFD, 300),
                                     ::fcntl(pipeFds[1], F_DUPFD, 400)};
    for (int fd : leaked)
        ASSERT_GE(fd, 200);

    const Finished f = runCaptured(shell(QStringLiteral("ls /proc/$$/fd")));
    ASSERT_TRUE(f.process);
    EXPECT_EQ(f.process->exitCode(), 0);
    // Trimmed first, or the last line break would add an empty entry to the count.
    const QList<QByteArray> listed = f.out.trimmed().split('\n');
    for (const char* standard : {"0", "1", "2"})
        EXPECT_TRUE(listed.contains(standard)) << f.out.constData();
    for (int fd : leaked)
        EXPECT_FALSE(listed.contains(QByteArray::number(fd))) << fd;
    // 0, 1, 2 and the listing's own directory, nothing else of ours.
    EXPECT_LE(listed.size(), 4) << f.out.constData();

    for (int fd : leaked)
        ::close(fd);
    ::close(file);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(Subprocess, ChildStartsWithDefaultSignalsWhileTheParentIgnoresAndBlocksThemAndLeavesTheParentAsItWas)
{
    // A parent that ignores SIGPIPE and blocks SIGUSR1 on this thread; the child
    // must see neither (its shell prints the kernel's masks), and starting it in
    // the parent's memory must change nothing of the parent's own.
    struct sigaction ignore {}, before {};
    // exec resets handlers to the default but keeps ignored signals and the blocked mask, so the
    // child is clean only if both are reset for it.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    sigset_t usr1, oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);
    errno = 0;
    const Finished f = runCaptured(shell(QStringLiteral("grep -E '^Sig(Ign|Blk)' /proc/self/status")));
    ASSERT_TRUE(f.process);
    // grep exits with 1 when nothing matches, so 0 shows that the loop below has lines to check.
    EXPECT_EQ(f.process->exitCode(), 0);
    // grep's own masks: nothing ignored (SIGPIPE is bit 13), nothing blocked.
    for (const QByteArray& line : f.out.trimmed().split('\n')) {
        // The mask is the hexadecimal text after the colon. An ignored SIGPIPE would read 1000,
        // which is 1 shifted left by 12, as signal 1 is the lowest bit.
        const QByteArray mask = line.mid(line.indexOf(':') + 1).trimmed();
        EXPECT_EQ(mask.toULongLong(nullptr, 16), 0ULL) << line.constData();
    }
    struct sigaction now {};
    // Without a new action the call only reports the present one; the mask query below works the
    // same way.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigset_t mask;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_TRUE(sigismember(&mask, SIGUSR1));
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &before, nullptr);
}
