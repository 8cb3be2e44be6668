/*
 * Exercises a case history kept in memory and written through to history.plist, checking both
 * sides after each change. The main fixture gives each test its own temporary folder and a store
 * that asks a callback for that folder, and helpers read the file directly so that the store's own
 * view is not taken as proof. Several tests open more stores on the same folder to stand for other
 * running instances, where a write has to merge with what is on disk under a lock file. Others put
 * damaged, oversized or blocked files in place first, then check what is refused, set aside or
 * held back for the next write. Two small tests at the end cover static helpers that need no
 * folder.
 */
#include "app/History.h"
#include "platform/foundation/PropertyList.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Each test gets a fresh instance, so no history carries over from one test to the next. The
// folder and whatever is left in it go away with the QTemporaryDir.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString folder() const { return dir.path(); }
    QString file() const { return dir.filePath(QStringLiteral("history.plist")); }
    // The callback reads dir, which is declared later and so constructed after this member. It
    // gives a usable path only once the fixture is fully built.
    HistoryStore store{[this] { return folder(); }};
    // Builds the smallest findings list the tests need: one map with a name and a fixed relevance.
    // Because the result depends on the name alone, a stored list can be compared with a second
    // call using the same name.
    static QVariantList findings(const QString& name)
    {
        return {QVariantMap{{QStringLiteral("FindingNameKey"), name}, {QStringLiteral("FindingRelevanceKey"), 1.0}}};
    }
    // Fills the store so that the index of a case equals the number in its path: index 2 is
    // /m/2.mov in folder /k/2. The later index checks rely on this. A failed ASSERT here leaves
    // this helper but not the calling test.
    void addFive()
    {
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(store.addCaseToHistory(QStringLiteral("/m/%1.mov").arg(i), QStringLiteral("/k/%1").arg(i),
                                               findings(QString::number(i))));
    }
    // Goes to the file, not the store, and keeps the order of the cases. A top level that is no
    // map, or cases that are no list, turn into an empty list, while a case without a path gives
    // an empty string.
    QStringList pathsOnDisk() const
    {
        QStringList out;
        for (const QVariant& c : plist::readFile(file()).toMap().value(HistoryCasesKey).toList())
            out.append(c.toMap().value(HistoryFileKey).toString());
        return out;
    }
    QTemporaryDir dir;
};

TEST_F(HistoryTest, ACaseIsWrittenThroughWithItsFiveKeys)
{
    ASSERT_TRUE(store.addCaseToHistory(QStringLiteral("/m/a.mov"), QStringLiteral("/k/a"), findings(QStringLiteral("x"))));
    const QVariantMap c = plist::readFile(file()).toMap().value(HistoryCasesKey).toList().value(0).toMap();
    // QVariantMap returns its keys sorted, so the expected list must be in the order of the key
    // texts. HistoryCasesKey serves twice: at the top of the file it holds the list of cases, and
    // inside one case it holds the folder passed as the second argument.
    EXPECT_EQ(c.keys(), (QStringList{HistoryCasesKey, HistoryFileKey, HistoryFindingsKey, HistoryTimeKey, HistoryVersionKey}));
    EXPECT_EQ(c.value(HistoryVersionKey).toString(), QStringLiteral("Case-1"));
    EXPECT_EQ(c.value(HistoryCasesKey).toString(), QStringLiteral("/k/a"));
    EXPECT_EQ(c.value(HistoryFindingsKey).toList(), findings(QStringLiteral("x")));
    // The time is stored as text with an explicit offset from UTC, in the form 2026-01-01 10:00:00
    // +0000. Only the shape is checked, since the value depends on the clock.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}$"))
                    .match(c.value(HistoryTimeKey).toString())
                    .hasMatch())
        << c.value(HistoryTimeKey).toString().toStdString();
}

TEST_F(HistoryTest, ACaseForAnItemAlreadyThereReplacesItInPlace)
{
    addFive();
    ASSERT_TRUE(store.addCaseToHistory(QStringLiteral("/m/2.mov"), QStringLiteral("/k/2"), findings(QStringLiteral("again"))));
    EXPECT_EQ(store.historyCount(), 5);
    int index = -1;
    const auto found = store.historyCaseWithPath(QStringLiteral("/m/2.mov"), &index);
    ASSERT_TRUE(found);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(found->value(HistoryFindingsKey).toList(), findings(QStringLiteral("again")));
    // A value that is neither -1 nor the real index 2, so that any write to it on a failed lookup
    // would show.
    index = 7;
    EXPECT_FALSE(store.historyCaseWithPath(QStringLiteral("/m/2.MOV"), &index)) << "exact path equality";
    EXPECT_EQ(index, 7) << "the index is left alone when nothing is found";
}

TEST_F(HistoryTest, IndexesOutsideTheListAnswerNothing)
{
    addFive();
    // With five cases the valid indexes are 0 to 4, so -1 and 5 are the nearest ones outside on
    // either side.
    EXPECT_FALSE(store.historyAtIndex(-1));
    EXPECT_FALSE(store.historyAtIndex(5));
    ASSERT_TRUE(store.historyAtIndex(4));
    EXPECT_EQ(store.historyAtIndex(4)->value(HistoryFileKey).toString(), QStringLiteral("/m/4.mov"));
}

TEST_F(HistoryTest, RemovingIndexesKeepsTheOthersInOrderInMemoryAndInTheFile)
{
    addFive();
    // Both indexes refer to the list as it was before the call, in whatever order they are given.
    // Taking out 1 and then applying 3 to the shortened list would remove /m/4.mov instead of
    // /m/3.mov.
    ASSERT_TRUE(store.removeFromHistory({3, 1}));
    const QStringList left{QStringLiteral("/m/0.mov"), QStringLiteral("/m/2.mov"), QStringLiteral("/m/4.mov")};
    QStringList inMemory;
    for (const QVariant& c : store.allCases())
        inMemory.append(c.toMap().value(HistoryFileKey).toString());
    EXPECT_EQ(inMemory, left);
    EXPECT_EQ(pathsOnDisk(), left);
}

TEST_F(HistoryTest, ACaseWithoutItsItemOrFolderIsNotRecorded)
{
    // Leaving out an incomplete case counts as success, not as a failed write. The caller gets
    // true, and the file is not even created.
    EXPECT_TRUE(store.addCaseToHistory(QString(), QStringLiteral("/k/a"), findings(QStringLiteral("x"))));
    EXPECT_TRUE(store.addCaseToHistory(QStringLiteral("/m/a.mov"), QString(), findings(QStringLiteral("x"))));
    EXPECT_EQ(store.historyCount(), 0);
    EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(HistoryTest, TheHistoryIsReadBackAndEntriesThatDoNotFitAreSkipped)
{
    addFive();
    // A second store on the same folder shares no memory with the first, so what it shows after
    // the refresh must have come from the file.
    HistoryStore again([this] { return folder(); });
    again.refreshHistoryFromFile();
    EXPECT_EQ(again.allCases(), store.allCases());

    const QVariantMap good = store.historyAtIndex(0).value();
    // Each variant differs from the good case in one respect, so a skipped entry points to a
    // single rule: the path must be present and be text, the findings must be a list, and the
    // folder must be present.
    QVariantMap noPath = good, numberPath = good, findingsText = good, noFolder = good;
    noPath.remove(HistoryFileKey);
    numberPath[HistoryFileKey] = 12;
    findingsText[HistoryFindingsKey] = QStringLiteral("x");
    noFolder.remove(HistoryCasesKey);
    // The good case stands in the middle, with bad entries on both sides. This shows that reading
    // goes on past an entry that does not fit instead of stopping there.
    ASSERT_TRUE(plist::writeFile(file(), QVariantMap{{HistoryCasesKey, QVariantList{noPath, QStringLiteral("case"), good,
                                                                                    numberPath, findingsText, noFolder}}}));
    again.refreshHistoryFromFile();
    ASSERT_EQ(again.historyCount(), 1);
    EXPECT_EQ(again.historyAtIndex(0).value(), good);

    struct Damage {
        const char* what;
        QByteArray bytes;
    };
    for (const Damage& d : {Damage{"not a property list", "\x00\x01garbage"},
                            Damage{"a list at the top", plist::serialize(QVariantList{good})},
                            Damage{"cases that are no list", plist::serialize(QVariantMap{{HistoryCasesKey, good}})},
                            Damage{"cut short", plist::serialize(QVariantMap{{HistoryCasesKey, QVariantList{good}}}).left(200)}}) {
        SCOPED_TRACE(d.what);
        ASSERT_TRUE(writeTestFile(file(), d.bytes));
        // From the second round on, the store still holds /m/new.mov from the round before. A
        // count of 0 therefore also shows that a failed read clears the memory instead of keeping
        // the old list.
        again.refreshHistoryFromFile();
        EXPECT_EQ(again.historyCount(), 0);
        // The next change writes a whole, readable file.
        ASSERT_TRUE(again.addCaseToHistory(QStringLiteral("/m/new.mov"), QStringLiteral("/k/new"), findings(QStringLiteral("n"))));
        EXPECT_EQ(pathsOnDisk(), QStringList{QStringLiteral("/m/new.mov")});
    }
}

TEST_F(HistoryTest, AFailedWriteKeepsTheChangeForTheNextWrite)
{
    // A folder in the file's place: the rename over it fails, as root too.
    ASSERT_TRUE(QDir().mkdir(file()));
    QString error;
    EXPECT_FALSE(store.addCaseToHistory(QStringLiteral("/m/a.mov"), QStringLiteral("/k/a"), findings(QStringLiteral("x")), &error));
    EXPECT_EQ(error, QStringLiteral("Could not write history.plist"));
    EXPECT_EQ(store.historyCount(), 1);
    // QDir::Files leaves out directories, so the folder standing in for history.plist is not
    // listed. The lock file is expected to stay behind after a write, even a failed one.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files), QStringList{QStringLiteral("history.plist.lock")})
        << "no temporary file is left";
    ASSERT_TRUE(QDir().rmdir(file()));
    // No new change is made here. The flush has to write the case that memory kept from the failed
    // attempt.
    ASSERT_TRUE(store.flushHistory());
    EXPECT_EQ(pathsOnDisk(), QStringList{QStringLiteral("/m/a.mov")});
}

// ---------------------------------------------------------------- instances sharing the file

// The lines the store writes to the log while it lives.
class LogLines {
public:
    // Qt takes a plain function pointer as message handler, with no room for an object, which is
    // why the collected lines are static. Two objects alive at once would share them, so keep to
    // one at a time.
    LogLines() { previous_ = qInstallMessageHandler(&LogLines::take); }
    ~LogLines()
    {
        // The old handler goes back first, so that messages logged from then on no longer reach
        // the list. Clearing it afterwards lets the next object start empty.
        qInstallMessageHandler(previous_);
        QMutexLocker lock(&mutex());
        lines().clear();
    }
    // Returns a copy made under the lock, so the caller can go through it while other threads
    // still log.
    QStringList all() const
    {
        QMutexLocker lock(&mutex());
        return lines();
    }

private:
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
    // May be called from whichever thread logs, hence the lock. Lines are collected without regard
    // to their type and are not passed on to the previous handler, so they stay out of the normal
    // output meanwhile.
    static void take(QtMsgType, const QMessageLogContext&, const QString& line)
    {
        QMutexLocker lock(&mutex());
        lines().append(line);
    }
    QtMessageHandler previous_ = nullptr;
};

// "item=findings name" for every case, the way the cases stand.
QStringList itemsAndFindings(const QVariantList& cases)
{
    // Only the name of the first finding is used, which is enough because findings() makes lists
    // of one.
    QStringList out;
    for (const QVariant& c : cases)
        out.append(c.toMap().value(HistoryFileKey).toString() + QLatin1Char('=') +
                   c.toMap().value(HistoryFindingsKey).toList().value(0).toMap().value(QStringLiteral("FindingNameKey")).toString());
    return out;
}

TEST_F(HistoryTest, InstancesSharingTheFileKeepWhatTheOthersRecordedAndRemoved)
{
    // Each step: the store A or B records an item (with a findings name), removes
    // the item as it sees it, or reads the file again (as an instance starting).
    enum Op { Add, Remove, Start };
    // Start needs neither text and Remove needs no findings, so those are left empty in the steps
    // below.
    struct Step {
        char store;
        Op op;
        const char* item;
        const char* findings;
    };
    struct Scenario {
        const char* what;
        std::vector<Step> steps;
        QStringList file;  // the cases on disk at the end, and in the last writer
    };
    // The order in the expected lists matters as much as the content. In the fourth scenario A
    // knows /m/x with findings 1 while B has since recorded it with "again"; A's removal applies
    // to the case A knew, so B's later one stays. In the fifth, A's own view of /m/x is out of
    // date when it adds /m/z, yet the file must keep B's newer findings at the first position.
    const std::vector<Scenario> scenarios{
        {"both record",
         {{'A', Start, "", ""}, {'B', Start, "", ""}, {'A', Add, "/m/x", "1"}, {'B', Add, "/m/y", "1"}},
         {"/m/x=1", "/m/y=1"}},
        {"the instance started first records last",
         {{'A', Start, "", ""}, {'B', Start, "", ""}, {'B', Add, "/m/y", "1"}, {'A', Add, "/m/x", "1"}},
         {"/m/y=1", "/m/x=1"}},
        {"a case removed elsewhere stays removed",
         {{'A', Add, "/m/x", "1"}, {'A', Add, "/m/y", "1"}, {'B', Start, "", ""}, {'A', Remove, "/m/y", ""},
          {'B', Add, "/m/z", "1"}},
         {"/m/x=1", "/m/z=1"}},
        {"removing keeps the item's later case from elsewhere",
         {{'A', Add, "/m/x", "1"}, {'B', Start, "", ""}, {'B', Add, "/m/x", "again"}, {'A', Remove, "/m/x", ""}},
         {"/m/x=again"}},
        {"a case recorded again elsewhere is replaced in place",
         {{'A', Add, "/m/x", "1"}, {'A', Add, "/m/y", "1"}, {'B', Start, "", ""}, {'B', Add, "/m/x", "again"},
          {'A', Add, "/m/z", "1"}},
         {"/m/x=again", "/m/y=1", "/m/z=1"}},
        {"each removes one",
         {{'A', Add, "/m/x", "1"}, {'A', Add, "/m/y", "1"}, {'B', Start, "", ""}, {'A', Remove, "/m/x", ""},
          {'B', Remove, "/m/y", ""}},
         {}},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.what);
        // Each scenario starts without a history file and with two new stores. A store that has no
        // Start step makes its first change without having read the file.
        QFile::remove(file());
        std::map<char, HistoryStore> stores;
        stores.emplace('A', HistoryStore([this] { return folder(); }));
        stores.emplace('B', HistoryStore([this] { return folder(); }));
        char lastWriter = 0;
        for (const Step& step : sc.steps) {
            HistoryStore& s = stores.at(step.store);
            const QString item = QString::fromLatin1(step.item);
            if (step.op == Start) {
                s.refreshHistoryFromFile();
                continue;
            }
            if (step.op == Add) {
                ASSERT_TRUE(s.addCaseToHistory(item, QStringLiteral("/k") + item, findings(QString::fromLatin1(step.findings))));
            } else {
                // The index comes from this store's own view, which may be behind the file. In the
                // last scenario B finds /m/y at index 1, although A's removal has already moved it
                // to index 0 on disk, so the store must match the case itself and not its
                // position.
                int index = -1;
                ASSERT_TRUE(s.historyCaseWithPath(item, &index)) << step.store << " sees " << step.item;
                ASSERT_TRUE(s.removeFromHistory({index}));
            }
            // Reached only after a change, since Start continues above. Only this store is
            // compared with the file at the end, because the other may not have seen the last
            // change yet.
            lastWriter = step.store;
        }
        QStringList expected;
        for (const QString& e : sc.file)
            expected.append(e);
        EXPECT_EQ(itemsAndFindings(plist::readFile(file()).toMap().value(HistoryCasesKey).toList()), expected);
        EXPECT_EQ(itemsAndFindings(stores.at(lastWriter).allCases()), expected) << "the last writer shows the file";
    }
}

TEST_F(HistoryTest, ConcurrentWritersKeepEveryCase)
{
    // Several stores of one file, all started before any write, recording at once.
    constexpr int writers = 4, casesEach = 15;
    std::vector<std::unique_ptr<HistoryStore>> stores;
    for (int w = 0; w < writers; ++w) {
        stores.push_back(std::make_unique<HistoryStore>([this] { return folder(); }));
        // Every store reads before any thread runs, so each begins with an empty view. Cases from
        // the other writers can then survive only if a write takes in what is on disk at that
        // moment.
        stores.back()->refreshHistoryFromFile();
    }
    // One slot per thread. Each thread touches only its own store and its own slot, so the test
    // needs no lock, and the counts are read after the joins.
    std::vector<int> failures(writers, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < casesEach; ++i)
                if (!stores[w]->addCaseToHistory(QStringLiteral("/m/%1-%2.mov").arg(w).arg(i), QStringLiteral("/k/%1-%2").arg(w).arg(i),
                                                 findings(QString::number(i))))
                    ++failures[w];
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(writers, 0));
    QStringList expected;
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < casesEach; ++i)
            expected.append(QStringLiteral("/m/%1-%2.mov").arg(w).arg(i));
    // How the writers interleave differs from run to run, so the full set of 60 paths is compared
    // sorted. Text sorting puts 0-10 before 0-2, which does no harm as both lists are sorted the
    // same way.
    QStringList onDisk = pathsOnDisk();
    onDisk.sort();
    expected.sort();
    EXPECT_EQ(onDisk, expected);
    // Each writer's own cases stand in the order it recorded them.
    const QStringList order = pathsOnDisk();
    for (int w = 0; w < writers; ++w) {
        // The dash in the pattern ends the writer's number, and filter() keeps the order of the
        // file. What remains is one writer's cases as they stand on disk.
        const QStringList mine = order.filter(QRegularExpression(QStringLiteral("^/m/%1-").arg(w)));
        for (int i = 0; i < mine.size(); ++i)
            EXPECT_EQ(mine[i], QStringLiteral("/m/%1-%2.mov").arg(w).arg(i));
    }
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files), (QStringList{QStringLiteral("history.plist"), QStringLiteral("history.plist.lock")}))
        << "no temporary file is left";
}

TEST_F(HistoryTest, ALockThatCannotBeHadFailsTheWriteWithoutHangingOrWritingOver)
{
    addFive();
    // Parsed and serialized again, so the later comparison is about content and not about the
    // exact bytes in the file.
    const QByteArray before = plist::serialize(plist::readFile(file()));
    const QString lock = file() + QStringLiteral(".lock");
    // Nothing exists at this path, so the link made below dangles. Opening it with creation
    // allowed and following the link would make this file, which is what the check for it detects.
    const QString target = dir.filePath(QStringLiteral("through-the-link"));
    enum Planted { HeldElsewhere, Fifo, Link };
    for (const Planted planted : {HeldElsewhere, Fifo, Link}) {
        SCOPED_TRACE(planted);
        // Clears what the previous round, or the store itself, left at the lock path. For a link
        // this removes the link and not its target.
        QFile::remove(lock);
        int holder = -1;
        if (planted == HeldElsewhere) {
            holder = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(holder, 0);
            // An flock belongs to the open file description, so this descriptor shuts out the
            // store's own open of the same file even within one process. It can therefore play the
            // part of another instance.
            ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        } else if (planted == Fifo) {
            // Opening a FIFO can block until the other end is opened, and nobody opens it here. A
            // store that waited for that would hang the test.
            ASSERT_EQ(::mkfifo(QFile::encodeName(lock).constData(), 0600), 0);
        } else {
            ASSERT_TRUE(QFile::link(target, lock));
        }
        QString error;
        EXPECT_FALSE(store.addCaseToHistory(QStringLiteral("/m/new.mov"), QStringLiteral("/k/new"), findings(QStringLiteral("n")), &error));
        EXPECT_EQ(error, QStringLiteral("Could not write history.plist"));
        EXPECT_EQ(plist::serialize(plist::readFile(file())), before) << "the file is left as it was";
        // Still 6 in the second and third rounds, because the same item is added each time and
        // replaces the case kept from the round before.
        EXPECT_EQ(store.historyCount(), 6) << "the store keeps the change";
        EXPECT_FALSE(QFileInfo::exists(target)) << "nothing is made through a link";
        // Closing the only descriptor also releases the lock. In the other two rounds holder is
        // still -1 and there is nothing to close.
        if (holder >= 0)
            ::close(holder);
    }
    // Once the lock can be had, the change kept is written.
    QFile::remove(lock);
    ASSERT_TRUE(store.flushHistory());
    EXPECT_EQ(pathsOnDisk().value(5), QStringLiteral("/m/new.mov"));
    EXPECT_EQ(pathsOnDisk().size(), 6);
}

// A history of `count` cases whose findings carry `padding` bytes of text each.
QByteArray historyOf(int count, int padding, const QString& prefix = QStringLiteral("/old/"))
{
    QVariantList cases;
    // The time and the other texts are fixed as well, so the size depends only on the arguments
    // and the sizes worked out from it are repeatable.
    const QString text(padding, QLatin1Char('x'));
    for (int i = 0; i < count; ++i)
        cases.append(QVariantMap{{HistoryFileKey, prefix + QString::number(i)},
                                 {HistoryFindingsKey, QVariantList{QVariantMap{{QStringLiteral("FindingNameKey"), text}}}},
                                 {HistoryVersionKey, QStringLiteral("Case-1")},
                                 {HistoryTimeKey, QStringLiteral("2026-01-01 10:00:00 +0000")},
                                 {HistoryCasesKey, QStringLiteral("/k/") + QString::number(i)}});
    return plist::serialize(QVariantMap{{HistoryCasesKey, cases}});
}

TEST_F(HistoryTest, AHistoryFileThatCannotServeIsKeptAsideAndTheHistoryStartsEmpty)
{
    // Just over the size read, a readable history all the same; and bytes that hold no history.
    const QByteArray huge = historyOf(int(HistoryStore::kMaxFileBytes / 4096) + 1, 4000);
    ASSERT_GT(huge.size(), HistoryStore::kMaxFileBytes);
    // Shows that the content is readable, which leaves the size as the only reason for setting the
    // file aside.
    ASSERT_TRUE(plist::parse(huge).isValid());
    struct Case {
        const char* what;
        QByteArray bytes;
        const char* aside;
        const char* logged;
    };
    for (const Case& c : {Case{"too large", huge, "history.plist.too-large", "history.plist is larger than 8 MiB"},
                          Case{"no property list", "\x00\x01garbage", "history.plist.damaged", "history.plist holds no history"}}) {
        SCOPED_TRACE(c.what);
        const QString aside = dir.filePath(QString::fromLatin1(c.aside));
        // Read at start-up: nothing of it in memory, and the file kept whole under another name.
        {
            // The inner block limits the capture to this one refresh, so exactly one line is
            // expected. The collected lines are cleared when the block ends.
            LogLines log;
            ASSERT_TRUE(writeTestFile(file(), c.bytes));
            store.refreshHistoryFromFile();
            EXPECT_EQ(store.historyCount(), 0);
            const QStringList lines = log.all();
            ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
            // The start names the reason and the end names where the file went. Whatever stands
            // between the two is left open.
            EXPECT_TRUE(lines[0].startsWith(QString::fromLatin1(c.logged))) << lines[0].toStdString();
            EXPECT_TRUE(lines[0].endsWith(QStringLiteral("the history starts empty; the file is kept as ") + aside))
                << lines[0].toStdString();
        }
        // The file is moved away and not copied, which leaves the name free for the next write.
        EXPECT_FALSE(QFileInfo::exists(file()));
        QFile kept(aside);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), c.bytes);
        ASSERT_TRUE(store.addCaseToHistory(QStringLiteral("/m/new.mov"), QStringLiteral("/k/new"), findings(QStringLiteral("n"))));
        EXPECT_EQ(pathsOnDisk(), QStringList{QStringLiteral("/m/new.mov")});

        // Put in place by someone else before a change: kept aside too, beside the first.
        ASSERT_TRUE(writeTestFile(file(), c.bytes));
        // The store still holds /m/new.mov in memory, but that case was already written and is no
        // longer a pending change. When the replaced file turns out to be unusable, only the new
        // addition goes into the fresh one.
        ASSERT_TRUE(store.addCaseToHistory(QStringLiteral("/m/next.mov"), QStringLiteral("/k/next"), findings(QStringLiteral("n"))));
        EXPECT_EQ(pathsOnDisk(), QStringList{QStringLiteral("/m/next.mov")}) << "only this store's change is applied";
        QFile second(aside + QStringLiteral("-2"));
        ASSERT_TRUE(second.open(QIODevice::ReadOnly));
        EXPECT_EQ(second.readAll(), c.bytes);
        // The earlier readAll() left the position at the end, so without this the second read
        // would return nothing.
        ASSERT_TRUE(kept.seek(0));
        EXPECT_EQ(kept.readAll(), c.bytes) << "the first one kept stays as it was";
        // Removes both kept files and the history, then lets the store read that absence, so that
        // the next round begins empty.
        QFile::remove(aside);
        QFile::remove(aside + QStringLiteral("-2"));
        QFile::remove(file());
        store.refreshHistoryFromFile();
    }
}

TEST_F(HistoryTest, AChangeThatWouldMakeTheFileTooLargeIsRefused)
{
    // A history just under the size read; a case with large findings would pass it.
    const qint64 perCase = historyOf(2, 4000).size() - historyOf(1, 4000).size();
    // Four cases fewer than would fit by that measure leave room for the wrapping and for the
    // longer numbers of later cases. The gap stays far below the 65536 bytes of text added further
    // down.
    const QByteArray full = historyOf(int(HistoryStore::kMaxFileBytes / perCase) - 4, 4000);
    ASSERT_LT(full.size(), HistoryStore::kMaxFileBytes);
    ASSERT_TRUE(writeTestFile(file(), full));
    store.refreshHistoryFromFile();
    const int count = store.historyCount();
    ASSERT_GT(count, 0);
    QString error;
    EXPECT_FALSE(store.addCaseToHistory(QStringLiteral("/m/big.mov"), QStringLiteral("/k/big"),
                                        findings(QString(64 * 1024, QLatin1Char('y'))), &error));
    EXPECT_EQ(error, QStringLiteral("Could not write history.plist"));
    QFile onDisk(file());
    ASSERT_TRUE(onDisk.open(QIODevice::ReadOnly));
    // Compared byte for byte: the refusal must come before anything is written over the old file.
    EXPECT_EQ(onDisk.readAll(), full);
    // Removing old cases makes the room.
    ASSERT_TRUE(store.removeFromHistory({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
    // The refused case stayed in memory as a pending change and goes out together with the
    // removal. The count was taken before it was added, hence minus 20 and plus 1. The 20 cases
    // removed carry 80000 bytes of padding, more than the 65536 the new one needs.
    EXPECT_EQ(pathsOnDisk().size(), count - 20 + 1);
    EXPECT_EQ(pathsOnDisk().last(), QStringLiteral("/m/big.mov"));
}

TEST(HistoryServices, ReadableSizes)
{
    struct Case {
        qint64 bytes;
        const char* text;
    };
    // Below 1 GB the size is the number of whole megabytes plus one, so 1048575 gives 0 + 1 and
    // 1048576 gives 1 + 1. From 1073741824 on it is a fraction with two decimals: 1610612736 /
    // 1073741824 = 1.50. A negative size reads the same as 0.
    for (const Case& c : {Case{0, "1 MB"}, Case{1048575, "1 MB"}, Case{1048576, "2 MB"}, Case{1073741823, "1024 MB"},
                          Case{1073741824, "1.00 GB"}, Case{1610612736, "1.50 GB"}, Case{-5, "1 MB"}}) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(HistoryStore::readableSize(c.bytes).toStdString(), c.text);
    }
}

TEST(HistoryServices, TheNextWindowNumberIsTheSmallestFreeOne)
{
    EXPECT_EQ(HistoryStore::nextAvailableDiscriminator({}), 1);
    // The gap at 3 is filled before counting on past 4. The case after it has no gap and is given
    // out of order, so the next number is 3 again and the order of the names plays no part.
    EXPECT_EQ(HistoryStore::nextAvailableDiscriminator({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("4")}), 3);
    EXPECT_EQ(HistoryStore::nextAvailableDiscriminator({QStringLiteral("2"), QStringLiteral("1")}), 3);
}

}  // namespace
