// The preview pictures of a processed document handed to the photo library: an
// album folder under the user's Pictures folder, with the home and desktop
// folders of the test's own.
#include "platform/foundation/PropertyList.h"
#include "tests/common/TestSupport.h"
#include "tests/window/WindowTestFixture.h"

#include <QDateTime>
#include <QImage>

#include <sys/stat.h>

namespace {

using namespace windowtest;

// Pictures in a repair folder's images subfolder are copied into an album directory named after
// the document, and these tests compare the two folders afterwards. The first two tests go through
// the application and its window controller, the third runs the importPhotos script directly. HOME
// points into the temporary directory for the length of a test, so albums land there. Only the
// first test writes user-dirs.dirs; the others rely on it being absent and expect the fallback,
// Pictures under HOME.
class PhotoLibraryTest : public WindowTestFixture {
protected:
    void SetUp() override
    {
        WindowTestFixture::SetUp();
        home = dir.filePath(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(home));
        savedHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home));
        userDirs = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/user-dirs.dirs");
        // Fatal, so that no test body runs and writes a user-dirs.dirs outside the tests' own
        // configuration folder.
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME")) << "the tests' own desktop folders";
    }
    void TearDown() override
    {
        // The next test may count on having no desktop Pictures folder. Removing a file that was
        // never written just returns false.
        QFile::remove(userDirs);
        qputenv("HOME", savedHome);
        WindowTestFixture::TearDown();
    }
    // Without QDir::Hidden the filter leaves out dot files. The explicit sort makes the order
    // case-sensitive by code unit, "B.png" before "a.png", whatever order QDir uses; the tests
    // rely on it to tell which picture is last. A missing folder gives an empty list.
    static QStringList visibleNames(const QString& folder)
    {
        QStringList names = QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot);
        std::sort(names.begin(), names.end());
        return names;
    }

    QString home, userDirs;
    QByteArray savedHome;
};

TEST_F(PhotoLibraryTest, TheDiagnosticsPicturesBecomeAnAlbumInThePicturesFolderOfTheDesktop)
{
    QDir().mkpath(QFileInfo(userDirs).absolutePath());
    // The value holds a literal $HOME, which has to be expanded to the test's home, and the
    // comment line before it has to be skipped, for the album to appear under home/Bilder.
    ASSERT_TRUE(writeTestFile(userDirs, "# written by xdg-user-dirs-update\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n"));
    MyController* w = open();
    ASSERT_TRUE(diagnose(w, copyOfSample(QStringLiteral("my holiday.mov"))));
    const QString images = w->repairFolder() + QStringLiteral("/images");
    // Names with blanks and quotes, and a hidden file the hand-off leaves alone.
    ASSERT_TRUE(QImage(8, 8, QImage::Format_RGB32).save(images + QStringLiteral("/a 'quoted' \"name\".png")));
    ASSERT_TRUE(writeTestFile(images + QStringLiteral("/.hidden"), "x"));
    {
        QFile hidden(images + QStringLiteral("/.hidden"));
        ASSERT_TRUE(hidden.open(QIODevice::ReadWrite));
        // An old time serves as a marker: if the hand-off touched the hidden file, the check at
        // the end would find another value.
        ASSERT_TRUE(hidden.setFileTime(QDateTime::fromSecsSinceEpoch(1000000000), QFileDevice::FileModificationTime));
    }
    const QStringList before = visibleNames(images);
    // One picture is dropped by the hand-off, so at least two are needed for the comparisons below
    // to have something to compare.
    ASSERT_GE(before.size(), 2) << "the diagnostic made pictures";
    // Two seconds of slack, as file times can lag slightly behind the clock.
    const QDateTime start = QDateTime::currentDateTime().addSecs(-2);

    // The checks follow without a wait, so the copying has to be finished when this call returns.
    app->declareDocumentProcessed(w);

    const QString album = home + QStringLiteral("/Bilder/Kestrova/Kestrova on my holiday.mov");
    // The picture that sorts last is expected in neither folder: of 1.png, 2.png and 3.png, the
    // first two would stay.
    const QStringList kept = before.mid(0, before.size() - 1);
    EXPECT_EQ(visibleNames(images), kept) << "the last in name order goes";
    EXPECT_EQ(visibleNames(album), kept);
    for (const QString& name : kept) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_GE(QFileInfo(images + QLatin1Char('/') + name).lastModified(), start);
        QFile a(images + QLatin1Char('/') + name), b(album + QLatin1Char('/') + name);
        ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        EXPECT_TRUE(a.readAll() == b.readAll());
    }
    EXPECT_FALSE(QFile::exists(album + QStringLiteral("/.hidden")));
    EXPECT_EQ(QFileInfo(images + QStringLiteral("/.hidden")).lastModified().toSecsSinceEpoch(), 1000000000);
}

TEST_F(PhotoLibraryTest, WithoutAPicturesFolderOfTheDesktopTheAlbumGoesToPicturesInTheHomeFolder)
{
    // A case shown again from its files: its repair subfolder holds the pictures.
    const QString item = dir.filePath(QStringLiteral("card/clip.MOV"));
    // The repair folder is named without the extension, "clip", while the album below carries the
    // full file name, "clip.MOV".
    const QString folder = kestrova + QStringLiteral("/clip");
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/images")));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/upload-tmp")));
    for (const char* name : {"1.png", "2.png", "3.png"})
        ASSERT_TRUE(QImage(4, 4, QImage::Format_RGB32).save(folder + QStringLiteral("/images/") + QLatin1String(name)));
    ASSERT_TRUE(plist::writeFile(folder + QStringLiteral("/upload-tmp/case.plist"),
                                 QVariantList{QVariantMap{{FindingNameKey, QStringLiteral("Seen")}, {FindingRelevanceKey, 1.0}}}));
    MyController* w = open();
    // The recording itself is never created; only its path is given, and the repair folder is
    // expected to be the parent of upload-tmp.
    w->setRequestFile(folder + QStringLiteral("/upload-tmp/case.plist"), item);
    ASSERT_EQ(w->repairFolder(), folder);
    w->import_iPhoto();
    EXPECT_EQ(visibleNames(home + QStringLiteral("/Pictures/Kestrova/Kestrova on clip.MOV")),
              (QStringList{QStringLiteral("1.png"), QStringLiteral("2.png")}));
    EXPECT_EQ(visibleNames(folder + QStringLiteral("/images")), (QStringList{QStringLiteral("1.png"), QStringLiteral("2.png")}));
}

// The photo script by itself on a folder that holds more than pictures: the
// regular files are copied with their bytes, mode and time; a FIFO, a link and a
// folder are passed over with a line each, and nothing waits on the FIFO.
TEST_F(PhotoLibraryTest, ThePhotoScriptCopiesRegularFilesOnlyAndWaitsOnNone)
{
    const QString images = dir.filePath(QStringLiteral("images"));
    // Creates images too. The folder, the FIFO and the link all end in .png, so a choice made by
    // extension alone would take them.
    ASSERT_TRUE(QDir().mkpath(images + QStringLiteral("/folder.png")));
    const QString picture = images + QStringLiteral("/a.png");
    ASSERT_TRUE(QImage(8, 8, QImage::Format_RGB32).save(picture));
    {
        QFile f(picture);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(1000000000), QFileDevice::FileModificationTime));
        ASSERT_TRUE(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    }
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang until the
    // script's time ran out.
    ASSERT_EQ(::mkfifo(QFile::encodeName(images + QStringLiteral("/fifo.png")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(picture, images + QStringLiteral("/link.png")));

    const ScriptRun run = runBundleScript(QStringLiteral("importPhotos"), QStringLiteral("sh"),
                                          {QStringLiteral("album"), images}, dir.path());
    EXPECT_EQ(run.status, 0) << "-1: it was still running after 30 s";
    for (const char* passed : {"/fifo.png", "/folder.png", "/link.png"})
        EXPECT_TRUE(run.err.contains(QStringLiteral("passed over: ") + images + QLatin1String(passed))) << passed;
    const QString album = home + QStringLiteral("/Pictures/Kestrova/album");
    // QDir::System makes the listing include FIFOs, so one recreated in the album would be
    // noticed.
    EXPECT_EQ(QDir(album).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("a.png")});
    const QFileInfo copy(album + QStringLiteral("/a.png"));
    EXPECT_FALSE(copy.isSymLink());
    EXPECT_EQ(copy.lastModified().toSecsSinceEpoch(), 1000000000);
    // ReadOther is in the mask though it was never set, so a copy made with ordinary default
    // permissions, such as 0644, fails against the expected 0640. The mask also removes the
    // current-user bits that Qt reports in addition.
    EXPECT_EQ(copy.permissions() & (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    QFile a(picture), b(copy.filePath());
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_TRUE(a.readAll() == b.readAll());
}

}  // namespace
