#include "KestrovaFolder.h"

#include "Defaults.h"
#include "FileSystem.h"
#include "TestSupport.h"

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
