#include "platform/foundation/KestrovaFolder.h"

#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

TEST(KestrovaFolder, FreeSpaceLimitIsThreeHundredMillionBytes)
{
    EXPECT_TRUE(kestrovaFolder::hasEnoughFreeSpace(300000000));
    EXPECT_FALSE(kestrovaFolder::hasEnoughFreeSpace(299999999));
    EXPECT_FALSE(kestrovaFolder::hasEnoughFreeSpace(0));
    QTemporaryDir dir;
    const auto refusal = kestrovaFolder::checkFreeSpace(dir.path() + QStringLiteral("/missing"));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->title, QStringLiteral("Kestrova folder not available!"));
    EXPECT_EQ(refusal->kind, Refusal::Kind::Folder) << "no folder to measure, not a lack of space";
    EXPECT_TRUE(refusal->message.contains(dir.path() + QStringLiteral("/missing")));
}

TEST(KestrovaFolder, RepairSubfolderIsAPlainChildNamedAfterTheItem)
{
    QTemporaryDir k;
    const mode_t old = ::umask(022);
    Refusal why;
    const QString sub = kestrovaFolder::repairSubfolder(k.path(), QStringLiteral("/Volumes/CARD/clip.MOV"), &why);
    ::umask(old);
    EXPECT_EQ(sub, k.path() + QStringLiteral("/clip"));
    EXPECT_TRUE(fsutil::isRealDirectory(sub + QStringLiteral("/upload-tmp")));
    EXPECT_EQ(QFileInfo(sub).permissions() & (QFile::WriteOther | QFile::WriteGroup), 0);

    // Asked again, it answers the same folder and keeps what is in upload-tmp.
    writeTestFile(sub + QStringLiteral("/upload-tmp/case.plist"), "x");
    EXPECT_EQ(kestrovaFolder::repairSubfolder(k.path(), QStringLiteral("/x/clip.mov")), sub);
    EXPECT_TRUE(QFile::exists(sub + QStringLiteral("/upload-tmp/case.plist")));
    // Without upload-tmp, upload-tmp is made anew.
    fsutil::removeTree(sub + QStringLiteral("/upload-tmp"));
    EXPECT_EQ(kestrovaFolder::repairSubfolder(k.path(), QStringLiteral("/x/clip.mov")), sub);
    EXPECT_TRUE(fsutil::isRealDirectory(sub + QStringLiteral("/upload-tmp")));
}

TEST(KestrovaFolder, NamesThatAreNotAPlainChildAreRefused)
{
    QTemporaryDir k;
    writeTestFile(k.path() + QStringLiteral("/taken"), "a file, not a folder");
    struct Case {
        QString item;
        bool nameUsed;
    };
    const Case cases[] = {{QStringLiteral("/cards/...mov"), false},  // would name the parent
                          {QStringLiteral("/cards/..mov"), false},
                          {QStringLiteral("/"), false},
                          {QString(), false},
                          {QStringLiteral("/cards/taken.mov"), true}};
    for (const Case& c : cases) {
        Refusal why;
        EXPECT_TRUE(kestrovaFolder::repairSubfolder(k.path(), c.item, &why).isNull()) << c.item.toStdString();
        EXPECT_EQ(why.title, QStringLiteral("Conflicting names. Aborted"));
        EXPECT_EQ(why.kind, Refusal::Kind::Folder);
        EXPECT_EQ(why.message.contains(QLatin1String("already used")), c.nameUsed) << c.item.toStdString();
    }
    // No base, no folder: nothing is ever made relative to the working directory.
    EXPECT_TRUE(kestrovaFolder::repairSubfolder(QString(), QStringLiteral("/cards/clip.mov")).isNull());
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("clip")));
    EXPECT_EQ(QDir(k.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{QStringLiteral("taken")});
}

TEST(KestrovaFolder, ResolveUsesTheOptionThenTheSettingThenTheDefault)
{
    QTemporaryDir home, chosen, setting;
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    defaults::remove(DefaultsKey::KestrovaFolder);

    auto folderOf = [](const OrRefusal<QString>& r) {
        return std::holds_alternative<QString>(r) ? std::get<QString>(r) : QStringLiteral("refused: ") + std::get<Refusal>(r).title;
    };
    EXPECT_EQ(folderOf(kestrovaFolder::resolve({})), home.path() + QStringLiteral("/.local/share/Kestrova"));
    EXPECT_TRUE(fsutil::isDirectory(home.path() + QStringLiteral("/.local/share/Kestrova")));
    defaults::setObject(DefaultsKey::KestrovaFolder, setting.path());
    EXPECT_EQ(folderOf(kestrovaFolder::resolve({})), setting.path());
    EXPECT_EQ(folderOf(kestrovaFolder::resolve(chosen.path())), chosen.path());
    // A folder that was named must exist already.
    EXPECT_EQ(folderOf(kestrovaFolder::resolve(chosen.path() + QStringLiteral("/gone"))),
              QStringLiteral("refused: Kestrova folder not available!"));
    // A folder nobody may write to (not even root).
    EXPECT_EQ(folderOf(kestrovaFolder::resolve(QStringLiteral("/proc"))),
              QStringLiteral("refused: Sorry, Kestrova cannot continue"));

    // The writability test leaves a history file as it was, and nothing else behind.
    writeTestFile(chosen.path() + QStringLiteral("/history.plist"), "<plist/>");
    EXPECT_EQ(folderOf(kestrovaFolder::resolve(chosen.path())), chosen.path());
    QFile history(chosen.path() + QStringLiteral("/history.plist"));
    ASSERT_TRUE(history.open(QIODevice::ReadOnly));
    EXPECT_EQ(history.readAll(), QByteArray("<plist/>"));
    EXPECT_EQ(QDir(chosen.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              QStringList{QStringLiteral("history.plist")});

    defaults::remove(DefaultsKey::KestrovaFolder);
    qputenv("HOME", oldHome);
}

namespace {

// Runs `arguments` as the user "nobody" (setpriv needs root); false when that
// cannot be done here.
bool runAsNobody(const QStringList& arguments)
{
    if (::geteuid() != 0 || !QFileInfo::exists(QStringLiteral("/usr/bin/setpriv")))
        return false;
    QStringList all = {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                       QStringLiteral("--")};
    all += arguments;
    QProcess p;
    p.start(QStringLiteral("/usr/bin/setpriv"), all);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

// Another local user makes the repair subfolder first, open to all, with links
// planted in it: the diagnostic must refuse it, and only a private folder of
// the user's own is used.
TEST(KestrovaFolder, ARepairSubfolderOthersCanWriteIntoIsRefused)
{
    QTemporaryDir k;
    const QString victim = k.filePath(QStringLiteral("victim"));
    writeTestFile(victim, "precious");
    const QString shared = k.filePath(QStringLiteral("shared"));
    ::chmod(QFile::encodeName(k.path()).constData(), 0777);
    if (runAsNobody({QStringLiteral("mkdir"), QStringLiteral("-m"), QStringLiteral("0777"), shared}) &&
        runAsNobody({QStringLiteral("mkdir"), shared + QStringLiteral("/upload-tmp")}) &&
        runAsNobody({QStringLiteral("ln"), QStringLiteral("-s"), victim, shared + QStringLiteral("/logz.txt")})) {
        Refusal why;
        EXPECT_TRUE(kestrovaFolder::repairSubfolder(k.path(), QStringLiteral("/cards/shared.mov"), &why).isNull());
        EXPECT_EQ(why.title, QStringLiteral("Conflicting names. Aborted"));
        EXPECT_EQ(why.kind, Refusal::Kind::Folder);
        // Made private by its owner, it is still not ours.
        runAsNobody({QStringLiteral("chmod"), QStringLiteral("0755"), shared});
        EXPECT_TRUE(kestrovaFolder::repairSubfolder(k.path(), QStringLiteral("/cards/shared.mov")).isNull());
    } else {
        std::fprintf(stderr, "not root: the folder of another user is not tried\n");
    }
    // A folder of one's own that others may write into is refused too...
    const QString open = k.filePath(QStringLiteral("open"));
    QDir().mkdir(open);
    ::chmod(QFile::encodeName(open).constData(), 0777);
    Refusal why;
    EXPECT_TRUE(kestrovaFolder::repairSubfolder(k.path(), QStringLiteral("/cards/open.mov"), &why).isNull());
    EXPECT_TRUE(why.message.contains(QLatin1String("already used")));
    // ...as is a link to a folder; a private one keeps working.
    QFile::link(k.filePath(QStringLiteral("mine")), k.filePath(QStringLiteral("linked")));
    QDir().mkdir(k.filePath(QStringLiteral("mine")));
    EXPECT_TRUE(kestrovaFolder::repairSubfolder(k.path(), QStringLiteral("/cards/linked.mov")).isNull());
    ::chmod(QFile::encodeName(open).constData(), 0755);
    EXPECT_EQ(kestrovaFolder::repairSubfolder(k.path(), QStringLiteral("/cards/open.mov")), open);
    EXPECT_EQ(QFile(victim).size(), 8);
}

// A Kestrova Folder other users can write into could take their pages and
// folders in place of the user's: it is refused unless it has the sticky bit.
TEST(KestrovaFolder, AFolderOthersCanWriteIntoIsRefusedUnlessSticky)
{
    QTemporaryDir base;
    struct Case {
        const char* name;
        mode_t mode;
        int owner;  // -1: this user's; otherwise given to that user (root only)
        int group;  // -1: this user's group
        bool accepted;
    };
    const QList<Case> cases = {
        {"private", 0700, -1, -1, true},
        {"readable by all", 0755, -1, -1, true},
        {"writable by all", 0777, -1, -1, false},
        {"writable by all, sticky", 01777, -1, -1, true},
        {"writable by a group of others", 0775, -1, 65534, false},
        {"writable by a group of others, sticky", 01775, -1, 65534, true},
        {"another user's", 0755, 65534, 65534, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.owner >= 0 || c.group >= 0) && ::geteuid() != 0) {
            std::fprintf(stderr, "not root: \"%s\" is not tried\n", c.name);
            continue;
        }
        const QString folder = base.filePath(QString::fromLatin1(c.name));
        ASSERT_TRUE(QDir().mkdir(folder));
        const QByteArray path = QFile::encodeName(folder);
        ASSERT_EQ(::chmod(path.constData(), c.mode), 0);
        if (c.owner >= 0 || c.group >= 0) {
            ASSERT_EQ(::chown(path.constData(), c.owner >= 0 ? uid_t(c.owner) : uid_t(-1),
                              c.group >= 0 ? gid_t(c.group) : gid_t(-1)), 0);
        }
        const OrRefusal<QString> resolved = kestrovaFolder::resolve(folder);
        if (c.accepted) {
            ASSERT_TRUE(std::holds_alternative<QString>(resolved)) << std::get<Refusal>(resolved).message.toStdString();
            EXPECT_EQ(std::get<QString>(resolved), folder);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Refusal>(resolved));
        EXPECT_EQ(std::get<Refusal>(resolved).title, QStringLiteral("Sorry, Kestrova cannot continue"));
        EXPECT_TRUE(std::get<Refusal>(resolved).message.startsWith(QLatin1String("Other users can write into this folder!")))
            << std::get<Refusal>(resolved).message.toStdString();
    }
    // A link is judged by the folder it leads to.
    ASSERT_TRUE(QFile::link(base.filePath(QStringLiteral("writable by all")), base.filePath(QStringLiteral("link"))));
    EXPECT_TRUE(std::holds_alternative<Refusal>(kestrovaFolder::resolve(base.filePath(QStringLiteral("link")))));
}

// The repair subfolders whose pages the window trusts: a private child of the
// user's own, in a folder others cannot write into or a sticky one.
TEST(KestrovaFolder, OnlyAPrivateChildOfAGuardedFolderIsATrustedRepairSubfolder)
{
    QTemporaryDir base;
    const QString k = base.filePath(QStringLiteral("K"));
    ASSERT_TRUE(QDir().mkdir(k));
    struct Case {
        const char* name;
        mode_t folderMode;
        QString sub;
        mode_t subMode;
        bool trusted;
    };
    const QList<Case> cases = {
        {"private child", 0755, k + QStringLiteral("/card"), 0700, true},
        {"private child of a sticky folder", 01777, k + QStringLiteral("/card"), 0700, true},
        {"private child of a folder open to all", 0777, k + QStringLiteral("/card"), 0700, false},
        {"child open to all", 0755, k + QStringLiteral("/card"), 0777, false},
        {"the folder itself", 0755, k, 0755, false},
        {"a grandchild", 0755, k + QStringLiteral("/card/upload-tmp"), 0700, false},
        {"beside the folder", 0755, base.filePath(QStringLiteral("card")), 0700, false},
        {"missing", 0755, k + QStringLiteral("/gone"), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(QFile::encodeName(k).constData(), c.folderMode), 0);
        if (c.subMode) {
            ASSERT_TRUE(QDir().mkpath(c.sub));
            ASSERT_EQ(::chmod(QFile::encodeName(c.sub).constData(), c.subMode), 0);
        }
        EXPECT_EQ(kestrovaFolder::isTrustedRepairSubfolder(k, c.sub), c.trusted);
    }
    EXPECT_FALSE(kestrovaFolder::isTrustedRepairSubfolder(QString(), k + QStringLiteral("/card")));
}
