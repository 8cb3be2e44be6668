// Workers started through a fork server: each is forked from a server loaded
// with the worker's own launch, so it sees exactly the environment that launch
// asks for, also while servers for other environments are running.
#include "platform/foundation/ToolWorker.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace {

using Environment = QMap<QByteArray, QByteArray>;

// Cuts each entry at its first '=', so "A=b=c" gives A the value "b=c". An entry with no '=' or
// with nothing before it is dropped, which also covers the empty piece after a closing NUL. If a
// name comes twice, the later value wins.
Environment parse(const QList<QByteArray>& entries)
{
    Environment out;
    for (const QByteArray& e : entries) {
        const qsizetype eq = e.indexOf('=');
        if (eq > 0)
            out.insert(e.left(eq), e.mid(eq + 1));
    }
    return out;
}

// Reads the live environment, so variables set with qputenv before the call are included.
Environment ours()
{
    QList<QByteArray> entries;
    for (char** e = environ; *e; ++e)
        entries << QByteArray(*e);
    return parse(entries);
}

// Sets a variable of this process for the test's length.
struct ScopedVariable {
    // Only the pointer is kept, so the name must outlive the object, as a string literal does. The
    // destructor unsets the variable and does not bring back an earlier value.
    ScopedVariable(const char* name, const QByteArray& value) : name_(name) { qputenv(name, value); }
    ~ScopedVariable() { qunsetenv(name_); }
    const char* name_;
};

}  // namespace

TEST(ForkServer, AWorkerSeesExactlyTheEnvironmentItsLaunchAsksFor)
{
    const ScopedVariable kept("KESTROVA_TEST_KEPT", "kept");
    const ScopedVariable dropped("KESTROVA_TEST_DROPPED", "gone");
    const QByteArrayList names{"KESTROVA_TEST_KEPT", "KESTROVA_TEST_DROPPED", "KESTROVA_TEST_SET"};
    struct Case {
        const char* what;
        QStringList set, unset;
        Environment seen;  // of the three variables above
    };
    // In the first case KEPT is inherited, DROPPED is taken away and SET is added, so two of the
    // three names remain. The third case also unsets SET, which this process never had, and that
    // must change nothing.
    const Case cases[] = {
        {"one set, one unset", {"KESTROVA_TEST_SET=one"}, {"KESTROVA_TEST_DROPPED"},
         {{"KESTROVA_TEST_KEPT", "kept"}, {"KESTROVA_TEST_SET", "one"}}},
        {"one set anew, one replaced", {"KESTROVA_TEST_SET=two", "KESTROVA_TEST_KEPT=replaced"}, {},
         {{"KESTROVA_TEST_KEPT", "replaced"}, {"KESTROVA_TEST_DROPPED", "gone"}, {"KESTROVA_TEST_SET", "two"}}},
        {"two unset, one of them not there", {}, {"KESTROVA_TEST_KEPT", "KESTROVA_TEST_SET"},
         {{"KESTROVA_TEST_DROPPED", "gone"}}},
        {"no change", {}, {}, {{"KESTROVA_TEST_KEPT", "kept"}, {"KESTROVA_TEST_DROPPED", "gone"}}},
    };
    // Taken while both scoped variables are set, then stripped of the three tested names, leaving
    // what every worker must inherit unchanged.
    Environment others = ours();
    for (const QByteArray& name : names)
        others.remove(name);

    // All the workers live at once: each launch has a server of its own.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::vector<std::unique_ptr<ToolWorker>> workers;
    for (const Case& c : cases) {
        SubprocessSpec launch;
        launch.program = QStringLiteral(KESTROVA_PLATFORM_TEST_TOOL);
        launch.arguments = {QStringLiteral("--serve")};
        launch.setEnvironment = c.set;
        launch.unsetEnvironment = c.unset;
        workers.push_back(std::make_unique<ToolWorker>(launch, QStringLiteral("tool"), nullptr, nullptr,
                                                       QStringList{QStringLiteral("--fork-server")}));
        // Every worker is started before the first request goes out, so environments mixed up
        // between servers would show in the answers below.
        ASSERT_TRUE(workers.back()->start());
    }
    for (size_t i = 0; i < workers.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // A folder per worker, named by its index, keeps one worker's "environment" file from
        // being read as another's.
        const QString folder = QDir(dir.path()).filePath(QString::number(i));
        ASSERT_TRUE(QDir().mkpath(folder));
        int status = -1;
        ASSERT_EQ(workers[i]->request(folder, {QStringLiteral("run")}, 10000, {}, &status),
                  ToolWorker::Outcome::Answered);
        EXPECT_EQ(status, 0);
        QFile written(QDir(folder).filePath(QStringLiteral("environment")));
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        // The file holds NUL-separated entries: first how the worker was started, then its
        // variables. The size check makes sure that something follows that first entry.
        QList<QByteArray> entries = written.readAll().split('\0');
        ASSERT_GT(entries.size(), 1);
        EXPECT_EQ(entries.takeFirst(), QByteArray("via=fork-server"));  // not an exec of its own
        Environment seen = parse(entries);
        Environment tested;
        // take() moves the tested names out of seen, so the rest can be compared on its own. A
        // missing name stays missing instead of turning into an empty value.
        for (const QByteArray& name : names)
            if (seen.contains(name))
                tested.insert(name, seen.take(name));
        EXPECT_EQ(tested, c.seen);
        // Whole maps are compared, so one variable too many fails just as one too few does.
        EXPECT_EQ(seen, others);
    }
    for (const auto& w : workers)
        w->end();
}
