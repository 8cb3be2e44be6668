// The command line as a user meets it: the real program, run as a child.
#include "Subprocess.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <csignal>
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
        SubprocessSpec launch;
        launch.program = QStringLiteral(KESTROVA_PROGRAM);
        launch.arguments = QStringList{QStringLiteral("diagnose")} + arguments;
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
        EXPECT_TRUE(p->waitForFinished(60000));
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
