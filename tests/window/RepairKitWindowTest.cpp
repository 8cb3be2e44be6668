// Repair kits through the window, on a session bus of the test's own (the test
// runs under dbus-run-session) with stand-in kits (tests/support/stand-in-kit.py)
// and Kestrova's own kit, started by the window for a repair:
// the kit list of every window, a clip of a scanned card sent to the selected
// kit, its progress, the watchdog, the news that are dropped, and the repair
// sessions on the clip page, in the case file and in the history.
#include "diskscan/Clips.h"
#include "diskscan/DeepScan.h"
#include "platform/ipc/KitBus.h"
#include "tests/common/MediaFixtures.h"
#include "tests/window/WindowTestFixture.h"
#include "views/ClipStatus.h"
#include "views/TabButton.h"
#include "window/RepairKitPane.h"
#include "window/ScanSheet.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPushButton>
#include <QProcess>
#include <QSpinBox>

#include <cmath>
#include <limits>

namespace {

constexpr int kScanMs = 180000;

// The log lines of the run, for the drops.
QStringList& logLines()
{
    static QStringList lines;
    return lines;
}
QtMessageHandler previousHandler = nullptr;
void keepLogLine(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    logLines().append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

// One stand-in kit process; its control interface answers on its unique name.
class StandIn {
public:
    explicit StandIn(const QStringList& arguments)
    {
        // Run by its own line: the system's interpreter, which has the bus modules.
        process_.setProgram(QStringLiteral(STAND_IN_KIT));
        process_.setArguments(arguments);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        if (process_.waitForStarted(5000) &&
            QTest::qWaitFor([this] { return process_.canReadLine(); }, 15000)) {
            const QList<QByteArray> words = process_.readLine().trimmed().split(' ');
            if (words.size() == 2 && words[0] == "ready")
                unique_ = QString::fromLatin1(words[1]);
        }
    }
    ~StandIn()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool ready() const { return !unique_.isEmpty(); }
    QString exe() const { return QFileInfo(QStringLiteral("/proc/%1/exe").arg(process_.processId())).symLinkTarget(); }
    QDBusMessage control(const QString& method, const QVariantList& arguments = {})
    {
        QDBusMessage m = QDBusMessage::createMethodCall(unique_, KitBus::kObjectPath,
                                                        QStringLiteral("org.kestrova.test.StandIn"), method);
        m.setArguments(arguments);
        return QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
    }
    void post(const QVariantMap& news) { control(QStringLiteral("Post"), {news}); }
    QStringList commands() { return control(QStringLiteral("Commands")).arguments().value(0).toStringList(); }
    void quit()
    {
        control(QStringLiteral("Quit"));
        process_.waitForFinished(5000);
    }

private:
    QProcess process_;
    QString unique_;
};

// Kestrova's own kit is not on the bus: one an earlier test of this run started has
// ended by itself, as it does when idle.
bool ownKitGone()
{
    return QTest::qWaitFor([] { return KitBus::shared()->kitNamed(KitBus::kOwnKitName).owner.isEmpty(); }, 20000);
}

QStringList kitRows(MyController* w)
{
    QStringList rows;
    for (int i = 0; i < w->repairKitPane()->kitList()->count(); ++i)
        rows.append(w->repairKitPane()->kitList()->item(i)->text());
    return rows;
}

class RepairKitWindowTest : public windowtest::WindowTestFixture {
protected:
    void SetUp() override
    {
        // A bus of this run's own, never the user's: dbus-run-session gives it.
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run under dbus-run-session";
        ASSERT_TRUE(KitBus::shared()->connected());
        WindowTestFixture::SetUp();
        previousHandler = qInstallMessageHandler(keepLogLine);
    }
    void TearDown() override
    {
        qInstallMessageHandler(previousHandler);
        WindowTestFixture::TearDown();
    }
};

TEST_F(RepairKitWindowTest, KitsLaunchingAndQuittingRefreshEveryWindowOtherNamesDoNot)
{
    MyController* first = open();
    MyController* second = open();
    EXPECT_TRUE(kitRows(first).isEmpty());
    QSignalSpy changed(KitBus::shared(), &KitBus::kitsChanged);

    StandIn kit({QStringLiteral("--name"), QStringLiteral("StandIn"), QStringLiteral("--desc"),
                 QStringLiteral("Stand-in <kit> & co")});
    ASSERT_TRUE(kit.ready());
    for (MyController* w : {first, second})
        EXPECT_TRUE(QTest::qWaitFor([&] { return kitRows(w) == QStringList{QStringLiteral("Stand-in <kit> & co")}; }, 5000))
            << kitRows(w).join(u',').toStdString();
    EXPECT_EQ(KitBus::shared()->kits().first().path, kit.exe()) << "the kit is known by its executable";
    EXPECT_EQ(first->repairKitPane()->selectedKit().value_or(BusKit()).busName,
              QStringLiteral("org.kestrova.ClipMender.StandIn"));

    // Names that are no kit's, and a process with no name at all.
    const int before = int(changed.size());
    std::vector<std::unique_ptr<StandIn>> others;
    for (const char* name : {"org.example.NotAKit", "org.kestrova.ClipMender", "org.kestrova.ClipMenderX.a",
                             "org.kestrova.Other"}) {
        others.push_back(std::make_unique<StandIn>(QStringList{QStringLiteral("--other"), QLatin1String(name)}));
        EXPECT_TRUE(others.back()->ready()) << name;
    }
    others.push_back(std::make_unique<StandIn>(QStringList()));
    others.clear();  // and gone again
    QTest::qWait(1000);
    EXPECT_EQ(changed.size(), before) << "no refresh for other names";
    EXPECT_EQ(kitRows(second).size(), 1);

    // A kit without a description is listed by its executable.
    StandIn bare({QStringLiteral("--name"), QStringLiteral("Bare")});
    ASSERT_TRUE(bare.ready());
    for (MyController* w : {first, second})
        EXPECT_TRUE(QTest::qWaitFor([&] { return kitRows(w).size() == 2; }, 5000));
    EXPECT_EQ(kitRows(first).last(), bare.exe());

    kit.quit();
    for (MyController* w : {first, second})
        EXPECT_TRUE(QTest::qWaitFor([&] { return kitRows(w) == QStringList{bare.exe()}; }, 5000))
            << kitRows(w).join(u',').toStdString();
    EXPECT_EQ(first->repairKitPane()->selectedKit().value_or(BusKit()).busName,
              QStringLiteral("org.kestrova.ClipMender.Bare"))
        << "the first kit is chosen when the chosen one has gone";
}

// A card image: zeros, one recording with its sound 4 MiB in, two slices.
class RepairKitScanTest : public RepairKitWindowTest {
protected:
    static void SetUpTestSuite()
    {
        card_ = new QTemporaryDir;
        const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        ASSERT_TRUE(QDir().mkpath(config));
        // The map's album in a Pictures folder of the test's own.
        QFile userDirs(QDir(config).filePath(QStringLiteral("user-dirs.dirs")));
        ASSERT_TRUE(userDirs.open(QIODevice::WriteOnly));
        userDirs.write(QStringLiteral("XDG_PICTURES_DIR=\"%1/Pictures\"\n").arg(card_->path()).toUtf8());
        userDirs.close();
        const QString take = card_->filePath(QStringLiteral("take.mov"));
        QStringList args = QStringLiteral("-f lavfi -i testsrc2=s=640x480:r=25:d=16 -f lavfi -i sine=d=16 -c:v libx264 "
                                          "-pix_fmt yuv420p -b:v 4M -c:a aac")
                               .split(u' ');
        ASSERT_TRUE(fixtures::ffmpeg(args << take));
        // A short one at the card's start, its header first: a clip of its
        // beginning is one a kit can rebuild from the clip's own header.
        const QString first = card_->filePath(QStringLiteral("first.mov"));
        QStringList firstArgs = QStringLiteral("-f lavfi -i testsrc2=s=640x480:r=25:d=4 -f lavfi -i sine=d=4 -c:v libx264 "
                                               "-pix_fmt yuv420p -b:v 4M -c:a aac -movflags +faststart")
                                    .split(u' ');
        ASSERT_TRUE(fixtures::ffmpeg(firstArgs << first));
        QFile in(take), head(first);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly) && head.open(QIODevice::ReadOnly));
        ASSERT_LT(head.size(), 4 * 1048576);
        QFile image(card_->filePath(QStringLiteral("card.img")));
        ASSERT_TRUE(image.open(QIODevice::WriteOnly));
        ASSERT_TRUE(image.resize(42 * 1048576));
        ASSERT_EQ(image.write(head.readAll()), head.size());
        ASSERT_TRUE(image.seek(4 * 1048576));
        ASSERT_EQ(image.write(in.readAll()), in.size());
    }
    static void TearDownTestSuite() { delete card_; }

    // The disk map's pictures named by `patterns`, in order; an empty path for one missing.
    static QStringList mapPictures(const QStringList& patterns)
    {
        const QDir album(MyController::diskMapAlbum());
        QStringList paths;
        for (const QString& p : patterns) {
            const QString found = album.entryList({p}).value(0);
            paths.append(found.isEmpty() ? QString() : album.filePath(found));
        }
        return paths;
    }

    // The card scanned in two slices through the scan sheet.
    MyController* scannedCard()
    {
        MyController* c = app->openDocument(card_->filePath(QStringLiteral("card.img")))->windowController();
        EXPECT_TRUE(QTest::qWaitFor([c] { return c->scanSheet() && c->scanSheet()->isVisible(); }, 10000));
        if (!c->scanSheet())
            return c;
        c->scanSheet()->mySlicesAtATime->setValue(2);
        QSignalSpy ended(c, &MyController::deepScanEnded);
        QTest::mouseClick(c->scanSheet()->myStartButton, Qt::LeftButton);
        EXPECT_TRUE(ended.wait(kScanMs));
        EXPECT_TRUE(!ended.isEmpty() && ended.first().first().toBool());
        return c;
    }

    // A repaired movie and its still, written where a kit writes them.
    static bool writeRepairedMovie(const QString& movie, const QString& still)
    {
        QDir().mkpath(QFileInfo(movie).absolutePath());
        return fixtures::ffmpeg(QStringLiteral("-f lavfi -i testsrc2=s=320x240:r=25:d=2 -c:v libx264 -pix_fmt yuv420p")
                                    .split(u' ') << movie) &&
               fixtures::ffmpeg(QStringList{QStringLiteral("-i"), movie, QStringLiteral("-frames:v"), QStringLiteral("1"),
                                            still});
    }

    static inline QTemporaryDir* card_ = nullptr;
};

TEST_F(RepairKitScanTest, ClipOfAScannedCardIsRepairedByTheSelectedKit)
{
    // The scan, with no kit running: the proposal is the quote's.
    MyController* c = nullptr;
    ASSERT_NO_FATAL_FAILURE(c = scannedCard());
    EXPECT_EQ(c->continuationState(), 0x40u);
    EXPECT_EQ(c->ui()->myRightContinuationButton->text(), QStringLiteral("Price Quote"));

    // A kit starts: the window proposes it, selected.
    StandIn kit({QStringLiteral("--name"), QStringLiteral("StandIn"), QStringLiteral("--desc"),
                 QStringLiteral("Stand-in kit")});
    ASSERT_TRUE(kit.ready());
    ASSERT_TRUE(QTest::qWaitFor([c] { return kitRows(c).size() == 1; }, 5000));
    EXPECT_EQ(c->ui()->myRightContinuationButton->text(), QStringLiteral("Repair"));
    EXPECT_EQ(c->ui()->myContinuationTabView->currentWidget(), c->ui()->RepairKits);
    QListWidget* list = c->repairKitPane()->kitList();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    ASSERT_TRUE(c->repairKitPane()->selectedKit());

    // A clip where the recording lies, extracted, then sent: 0 in phase 1.
    const QStringList pictures = mapPictures({QStringLiteral("Kestrova-slice000-0250000-H264*.jpg"),
                                              QStringLiteral("Kestrova-slice000-0375000-H264*.jpg")});
    ASSERT_FALSE(pictures.contains(QString())) << QDir(MyController::diskMapAlbum()).entryList().join(u' ').toStdString();
    ASSERT_TRUE(c->defineClip(pictures, -1));
    const QString clipFile = kestrova + QStringLiteral("/card/untitled clip");
    ASSERT_TRUE(QTest::qWaitFor([&] { return kit.commands() == QStringList{clipFile}; }, 60000))
        << kit.commands().join(u',').toStdString();
    EXPECT_EQ(c->clipStatusAtRow(1), 0);
    c->ui()->myFindingsTable->selectRow(1);
    ASSERT_TRUE(windowtest::waitForPage(c));
    EXPECT_EQ(c->getClipInformation(FindingStatusKey), QStringLiteral("Waiting..."));
    windowtest::screenshot(c, "clip-before-repair.png");
    // A second clip of the same pictures goes to the same kit, which never reports on it.
    ASSERT_TRUE(c->defineClip(pictures, -1));
    const QString secondFile = kestrova + QStringLiteral("/card/untitled clip 2");
    ASSERT_TRUE(QTest::qWaitFor([&] { return kit.commands() == QStringList{clipFile, secondFile}; }, 60000))
        << kit.commands().join(u',').toStdString();
    EXPECT_EQ(c->clipStatusAtRow(2), 0);
    c->ui()->myFindingsTable->selectRow(1);
    ASSERT_TRUE(windowtest::waitForPage(c));

    RepairKitPane* pane = c->repairKitPane();
    QSignalSpy applied(pane, &RepairKitPane::newsApplied);
    QSignalSpy dropped(pane, &RepairKitPane::newsDropped);
    const auto news = [&](double start, double end, double lastP) {
        return QVariantMap{{QStringLiteral("BrokenFile"), clipFile},    {QStringLiteral("Start"), start},
                           {QStringLiteral("End"), end},                {QStringLiteral("lastP"), lastP},
                           {QStringLiteral("KitDesc"), QStringLiteral("Stand-in kit")},
                           {QStringLiteral("KestrovaFolder"), kestrova}};
    };
    // What the news below need, made before any progress: ffmpeg and a second
    // process take seconds on a loaded machine, more than the watchdog leaves.
    const QString movie = kestrova + QStringLiteral("/card/repaired/untitled clip.mov");
    const QString still = kestrova + QStringLiteral("/card/repaired/untitled clip.jpg");
    ASSERT_TRUE(writeRepairedMovie(movie, still));
    const auto completion = [&](const QString& info, const QString& rel, double lastP = 100) {
        QVariantMap m = news(0, 100, lastP);
        m.insert(QStringLiteral("Info"), info);
        m.insert(QStringLiteral("Files"), QVariantList{QVariantMap{{QStringLiteral("durationKey"), 2.0},
                                                                   {QStringLiteral("repairedPathKey"), rel},
                                                                   {QStringLiteral("stillPathKey"), still}}});
        return m;
    };
    StandIn intruder({});
    ASSERT_TRUE(intruder.ready());
    QVariantMap otherFolder = news(0, 100, 50);
    otherFolder.insert(QStringLiteral("KestrovaFolder"), dir.path());

    QElapsedTimer sinceProgress;
    for (const auto& [lastP, code] : {std::pair{0.0, 1}, std::pair{40.0, 40}}) {
        kit.post(news(0, 100, lastP));
        ASSERT_TRUE(applied.wait(5000));
        sinceProgress.start();
        EXPECT_EQ(c->clipStatusAtRow(1), code);
    }
    EXPECT_EQ(c->getClipInformation(FindingStatusKey), QStringLiteral("Repairing..."));

    // News that break a rule: each dropped with its log line, the clip as it was.
    const struct {
        const char* what;
        StandIn* from;
        QVariantMap news;
        const char* reason;
    } drops[] = {
        {"a second process", &intruder, news(0, 100, 70), "sent to another kit"},
        {".. in repairedPathKey", &kit, completion(QStringLiteral("Consistent"), QStringLiteral("card/../../x.mov")),
         "repairedPathKey"},
        {"End = Start", &kit, news(30, 30, 30), "End is not after Start"},
        {"NaN", &kit, news(0, 100, std::numeric_limits<double>::quiet_NaN()), "percentage"},
        {"another Kestrova Folder", &kit, otherFolder, "KestrovaFolder"},
    };
    const QVariantMap record = c->clips()[1].toMap();
    // A progress before each: the clip is at 40, not halted by the watchdog, when
    // the drop comes, so what the drop left is what the check sees.
    const auto progressAt40 = [&] {
        kit.post(news(0, 100, 40));
        const bool applied40 = applied.wait(5000);
        sinceProgress.start();
        return applied40;
    };
    for (const auto& d : drops) {
        ASSERT_TRUE(progressAt40()) << d.what;
        logLines().clear();
        d.from->post(d.news);
        ASSERT_TRUE(dropped.wait(5000)) << d.what;
        EXPECT_TRUE(dropped.last().first().toString().contains(QLatin1String(d.reason)))
            << d.what << ": " << dropped.last().first().toString().toStdString();
        EXPECT_TRUE(logLines().filter(QStringLiteral("Repair kit news from")).size() == 1)
            << d.what << ": " << logLines().join(u'\n').toStdString();
        EXPECT_EQ(c->clipStatusAtRow(1), 40) << d.what;
        EXPECT_EQ(c->clips()[1].toMap(), record) << d.what;
    }
    EXPECT_EQ(applied.size(), 2 + qsizetype(std::size(drops))) << "none of the drops applied";

    // The kit falls silent: its clips are halted within 5 to 10 s of its last progress,
    // the one it never reported on too; news bring a clip back.
    ASSERT_TRUE(QTest::qWaitFor([c] { return c->clipStatusAtRow(1) == 104; }, 11000));
    EXPECT_GE(sinceProgress.elapsed(), 4500);
    EXPECT_LE(sinceProgress.elapsed(), 10500);
    EXPECT_EQ(c->clipStatusAtRow(2), 104);
    EXPECT_EQ(c->getClipInformation(FindingStatusKey),
              QStringLiteral("Halted. Please check what is happening with Repair Kit"));
    kit.post(news(0, 100, 60));
    ASSERT_TRUE(applied.wait(5000));
    EXPECT_EQ(c->clipStatusAtRow(1), 60);
    EXPECT_EQ(c->clipStatusAtRow(2), 104);

    // Completion: 101, the session on the page, in the case file and in the history.
    kit.post(completion(QStringLiteral("Checked 50 frames\nConsistent"), QStringLiteral("card/repaired/untitled clip.mov")));
    ASSERT_TRUE(applied.wait(5000));
    EXPECT_EQ(c->clipStatusAtRow(1), 101);
    ASSERT_TRUE(windowtest::waitForPage(c));
    QWebEnginePage* page = c->ui()->myWebView->page();
    const QString repaired = windowtest::evaluate(page, QStringLiteral("document.getElementById('repaired').textContent"));
    EXPECT_TRUE(repaired.contains(QStringLiteral("Duration: 2\""))) << repaired.toStdString();
    EXPECT_TRUE(repaired.contains(QStringLiteral("Reveal in Finder")));
    EXPECT_TRUE(repaired.contains(QStringLiteral("card/repaired/untitled clip.mov")));
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return windowtest::evaluate(page, QStringLiteral("String(document.querySelector('#repaired img.movie-frame').naturalWidth)")) ==
               QLatin1String("320");
    }, 5000)) << "the repaired movie's still is shown";
    EXPECT_EQ(windowtest::evaluate(page, QStringLiteral("document.getElementById('status').textContent")),
              QStringLiteral("Repaired"));
    EXPECT_EQ(windowtest::evaluate(page, QStringLiteral("String(document.querySelectorAll('#sessions tr').length)")),
              QStringLiteral("2"));
    windowtest::evaluate(page, QStringLiteral("document.querySelector('#repaired div.movie').scrollIntoView(false); ''"));
    windowtest::screenshot(c, "clip-after-repair.png");
    const auto storedClip = [&] {
        const QVariantMap stored = plist::readFile(kestrova + QStringLiteral("/card/upload-tmp/SSFCase.plist")).toMap();
        return stored.value(FindingRangesKey).toList().value(1).toMap();
    };
    EXPECT_EQ(storedClip().value(clips::RepairSessionsKey).toList().size(), 1);
    QVariantMap historyClip;
    for (const QVariant& f : app->historyAtIndex(0).value_or(QVariantMap()).value(HistoryFindingsKey).toList())
        if (f.toMap().contains(FindingRangesKey))
            historyClip = f.toMap().value(FindingRangesKey).toList().value(1).toMap();
    EXPECT_EQ(historyClip.value(clips::RepairSessionsKey).toList().size(), 1) << "in the history";

    // Once repaired the clip is no longer with the kit: its news are dropped until it is sent again.
    kit.post(news(0, 100, 10));
    ASSERT_TRUE(dropped.wait(5000));
    EXPECT_EQ(c->clipStatusAtRow(1), 101);
    c->ui()->myFindingsTable->selectRow(1);
    c->extractClips();
    ASSERT_TRUE(QTest::qWaitFor([&] { return kit.commands().size() == 3; }, 60000));
    kit.post(completion(QStringLiteral("Consistent\nbut 3 frames lost"), QStringLiteral("card/repaired/untitled clip.mov"), 95));
    ASSERT_TRUE(applied.wait(5000));
    EXPECT_EQ(c->clipStatusAtRow(1), 102);
    const QVariantList sessions = c->clips()[1].value(clips::RepairSessionsKey).toList();
    ASSERT_EQ(sessions.size(), 2);
    EXPECT_EQ(sessions[0].toMap().value(FindingStatusKey).toInt(), 101) << "the older first";
    EXPECT_TRUE(sessions[1].toMap().value(QStringLiteral("RepairSessionDescr")).toString().endsWith(
        QStringLiteral("on segment [0-95]%")));
    c->ui()->myFindingsTable->selectRow(1);  // the extraction's progress reloaded the table
    const QString table = c->getClipInformation(clips::RepairSessionsKey);
    EXPECT_LT(table.indexOf(QStringLiteral("warning.svg")), table.indexOf(QStringLiteral("complete.svg")))
        << "the newer session first";

    // Playback opens only a repaired movie of this clip.
    EXPECT_TRUE(pane->isRepairedMovie(kestrova + QStringLiteral("/card/../card/repaired/untitled clip.mov")));
    for (const QString& other : {clipFile, kestrova + QStringLiteral("/card/repaired/untitled clip.jpg"), QString(),
                                 card_->filePath(QStringLiteral("take.mov"))})
        EXPECT_FALSE(pane->isRepairedMovie(other)) << other.toStdString();
    c->ui()->myFindingsTable->selectRow(2);
    EXPECT_FALSE(pane->isRepairedMovie(movie)) << "another clip's row";
    c->ui()->myFindingsTable->selectRow(1);

    // Reopened from the history, the clip shows its last session's code.
    c->document()->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->deepScan()->isEngaged(); }, 10000));
    MyController* again = open();
    QSignalSpy reopened(again, &MyController::deepScanEnded);
    again->showHistoryRow(0);
    again->processAgain();
    ASSERT_TRUE(reopened.wait(10000));
    ASSERT_EQ(again->clips().size(), 3);
    EXPECT_EQ(again->clipStatusAtRow(1), 102);
    EXPECT_EQ(again->clipStatusAtRow(2), -1) << "never repaired";
    EXPECT_EQ(again->ui()->myRightContinuationButton->text(), QStringLiteral("Repair")) << "the kit still runs";
    kit.quit();
    EXPECT_TRUE(QTest::qWaitFor([again] { return again->ui()->myRightContinuationButton->text() == QLatin1String("Price Quote"); }, 5000))
        << "with no kit left the quote is proposed";
}

// "Repair" with no kit running: Kestrova's own kit is started for it, repairs the
// clip, the session shows the movie's still and duration, and the kit ends when idle.
TEST_F(RepairKitScanTest, RepairStartsKestrovasOwnKitWhichRepairsTheClipAndEndsWhenIdle)
{
    KitBus* bus = KitBus::shared();
    ASSERT_TRUE(ownKitGone()) << "the kit of an earlier test runs on";
    MyController* c = nullptr;
    ASSERT_NO_FATAL_FAILURE(c = scannedCard());
    ASSERT_TRUE(kitRows(c).isEmpty());

    // The clip of the card's first recording, extracted as soon as it is defined.
    const QStringList pictures = mapPictures({QStringLiteral("Kestrova-slice000-0000000-*.jpg"),
                                              QStringLiteral("Kestrova-slice000-0125000-*.jpg")});
    ASSERT_FALSE(pictures.contains(QString())) << QDir(MyController::diskMapAlbum()).entryList().join(u' ').toStdString();
    ASSERT_TRUE(c->defineClip(pictures, -1));
    const QString clipFile = kestrova + QStringLiteral("/card/untitled clip");
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(clipFile).isFile() && c->clipStatusAtRow(1) == -1; }, 60000));
    const QByteArray clipBefore = [&] {
        QFile f(clipFile);
        return f.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256) : QByteArray();
    }();

    // Where it cannot be started, or never takes its name, the user is told so.
    const QByteArray libexec = qgetenv("KESTROVA_LIBEXEC_DIR");
    QTemporaryDir tools;
    const QString silent = tools.filePath(QStringLiteral("exits/repairkit"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(silent).absolutePath()) && QDir().mkpath(tools.filePath(QStringLiteral("none"))));
    {
        QFile script(silent);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexit 0\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    auto* repair = c->ui()->ClipsActions->findChild<QPushButton*>(QStringLiteral("repairClipsButton"));
    ASSERT_TRUE(repair);
    // On the clips' page, behind the tab the scan proposes with no kit running.
    EXPECT_EQ(c->ui()->myRightContinuationButton->text(), QStringLiteral("Price Quote"));
    QTest::mouseClick(c->ui()->myRightContinuationButton, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([repair] { return repair->isVisible(); }, 5000));
    c->ui()->myFindingsTable->selectRow(1);
    ASSERT_TRUE(windowtest::waitForPage(c));
    windowtest::screenshot(c, "clips-with-repair.png");
    RepairKitPane* pane = c->repairKitPane();
    // As the user clicks it: once no sheet is in the way, with the clip selected
    // (the end of an extraction reloads the table).
    const auto clickRepair = [c, repair] {
        EXPECT_TRUE(QTest::qWaitFor([] { return !QApplication::activeModalWidget(); }, 5000));
        c->ui()->myFindingsTable->selectRow(1);
        QTest::mouseClick(repair, Qt::LeftButton);
    };
    const struct {
        const char* folder;
        const char* why;
        int withinMs;
    } failures[] = {
        {"none", "is not installed", 10000},
        {"exits", "did not take its name org.kestrova.ClipMender.Kestrova", RepairKitPane::kOwnKitStartMs + 5000},
    };
    for (const auto& f : failures) {
        QSignalSpy failed(pane, &RepairKitPane::ownKitFailed);
        QSignalSpy sheet(c, &MyController::sheetShown);
        qputenv("KESTROVA_LIBEXEC_DIR", QFile::encodeName(tools.filePath(QLatin1String(f.folder))));
        clickRepair();
        EXPECT_TRUE(failed.wait(f.withinMs)) << f.folder;
        EXPECT_TRUE(failed.value(0).value(0).toString().contains(QLatin1String(f.why)))
            << failed.value(0).value(0).toString().toStdString();
        EXPECT_EQ(sheet.value(0).value(0).toString(), QStringLiteral("Repair kit not started"));
        EXPECT_EQ(c->clipStatusAtRow(1), -1) << "the clip stays idle";
        for (QMessageBox* box : c->findChildren<QMessageBox*>())
            if (box->isVisible() && box->text() == QLatin1String("Repair kit not started")) {
                EXPECT_TRUE(box->informativeText().contains(QLatin1String(f.why))) << box->informativeText().toStdString();
                windowtest::answer(box, QStringLiteral("OK"));
            }
    }
    if (libexec.isNull())
        qunsetenv("KESTROVA_LIBEXEC_DIR");
    else
        qputenv("KESTROVA_LIBEXEC_DIR", libexec);

    // The installed kit: started, sent the clip once its name is there, repairing, done.
    QSignalSpy applied(pane, &RepairKitPane::newsApplied);
    QSignalSpy dropped(pane, &RepairKitPane::newsDropped);
    clickRepair();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bus->kitNamed(KitBus::kOwnKitName).owner.isEmpty(); }, 20000));
    const BusKit kit = bus->kitNamed(KitBus::kOwnKitName);
    EXPECT_EQ(QFileInfo(kit.path).fileName(), QStringLiteral("repairkit"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->clipStatusAtRow(1) > 100; }, 120000)) << c->clipStatusAtRow(1);
    EXPECT_TRUE(dropped.isEmpty()) << dropped.value(0).value(0).toString().toStdString();
    EXPECT_GE(applied.size(), 2) << "progress before the completion";
    const QVariantList sessions = c->clips()[1].value(clips::RepairSessionsKey).toList();
    ASSERT_EQ(sessions.size(), 1);
    const QVariantList files = c->clips()[1].value(clips::RepairedFilesKey).toList();
    ASSERT_EQ(files.size(), 1);
    const QVariantMap file = files[0].toMap();
    const QString movie = QDir(kestrova).filePath(file.value(QStringLiteral("repairedPathKey")).toString());
    const QString still = file.value(QStringLiteral("stillPathKey")).toString();
    ASSERT_TRUE(QFileInfo(movie).isFile()) << movie.toStdString();
    ASSERT_TRUE(QFileInfo(still).isFile()) << still.toStdString();
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", movie});
    ASSERT_TRUE(probe.waitForFinished(30000));
    const double seconds = probe.readAllStandardOutput().trimmed().toDouble();
    EXPECT_GT(seconds, 3.0) << "the first recording is 4 s long";
    EXPECT_NEAR(file.value(QStringLiteral("durationKey")).toDouble(), seconds, 0.05);
    const QString duration = QString::number(file.value(QStringLiteral("durationKey")).toDouble()) + QLatin1Char('"');
    EXPECT_TRUE(sessions[0].toMap().value(QStringLiteral("RepairSessionDescr")).toString().startsWith(
        QStringLiteral("Kestrova repair kit\n")));

    // The clip's page: the session's row, the movie's still and its duration.
    c->ui()->myFindingsTable->selectRow(1);
    ASSERT_TRUE(windowtest::waitForPage(c));
    QWebEnginePage* page = c->ui()->myWebView->page();
    const QString repaired = windowtest::evaluate(page, QStringLiteral("document.getElementById('repaired').textContent"));
    EXPECT_TRUE(repaired.contains(QStringLiteral("Duration: ") + duration)) << repaired.toStdString();
    EXPECT_TRUE(repaired.contains(QStringLiteral("Kestrova repair kit")));
    EXPECT_TRUE(windowtest::evaluate(page, QStringLiteral("document.getElementById('sessions').textContent"))
                    .contains(duration));
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return windowtest::evaluate(page, QStringLiteral("String(document.querySelector('#repaired img.movie-frame').naturalWidth)")) ==
               QLatin1String("640");
    }, 5000)) << "the repaired movie's still is shown";
    windowtest::evaluate(page, QStringLiteral("document.querySelector('#repaired div.movie').scrollIntoView(false); ''"));
    windowtest::screenshot(c, "clip-after-own-kit-repair.png");
    EXPECT_TRUE(c->repairKitPane()->isRepairedMovie(movie));
    QFile clip(clipFile);
    ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
    EXPECT_EQ(QCryptographicHash::hash(clip.readAll(), QCryptographicHash::Sha256), clipBefore) << "the clip was only read";

    // Not kept running: the kit gives its name up once idle.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bus->kitNamed(KitBus::kOwnKitName).owner.isEmpty(); }, 30000));
    EXPECT_TRUE(kitRows(c).isEmpty());
}

// "Repair" after a diagnostic: the file goes to Kestrova's own kit, started for it,
// and the repaired movie is a row of the findings with its still and duration.
TEST_F(RepairKitWindowTest, RepairAfterADiagnosticShowsTheRepairedMovieOfTheFile)
{
    // A recording cut off, its header first.
    const QString whole = dir.filePath(QStringLiteral("whole.mov"));
    ASSERT_TRUE(fixtures::ffmpeg(QStringLiteral("-f lavfi -i testsrc2=s=320x240:r=25:d=8 -f lavfi -i sine=d=8 -c:v libx264 "
                                                "-pix_fmt yuv420p -c:a aac -movflags +faststart")
                                     .split(u' ') << whole));
    const QString damaged = dir.filePath(QStringLiteral("cut take.mov"));
    QFile in(whole), out(damaged);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
    const QByteArray bytes = in.readAll().left(in.size() * 6 / 10);
    ASSERT_EQ(out.write(bytes), bytes.size());
    out.close();

    ASSERT_TRUE(ownKitGone()) << "the kit of an earlier test runs on";
    MyController* w = open();
    ASSERT_TRUE(diagnose(w, damaged));
    TabButton* tab = nullptr;
    for (TabButton* t : {w->ui()->myLeftContinuationButton, w->ui()->myRightContinuationButton})
        if (t->isVisible() && t->alternateTitle() == QLatin1String("Repair"))
            tab = t;
    ASSERT_TRUE(tab) << "the proposal has no repair page";
    QTest::mouseClick(tab, Qt::LeftButton);
    auto* repair = w->ui()->Repair->findChild<QPushButton*>(QStringLiteral("repairFileButton"));
    ASSERT_TRUE(repair);
    ASSERT_TRUE(QTest::qWaitFor([repair] { return repair->isVisible(); }, 5000));
    QTest::mouseClick(repair, Qt::LeftButton);

    const auto repairedRow = [w]() -> Record {
        for (const Record& r : w->findingsShown())
            if (r.string(FindingNameKey) == RepairKitPane::kRepairedMovieFinding)
                return r;
        return Record();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(repairedRow()); }, 120000)) << w->ui()->myStatusBar->text().toStdString();
    const QVariantMap record = repairedRow().toMap();
    EXPECT_EQ(record.value(FindingStatusKey).toInt(), 101) << record.value(clips::RepairedInfoKey).toString().toStdString();
    const QVariantList files = record.value(clips::RepairedFilesKey).toList();
    ASSERT_EQ(files.size(), 1);
    const QVariantMap file = files[0].toMap();
    const QString movie = QDir(kestrova).filePath(file.value(QStringLiteral("repairedPathKey")).toString());
    EXPECT_EQ(QFileInfo(movie).canonicalPath(), QFileInfo(w->repairFolder()).canonicalFilePath())
        << "in the diagnostic's repair folder";
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", movie});
    ASSERT_TRUE(probe.waitForFinished(30000));
    const double seconds = probe.readAllStandardOutput().trimmed().toDouble();
    EXPECT_GT(seconds, 3.0);
    EXPECT_NEAR(file.value(QStringLiteral("durationKey")).toDouble(), seconds, 0.05);
    EXPECT_TRUE(QFileInfo(file.value(QStringLiteral("stillPathKey")).toString()).isFile());
    QFile after(damaged);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), bytes) << "the damaged file was only read";

    // Its page, shown: the session, the still, the duration.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return windowtest::evaluate(w->ui()->myWebView->page(),
                                    QStringLiteral("String(document.querySelector('#repaired img.movie-frame') ? "
                                                   "document.querySelector('#repaired img.movie-frame').naturalWidth : 0)")) ==
               QLatin1String("320");
    }, 15000)) << "the repaired movie's still is shown";
    const QString duration = QString::number(file.value(QStringLiteral("durationKey")).toDouble()) + QLatin1Char('"');
    const QString text = windowtest::evaluate(w->ui()->myWebView->page(), QStringLiteral("document.body.textContent"));
    EXPECT_TRUE(text.contains(QStringLiteral("Duration: ") + duration)) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("cut take.mov")));
    windowtest::screenshot(w, "file-after-repair.png");
}

}  // namespace
