// A tool kept loaded between requests: a real child serving as the bundle's
// tools do (ServingMode.h), which dies, hangs or is killed in the middle of a
// request; the request fails, the child is replaced, the next request succeeds.
#include "platform/foundation/ToolWorker.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <csignal>
#include <future>
#include <stdexcept>

namespace {

// Answers each request by its first argument; notes its own pid for each.
constexpr const char* kServer = R"(#!/bin/bash
while IFS= read -r -d '' dir; do
  args=()
  while IFS= read -r -d '' a && [ -n "$a" ]; do args+=("$a"); done
  cd "$dir" || exit 3
  echo $$ >> pids
  case "${args[0]}" in
    ok) echo 0 ;;
    slow) sleep 1.5; echo 7 ;;
    hang) exec sleep 30 ;;
    crash) kill -SEGV $$ ;;
    killed) echo $$ > victim; exec sleep 30 ;;
  esac
done
)";

// Holds the tasks that are registered and not yet ended. One test makes its requests on a second
// thread while it counts on its own, hence the lock.
struct Registry : TaskRegistry {
    void registerTask(const SubprocessPtr& p, const QString& description, const void*) override
    {
        QMutexLocker l(&lock);
        live.append(p.get());
        EXPECT_EQ(description, QStringLiteral("server"));
    }
    void taskEnded(const Subprocess* p) override
    {
        QMutexLocker l(&lock);
        // Fails for a process that was never registered, and for one reported as ended twice.
        EXPECT_TRUE(live.removeOne(p));
    }
    qsizetype count()
    {
        QMutexLocker l(&lock);
        return live.size();
    }
    QMutex lock;
    QList<const Subprocess*> live;
};

class ToolWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(writeTestFile(file("server.sh"), kServer));
        // The script is started directly through its #! line, so it needs execute permission as
        // well as read permission.
        QFile::setPermissions(file("server.sh"), QFile::ReadOwner | QFile::ExeOwner);
        launch_.program = file("server.sh");
    }
    QString file(const char* name) const { return QDir(dir_.path()).filePath(QString::fromLatin1(name)); }
    // The server adds its pid before it handles a request, so the last line names the child that
    // took the latest one, even if that request failed. Empty when there is no file yet.
    QByteArray lastPid()
    {
        QFile f(file("pids"));
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().split('\n').last() : QByteArray();
    }

    QTemporaryDir dir_;
    SubprocessSpec launch_;
    // Workers are local to the test bodies and get this object's address, so it outlives them.
    Registry registry_;
};

}  // namespace

TEST_F(ToolWorkerTest, AFailedRequestReplacesTheChildAndTheNextOneSucceeds)
{
    ToolWorker worker(launch_, QStringLiteral("server"), &registry_, nullptr);
    int status = -1;
    ASSERT_EQ(worker.request(dir_.path(), {QStringLiteral("ok")}, 2000, {}, &status), ToolWorker::Outcome::Answered);
    EXPECT_EQ(status, 0);
    const QByteArray first = lastPid();
    ASSERT_EQ(worker.request(dir_.path(), {QStringLiteral("slow")}, 3000, {}, &status), ToolWorker::Outcome::Answered);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(lastPid(), first);  // loaded once
    EXPECT_EQ(registry_.count(), 1);

    struct Case {
        const char* request;
        ToolWorker::Outcome outcome;
    };
    // Three ways to lose the child: it stays silent past the limit, it dies by its own signal, or
    // it is killed from outside.
    for (const Case& c : {Case{"hang", ToolWorker::Outcome::TimedOut}, Case{"crash", ToolWorker::Outcome::Failed},
                          Case{"killed", ToolWorker::Outcome::Failed}}) {
        SCOPED_TRACE(c.request);
        // Removed so that the wait below can only be ended by a file from this round.
        QFile::remove(file("victim"));
        QElapsedTimer clock;
        clock.start();
        // Asked on another thread, because the test has to kill the child while the request is
        // still waiting.
        auto asking = std::async(std::launch::async, [&] {
            return worker.request(dir_.path(), {QString::fromLatin1(c.request)}, 800);
        });
        if (c.outcome == ToolWorker::Outcome::Failed && std::string(c.request) == "killed") {
            // Gives up at 700 ms, before the request's own limit of 800 ms. A later kill would
            // find the request already timed out and not failed.
            while (!QFile::exists(file("victim")) && clock.elapsed() < 700)
                QThread::msleep(5);
            QFile victim(file("victim"));
            ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
            ::kill(pid_t(victim.readAll().trimmed().toLongLong()), SIGKILL);
        }
        EXPECT_EQ(asking.get(), c.outcome);
        EXPECT_LT(clock.elapsed(), 2000);
        // The failed request has already given up its child and its task; the replacement starts
        // only with the next request.
        EXPECT_EQ(worker.child(), nullptr);
        EXPECT_EQ(registry_.count(), 0);
        const QByteArray failed = lastPid();
        ASSERT_EQ(worker.request(dir_.path(), {QStringLiteral("ok")}, 2000, {}, &status),
                  ToolWorker::Outcome::Answered);
        EXPECT_EQ(status, 0);
        EXPECT_NE(lastPid(), failed);
        EXPECT_EQ(registry_.count(), 1);
    }
    // The first child plus one replacement after each of the three failures.
    EXPECT_EQ(worker.started(), 4);
    worker.end();
    EXPECT_EQ(registry_.count(), 0);
}

TEST_F(ToolWorkerTest, AnAnswerStillInFlightNeverAnswersTheNextRequest)
{
    ToolWorker worker(launch_, QStringLiteral("server"), &registry_, nullptr);
    // A stop thrown from the once-a-second call leaves "slow"'s answer (7) unsent.
    EXPECT_THROW(worker.request(dir_.path(), {QStringLiteral("slow")}, 5000,
                                [] { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    int status = -1;
    // Had the old child been kept, its late 7 could be read as the answer to this request. A
    // second child answers 0 instead.
    ASSERT_EQ(worker.request(dir_.path(), {QStringLiteral("ok")}, 5000, {}, &status), ToolWorker::Outcome::Answered);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(worker.started(), 2);

    // Fields that the request form cannot carry start nothing.
    QString error;
    // In the request form an empty field marks the end of the arguments, so an empty argument
    // cannot be sent. It is refused with a reason, and the count of started children stays at 2.
    EXPECT_EQ(worker.request(dir_.path(), {QString()}, 1000, {}, nullptr, &error), ToolWorker::Outcome::Failed);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(worker.started(), 2);
}
