// One application per user session: a later launch hands its files to the
// running one, which opens each in a window of its own.
#include "app/SingleInstance.h"
#include "platform/foundation/Resources.h"
#include "platform/foundation/Subprocess.h"
#include "tests/window/WindowTestFixture.h"

#include <QDataStream>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Runs a client's start() on a thread of its own: the instance it may hand over
// to answers on this one, which keeps serving its events meanwhile.
SingleInstance::Role startElsewhere(const QStringList& files, const QString& socket)
{
    // Written by the other thread and read only after wait() has joined it, so it needs no lock.
    SingleInstance::Role role = SingleInstance::Role::Alone;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        // Made inside the thread, so that its Qt objects belong there. It is destroyed before the
        // thread ends: a client that came to listen has stopped by the time its role is returned.
        SingleInstance other;
        role = other.start(files, socket);
    }));
    thread->start();
    // qWaitFor keeps this thread's events running. A bare wait() here would block the very
    // instance the client is trying to reach.
    EXPECT_TRUE(QTest::qWaitFor([&] { return thread->isFinished(); }, 15000));
    thread->wait();
    return role;
}

TEST(SingleInstance, TheFirstLaunchListensALaterOneHandsOverAndALeftSocketIsTakenOver)
{
    QTemporaryDir run;
    ASSERT_TRUE(run.isValid());
    const QString socket = run.filePath(QStringLiteral("kestrova.socket"));

    // `before` sets up what the launch finds at the socket's path; `expected` is the role that
    // launch must then report.
    struct Case {
        const char* what;
        std::function<void()> before;
        SingleInstance::Role expected;
    };
    // Outlives the lambda that fills it, so the instance still listens while the later launch
    // runs.
    std::unique_ptr<SingleInstance> running;
    const QList<Case> cases = {
        {"nothing at the socket's place", [] {}, SingleInstance::Role::Listening},
        {"a socket left by an instance that is gone",
         [&] {
             QFile left(socket);
             // A plain empty file stands in for the leftover: the path is taken, but nobody
             // answers there.
             ASSERT_TRUE(left.open(QIODevice::WriteOnly));
         },
         SingleInstance::Role::Listening},
        {"an instance listening",
         [&] {
             running = std::make_unique<SingleInstance>();
             ASSERT_EQ(running->start({}, socket), SingleInstance::Role::Listening);
         },
         SingleInstance::Role::HandedOver},
    };
    for (const Case& c : cases) {
        // The previous case's instance goes first, then whatever is left at the path, so each case
        // starts from an empty place. In the first round both steps find nothing to do.
        running.reset();
        QFile::remove(socket);
        c.before();
        EXPECT_EQ(startElsewhere({QStringLiteral("/x.mov")}, socket), c.expected) << c.what;
    }
}

TEST(SingleInstance, TheRunningInstanceGetsTheFilesAsSentAndSurvivesAMessageTooLong)
{
    QTemporaryDir run;
    ASSERT_TRUE(run.isValid());
    const QString socket = run.filePath(QStringLiteral("kestrova.socket"));
    SingleInstance running;
    ASSERT_EQ(running.start({}, socket), SingleInstance::Role::Listening);
    // Attached before any client connects, so that a count of 0 further down means no signal was
    // emitted at all.
    QSignalSpy received(&running, &SingleInstance::filesReceived);

    // Announces far more than it sends: dropped unread, nothing opened.
    {
        QLocalSocket hostile;
        hostile.connectToServer(socket);
        ASSERT_TRUE(hostile.waitForConnected(3000));
        QByteArray size;
        // QDataStream writes the number as four big-endian bytes. It is one above the limit while
        // only 64 bytes follow, so a receiver that waited for the rest would never see the
        // connection end.
        QDataStream(&size, QIODevice::WriteOnly) << quint32(SingleInstance::kLargestMessage + 1);
        hostile.write(size + QByteArray(64, 'x'));
        hostile.flush();
        EXPECT_TRUE(QTest::qWaitFor([&] { return hostile.state() == QLocalSocket::UnconnectedState; }, 5000));
    }
    EXPECT_EQ(received.count(), 0);

    // The line break and the accented letter show that names travel whole: a list split at line
    // ends would arrive as three names, not two.
    const QStringList files = {QStringLiteral("/home/u/Videos/holiday.mov"), QStringLiteral("/tmp/two\nlines é.mp4")};
    EXPECT_EQ(startElsewhere(files, socket), SingleInstance::Role::HandedOver);
    // The client can be done before this thread has emitted the signal, hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.count() == 1; }, 5000));
    EXPECT_EQ(received.first().first().toStringList(), files);
}

// The window titles that a process shows on the X server, as the task bar reads them.
QStringList windowTitlesOf(qint64 pid)
{
    const auto names = Subprocess::captureOutput(
        QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid),
         QStringLiteral("--name"), QStringLiteral("Kestrova"), QStringLiteral("getwindowname"), QStringLiteral("%@")},
        10000);
    // A failed call counts as no windows, so a caller that polls simply tries again.
    return names ? QString::fromUtf8(*names).split(QLatin1Char('\n'), Qt::SkipEmptyParts) : QStringList();
}

TEST(SingleInstance, TwoLaunchesWithAFileEachMakeOneProcessWithTwoWindowsNamedAfterTheirFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    const QString runtime = dir.filePath(QStringLiteral("run"));
    const QString config = home + QStringLiteral("/.config/Kestrova");
    ASSERT_TRUE(QDir().mkpath(config) && QDir().mkpath(runtime) && QDir().mkpath(home + QStringLiteral("/Videos")) &&
                QDir().mkpath(dir.filePath(QStringLiteral("Kestrova"))));
    // The XDG rules want a runtime directory open to its owner only, and what mkpath grants
    // depends on the umask.
    ASSERT_EQ(chmod(runtime.toLocal8Bit().constData(), 0700), 0);
    QFile conf(config + QStringLiteral("/Kestrova.conf"));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("[General]\nKestrovaFolder=" + dir.filePath(QStringLiteral("Kestrova")).toUtf8() +
               "\nHideStartingPoint=1\n");
    // Closing flushes the settings to disk before the application reads them.
    conf.close();
    const QString sample = windowtest::samplePath();
    ASSERT_FALSE(sample.isEmpty());
    const QString first = home + QStringLiteral("/Videos/holiday.mov");
    const QString second = home + QStringLiteral("/Videos/birthday.mov");
    // The same movie under two names, so the windows can be told apart by file name alone.
    ASSERT_TRUE(QFile::copy(sample, first) && QFile::copy(sample, second));

    const auto launch = [&](const QString& file) {
        SubprocessSpec child;
        child.program = QDir::cleanPath(resources::shareDirectory() + QStringLiteral("/../../bin/kestrova"));
        child.arguments = {file};
        // Both launches get the same runtime directory and so meet at one socket, while settings
        // and data stay inside the temporary directory. The xcb platform puts the windows on the X
        // server, where xdotool can find them.
        child.setEnvironment = {QStringLiteral("HOME=") + home, QStringLiteral("XDG_CONFIG_HOME=") + home + QStringLiteral("/.config"),
                               QStringLiteral("XDG_DATA_HOME=") + home + QStringLiteral("/.local/share"),
                               QStringLiteral("XDG_RUNTIME_DIR=") + runtime, QStringLiteral("QT_QPA_PLATFORM=xcb")};
        QString error;
        SubprocessPtr p = Subprocess::start(child, &error);
        // ASSERT_TRUE cannot be used in a lambda that returns a value, so the callers check the
        // pointer again.
        EXPECT_TRUE(p) << error.toStdString();
        return p;
    };
    SubprocessPtr application = launch(first);
    ASSERT_TRUE(application);
    const QString socket = runtime + QStringLiteral("/kestrova.socket");
    // Launched before the socket exists, the second process could take itself for the first. An
    // early exit also ends this wait, and the next check tells the two apart.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(socket) || !application->isRunning(); }, 60000));
    ASSERT_TRUE(application->isRunning());

    SubprocessPtr later = launch(second);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->waitForFinished(20000)) << "the second launch hands over and ends";
    EXPECT_EQ(later->exitCode(), 0);
    EXPECT_TRUE(application->isRunning());

    // In sorted order, since the titles are sorted before comparing and the order xdotool lists
    // them in does not matter.
    const QStringList expected = {QStringLiteral("birthday.mov \u2014 Kestrova"),
                                  QStringLiteral("holiday.mov \u2014 Kestrova")};
    QStringList titles;
    // A new window is titled after its file once the file is set: waited for.
    (void)QTest::qWaitFor(
        [&] {
            // Asked with the first process's id: the second has already ended, so both windows
            // must be the first one's.
            titles = windowTitlesOf(application->pid());
            titles.sort();
            return titles == expected;
        },
        30000);
    // The wait's own result is dropped because this comparison prints the titles last seen when
    // they differ.
    EXPECT_EQ(titles, expected);
    application->terminate();
    EXPECT_TRUE(application->waitForFinished(20000));
}

}  // namespace
