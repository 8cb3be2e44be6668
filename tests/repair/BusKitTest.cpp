// The repair kit as a kit on a session bus of the test's own (the test runs under
// dbus-run-session): it is sent clips in a Kestrova Folder the way Kestrova sends
// them, and what it says is taken through the same tracker the window uses. What it
// wrote is judged by ffmpeg.
#include "platform/ipc/KitBus.h"
#include "repair/BusKit.h"
#include "repair/MovieCheck.h"
#include "tests/repair/ProgramRun.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace {

using repairtest::Outcome;
using repairtest::run;
using repairtest::sha256;

// Each list of these keeps the order of arrival, which the later checks on rising progress and on
// the gaps between news rely on.
struct News {
    qint64 at = 0;  // ms since the commands were sent
    QString sender;
    QVariantMap info;
};

// Which clips a recording is made into, and what the kit must make of each.
struct Case {
    QString clip;
    bool headerFirst;  // the movie header at the front (kept by a cut) or at the end
    // Holed overwrites 20000 bytes from the middle on and keeps the length, so everything behind
    // the hole stays at its offset. Cut keeps the first six tenths.
    enum { Holed, Cut } damage;
    bool repaired;
};

// Members are destroyed in reverse order: the kit's process goes first, then the bus, and the
// folder with the clips last.
class BusKitTest : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs. It then finds no process
    // and does nothing.
    void SetUp() override
    {
        ASSERT_TRUE(folder_.isValid());
        ASSERT_TRUE(QDir(folder_.path()).mkpath(QStringLiteral("K/scan")));
        ASSERT_TRUE(bus_.connected()) << "no session bus: the test runs under dbus-run-session";
    }
    void TearDown() override
    {
        // The kit may have ended by itself already. One that still runs is waited for, so that its
        // bus name is free before the next test starts a kit of its own.
        if (kit_.state() != QProcess::NotRunning) {
            kit_.terminate();
            kit_.waitForFinished(10000);
        }
    }
    // Canonical because the news are compared with it as text, and the temporary folder's path may
    // lead through a link. The result would be empty if K did not exist, so SetUp has to make it
    // first.
    QString kestrovaFolder() const { return QFileInfo(folder_.filePath(QStringLiteral("K"))).canonicalFilePath(); }

    // 12 s of x264 pictures and AAC sound, as ffmpeg records them.
    QByteArray recording(bool headerFirst)
    {
        const QString out = folder_.filePath(headerFirst ? QStringLiteral("front.mov") : QStringLiteral("end.mov"));
        QStringList args{"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25", "-f", "lavfi",
                         "-i", "sine=f=440:r=48000", "-t", "12", "-c:v", "libx264", "-c:a", "aac", "-pix_fmt", "yuv420p"};
        if (headerFirst)
            args << "-movflags" << "+faststart";
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
        // returning QByteArray does not allow.
        EXPECT_EQ(run(QStringLiteral("ffmpeg"), args << out).exitCode, 0);
        QFile f(out);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }

    // Waits for the kit's name on the bus, not just for the process, since commands go to that
    // name. Gives false when the process ends early or no owner shows up within 10 s.
    bool startKit(QProcess& kit)
    {
        kit.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        kit.start(QStringLiteral(REPAIRKIT_PROGRAM), {QStringLiteral("--bus")});
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && kit.state() != QProcess::NotRunning) {
            if (bus_.kitNamed(QStringLiteral("org.kestrova.ClipMender.Kestrova")).owner.size())
                return true;
            // QProcess learns through the event loop that its child has ended, so without this
            // state() would not change and a kit that failed would cost the full 10 s.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return false;
    }

    QTemporaryDir folder_;
    KitBus bus_{QDBusConnection::sessionBus()};
    QProcess kit_;
};

TEST_F(BusKitTest, RepairsEachClipSentIntoItsFolderWithNewsAllTheWay)
{
    const Case cases[] = {
        {QStringLiteral("holed.mov"), false, Case::Holed, true},
        {QStringLiteral("cut-front.mov"), true, Case::Cut, true},
        // Cut off with its header at the end: no header of its own to repair from.
        {QStringLiteral("cut-end.mov"), false, Case::Cut, false},
    };
    const QByteArray end = recording(false), front = recording(true);
    // Hash of each damaged clip by path. Its keys are also the list of clips to send, in sorted
    // order: cut-end, cut-front, holed.
    QMap<QString, QByteArray> before;
    for (const Case& c : cases) {
        QByteArray bytes = c.headerFirst ? front : end;
        if (c.damage == Case::Holed) {
            // The filling depends only on the position, so every run damages the clip alike. The
            // recording must be longer than about 40000 bytes, or the hole would run past its end.
            for (qsizetype i = bytes.size() / 2; i < bytes.size() / 2 + 20000; ++i)
                bytes[i] = char((i * 7919) >> 3);
        } else {
            bytes.truncate(bytes.size() * 6 / 10);
        }
        const QString path = folder_.filePath(QStringLiteral("K/scan/") + c.clip);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        // Closed before hashing, because sha256 opens the path anew and would miss bytes still in
        // this file's buffer.
        f.close();
        before.insert(path, sha256(path));
    }

    ASSERT_TRUE(startKit(kit_));
    const BusKit kit = bus_.kitNamed(QStringLiteral("org.kestrova.ClipMender.Kestrova"));
    EXPECT_EQ(kit.desc, QStringLiteral("Kestrova repair kit"));
    EXPECT_EQ(QFileInfo(kit.path).fileName(), QStringLiteral("repairkit"));

    QMap<QString, QList<News>> news;  // by BrokenFile
    QElapsedTimer clock;
    // Connected before the first command goes out, so that the opening news with lastP 0 is caught
    // too.
    QObject::connect(&bus_, &KitBus::news, &bus_, [&](const QString& sender, const QVariantMap& info) {
        news[info.value(QStringLiteral("BrokenFile")).toString()].append({clock.elapsed(), sender, info});
    });
    clock.start();
    for (const QString& path : before.keys())
        ASSERT_TRUE(bus_.sendCommand(kit, path));
    // A clip is done when its latest news has the key Files, even with an empty list, as for a
    // clip that could not be repaired. A clip without any news yet counts as not done.
    auto done = [&] {
        for (const QString& path : before.keys())
            if (news.value(path).isEmpty() || !news.value(path).last().info.contains(QStringLiteral("Files")))
                return false;
        return true;
    };
    // One limit for all three clips together, not for each.
    const QDeadlineTimer deadline(120000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(done()) << "not every clip was completed";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip.toStdString());
        const QString path = folder_.filePath(QStringLiteral("K/scan/") + c.clip);
        // value() returns a copy; binding it to a const reference keeps that copy alive to the end
        // of the loop body.
        const QList<News>& told = news.value(path);
        // Every news from the name's owner, of the folder, of the whole file, in order.
        double last = -1;
        // -1 means no news seen yet, so the wait before a clip's first news is not held to the 4 s
        // limit, only the gaps after it.
        qint64 previous = -1;
        for (const News& n : told) {
            EXPECT_EQ(n.sender, kit.owner);
            EXPECT_EQ(n.info.value(QStringLiteral("KestrovaFolder")).toString(), kestrovaFolder());
            EXPECT_EQ(n.info.value(QStringLiteral("Start")).toDouble(), 0.0);
            EXPECT_EQ(n.info.value(QStringLiteral("End")).toDouble(), 100.0);
            EXPECT_EQ(n.info.value(QStringLiteral("KitDesc")).toString(), kit.desc);
            const double p = n.info.value(QStringLiteral("lastP")).toDouble();
            // Progress may stand still but not fall: 0, 12, 12, 40 passes, while 12 followed by 11
            // fails.
            EXPECT_GE(p, last);
            last = p;
            if (previous >= 0) {
                EXPECT_LE(n.at - previous, 4000) << "news " << n.at - previous << " ms apart";
            }
            previous = n.at;
        }
        // The start at 0 and the completion at 100 must be two separate news; the checks on
        // first() and last() below also need a list that is not empty.
        ASSERT_GE(told.size(), 2);
        EXPECT_EQ(told.first().info.value(QStringLiteral("lastP")).toDouble(), 0.0);
        for (int i = 0; i + 1 < told.size(); ++i)
            EXPECT_FALSE(told[i].info.contains(QStringLiteral("Files")));
        const QVariantMap completion = told.last().info;
        // Expected of a clip that was not repaired as well: 100 says that the work is over, not
        // that it succeeded.
        EXPECT_EQ(completion.value(QStringLiteral("lastP")).toDouble(), 100.0);
        // split() gives at least one part even for an empty text, so last() has something to
        // return.
        const QString lastLine = completion.value(QStringLiteral("Info")).toString().split(QLatin1Char('\n')).last();
        const QVariantList files = completion.value(QStringLiteral("Files")).toList();
        EXPECT_EQ(sha256(path), before.value(path)) << "the clip was changed";

        if (!c.repaired) {
            EXPECT_TRUE(files.isEmpty());
            EXPECT_TRUE(lastLine.startsWith(QStringLiteral("Not repaired: "))) << lastLine.toStdString();
            // The damaged clip itself, cut-end.mov, does not match the pattern, which wants a dash
            // after "cut-end". What it would find is output left beside the clip.
            EXPECT_EQ(QDir(folder_.filePath(QStringLiteral("K/scan"))).entryList({"cut-end-*"}, QDir::Files).size(), 0);
            continue;
        }
        // Some progress between the start and the end.
        EXPECT_GE(told.size(), 10);
        ASSERT_EQ(files.size(), 1);
        const QVariantMap file = files[0].toMap();
        // The movie's path is relative to the Kestrova Folder, whereas the still's path further
        // down is absolute.
        const QString rel = file.value(QStringLiteral("repairedPathKey")).toString();
        ASSERT_FALSE(rel.isEmpty());
        EXPECT_FALSE(QDir::isAbsolutePath(rel));
        const QFileInfo movie(QDir(kestrovaFolder()).filePath(rel));
        ASSERT_TRUE(movie.isFile()) << rel.toStdString();
        EXPECT_EQ(movie.canonicalPath(), QFileInfo(path).canonicalPath()) << "not beside the clip";

        const Outcome decoded = run(QStringLiteral("ffmpeg"), {"-v", "error", "-i", movie.filePath(), "-f", "null", "-"});
        EXPECT_EQ(decoded.exitCode, 0);
        // ffmpeg can exit with 0 although it met decoding errors, so its error output must be
        // empty too.
        EXPECT_TRUE(decoded.err.isEmpty()) << decoded.err.toStdString();
        EXPECT_TRUE(lastLine.startsWith(QStringLiteral("Consistent"))) << lastLine.toStdString();
        const Outcome probed = run(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "format=duration", "-of",
                                                                "csv=p=0", movie.filePath()});
        const double seconds = probed.out.trimmed().toDouble();
        EXPECT_GT(seconds, 3.0);
        // The tolerance is little more than one picture, which lasts 0.04 s at 25 a second.
        EXPECT_NEAR(file.value(QStringLiteral("durationKey")).toDouble(), seconds, 0.05);

        const QString still = file.value(QStringLiteral("stillPathKey")).toString();
        EXPECT_TRUE(QDir::isAbsolutePath(still));
        EXPECT_EQ(QFileInfo(still).canonicalPath(), QFileInfo(path).canonicalPath());
        const Outcome image = run(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "stream=codec_name,width,height",
                                                               "-of", "csv=p=0", still});
        EXPECT_EQ(image.out.trimmed(), QByteArray("png,320,240"));
    }
}

TEST_F(BusKitTest, ASecondKitDoesNotTakeTheNameFromTheFirst)
{
    ASSERT_TRUE(startKit(kit_));
    const QString owner = bus_.kitNamed(QStringLiteral("org.kestrova.ClipMender.Kestrova")).owner;
    // run() waits for the program to end and gives -1 for a crash, so an exit code of 1 tells a
    // refusal from a kit that fell over.
    const Outcome second = run(QStringLiteral(REPAIRKIT_PROGRAM), {QStringLiteral("--bus")});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_TRUE(second.err.contains("held by another kit")) << second.err.toStdString();
    EXPECT_EQ(bus_.kitNamed(QStringLiteral("org.kestrova.ClipMender.Kestrova")).owner, owner);
}

// "Consistent" is said of what the check passed: it must tell a damaged movie apart.
TEST_F(BusKitTest, TheCheckPassesOnlyAMovieThatDecodesWhole)
{
    const QByteArray whole = recording(false);
    QByteArray holed = whole;
    // Only the middle is overwritten. The header at the end stays whole, so the movie still opens
    // and the damage shows only when it is decoded.
    for (qsizetype i = holed.size() / 2; i < holed.size() / 2 + 20000; ++i)
        holed[i] = char((i * 7919) >> 3);
    const struct {
        const char* name;
        QByteArray bytes;
        bool opens, consistent;
    } cases[] = {
        {"whole.mov", whole, true, true},
        {"holed.mov", holed, true, false},
        {"text.mov", QByteArray("not a movie at all\n"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder_.filePath(QString::fromLatin1(c.name));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(c.bytes) == c.bytes.size());
        f.close();
        const QString still = path + QStringLiteral(".png");
        const repair::MovieCheck check = repair::checkMovie(QFile::encodeName(path).toStdString(),
                                                            QFile::encodeName(still).toStdString());
        EXPECT_EQ(check.opened, c.opens);
        EXPECT_EQ(check.consistent(), c.consistent) << check.why;
        // Errors are counted only in a movie that opened: none for whole.mov, some for holed.mov,
        // and none for text.mov, which fails before anything is decoded.
        EXPECT_EQ(check.errors > 0, c.opens && !c.consistent) << check.errors;
        EXPECT_EQ(check.stillWritten, c.opens);
        EXPECT_EQ(QFileInfo::exists(still), c.opens);
        // The hole does not shorten the movie: holed.mov is expected to report 12 s like
        // whole.mov, and the text file 0.
        EXPECT_NEAR(check.seconds, c.opens ? 12.0 : 0.0, 0.1);
    }
}

// Started for a repair, not kept running: the kit ends by itself once idle, never
// while a clip is with it, and its name goes with it.
TEST_F(BusKitTest, EndsByItselfOnceIdleButNotWhileItWorks)
{
    QByteArray bytes = recording(true);
    bytes.truncate(bytes.size() * 6 / 10);
    const QString path = folder_.filePath(QStringLiteral("K/scan/cut.mov"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    f.close();

    QElapsedTimer sinceStart;
    // Started before the process, so this clock runs ahead of the kit's own idle time and the clip
    // is sent at least 1.5 s before the kit would end.
    sinceStart.start();
    ASSERT_TRUE(startKit(kit_));
    const BusKit kit = bus_.kitNamed(QStringLiteral("org.kestrova.ClipMender.Kestrova"));
    // Sent shortly before an idle kit would end: it stays for the clip.
    while (sinceStart.elapsed() < repair::BusKit::kIdleExitMs - 1500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Stays invalid until a completion arrives, which is how a kit that ended without finishing
    // the clip is told apart below.
    QElapsedTimer sinceCompletion;
    QObject::connect(&bus_, &KitBus::news, &bus_, [&](const QString&, const QVariantMap& info) {
        if (info.contains(QStringLiteral("Files")))
            sinceCompletion.start();
    });
    ASSERT_TRUE(bus_.sendCommand(kit, path));
    // The time allowed for a repair plus the idle time that must pass after it.
    const QDeadlineTimer deadline(120000 + repair::BusKit::kIdleExitMs);
    while (kit_.state() != QProcess::NotRunning && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(kit_.state(), QProcess::NotRunning) << "still running";
    EXPECT_EQ(kit_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(kit_.exitCode(), 0);
    ASSERT_TRUE(sinceCompletion.isValid()) << "it ended without completing the clip";
    // The completion reaches the test a little after the kit sent it, so the time measured here
    // may fall slightly short of the kit's own; 500 ms allow for that.
    EXPECT_GE(sinceCompletion.elapsed(), repair::BusKit::kIdleExitMs - 500) << "idle counts from the last clip";
    EXPECT_LE(sinceCompletion.elapsed(), repair::BusKit::kIdleExitMs + 5000);
    // The end of the process and the loss of its name reach the test by separate ways, so the name
    // gets up to 5 s to disappear.
    const QDeadlineTimer gone(5000);
    while (!bus_.kitNamed(kit.busName).owner.isEmpty() && !gone.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(bus_.kitNamed(kit.busName).owner.isEmpty()) << "its name outlived it";
}

}  // namespace
