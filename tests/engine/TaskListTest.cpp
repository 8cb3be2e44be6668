// The list of what runs on behalf of a window: what the user is told, what a
// stop ends, and that it holds from any thread.
#include "engine/TaskList.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

// The sleep outlasts the 5000 ms waits further down, so a child that finishes within such a wait
// was ended by the list and did not simply run out.
SubprocessPtr sleeper()
{
    return Subprocess::start(SubprocessSpec{QStringLiteral("sleep"), {QStringLiteral("30")}});
}

TEST(TaskList, TellsTheUserOnlyTheirPhrasesAndOnlyWhileListed)
{
    struct Case {
        const char* what;
        // The whole list must come back from descriptions() in the order of registration, workers
        // included, while `told` leaves the workers out.
        QStringList registered;  // each with a child of its own
        QString told;            // "" : closing asks nothing
    };
    const QList<Case> cases = {
        {"a tool's worker, named after its rank", {"movieprobe 7"}, ""},
        {"a tool's worker beside a stage", {"movieprobe", "extracting data"}, "extracting data"},
        {"the first phrase registered", {"looking for container structures", "extracting data"},
         "looking for container structures"},
        {"nothing", {}, ""},
    };
    for (const Case& c : cases) {
        TaskList tasks;
        QList<SubprocessPtr> children;
        for (const QString& d : c.registered) {
            children.append(sleeper());
            ASSERT_TRUE(children.last());
            tasks.add(children.last(), d, nullptr);
        }
        EXPECT_EQ(tasks.userDescription(), c.told) << c.what;
        EXPECT_EQ(tasks.hasUserTask(), !c.told.isEmpty()) << c.what;
        EXPECT_EQ(tasks.descriptions(), c.registered) << c.what;
        // Ended tasks are not described.
        for (const SubprocessPtr& p : children)
            tasks.remove(p.get());
        EXPECT_EQ(tasks.userDescription(), QString()) << c.what;
        // The sleeps are killed here so that none lingers for its 30 seconds, whatever remove()
        // does to the process behind an entry.
        for (const SubprocessPtr& p : children)
            p->kill();
    }
}

TEST(TaskList, ActivitiesWithoutAProcessShareOneEntryAndEndByThemselves)
{
    TaskList tasks;
    tasks.add(nullptr, QStringLiteral("searching media"), nullptr);
    tasks.add(nullptr, QStringLiteral("scanning a disk"), nullptr);
    // Both activities were added with a null process, so the second phrase takes the place of the
    // first and a single remove(nullptr) empties the list.
    EXPECT_EQ(tasks.descriptions(), QStringList{QStringLiteral("scanning a disk")});
    EXPECT_EQ(tasks.byKey(), (QMap<QString, QString>{{QString(), QStringLiteral("scanning a disk")}}));
    tasks.remove(nullptr);
    EXPECT_FALSE(tasks.hasUserTask());
}

TEST(TaskList, AStopEndsTheChildrenOfItsOwnerOnlyAndAQuitEndsEveryOne)
{
    TaskList tasks;
    // The owners are told apart by address. Both values are 0, so a comparison by value would mix
    // them up.
    const int first = 0, second = 0;
    const SubprocessPtr a = sleeper(), b = sleeper(), kept = sleeper();
    ASSERT_TRUE(a && b && kept);
    tasks.add(a, QStringLiteral("extracting data"), &first);
    tasks.add(b, QStringLiteral("movieprobe"), &first);
    tasks.add(kept, QStringLiteral("extracting a sample"), &second);
    // From another thread, as the analysis thread stops.
    std::thread([&] { tasks.abort(&first); }).join();
    EXPECT_TRUE(a->waitForFinished(5000));
    EXPECT_TRUE(b->waitForFinished(5000));
    // Checked once a and b have ended: by then the stop has done its work, and the child of the
    // other owner still runs.
    EXPECT_TRUE(kept->isRunning());
    EXPECT_EQ(tasks.descriptions(), QStringList{QStringLiteral("extracting a sample")});
    // A null owner stands for all owners, which is how a quit reaches `kept`.
    tasks.abort(nullptr);
    EXPECT_TRUE(kept->waitForFinished(5000));
    EXPECT_TRUE(tasks.descriptions().isEmpty());
}

}  // namespace
