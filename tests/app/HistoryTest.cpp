#include "History.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString folder() const { return dir.path(); }
    QString file() const { return dir.filePath(QStringLiteral("history.plist")); }
    HistoryStore store{[this] { return folder(); }};
    static QVariantList findings(const QString& name)
    {
        return {QVariantMap{{QStringLiteral("FindingNameKey"), name}, {QStringLiteral("FindingRelevanceKey"), 1.0}}};
    }
    void addFive()
    {
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(store.addCaseToHistory(QStringLiteral("/m/%1.mov").arg(i), QStringLiteral("/k/%1").arg(i),
                                               findings(QString::number(i))));
    }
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
    EXPECT_EQ(c.keys(), (QStringList{HistoryCasesKey, HistoryFileKey, HistoryFindingsKey, HistoryTimeKey, HistoryVersionKey}));
    EXPECT_EQ(c.value(HistoryVersionKey).toString(), QStringLiteral("Case-1"));
    EXPECT_EQ(c.value(HistoryCasesKey).toString(), QStringLiteral("/k/a"));
    EXPECT_EQ(c.value(HistoryFindingsKey).toList(), findings(QStringLiteral("x")));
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
    index = 7;
    EXPECT_FALSE(store.historyCaseWithPath(QStringLiteral("/m/2.MOV"), &index)) << "exact path equality";
    EXPECT_EQ(index, 7) << "the index is left alone when nothing is found";
}

TEST_F(HistoryTest, IndexesOutsideTheListAnswerNothing)
{
    addFive();
    EXPECT_FALSE(store.historyAtIndex(-1));
    EXPECT_FALSE(store.historyAtIndex(5));
    ASSERT_TRUE(store.historyAtIndex(4));
    EXPECT_EQ(store.historyAtIndex(4)->value(HistoryFileKey).toString(), QStringLiteral("/m/4.mov"));
}

TEST_F(HistoryTest, RemovingIndexesKeepsTheOthersInOrderInMemoryAndInTheFile)
{
    addFive();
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
    EXPECT_TRUE(store.addCaseToHistory(QString(), QStringLiteral("/k/a"), findings(QStringLiteral("x"))));
    EXPECT_TRUE(store.addCaseToHistory(QStringLiteral("/m/a.mov"), QString(), findings(QStringLiteral("x"))));
    EXPECT_EQ(store.historyCount(), 0);
    EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(HistoryTest, TheHistoryIsReadBackAndEntriesThatDoNotFitAreSkipped)
{
    addFive();
    HistoryStore again([this] { return folder(); });
    again.refreshHistoryFromFile();
    EXPECT_EQ(again.allCases(), store.allCases());

    const QVariantMap good = store.historyAtIndex(0).value();
    QVariantMap noPath = good, numberPath = good, findingsText = good, noFolder = good;
    noPath.remove(HistoryFileKey);
    numberPath[HistoryFileKey] = 12;
    findingsText[HistoryFindingsKey] = QStringLiteral("x");
    noFolder.remove(HistoryCasesKey);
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
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files), QStringList{}) << "no temporary file is left";
    ASSERT_TRUE(QDir().rmdir(file()));
    ASSERT_TRUE(store.flushHistory());
    EXPECT_EQ(pathsOnDisk(), QStringList{QStringLiteral("/m/a.mov")});
}

TEST(HistoryServices, ReadableSizes)
{
    struct Case {
        qint64 bytes;
        const char* text;
    };
    for (const Case& c : {Case{0, "1 MB"}, Case{1048575, "1 MB"}, Case{1048576, "2 MB"}, Case{1073741823, "1024 MB"},
                          Case{1073741824, "1.00 GB"}, Case{1610612736, "1.50 GB"}, Case{-5, "1 MB"}}) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(HistoryStore::readableSize(c.bytes).toStdString(), c.text);
    }
}

TEST(HistoryServices, TheNextWindowNumberIsTheSmallestFreeOne)
{
    EXPECT_EQ(HistoryStore::nextAvailableDiscriminator({}), 1);
    EXPECT_EQ(HistoryStore::nextAvailableDiscriminator({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("4")}), 3);
    EXPECT_EQ(HistoryStore::nextAvailableDiscriminator({QStringLiteral("2"), QStringLiteral("1")}), 3);
}

}  // namespace
