// What the program loads as it starts: a headless diagnostic maps neither the
// window libraries nor FFmpeg before main(); FFmpeg arrives later through dlopen,
// and everything else is handed to the application's window program.
#include "platform/foundation/Subprocess.h"
#include "platform/movie/FFmpegLibrary.h"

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

Started start(const QStringList& arguments, const QTemporaryDir& home, const QStringList& environment = {},
              const QStringList& unset = {})
{
    SubprocessSpec launch;
    launch.program = QStringLiteral(KESTROVA_PROGRAM);
    launch.arguments = arguments;
    launch.setEnvironment = QStringList{QStringLiteral("HOME=") + home.path(),
                                        QStringLiteral("XDG_CONFIG_HOME=") + home.path() + QStringLiteral("/.config")}
        + environment;
    launch.unsetEnvironment = unset;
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

// Everything that tells Qt where a display is: a server without one.
const QStringList kNoDisplay = {QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"),
                                QStringLiteral("QT_QPA_PLATFORM")};

QString firstLine(const QString& text)
{
    return text.section(QLatin1Char('\n'), 0, 0);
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

TEST(Start, WithoutADisplayEveryCallAnswersAndNoneAborts)
{
    QTemporaryDir home, files;
    const QString movie = files.filePath(QStringLiteral("clip.mov"));
    QFile made(movie);
    ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    made.close();
    const QString program = QStringLiteral("usage: kestrova [FILE...]");
    const QString diagnose = QStringLiteral("usage: kestrova diagnose [--folder DIR]");
    const QString scan = QStringLiteral("usage: kestrova scan [--folder DIR]");
    const QString window = QStringLiteral("kestrova: the window needs a display, and none is named (DISPLAY, "
                                          "WAYLAND_DISPLAY); `kestrova diagnose FILE` works without one");
    struct Case {
        QStringList arguments;
        int status;
        bool onStandardOutput;
        QString firstLine;  // its start
        bool usageFollows = false;  // the program's usage after the first line, on the same stream
    };
    const QList<Case> cases = {
        {{QStringLiteral("--help")}, 0, true, program},
        {{QStringLiteral("-h")}, 0, true, program},
        {{QStringLiteral("--version")}, 0, true, QStringLiteral("kestrova 0.")},
        {{QStringLiteral("help")}, 0, true, program},
        {{QStringLiteral("help"), QStringLiteral("help")}, 0, true, program},
        {{QStringLiteral("help"), QStringLiteral("--help")}, 0, true, program},
        {{QStringLiteral("help"), QStringLiteral("diagnose")}, 0, true, diagnose},
        {{QStringLiteral("help"), QStringLiteral("scan")}, 0, true, scan},
        {{QStringLiteral("diagnose"), QStringLiteral("--help")}, 0, true, diagnose},
        {{QStringLiteral("diagnose"), QStringLiteral("-h")}, 0, true, diagnose},
        {{QStringLiteral("diagnose"), QStringLiteral("--json"), movie, QStringLiteral("--help")}, 0, true, diagnose},
        {{QStringLiteral("scan"), QStringLiteral("--help")}, 0, true, scan},
        {{QStringLiteral("scan"), QStringLiteral("-h")}, 0, true, scan},
        {{QStringLiteral("help"), QStringLiteral("diagnoes")}, 2, false,
         QStringLiteral("kestrova: there is no command \"diagnoes\""), true},
        {{QStringLiteral("help"), QStringLiteral("diagnose"), QStringLiteral("scan")}, 2, false,
         QStringLiteral("kestrova: help takes one COMMAND at most"), true},
        {{QStringLiteral("diagnoes"), movie}, 2, false,
         QStringLiteral("kestrova: \"diagnoes\" is neither a command nor a file"), true},
        {{QStringLiteral("scna")}, 2, false, QStringLiteral("kestrova: \"scna\" is neither a command nor a file"), true},
        // A word that is no command's shape is a file for the window, never shown back raw.
        {{QStringLiteral("diag\x1b[2Jnose")}, 2, false, window},
        // The window itself: a refusal that says what works instead.
        {{movie}, 2, false, window},
        {{files.filePath(QStringLiteral("missing.mov"))}, 2, false, window},
        {{}, 2, false, window},
        {{QStringLiteral("--no-such-option")}, 2, false, window},
        // The commands draw their pictures without a display.
        {{QStringLiteral("diagnose"), QStringLiteral("--folder"), home.path(), files.filePath(QStringLiteral("missing.mov"))},
         1, true, files.filePath(QStringLiteral("missing.mov"))},
        {{QStringLiteral("scan"), QStringLiteral("--folder"), home.path(), movie}, 2, false, QStringLiteral("Not a disk!")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const Started run = start(c.arguments, home, {}, kNoDisplay);
        EXPECT_EQ(run.status, c.status) << run.err.toStdString();
        const QString& stream = c.onStandardOutput ? run.out : run.err;
        EXPECT_TRUE(firstLine(stream).startsWith(c.firstLine)) << stream.toStdString();
        EXPECT_FALSE(run.err.contains(QLatin1String("could not connect to display"))) << run.err.toStdString();
        if (c.status == 0) {
            EXPECT_EQ(run.err, QString());
        }
        EXPECT_EQ(stream.contains(QLatin1Char('\n') + program + QLatin1Char('\n')), c.usageFollows)
            << stream.toStdString();
        // Help starts no Qt at all: with a platform chosen that needs the missing
        // display, it answers just the same.
        if (c.status == 0) {
            const Started forced = start(c.arguments, home, {QStringLiteral("QT_QPA_PLATFORM=xcb")},
                                         {QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY")});
            EXPECT_EQ(forced.status, 0) << forced.err.toStdString();
            EXPECT_EQ(forced.out, run.out);
        }
    }
}

TEST(Start, ADisplayNamedButNotThereIsARefusalNotAnAbort)
{
    QTemporaryDir home;
    const QString refusal = QStringLiteral("kestrova: the window needs a display, and none could be opened; "
                                           "`kestrova diagnose FILE` works without one\n");
    // No display server answers at a number this high; a platform chosen needs one too.
    for (const QString& named : {QStringLiteral("DISPLAY=:65001"), QStringLiteral("WAYLAND_DISPLAY=kestrova-none"),
                                 QStringLiteral("QT_QPA_PLATFORM=xcb")}) {
        SCOPED_TRACE(named.toStdString());
        QStringList unset = kNoDisplay;
        unset.removeAll(named.section(QLatin1Char('='), 0, 0));
        const Started run = start({QStringLiteral("clip.mov")}, home, {named}, unset);
        EXPECT_EQ(run.status, 2) << run.err.toStdString();
        EXPECT_TRUE(run.err.endsWith(refusal)) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains(QLatin1String("Reinstalling the application"))) << run.err.toStdString();
    }
}
