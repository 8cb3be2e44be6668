// The command line as a user meets it: the real program, run as a child.
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Subprocess.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <QThread>

namespace {

struct CommandRun {
    int status = -1;
    QString out;
    QString err;
};

class DiagnoseCommand : public ::testing::Test {
protected:
    CommandRun diagnose(const QStringList& arguments)
    {
        return run(QStringLiteral(KESTROVA_PROGRAM), QStringList{QStringLiteral("diagnose")} + arguments);
    }

    CommandRun run(const QString& program, const QStringList& arguments)
    {
        SubprocessSpec launch;
        launch.program = program;
        launch.arguments = arguments;
        // A user of our own: settings and default folder in the test's home.
        launch.setEnvironment = {QStringLiteral("HOME=") + home_.path(),
                               QStringLiteral("XDG_CONFIG_HOME=") + home_.path() + QStringLiteral("/.config")};
        launch.standardOutput = StreamTarget::capture();
        launch.standardError = StreamTarget::capture();
        QString error;
        SubprocessPtr p = Subprocess::start(launch, &error);
        EXPECT_TRUE(p) << error.toStdString();
        CommandRun run;
        if (!p)
            return run;
        // A bound for a hang, not a speed figure: a batch of hostile movies takes over a
        // minute in the sanitizer build on a busy machine.
        EXPECT_TRUE(p->waitForFinished(300000));
        run.status = p->exitCode();
        run.out = QString::fromUtf8(p->readAllStandardOutput());
        run.err = QString::fromUtf8(p->readAllStandardError());
        return run;
    }

    QJsonObject diagnoseJson(const QString& file)
    {
        const CommandRun run = diagnose({QStringLiteral("--folder"), kestrova_.path(), QStringLiteral("--json"), file});
        const QJsonDocument doc = QJsonDocument::fromJson(run.out.toUtf8());
        EXPECT_TRUE(doc.isObject()) << run.out.toStdString() << run.err.toStdString();
        QJsonObject o = doc.object();
        o[QStringLiteral("exit")] = run.status;
        return o;
    }

    QString file(const QString& name, qint64 size)
    {
        const QString p = QDir(items_.path()).filePath(name);
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        EXPECT_TRUE(f.resize(size));
        return p;
    }

    QTemporaryDir home_, kestrova_, items_;
};

}  // namespace

TEST_F(DiagnoseCommand, BuiltInSampleIsDiagnosedInTheDefaultFolder)
{
    const CommandRun run = diagnose({});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("built-in damaged sample")));
    // A recording that lost its index: its frames are still found.
    EXPECT_TRUE(run.out.contains(QLatin1String("Media: H264"))) << run.out.toStdString();
    const QString repair = home_.path() + QStringLiteral("/.local/share/Kestrova/damaged-sample");
    EXPECT_TRUE(run.out.contains(QStringLiteral("Repair subfolder: ") + repair)) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("Result page: ") + repair + QStringLiteral("/result.html")));
    EXPECT_TRUE(QFile::exists(repair + QStringLiteral("/result.html")));
    EXPECT_TRUE(QDir(repair + QStringLiteral("/upload-tmp")).exists());
}

TEST_F(DiagnoseCommand, MissingFileAndFolderEndTheDiagnosticWithAnError)
{
    struct Case {
        QString item;
        QString page;
    };
    for (const Case& c : {Case{QStringLiteral("/no/such/file"), QStringLiteral("File not found")},
                          Case{items_.path(), QStringLiteral("Volume not found<br>Check that the disk is mounted.")}}) {
        const QJsonObject o = diagnoseJson(c.item);
        EXPECT_EQ(o[QStringLiteral("exit")].toInt(), 1);
        EXPECT_EQ(o[QStringLiteral("status")].toString(), QStringLiteral("ended"));
        const QJsonArray findings = o[QStringLiteral("findings")].toArray();
        ASSERT_EQ(findings.size(), 1);
        EXPECT_EQ(findings[0].toObject()[QStringLiteral("name")].toString(), QStringLiteral("Error!"));
        EXPECT_EQ(findings[0].toObject()[QStringLiteral("page")].toString(), c.page);
    }
    // The plain listing says the same to a person.
    const CommandRun run = diagnose({QStringLiteral("--folder"), kestrova_.path(), QStringLiteral("/no/such/file")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains(QLatin1String("Error!")));
    EXPECT_TRUE(run.out.contains(QLatin1String("File not found")));
}

TEST_F(DiagnoseCommand, SmallFileIsReportedAndTheDiagnosticCompletes)
{
    const QJsonObject o = diagnoseJson(file(QStringLiteral("short.mov"), 999999));
    EXPECT_EQ(o[QStringLiteral("exit")].toInt(), 0);
    EXPECT_EQ(o[QStringLiteral("status")].toString(), QStringLiteral("completed"));
    EXPECT_EQ(o[QStringLiteral("continuation")].toString(), QStringLiteral("scanDeeper"));
    QJsonObject small;
    for (const QJsonValue& f : o[QStringLiteral("findings")].toArray())
        if (f.toObject()[QStringLiteral("name")].toString() == QLatin1String("Small File!"))
            small = f.toObject();
    ASSERT_FALSE(small.isEmpty());
    EXPECT_DOUBLE_EQ(small[QStringLiteral("relevance")].toDouble(), 5.0);
    EXPECT_EQ(o[QStringLiteral("repairFolder")].toString(), kestrova_.path() + QStringLiteral("/short"));
}

TEST_F(DiagnoseCommand, RefusalsExitNonZeroWithTheirMessages)
{
    struct Case {
        QStringList arguments;
        QString title;
    };
    const QString item = file(QStringLiteral("clip.mov"), 10);
    const QString dots = file(QStringLiteral("...mov"), 10);
    const Case cases[] = {
        {{QStringLiteral("--folder"), kestrova_.path() + QStringLiteral("/gone"), item},
         QStringLiteral("Kestrova folder not available!")},
        {{QStringLiteral("--folder"), QStringLiteral("/proc"), item}, QStringLiteral("No write permission in this folder!")},
        {{QStringLiteral("--folder"), kestrova_.path(), dots}, QStringLiteral("Conflicting names. Aborted")},
        {{QStringLiteral("--frobnicate"), item}, QStringLiteral("unknown option --frobnicate")},
    };
    for (const Case& c : cases) {
        const CommandRun run = diagnose(c.arguments);
        EXPECT_EQ(run.status, 2) << c.title.toStdString();
        EXPECT_TRUE(run.err.contains(c.title)) << run.err.toStdString();
    }
    // "...mov" made nothing outside the Kestrova Folder.
    EXPECT_TRUE(QDir(kestrova_.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(DiagnoseCommand, CtrlCStopsTheDiagnosticAndEndsItsChildren)
{
    // A preview program that hangs, as a broken decoder would: it tells its pid, then sleeps.
    const QString pidFile = QDir(items_.path()).filePath(QStringLiteral("probe.pid"));
    const QString standIn = QDir(items_.path()).filePath(QStringLiteral("hanging-probe"));
    writeTestFile(standIn, QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec sleep 60\n").arg(pidFile).toUtf8());
    QFile::setPermissions(standIn, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(home_.path() + QStringLiteral("/.config/Kestrova"));
    writeTestFile(home_.path() + QStringLiteral("/.config/Kestrova/Kestrova.conf"),
                  QStringLiteral("[General]\nMovieprobePath=%1\n").arg(standIn).toUtf8());

    SubprocessSpec launch;
    launch.program = QStringLiteral(KESTROVA_PROGRAM);
    launch.arguments = {QStringLiteral("diagnose"), QStringLiteral("--json"), QStringLiteral("--folder"), kestrova_.path(),
                      file(QStringLiteral("clip.mov"), 2000000)};
    launch.setEnvironment = {QStringLiteral("HOME=") + home_.path(),
                           QStringLiteral("XDG_CONFIG_HOME=") + home_.path() + QStringLiteral("/.config")};
    launch.standardOutput = StreamTarget::capture();
    SubprocessPtr p = Subprocess::start(launch);
    ASSERT_TRUE(p);
    QElapsedTimer clock;
    clock.start();
    while (!QFile::exists(pidFile) && clock.elapsed() < 10000)
        QThread::msleep(20);
    ASSERT_TRUE(QFile::exists(pidFile)) << "the preview program never started";
    QThread::msleep(100);
    QFile pidText(pidFile);
    ASSERT_TRUE(pidText.open(QIODevice::ReadOnly));
    const pid_t probe = pid_t(pidText.readAll().trimmed().toInt());
    ASSERT_GT(probe, 0);

    clock.restart();
    ::kill(pid_t(p->pid()), SIGINT);
    ASSERT_TRUE(p->waitForFinished(10000));
    EXPECT_LT(clock.elapsed(), 4000);  // at the next once-a-second check, not after the probe's 20 s
    EXPECT_EQ(p->exitCode(), 130);
    const QJsonObject o = QJsonDocument::fromJson(p->readAllStandardOutput()).object();
    EXPECT_EQ(o[QStringLiteral("status")].toString(), QStringLiteral("stopped"));
    EXPECT_EQ(o[QStringLiteral("continuation")].toString(), QString());  // nothing proposed
    EXPECT_EQ(::kill(probe, 0), -1);  // the hanging child was ended
}

TEST_F(DiagnoseCommand, SeveralFilesAtOnceKeepTheirOrderAndFolders)
{
    QDir(items_.path()).mkpath(QStringLiteral("other"));
    QStringList files;
    for (const char* name : {"a.mov", "b.mov", "c.mov", "d.mov", "other/a.mov"})
        files << file(QString::fromLatin1(name), 1000000 + files.size());
    const CommandRun json = diagnose(QStringList{QStringLiteral("--folder"), kestrova_.path(), QStringLiteral("--json"),
                                                 QStringLiteral("-j"), QStringLiteral("3")} + files);
    EXPECT_EQ(json.status, 0) << json.err.toStdString();
    const QJsonArray all = QJsonDocument::fromJson(json.out.toUtf8()).array();
    ASSERT_EQ(all.size(), files.size());
    for (int i = 0; i < files.size(); ++i) {
        const QJsonObject o = all[i].toObject();
        EXPECT_EQ(o[QStringLiteral("file")].toString(), files[i]);
        EXPECT_EQ(o[QStringLiteral("status")].toString(), QStringLiteral("completed"));
    }
    // The two "a.mov" share one repair subfolder, so they ran one after the other.
    EXPECT_EQ(all[0].toObject()[QStringLiteral("repairFolder")], all[4].toObject()[QStringLiteral("repairFolder")]);
    EXPECT_NE(all[0].toObject()[QStringLiteral("repairFolder")], all[1].toObject()[QStringLiteral("repairFolder")]);

    const CommandRun plain = diagnose(QStringList{QStringLiteral("--folder"), kestrova_.path()} + files.mid(0, 2));
    EXPECT_EQ(plain.status, 0);
    EXPECT_LT(plain.out.indexOf(files[0]), plain.out.indexOf(files[1]));
    EXPECT_TRUE(plain.out.contains(QRegularExpression(QStringLiteral("\\nfile +media +score\\na\\.mov +- +\\d+\\nb\\.mov"))))
        << plain.out.toStdString();
    EXPECT_EQ(diagnose({QStringLiteral("-j"), QStringLiteral("0"), files[0]}).status, 2);
}

// The result page is read outside the window too: its base is the installed
// Footage Handbook, so that every guide page its summary links to opens.
TEST_F(DiagnoseCommand, ResultPageLinksResolveIntoTheHandbook)
{
    const QJsonObject o = diagnoseJson(file(QStringLiteral("short.mov"), 999999));
    QFile page(o[QStringLiteral("resultPage")].toString());
    ASSERT_TRUE(page.open(QIODevice::ReadOnly)) << page.fileName().toStdString();
    const QString html = QString::fromUtf8(page.readAll());
    static const QRegularExpression base(QStringLiteral("<head><base href=\"([^\"]+)\">"));
    const QRegularExpressionMatch m = base.match(html);
    ASSERT_TRUE(m.hasMatch()) << html.left(400).toStdString();
    EXPECT_EQ(html.count(QLatin1String("<base ")), 1);
    const QUrl baseUrl = QUrl::fromEncoded(m.captured(1).toUtf8(), QUrl::StrictMode);
    ASSERT_TRUE(baseUrl.isValid() && baseUrl.isLocalFile()) << m.captured(1).toStdString();
    const QString handbook = QFileInfo(QStringLiteral(KESTROVA_PROGRAM)).absoluteDir().absoluteFilePath(
        QStringLiteral("../share/kestrova/FootageHandbook"));
    EXPECT_EQ(baseUrl.toLocalFile(), QDir(handbook).absolutePath() + QLatin1Char('/'));

    static const QRegularExpression link(QStringLiteral("href='([^':#]+\\.html)'"));
    int links = 0;
    for (auto it = link.globalMatch(html); it.hasNext(); ++links) {
        const QString target = it.next().captured(1);
        EXPECT_TRUE(QFileInfo(baseUrl.resolved(QUrl(target)).toLocalFile()).isFile()) << target.toStdString();
    }
    EXPECT_GT(links, 0);
}

// ---- hostile files and shared folders

namespace {

QString builtInSample()
{
    return QFileInfo(QStringLiteral(KESTROVA_PROGRAM)).dir().filePath(QStringLiteral("../share/kestrova/samples/damaged-sample.mov"));
}

QByteArray noise(int n)
{
    QByteArray b(n, '\0');
    quint32 x = 12345;
    for (char& c : b) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return b;
}

// A recording whose head was zeroed: its own track definition is found at the
// end and rebuilt as "synthGood.mov".
bool zeroedHeadRecording(const QString& path)
{
    const QString whole = path + QStringLiteral(".whole.mov");
    if (!fixtures::ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("testsrc2=size=640x480:rate=25"), QStringLiteral("-t"), QStringLiteral("6"),
                           QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
                           QStringLiteral("ultrafast"), whole}))
        return false;
    QFile f(whole);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes = f.readAll();
    bytes.replace(0, 65536, QByteArray(65536, '\0'));
    QFile::remove(whole);
    return writeTestFile(path, bytes);
}

const char* const kWrittenNames[] = {"logz.txt",  "logc.txt", "RepairedVideo.mov", "synthGood.mov", "result.html",
                                     "frame.264", "avc.264",  "avc.txt",           "extract",       "logQT.txt",
                                     "frame.tiff"};

}  // namespace

// Links planted in a repair subfolder of one's own (left by an earlier tool, or
// put there while it was open to others) are replaced, never written through;
// FIFOs planted at the same names do not hang the diagnostic.
TEST_F(DiagnoseCommand, NothingIsWrittenThroughLinksOrFifosInTheRepairSubfolder)
{
    QStringList files = {QDir(items_.path()).filePath(QStringLiteral("sample.mov")),
                         QDir(items_.path()).filePath(QStringLiteral("zeroed.mov")),
                         QDir(items_.path()).filePath(QStringLiteral("noise.bin"))};
    ASSERT_TRUE(QFile::copy(builtInSample(), files[0]));
    ASSERT_TRUE(zeroedHeadRecording(files[1]));
    ASSERT_TRUE(writeTestFile(files[2], noise(1500000)));
    const QString victim = QDir(home_.path()).filePath(QStringLiteral("victim"));
    ASSERT_TRUE(writeTestFile(victim, "precious"));

    for (bool fifos : {false, true}) {
        SCOPED_TRACE(fifos ? "FIFOs" : "links");
        for (const QString& f : files) {
            const QString sub = kestrova_.filePath(fsutil::deletingPathExtension(QFileInfo(f).fileName()));
            QDir(sub).removeRecursively();
            QDir().mkpath(sub + QStringLiteral("/upload-tmp"));
            ::chmod(QFile::encodeName(sub).constData(), 0700);
            for (const char* name : kWrittenNames) {
                const QString at = sub + QLatin1Char('/') + QLatin1String(name);
                if (fifos)
                    ASSERT_EQ(::mkfifo(QFile::encodeName(at).constData(), 0600), 0);
                else
                    ASSERT_TRUE(QFile::link(victim, at));
            }
        }
        const CommandRun run = diagnose(QStringList{QStringLiteral("--folder"), kestrova_.path(), QStringLiteral("--json")} + files);
        EXPECT_EQ(run.status, 0) << run.err.toStdString();
        const QJsonArray all = QJsonDocument::fromJson(run.out.toUtf8()).array();
        ASSERT_EQ(all.size(), 3) << run.out.toStdString();
        EXPECT_EQ(QFileInfo(victim).size(), 8);
        QStringList made;  // what the diagnostics wrote, as files of their own
        for (const QString& f : files) {
            const QString sub = kestrova_.filePath(fsutil::deletingPathExtension(QFileInfo(f).fileName()));
            for (const char* name : kWrittenNames) {
                const QString at = sub + QLatin1Char('/') + QLatin1String(name);
                const fsutil::FileKind kind = fsutil::kindOf(at, false);
                if (kind == fsutil::FileKind::Regular)
                    made << QLatin1String(name);
                // Reads refuse what was planted; it may stay where nothing was written.
            }
        }
        // Each name was made afresh by at least one of the three diagnostics.
        for (const char* name : {"logz.txt", "logc.txt", "synthGood.mov", "result.html", "frame.264", "extract"})
            EXPECT_TRUE(made.contains(QLatin1String(name))) << name;
    }
}

// Whatever the diagnostic takes from the damaged file stays as private as it is.
TEST_F(DiagnoseCommand, CopiesOfAPrivateFileArePrivate)
{
    const QString secret = QDir(items_.path()).filePath(QStringLiteral("secret.mov"));
    ASSERT_TRUE(QFile::copy(builtInSample(), secret));
    ::chmod(QFile::encodeName(secret).constData(), 0600);
    const QString link = QDir(items_.path()).filePath(QStringLiteral("shared.mov"));
    ASSERT_TRUE(QFile::link(secret, link));
    ::umask(022);
    const CommandRun run = diagnose({QStringLiteral("--folder"), kestrova_.path(), link});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    const QString sub = kestrova_.filePath(QStringLiteral("shared"));
    QStringList open;
    QDirIterator it(sub, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = it.next();
        struct stat st {};
        ::lstat(QFile::encodeName(f).constData(), &st);
        if (st.st_mode & 077)
            open << f;
    }
    EXPECT_TRUE(open.isEmpty()) << open.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(QFile::exists(sub + QStringLiteral("/extract")));
}

// A FIFO, a socket or a device is no movie file: refused at once with a clear
// message, as FILE, as the "._" companion of FILE and as the good file.
TEST_F(DiagnoseCommand, FilesThatAreNotRegularAreRefusedWithoutBlocking)
{
    const QString fifo = QDir(items_.path()).filePath(QStringLiteral("pipe.mov"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString socketPath = QDir(items_.path()).filePath(QStringLiteral("socket.mov"));
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, QFile::encodeName(socketPath).constData(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const QString clip = file(QStringLiteral("clip.mov"), 1200000);
    ASSERT_EQ(::mkfifo(QFile::encodeName(QDir(items_.path()).filePath(QStringLiteral("._clip.mov"))).constData(), 0600), 0);

    struct Case {
        QStringList arguments;
        int status;
        const char* message;  // in standard error, or as the JSON's error
    };
    const QString missing = QDir(items_.path()).filePath(QStringLiteral("missing.mov"));
    const Case cases[] = {
        {{fifo}, 1, "not a regular file"},
        {{socketPath}, 1, "not a regular file"},
        {{QStringLiteral("/dev/null")}, 1, "disk scan"},
        {{QStringLiteral("--good"), fifo, clip}, 2, "must be a regular file"},
        {{QStringLiteral("--good"), items_.path(), clip}, 2, "must be a regular file"},
        {{QStringLiteral("--good"), QStringLiteral("/dev/null"), clip}, 2, "must be a regular file"},
        {{QStringLiteral("--good"), missing, clip}, 2, "does not exist"},
        {{clip}, 0, ""},  // its FIFO companion is no companion
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        QElapsedTimer clock;
        clock.start();
        const CommandRun run = diagnose(QStringList{QStringLiteral("--folder"), kestrova_.path(), QStringLiteral("--json")} + c.arguments);
        EXPECT_EQ(run.status, c.status) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(c.message))) << run.err.toStdString();
        const QJsonDocument doc = QJsonDocument::fromJson(run.out.toUtf8());
        ASSERT_TRUE(doc.isObject()) << run.out.toStdString();  // JSON only, refusal included
        if (c.status != 0) {
            EXPECT_TRUE(doc.object()[QStringLiteral("error")].toString().contains(QLatin1String(c.message)));
        }
    }
    ::close(s);
}

// Names are shown, never obeyed: a "%1" is no placeholder, a line break no new line.
TEST_F(DiagnoseCommand, NamesAreShownAsTheyAreWithControlCharactersEscaped)
{
    const QString percent = file(QStringLiteral("take%1%2.mov"), 1000000);
    const QString newline = file(QStringLiteral("x\nfile  (forged)  99.mov"), 1000001);
    const CommandRun run = diagnose({QStringLiteral("--folder"), kestrova_.path(), percent, newline});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QRegularExpression(QStringLiteral("\\ntake%1%2\\.mov +- +\\d+\\n")))) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("x\\nfile  (forged)  99.mov"))) << run.out.toStdString();
    for (const QString& line : run.out.split(QLatin1Char('\n')))
        EXPECT_FALSE(line.startsWith(QLatin1String("file  (forged)"))) << line.toStdString();

    // With --json the names are the JSON's own strings.
    const CommandRun json = diagnose({QStringLiteral("--folder"), kestrova_.path(), QStringLiteral("--json"), percent, newline});
    const QJsonArray all = QJsonDocument::fromJson(json.out.toUtf8()).array();
    ASSERT_EQ(all.size(), 2) << json.out.toStdString();
    EXPECT_EQ(all[0].toObject()[QStringLiteral("file")].toString(), percent);
    EXPECT_EQ(all[1].toObject()[QStringLiteral("file")].toString(), newline);
}

// A refused file stays in the JSON, and standard output holds nothing but it.
TEST_F(DiagnoseCommand, RefusalsAreMembersOfTheJson)
{
    const QString clip = file(QStringLiteral("clip.mov"), 1000000);
    const QString taken = file(QStringLiteral("taken.mov"), 1000000);
    writeTestFile(kestrova_.filePath(QStringLiteral("taken")), "a file where the folder would be");
    const CommandRun run = diagnose({QStringLiteral("--folder"), kestrova_.path(), QStringLiteral("--json"), clip, taken});
    EXPECT_EQ(run.status, 2);
    const QJsonDocument doc = QJsonDocument::fromJson(run.out.toUtf8());
    ASSERT_TRUE(doc.isArray()) << run.out.toStdString();
    ASSERT_EQ(doc.array().size(), 2);
    const QJsonObject refused = doc.array()[1].toObject();
    EXPECT_EQ(refused[QStringLiteral("file")].toString(), taken);
    EXPECT_EQ(refused[QStringLiteral("status")].toString(), QStringLiteral("refused"));
    EXPECT_EQ(refused[QStringLiteral("refusal")].toObject()[QStringLiteral("title")].toString(),
              QStringLiteral("Conflicting names. Aborted"));
    EXPECT_TRUE(run.err.contains(QLatin1String("Conflicting names. Aborted")));

    const CommandRun noFolder = diagnose({QStringLiteral("--folder"), kestrova_.filePath(QStringLiteral("none")),
                                          QStringLiteral("--json"), clip});
    EXPECT_EQ(noFolder.status, 2);
    EXPECT_EQ(QJsonDocument::fromJson(noFolder.out.toUtf8()).object()[QStringLiteral("status")].toString(),
              QStringLiteral("refused"))
        << noFolder.out.toStdString();
}

// a.mov and a.mp4 share the repair subfolder "a": they run one after the other
// (never two movieprobes in it at once) and each keeps its own result page.
TEST_F(DiagnoseCommand, FilesSharingARepairSubfolderRunInTurnAndKeepTheirOwnPages)
{
    const QString mov = QDir(items_.path()).filePath(QStringLiteral("a.mov"));
    const QString mp4 = QDir(items_.path()).filePath(QStringLiteral("a.mp4"));
    ASSERT_TRUE(QFile::copy(builtInSample(), mov));
    ASSERT_TRUE(writeTestFile(mp4, noise(1200000)));
    // A movieprobe that notes when it runs, slowly enough for runs to overlap.
    const QString log = QDir(items_.path()).filePath(QStringLiteral("probe.log"));
    const QString standIn = QDir(items_.path()).filePath(QStringLiteral("noting-probe"));
    const QString real = QFileInfo(QStringLiteral(KESTROVA_PROGRAM)).dir().filePath(QStringLiteral("../libexec/kestrova/movieprobe"));
    writeTestFile(standIn, QStringLiteral("#!/bin/sh\necho start >> '%1'\nsleep 0.3\n'%2' \"$@\"\necho end >> '%1'\n")
                               .arg(log, real)
                               .toUtf8());
    QFile::setPermissions(standIn, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(home_.path() + QStringLiteral("/.config/Kestrova"));
    // One diagnostic's locations take their pictures side by side, each in a folder
    // of its own; here the two diagnostics' movieprobes are what must not meet.
    writeTestFile(home_.path() + QStringLiteral("/.config/Kestrova/Kestrova.conf"),
                  QStringLiteral("[General]\nMovieprobePath=%1\nSequentialStages=true\n").arg(standIn).toUtf8());

    const CommandRun run = diagnose({QStringLiteral("--folder"), kestrova_.path(), QStringLiteral("--json"),
                                     QStringLiteral("-j"), QStringLiteral("2"), mov, mp4});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    QFile notes(log);
    ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
    const QByteArray sequence = notes.readAll();
    EXPECT_GE(sequence.count("start"), 2);
    EXPECT_FALSE(sequence.contains("start\nstart")) << sequence.toStdString();

    const QJsonArray all = QJsonDocument::fromJson(run.out.toUtf8()).array();
    ASSERT_EQ(all.size(), 2) << run.out.toStdString();
    const QString movPage = all[0].toObject()[QStringLiteral("resultPage")].toString();
    const QString mp4Page = all[1].toObject()[QStringLiteral("resultPage")].toString();
    EXPECT_EQ(all[0].toObject()[QStringLiteral("repairFolder")], all[1].toObject()[QStringLiteral("repairFolder")]);
    ASSERT_NE(movPage, mp4Page);
    auto pageText = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    // The recording's page names its H264 media; the noise's does not.
    EXPECT_TRUE(pageText(movPage).contains(QLatin1String("H264")));
    EXPECT_FALSE(pageText(mp4Page).contains(QLatin1String("H264")));
}

// Movies whose headers lie (box sizes 0, 1, 7 and huge, table counts of
// 0x7FFFFFFF and 0xFFFFFFFF, offsets past the end, nesting 100,000 deep, 15
// million boxes, impossible sample descriptions): as FILE each is diagnosed to
// the end; as the good file each is either used or refused with its reason.
TEST_F(DiagnoseCommand, HostileMovieHeadersAsFileAndAsGoodFile)
{
    const QString folder = QDir(items_.path()).filePath(QStringLiteral("hostile"));
    QProcess generator;
    generator.start(QStringLiteral("python3"), {QStringLiteral(HOSTILE_HEADERS), folder});
    ASSERT_TRUE(generator.waitForFinished(120000));
    ASSERT_EQ(generator.exitCode(), 0);
    QStringList files;
    for (const QByteArray& name : generator.readAllStandardOutput().split('\n'))
        if (!name.isEmpty())
            files << QDir(folder).filePath(QString::fromUtf8(name));
    ASSERT_GE(files.size(), 20);

    const CommandRun batch = diagnose(QStringList{QStringLiteral("--folder"), kestrova_.path(), QStringLiteral("--json"),
                                                  QStringLiteral("-j"), QStringLiteral("4")} + files);
    EXPECT_EQ(batch.status, 0) << batch.err.toStdString();
    const QJsonArray all = QJsonDocument::fromJson(batch.out.toUtf8()).array();
    ASSERT_EQ(all.size(), files.size()) << batch.out.left(2000).toStdString();
    for (const QJsonValue& v : all)
        EXPECT_EQ(v.toObject()[QStringLiteral("status")].toString(), QStringLiteral("completed"))
            << v.toObject()[QStringLiteral("file")].toString().toStdString();

    // Only these two lies leave a header our reader can use.
    const QStringList usable = {QStringLiteral("box-size-0.mov"), QStringLiteral("offsets-past-the-end.mov")};
    const QString damaged = QDir(items_.path()).filePath(QStringLiteral("damaged.mov"));
    ASSERT_TRUE(QFile::copy(builtInSample(), damaged));
    for (const QString& good : files) {
        const QString name = QFileInfo(good).fileName();
        SCOPED_TRACE(name.toStdString());
        const bool opens = usable.contains(name);
        const CommandRun run = diagnose({QStringLiteral("--folder"), kestrova_.path(), QStringLiteral("--json"),
                                         QStringLiteral("--good"), good, opens ? damaged : good});
        const QJsonObject o = QJsonDocument::fromJson(run.out.toUtf8()).object();
        if (opens) {
            EXPECT_EQ(run.status, 0) << run.err.toStdString();
            EXPECT_EQ(o[QStringLiteral("status")].toString(), QStringLiteral("completed"));
        } else {
            EXPECT_EQ(run.status, 2);
            EXPECT_TRUE(o[QStringLiteral("error")].toString().contains(QLatin1String("does not open as a movie")))
                << run.out.toStdString();
        }
    }
}

// A name that is not UTF-8 and paths longer than the system takes in one call
// (a file 4,200 bytes deep, a Kestrova Folder of 4,075 bytes) name their files
// and folders as given.
TEST_F(DiagnoseCommand, NamesThatAreNotUtf8AndLongPathsWork)
{
    // QDir's removal neither reaches below the system's path limit nor names
    // what is not UTF-8, and would leave these trees in the temporary folder;
    // rm walks them by descriptors.
    const auto removeTrees = qScopeGuard([this] {
        QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), QStringLiteral("--"), items_.path(), home_.path()});
    });
    // The shell hands the name over as bytes; Qt's conversion would lose them.
    const QByteArray odd = QFile::encodeName(items_.path()) + "/take\xff\xfe.mov";
    QFile sample(builtInSample());
    ASSERT_TRUE(sample.open(QIODevice::ReadOnly));
    const QByteArray movie = sample.readAll();
    {
        const int fd = ::open(odd.constData(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, movie.constData(), size_t(movie.size())), movie.size());
        ::close(fd);
    }
    // Folders of 200-byte names, made one level at a time on descriptors (the
    // whole path is too long for one call).
    auto deepFolder = [](const QString& base, char letter, int total, int* descriptor) {
        QString path = base;
        int at = ::open(QFile::encodeName(base).constData(), O_PATH | O_DIRECTORY);
        while (at >= 0 && int(path.toUtf8().size()) < total) {
            const int rest = total - int(path.toUtf8().size()) - 1;
            const QByteArray name(rest > 255 ? 200 : rest, letter);
            EXPECT_EQ(::mkdirat(at, name.constData(), 0700), 0);
            const int next = ::openat(at, name.constData(), O_PATH | O_DIRECTORY);
            ::close(at);
            at = next;
            path += QLatin1Char('/') + QString::fromLatin1(name);
        }
        *descriptor = at;
        return path;
    };
    int deepAt = -1, folderAt = -1;
    const QString deep = deepFolder(items_.path(), 'd', 4200, &deepAt);
    const QByteArray deepFile = QFile::encodeName(deep) + "/clip.mov";
    {
        const int fd = ::openat(deepAt, "clip.mov", O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, movie.constData(), size_t(movie.size())), movie.size());
        ::close(fd);
        ::close(deepAt);
    }
    const QString longFolder = deepFolder(home_.path(), 'k', 4075, &folderAt);
    ::close(folderAt);
    ASSERT_EQ(longFolder.toUtf8().size(), 4075);

    const QString script = QStringLiteral("exec \"$0\" diagnose --json --folder \"$1\" \"$2\"/take*.mov \"$3\"");
    const CommandRun run = this->run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral(KESTROVA_PROGRAM),
                                                                 longFolder, items_.path(), QFile::decodeName(deepFile)});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    const QJsonArray all = QJsonDocument::fromJson(run.out.toUtf8()).array();
    ASSERT_EQ(all.size(), 2) << run.out.left(3000).toStdString();
    // The odd bytes are shown as escapes; the file itself was read.
    EXPECT_EQ(all[0].toObject()[QStringLiteral("file")].toString(), items_.path() + QStringLiteral("/take\\xff\\xfe.mov"));
    EXPECT_EQ(all[1].toObject()[QStringLiteral("file")].toString(), QFile::decodeName(deepFile));
    for (const QJsonValue& v : all) {
        const QJsonObject o = v.toObject();
        EXPECT_EQ(o[QStringLiteral("status")].toString(), QStringLiteral("completed"));
        EXPECT_TRUE(o[QStringLiteral("repairFolder")].toString().startsWith(longFolder + QLatin1Char('/')));
        bool media = false;
        for (const QJsonValue& f : o[QStringLiteral("findings")].toArray())
            media = media || f.toObject()[QStringLiteral("name")].toString() == QLatin1String("Media: H264");
        EXPECT_TRUE(media) << o[QStringLiteral("file")].toString().toStdString();
    }
}

// A recording with one key frame, at its start, and its index lost: from the middle on
// the pictures come from before the windows scanned, and the file map says where.
TEST_F(DiagnoseCommand, FileMapEntriesSayWhereAPictureFromOutsideTheirWindowLies)
{
    const auto record = [&](const QString& name, int frames) {
        const QString p = QDir(items_.path()).filePath(name);
        EXPECT_TRUE(fixtures::ffmpeg(
            {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc2=size=640x360:rate=30"),
             QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
             QStringLiteral("sine=frequency=440:sample_rate=48000"), QStringLiteral("-vf"),
             QStringLiteral("noise=alls=24:allf=u"), QStringLiteral("-frames:v"), QString::number(frames),
             QStringLiteral("-shortest"), QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-c:a"),
             QStringLiteral("aac"), p}));
        return p;
    };
    const QString damaged = record(QStringLiteral("clip.mov"), 60);
    const QString good = record(QStringLiteral("good.mov"), 2);
    {
        // A power loss: the index was never written.
        QFile f(damaged);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const qsizetype moov = f.readAll().lastIndexOf("moov");
        ASSERT_GT(moov, 4);
        ASSERT_TRUE(f.resize(moov - 4));
    }
    const double size = double(QFileInfo(damaged).size());
    const CommandRun run = diagnose({QStringLiteral("--folder"), kestrova_.path(), QStringLiteral("--json"),
                                     QStringLiteral("--good"), good, damaged});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    const QJsonArray map = QJsonDocument::fromJson(run.out.toUtf8()).object()[QStringLiteral("fileMap")].toArray();
    int elsewhere = 0, inWindow = 0;
    for (const QJsonValue& v : map) {
        const QJsonObject e = v.toObject();
        const double location = e[QStringLiteral("location")].toDouble();
        SCOPED_TRACE(location);
        if (!e.contains(QStringLiteral("parsedLocation"))) {
            inWindow += !e[QStringLiteral("image")].toString().isEmpty();
            continue;
        }
        ++elsewhere;
        EXPECT_EQ(e[QStringLiteral("media")].toString(), QStringLiteral("Media: H264"));
        EXPECT_FALSE(e[QStringLiteral("image")].toString().isEmpty());
        const double parsed = e[QStringLiteral("parsedLocation")].toDouble();
        // The one key frame lies in the recording's first kilobytes, before the window.
        EXPECT_LT(parsed, location);
        EXPECT_LT(parsed * size / 100, 65536.0);
    }
    EXPECT_GE(elsewhere, 2) << run.out.toStdString();
    // The window at the start holds the key frame: its picture is its own.
    EXPECT_GE(inWindow, 1) << run.out.toStdString();
}
