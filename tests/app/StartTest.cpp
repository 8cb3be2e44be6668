// What the program loads as it starts: a headless diagnostic maps neither the
// window libraries nor FFmpeg before main(); FFmpeg arrives later through dlopen,
// and everything else is handed to the application's window program.
#include "FFmpegLibrary.h"
#include "Subprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct Started {
    int status = -1;
    QString out, err;
    qint64 pid = 0;
};

Started start(const QStringList& arguments, const QTemporaryDir& home, const QStringList& environment = {})
{
    SubprocessSpec launch;
    launch.program = QStringLiteral(KESTROVA_PROGRAM);
    launch.arguments = arguments;
    launch.setEnvironment = QStringList{QStringLiteral("HOME=") + home.path(),
                                        QStringLiteral("XDG_CONFIG_HOME=") + home.path() + QStringLiteral("/.config")}
        + environment;
    launch.standardOutput = StreamTarget::capture();
    launch.standardError = StreamTarget::capture();
    QString error;
    SubprocessPtr p = Subprocess::start(launch, &error);
    EXPECT_TRUE(p) << error.toStdString();
    Started run;
    if (!p)
        return run;
    run.pid = p->pid();
    EXPECT_TRUE(p->waitForFinished(60000));
    run.status = p->exitCode();
    run.out = QString::fromUtf8(p->readAllStandardOutput());
    run.err = QString::fromUtf8(p->readAllStandardError());
    return run;
}

// The loader's account of one process (LD_DEBUG=files): the libraries it mapped
// before handing control to the program, and those the program opened itself.
struct Loads {
    QSet<QString> atStart, opened;
};

Loads loadsIn(const QString& log)
{
    Loads loads;
    bool started = false;
    static const QRegularExpression file(QStringLiteral(R"(file=(\S+) \[\d+\];\s+(needed|dynamically loaded) by)"));
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("transferring control:")))
            started = true;
        const QRegularExpressionMatch m = file.match(line);
        if (!m.hasMatch())
            continue;
        const QString name = QFileInfo(m.captured(1)).fileName();
        (started || m.captured(2) != QLatin1String("needed") ? loads.opened : loads.atStart).insert(name);
    }
    return loads;
}

bool isWindowLibrary(const QString& name)
{
    static const QRegularExpression window(QStringLiteral(R"(^libQt6(Widgets|WebEngine\w*|WebChannel|Quick\w*|Qml\w*)\.so)"));
    return window.match(name).hasMatch();
}

}  // namespace

TEST(Start, HeadlessDiagnosticLoadsNoWindowLibraryAndFfmpegOnlyByItself)
{
    QTemporaryDir home, folder, logs;
    const QString sample = QFileInfo(QStringLiteral(KESTROVA_PROGRAM))
                               .dir()
                               .filePath(QStringLiteral("../share/kestrova/samples/damaged-sample.mov"));
    const Started run = start({QStringLiteral("diagnose"), QStringLiteral("--json"), QStringLiteral("--folder"),
                               folder.path(), sample},
                              home,
                              {QStringLiteral("LD_DEBUG=files"), QStringLiteral("LD_DEBUG_OUTPUT=") + logs.path() +
                                                                    QStringLiteral("/ld")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    // The diagnostic itself is whole: the sample's frames were found.
    const QJsonObject result = QJsonDocument::fromJson(run.out.toUtf8()).object();
    EXPECT_EQ(result[QStringLiteral("status")].toString(), QStringLiteral("completed")) << run.out.toStdString();

    QFile log(logs.path() + QStringLiteral("/ld.") + QString::number(run.pid));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << log.fileName().toStdString();
    const Loads loads = loadsIn(QString::fromLocal8Bit(log.readAll()));
    ASSERT_TRUE(loads.atStart.contains(QStringLiteral("libQt6Core.so.6")));  // the account was read
    for (const QString& name : loads.atStart) {
        EXPECT_FALSE(isWindowLibrary(name)) << name.toStdString();
        EXPECT_FALSE(name.startsWith(QLatin1String("libav")) || name.startsWith(QLatin1String("libsw")))
            << name.toStdString();
    }
    for (const QString& name : loads.opened)
        EXPECT_FALSE(isWindowLibrary(name)) << name.toStdString();
    // The sample's preview movie needs an encoder: FFmpeg was opened, by the program.
    EXPECT_TRUE(loads.opened.contains(QString::fromStdString(movie::ffmpeg::builtAgainst().avcodec)));
}

TEST(Start, EverythingButTheCommandLineGoesToTheWindowProgram)
{
    QTemporaryDir home;
    // The window program answers an option it does not know with its usage: the
    // arguments arrived as they were given.
    const Started usage = start({QStringLiteral("--no-such-option")}, home);
    EXPECT_EQ(usage.status, 2);
    EXPECT_TRUE(usage.err.startsWith(QLatin1String("usage: kestrova [FILE...]"))) << usage.err.toStdString();

    // Without it, a message and no crash.
    QTemporaryDir empty;
    const Started missing = start({}, home, {QStringLiteral("KESTROVA_LIBEXEC_DIR=") + empty.path()});
    EXPECT_EQ(missing.status, 127);
    EXPECT_TRUE(missing.err.contains(QStringLiteral("cannot start the application's windows (") + empty.path() +
                                     QStringLiteral("/kestrova-desktop: No such file or directory)")))
        << missing.err.toStdString();
}
