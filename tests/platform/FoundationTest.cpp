/*
 * Tests the foundation layer: shared records, stored defaults, resource lookup, path handling and
 * file operations. The file tests plant links, FIFOs, devices or folders in a temporary directory,
 * call the fsutil functions on them, and then inspect the disk by separate means such as lstat or
 * a plain QFile read. Umask cases run in a helper process, and the tree removal race uses a second
 * thread. The defaults test works on stored settings outside its own scope, so it removes its keys
 * at the end.
 */
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Record.h"
#include "platform/foundation/Resources.h"
#include "platform/foundation/Subprocess.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

TEST(Record, CopiesShareTheirDataAndListsHoldTheSameRecords)
{
    Record live = Record::make({{QStringLiteral("FindingNameKey"), QStringLiteral("Repair")}});
    const RecordList list{live};
    const RecordList snapshot = list;
    // The value is set after both lists were made, so finding it through snapshot shows that the
    // lists refer to the same data and hold no copy from earlier.
    live.setValue(QStringLiteral("FindingSizeKey"), QStringLiteral("12 min"));
    EXPECT_EQ(snapshot.first().string(QStringLiteral("FindingSizeKey")), QStringLiteral("12 min"));
    EXPECT_TRUE(snapshot.first() == live);
    // Equality here means being the same record, so a record built from an equal map still
    // differs.
    EXPECT_FALSE(Record::make(live.toMap()) == live);  // same contents, another record

    Record nil;
    EXPECT_TRUE(nil.isNull());
    nil.setValue(QStringLiteral("k"), 1);  // ignored, never a crash
    EXPECT_FALSE(nil.value(QStringLiteral("k")).isValid());

    const QVariantList asPlist = records::toVariantList(list);
    // Two elements go in and one comes out: an entry that is not a map is skipped and does not
    // spoil the rest.
    const RecordList back = records::fromVariantList(asPlist + QVariantList{QStringLiteral("not a dict")});
    ASSERT_EQ(back.size(), 1);
    // The contents are compared as maps, because == on records would ask about identity.
    EXPECT_EQ(back.first().toMap(), live.toMap());
}

TEST(Defaults, AbsentKeysAnswerNoAndValuesRoundTrip)
{
    // Clears a value that may be stored already, so the absent case is really tested.
    defaults::remove(QStringLiteral("SkipZip"));
    EXPECT_FALSE(defaults::contains(QStringLiteral("SkipZip")));
    EXPECT_FALSE(defaults::boolForKey(QStringLiteral("SkipZip")));
    struct Case {
        QVariant stored;
        bool expected;
    };
    // Booleans, numbers and strings are all accepted: "YES", "1" and the number 1 read as true,
    // "0" as false.
    for (const Case& c : {Case{true, true}, Case{false, false}, Case{QStringLiteral("YES"), true},
                          Case{QStringLiteral("1"), true}, Case{QStringLiteral("0"), false}, Case{1, true}}) {
        defaults::setObject(QStringLiteral("SkipZip"), c.stored);
        EXPECT_EQ(defaults::boolForKey(QStringLiteral("SkipZip")), c.expected) << c.stored.toString().toStdString();
    }
    // Written through the constant and read back by the literal name, which pins the spelling of
    // the stored key.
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
    // Climbing out with ".." gives null whether it stands in the folder, as here, or in the name,
    // as in the next check.
    EXPECT_TRUE(resources::pathForResource(QStringLiteral("passwd"), {}, QStringLiteral("../../../../etc")).isNull());
    EXPECT_TRUE(resources::pathForResource(QStringLiteral("../Corpus"), QStringLiteral("html")).isNull());
}

TEST(FileSystem, PathsNamesAndTreeRemoval)
{
    // An empty part on either side makes the whole result null, so a missing base folder cannot
    // turn "tmp" into a path of its own.
    EXPECT_TRUE(fsutil::join(QString(), QStringLiteral("tmp")).isNull());
    EXPECT_TRUE(fsutil::join(QStringLiteral("/k"), QString()).isNull());
    EXPECT_EQ(fsutil::join(QStringLiteral("/k/"), QStringLiteral("tmp")), QStringLiteral("/k/tmp"));
    struct Case {
        const char* path;
        const char* last;
        const char* stem;
    };
    // The stem is cut at the last dot unless that dot comes first. "a.b.mov" keeps "a.b" and
    // "...mov" keeps "..", while ".hidden" stays whole. A trailing slash is ignored, and "/" has
    // no last component.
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
    // The tree holds a link to the outside folder, and the next call is given such a link
    // directly. In both cases the link goes and its target's content must remain.
    EXPECT_TRUE(fsutil::removeTree(dir.filePath(QStringLiteral("tree"))));
    EXPECT_TRUE(fsutil::removeTree(dir.filePath(QStringLiteral("top-link"))));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("tree"))));
    EXPECT_TRUE(QFile::exists(outside + QStringLiteral("/keep")));
    // Removing what does not exist counts as success.
    EXPECT_TRUE(fsutil::removeTree(dir.filePath(QStringLiteral("never-was"))));

    EXPECT_TRUE(fsutil::freeBytes(dir.path()).value_or(0) > 0);
    EXPECT_FALSE(fsutil::freeBytes(dir.filePath(QStringLiteral("none"))).has_value());
    EXPECT_TRUE(fsutil::isWritableFolder(dir.path()));
    // /proc takes no new files even from root, so the answer does not depend on who runs the test.
    EXPECT_FALSE(fsutil::isWritableFolder(QStringLiteral("/proc")));
}

namespace {

// The marker text keeps a file that cannot be opened distinct from an empty one in a failed
// comparison.
QByteArray contentOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

}  // namespace

// What stands at a name the program writes (a link to a victim, a FIFO, a stale
// file) is replaced; the victim is never written and nothing blocks.
TEST(FileSystem, WritesMakeTheFileAfreshWhateverStandsAtItsName)
{
    QTemporaryDir dir;
    const QString victim = dir.filePath(QStringLiteral("victim"));
    writeTestFile(victim, "precious");
    enum Planted { Link, DanglingLink, Fifo, OldFile };
    using Write = std::function<bool(const QString&, const QByteArray&)>;
    // The three ways of writing share one signature so that each meets all four plantings, twelve
    // rounds in total.
    const std::pair<const char*, Write> writers[] = {
        {"writeFresh", [](const QString& p, const QByteArray& d) { return fsutil::writeFresh(p, d); }},
        {"replaceFile", [](const QString& p, const QByteArray& d) { return fsutil::replaceFile(p, d); }},
        {"replaceFile synced", [](const QString& p, const QByteArray& d) { return fsutil::replaceFile(p, d, 0600, true); }},
    };
    for (const auto& [what, write] : writers) {
        for (Planted planted : {Link, DanglingLink, Fifo, OldFile}) {
            const QString name = dir.filePath(QStringLiteral("log.txt"));
            // Clears what the previous round left at the name. For a link this removes the link
            // itself and not its target.
            QFile::remove(name);
            if (planted == Link)
                QFile::link(victim, name);
            else if (planted == DanglingLink)
                QFile::link(dir.filePath(QStringLiteral("created-through-link")), name);
            else if (planted == Fifo)
                ASSERT_EQ(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
            else
                writeTestFile(name, "an old and longer content");
            // Nobody reads from the planted FIFO, so a plain blocking open for writing would hang
            // here. In messages the planting appears as a number, from 0 for Link to 3 for
            // OldFile.
            EXPECT_TRUE(write(name, "new")) << what << planted;
            // With false, a link is reported as a link, so Regular proves that the planted entry
            // itself was replaced.
            EXPECT_EQ(fsutil::kindOf(name, false), fsutil::FileKind::Regular) << what << planted;
            // The old file held 25 bytes and the new content has 3, so a tail left over from
            // writing in place would show.
            EXPECT_EQ(contentOf(name), QByteArray("new")) << what << planted;
            EXPECT_EQ(contentOf(victim), QByteArray("precious")) << what << planted;
            // An open that creates files and follows the dangling link would have made its target.
            EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("created-through-link")))) << what;
        }
    }
    // A folder at the name stays; the write fails.
    QDir().mkdir(dir.filePath(QStringLiteral("folder")));
    // The file inside shows afterwards that the folder was neither emptied nor replaced.
    writeTestFile(dir.filePath(QStringLiteral("folder/inside")), "x");
    EXPECT_FALSE(fsutil::writeFresh(dir.filePath(QStringLiteral("folder")), "new"));
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("folder/inside"))));

    // Files taken from the damaged file are private when asked to be.
    const int fd = fsutil::createFresh(dir.filePath(QStringLiteral("extract")), 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    // The mask leaves only the permission bits, since st_mode also carries the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A new file's mode is what was asked less the umask, also where the file is
// made as a temporary one and renamed into place. Each umask is set in a
// process of its own, made for it, as the program's processes have theirs from
// their start.
TEST(FileSystem, NewFilesTakeTheirModeLessTheUmask)
{
    // Bits set in the umask are cleared from the mode: 0755 under 077 gives 0700, and 0666 under
    // 027 gives 0640. Under 000 the mode comes through whole, which a fixed private mode would not
    // pass.
    struct Case {
        const char* umask;
        const char* mode;
        unsigned expected;
    } cases[] = {
        {"077", "600", 0600}, {"077", "644", 0600}, {"077", "755", 0700},
        {"022", "600", 0600}, {"022", "644", 0644}, {"022", "755", 0755},
        {"027", "666", 0640}, {"000", "666", 0666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("umask ") + c.umask + ", mode " + c.mode);
        QTemporaryDir dir;
        int exitCode = -1;
        // The umask belongs to the whole process, so changing it here would affect other threads
        // and later tests.
        ASSERT_TRUE(Subprocess::captureOutput(QStringLiteral(KESTROVA_PLATFORM_TEST_TOOL),
                                              {QStringLiteral("create"), QString::fromLatin1(c.umask), dir.path(),
                                               QString::fromLatin1(c.mode)},
                                              10000, &exitCode));
        ASSERT_EQ(exitCode, 0);
        // The helper leaves two files per run, named by prefix and mode, such as "replace-644" and
        // "create-644". Both must have the same mode.
        for (const char* made : {"replace-", "create-"}) {
            struct stat st {};
            const QByteArray name = QFile::encodeName(dir.filePath(QString::fromLatin1(made) + QString::fromLatin1(c.mode)));
            ASSERT_EQ(::lstat(name.constData(), &st), 0) << made;
            // The wider mask also takes in the set-id and sticky bits, so a stray one fails the
            // comparison.
            EXPECT_EQ(st.st_mode & 07777, c.expected) << made;
        }
    }
}

// Reads of the program's own files refuse links, FIFOs and devices, at once.
TEST(FileSystem, ReadsOpenOnlyRegularFilesAndNeverBlock)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("logQT.txt"));
    writeTestFile(file, "OK");
    const QString link = dir.filePath(QStringLiteral("link"));
    QFile::link(file, link);
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    EXPECT_EQ(fsutil::readTrusted(file).value_or("none"), QByteArray("OK"));
    // The second argument limits the bytes read. A longer file is cut to that length and not
    // refused.
    EXPECT_EQ(fsutil::readTrusted(file, 1).value_or("none"), QByteArray("O"));
    EXPECT_FALSE(fsutil::readTrusted(link).has_value());
    struct Case {
        QString path;
        bool followLinks;
        bool opens;
    };
    // followLinks matters only for the link, which opens with true and is refused with false. The
    // FIFO, the device and the folder are refused even when following is allowed, and a missing
    // path gives a negative descriptor too.
    for (const Case& c : {Case{file, false, true}, Case{link, true, true}, Case{link, false, false},
                          Case{fifo, true, false}, Case{QStringLiteral("/dev/null"), true, false},
                          Case{dir.path(), true, false}, Case{dir.filePath(QStringLiteral("none")), true, false}}) {
        const int fd = fsutil::openRegular(c.path, c.followLinks);
        EXPECT_EQ(fd >= 0, c.opens) << c.path.toStdString();
        if (fd >= 0) {
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // blocking again for the reader
            ::close(fd);
        }
    }
    EXPECT_EQ(fsutil::kindOf(fifo), fsutil::FileKind::Special);
    EXPECT_EQ(fsutil::kindOf(QStringLiteral("/dev/null")), fsutil::FileKind::Device);
    EXPECT_EQ(fsutil::kindOf(link, false), fsutil::FileKind::Link);

    // Appending: only to a regular file that is not a link.
    EXPECT_TRUE(fsutil::appendTo(file, " more"));
    EXPECT_EQ(contentOf(file), QByteArray("OK more"));
    EXPECT_FALSE(fsutil::appendTo(link, "x"));
    EXPECT_FALSE(fsutil::appendTo(fifo, "x"));
    // Checked again after both refused appends, because writing through the link would have
    // changed this very file.
    EXPECT_EQ(contentOf(file), QByteArray("OK more"));
}

// A folder being emptied is swapped for a link to a folder with the same names:
// the delete must go on in the folder it opened, never through the link.
TEST(FileSystem, TreeRemovalCannotBeRedirectedByASwapDuringTheWalk)
{
    QTemporaryDir dir;
    const QString victim = dir.filePath(QStringLiteral("victim"));
    const QString sub = dir.filePath(QStringLiteral("tmp/sub"));
    QDir().mkpath(victim);
    QDir().mkpath(sub);
    // Many entries make the removal last long enough for the other thread to swap the folder while
    // files are still left in it.
    constexpr int kFiles = 20000;
    // Both folders get the same names, f0 to f19999, so a delete that resolved its path through
    // the new link would find a matching file in the victim.
    for (int i = 0; i < kFiles; ++i) {
        const QByteArray name = "/f" + QByteArray::number(i);
        ::close(::open(QFile::encodeName(victim + QString::fromLatin1(name)).constData(), O_CREAT | O_WRONLY, 0600));
        ::close(::open(QFile::encodeName(sub + QString::fromLatin1(name)).constData(), O_CREAT | O_WRONLY, 0600));
    }
    // The first name the walk will meet: once it is gone, the walk is inside.
    QByteArray first;
    if (DIR* d = ::opendir(QFile::encodeName(sub).constData())) {
        // Takes the first entry in directory order, not in numeric order. The test for a dot skips
        // "." and "..", since the created names begin with f.
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') {
                first = e->d_name;
                break;
            }
        ::closedir(d);
    }
    ASSERT_FALSE(first.isEmpty());
    const QByteArray watched = QFile::encodeName(sub) + '/' + first;
    // Shared by both threads, hence atomic.
    std::atomic<bool> swapped{false};
    std::thread attacker([&] {
        // Polls without sleeping to react within the walk. The bound ends the loop even if the
        // watched file never disappears, so join() cannot wait forever.
        for (int spins = 0; spins < 20000000 && ::access(watched.constData(), F_OK) == 0; ++spins) {
        }
        ::rename(QFile::encodeName(sub).constData(), QFile::encodeName(sub + QStringLiteral(".moved")).constData());
        ::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(sub).constData());
        swapped = true;
    });
    // The result is not checked, because the folder changes under the walk. What counts is what
    // remains in the victim.
    fsutil::removeTree(dir.filePath(QStringLiteral("tmp")));
    // Joined before the next assertion, which may return from the test: destroying a thread that
    // is still joinable ends the process.
    attacker.join();
    ASSERT_TRUE(swapped.load());
    // All 20000 files must still be there, as a single one missing would mean that the removal
    // went through the link.
    EXPECT_EQ(QDir(victim).entryList(QDir::Files).size(), kFiles);
}
