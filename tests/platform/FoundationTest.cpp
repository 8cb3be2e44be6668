#include "Defaults.h"
#include "FileSystem.h"
#include "Record.h"
#include "Resources.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(Record, CopiesShareTheirDataAndListsHoldTheSameRecords)
{
    Record live = Record::make({{QStringLiteral("FindingNameKey"), QStringLiteral("Repair")}});
    const RecordList list{live};
    const RecordList snapshot = list;
    live.setValue(QStringLiteral("FindingSizeKey"), QStringLiteral("12 min"));
    EXPECT_EQ(snapshot.first().string(QStringLiteral("FindingSizeKey")), QStringLiteral("12 min"));
    EXPECT_TRUE(snapshot.first() == live);
    EXPECT_FALSE(Record::make(live.toMap()) == live);  // same contents, another record

    Record nil;
    EXPECT_TRUE(nil.isNull());
    nil.setValue(QStringLiteral("k"), 1);  // ignored, never a crash
    EXPECT_FALSE(nil.value(QStringLiteral("k")).isValid());

    const QVariantList asPlist = records::toVariantList(list);
    const RecordList back = records::fromVariantList(asPlist + QVariantList{QStringLiteral("not a dict")});
    ASSERT_EQ(back.size(), 1);
    EXPECT_EQ(back.first().toMap(), live.toMap());
}

TEST(Defaults, AbsentKeysAnswerNoAndValuesRoundTrip)
{
    defaults::remove(QStringLiteral("SkipZip"));
    EXPECT_FALSE(defaults::contains(QStringLiteral("SkipZip")));
    EXPECT_FALSE(defaults::boolForKey(QStringLiteral("SkipZip")));
    struct Case {
        QVariant stored;
        bool expected;
    };
    for (const Case& c : {Case{true, true}, Case{false, false}, Case{QStringLiteral("YES"), true},
                          Case{QStringLiteral("1"), true}, Case{QStringLiteral("0"), false}, Case{1, true}}) {
        defaults::setObject(QStringLiteral("SkipZip"), c.stored);
        EXPECT_EQ(defaults::boolForKey(QStringLiteral("SkipZip")), c.expected) << c.stored.toString().toStdString();
    }
    defaults::setObject(DefaultsKey::KestrovaFolder, QStringLiteral("/K"));
    EXPECT_EQ(defaults::stringForKey(QStringLiteral("KestrovaFolder")), QStringLiteral("/K"));
    defaults::setObject(DefaultsKey::StartingPoint, 2);
    EXPECT_EQ(defaults::integerForKey(QStringLiteral("StartingPoint")), 2);
    defaults::remove(DefaultsKey::KestrovaFolder);
    defaults::remove(DefaultsKey::StartingPoint);
    defaults::remove(QStringLiteral("SkipZip"));
}

TEST(Resources, FoundByNameTypeAndFolderInsideTheShareFolderOnly)
{
    const QString corpus = resources::pathForResource(QStringLiteral("Corpus"), QStringLiteral("html"));
    EXPECT_EQ(corpus, QDir(resources::shareDirectory()).filePath(QStringLiteral("Corpus.html")));
    EXPECT_TRUE(resources::textOfResource(QStringLiteral("Corpus"), QStringLiteral("html")).contains(QLatin1String("**")));
    EXPECT_FALSE(resources::pathForResource(QStringLiteral("damaged-sample"), QStringLiteral("mov"), QStringLiteral("samples")).isEmpty());
    EXPECT_TRUE(resources::pathForResource(QStringLiteral("Nothing"), QStringLiteral("html")).isNull());
    EXPECT_TRUE(resources::pathForResource(QStringLiteral("passwd"), {}, QStringLiteral("../../../../etc")).isNull());
    EXPECT_TRUE(resources::pathForResource(QStringLiteral("../Corpus"), QStringLiteral("html")).isNull());
}

TEST(FileSystem, PathsNamesAndTreeRemoval)
{
    EXPECT_TRUE(fsutil::join(QString(), QStringLiteral("tmp")).isNull());
    EXPECT_TRUE(fsutil::join(QStringLiteral("/k"), QString()).isNull());
    EXPECT_EQ(fsutil::join(QStringLiteral("/k/"), QStringLiteral("tmp")), QStringLiteral("/k/tmp"));
    struct Case {
        const char* path;
        const char* last;
        const char* stem;
    };
    for (const Case& c : {Case{"/Volumes/CARD/clip.MOV", "clip.MOV", "clip"}, Case{"a.b.mov", "a.b.mov", "a.b"},
                          Case{"/x/.hidden", ".hidden", ".hidden"}, Case{"/x/...mov", "...mov", ".."},
                          Case{"/x/dir/", "dir", "dir"}, Case{"/", "", ""}, Case{"noext", "noext", "noext"}}) {
        const QString last = fsutil::lastPathComponent(QString::fromUtf8(c.path));
        EXPECT_EQ(last, QString::fromUtf8(c.last)) << c.path;
        EXPECT_EQ(fsutil::deletingPathExtension(last), QString::fromUtf8(c.stem)) << c.path;
    }

    QTemporaryDir dir;
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QDir().mkpath(outside);
    writeTestFile(outside + QStringLiteral("/keep"), "k");
    QDir().mkpath(dir.filePath(QStringLiteral("tree/a/b")));
    writeTestFile(dir.filePath(QStringLiteral("tree/a/b/f")), "f");
    QFile::link(outside, dir.filePath(QStringLiteral("tree/a/link")));
    QFile::link(outside, dir.filePath(QStringLiteral("top-link")));
    EXPECT_TRUE(fsutil::removeTree(dir.filePath(QStringLiteral("tree"))));
    EXPECT_TRUE(fsutil::removeTree(dir.filePath(QStringLiteral("top-link"))));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("tree"))));
    EXPECT_TRUE(QFile::exists(outside + QStringLiteral("/keep")));
    EXPECT_TRUE(fsutil::removeTree(dir.filePath(QStringLiteral("never-was"))));

    EXPECT_TRUE(fsutil::freeBytes(dir.path()).value_or(0) > 0);
    EXPECT_FALSE(fsutil::freeBytes(dir.filePath(QStringLiteral("none"))).has_value());
    EXPECT_TRUE(fsutil::isWritableFolder(dir.path()));
    EXPECT_FALSE(fsutil::isWritableFolder(QStringLiteral("/proc")));
}
