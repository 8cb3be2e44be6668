// The media test's locations tested side by side give what they give one after
// the other; a stop ends them all; the tool workers of two locations serve at once.
#include "tests/engine/EngineFixture.h"

#include "engine/LocationHost.h"
#include "engine/SafePreview.h"
#include "parsers/VideoParser.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <atomic>
#include <thread>

namespace {

QString fixture(const QString& name)
{
    return QStringLiteral(KESTROVA_FIXTURES_DIR "/") + name;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Everything a diagnostic found, in a form two runs can be compared in: each
// finding and map entry whole (a picture by the digest of its bytes, which the
// next run overwrites), the hints in order and the H.264 tokens.
struct Diagnosis {
    QStringList findings, map, hints, tokens;
    int testedAgain = 0;
    QList<double> progress;
    bool operator==(const Diagnosis& o) const
    {
        return findings == o.findings && map == o.map && hints == o.hints && tokens == o.tokens;
    }
};

QString recordText(const Record& r)
{
    QVariantMap fields = r.toMap();
    const QString image = fields.value(FindingImagePathKey).toString();
    if (!image.isEmpty())
        fields.insert(FindingImagePathKey,
                      QString::fromLatin1(QCryptographicHash::hash(readAll(image), QCryptographicHash::Sha1).toHex()));
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(fields)).toJson(QJsonDocument::Compact));
}

// At 25 % it finds its media with a preview; anywhere else it waits, reporting
// progress, until the analysis stops it (or 20 s pass).
std::atomic<int> waitingParsers{0};
class WaitingParser : public VideoParser {
public:
    using VideoParser::VideoParser;
    QVariantMap scanTestAllSizes(float location, bool) override
    {
        if (location == 25)
            return mediaFoundWithPreview(QStringLiteral("Media: Waiting"), QImage(16, 9, QImage::Format_RGB32));
        ++waitingParsers;
        struct Leave {
            ~Leave() { --waitingParsers; }
        } leave;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000) {
            myAnalyzer_->reportProgress(50);
            QThread::msleep(5);
        }
        return noMediaFound();
    }
};

class SideBySide : public EngineTest {
protected:
    void TearDown() override
    {
        defaults::remove(DefaultsKey::SequentialStages);
        defaults::remove(DefaultsKey::MovieprobePath);
    }

    Diagnosis diagnose(const QString& file, const QString& good, bool sequential)
    {
        if (sequential)
            defaults::setObject(DefaultsKey::SequentialStages, true);
        else
            defaults::remove(DefaultsKey::SequentialStages);
        controller_ = std::make_unique<HeadlessController>(file, kestrova_.path(), good);
        Diagnosis d;
        QObject::connect(controller_.get(), &HeadlessController::progressChanged,
                         [&d](double p) { d.progress.append(p); });
        controller_->start();
        controller_->waitUntilFinished();
        processEvents();
        Analyzer* a = controller_->analyzer();
        for (const Record& r : a->findings())
            d.findings << recordText(r);
        for (const Record& r : a->fileMap())
            d.map << recordText(r);
        d.hints = a->hints().value_or(QStringList{});
        const QHash<QString, int> tokens = a->h264Tokens();
        for (auto it = tokens.cbegin(); it != tokens.cend(); ++it)
            d.tokens << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
        d.tokens.sort();
        d.testedAgain = a->locationsTestedAgain();
        return d;
    }

    // A file made of the bytes of fixtures one after the other.
    QString joined(const QString& name, const QStringList& parts)
    {
        QByteArray bytes;
        for (const QString& part : parts)
            bytes += readAll(fixture(part));
        EXPECT_GT(bytes.size(), 0);
        EXPECT_TRUE(writeTestFile(path(name), bytes));
        return path(name);
    }

    // movieprobe stood in for by a script that answers "no video" after a second.
    void useSlowMovieprobe()
    {
        const QString script = path(QStringLiteral("slowprobe.sh"));
        const QByteArray serve =
            "#!/bin/bash\n"
            "[ \"$*\" = --serve ] || exit 2\n"
            "while IFS= read -r -d '' dir; do\n"
            "  args=()\n"
            "  while IFS= read -r -d '' a && [ -n \"$a\" ]; do args+=(\"$a\"); done\n"
            "  sleep 1\n"
            "  echo 'NO VIDEO' > \"${args[1]}/logQT.txt\"\n"
            "  echo 0\n"
            "done\n";
        ASSERT_TRUE(writeTestFile(script, serve));
        QFile::setPermissions(script, QFile::permissions(script) | QFileDevice::ExeOwner);
        defaults::setObject(DefaultsKey::MovieprobePath, script);
    }
};

}  // namespace

TEST_F(SideBySide, GivesWhatTheLocationsGiveOneAfterTheOther)
{
    struct Case {
        QString name;
        QString file;
        QString good;
        // Whether some location's answer must no longer hold in its turn (none:
        // either may be).
        std::optional<bool> testedAgain;
    };
    const QList<Case> cases = {
        // One media throughout: every location's answer holds.
        {QStringLiteral("H.264 1080p"), fixture(QStringLiteral("rec-index0-1080p30-bright-aac.mov")), {}, false},
        {QStringLiteral("H.264 720p with its good file"), fixture(QStringLiteral("cut-720p-aac.mov")),
         fixture(QStringLiteral("healthy-720p-aac.mov")), false},
        // DV of two standards: where the second begins, the parser order and the
        // frame size change, so that later locations' answers no longer hold.
        {QStringLiteral("DV PAL then DV NTSC"),
         joined(QStringLiteral("pal-ntsc.dv"), {QStringLiteral("dv-pal.dv"), QStringLiteral("dv-ntsc.dv")}), {},
         true},
        // A good file that does not fit: the first location, tested while the
        // others already run from the state before it, finds nothing with it or
        // changes the parser order and the frame size, so the others are tested
        // afresh from the state it left.
        {QStringLiteral("H.264 720p with a 1080p good file"), fixture(QStringLiteral("cut-720p-aac.mov")),
         fixture(QStringLiteral("healthy-1080p-aac.mov")), std::nullopt},
        {QStringLiteral("DV PAL then DV NTSC with an H.264 good file"), path(QStringLiteral("pal-ntsc.dv")),
         fixture(QStringLiteral("healthy-720p-aac.mov")), true},
        // Random bytes, then H.264, no good file: the first location finds nothing, so
        // the locations tested beside it from the start are given up, and those the
        // rule of three waits for are tested in its place.
        {QStringLiteral("Random bytes then H.264"),
         joined(QStringLiteral("random-h264.mov"),
                {QStringLiteral("random.bin"), QStringLiteral("random.bin"), QStringLiteral("cut-720p-aac.mov")}),
         {}, std::nullopt},
        // DV, then H.264 without pictures: other media, the same state.
        {QStringLiteral("DV then H.264"),
         joined(QStringLiteral("dv-h264.mov"), {QStringLiteral("dv-pal.dv"), QStringLiteral("cut-720p-aac.mov")}), {},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const Diagnosis inTurn = diagnose(c.file, c.good, true);
        const Diagnosis side = diagnose(c.file, c.good, false);
        ASSERT_FALSE(inTurn.map.isEmpty());
        EXPECT_EQ(inTurn.testedAgain, 0);
        if (c.testedAgain) {
            EXPECT_EQ(side.testedAgain > 0, *c.testedAgain) << side.testedAgain;
        }
        EXPECT_EQ(side.findings, inTurn.findings);
        EXPECT_EQ(side.map, inTurn.map);
        EXPECT_EQ(side.hints, inTurn.hints);
        EXPECT_EQ(side.tokens, inTurn.tokens);
        // The bar never goes back while the locations run side by side.
        for (qsizetype i = 1; i < side.progress.size(); ++i)
            EXPECT_GE(side.progress[i], side.progress[i - 1]) << i;
        EXPECT_EQ(side.progress.value(side.progress.size() - 1), 100);
        // Each location's working folder went with it.
        EXPECT_EQ(QDir(fsutil::join(controller_->repairFolder(), QStringLiteral("tmp")))
                      .entryList({QStringLiteral("location*")}, QDir::AllEntries),
                  QStringList{});
    }
}

TEST_F(SideBySide, StopEndsEveryLocation)
{
    parserRegistry::add<WaitingParser>(QStringLiteral("Waiting"));
    struct Unregister {
        ~Unregister() { parserRegistry::remove(QStringLiteral("Waiting")); }
    } unregister;
    HeadlessController& window = controllerFor(makeFile(QStringLiteral("clip.mov"), 2000000));
    window.start();
    QElapsedTimer clock;
    clock.start();
    // The first location is applied (the others run beside it from the start, and a
    // stop before it is applied would cut it short too).
    while ((waitingParsers.load() < 2 || window.analyzer()->fileMap().isEmpty()) && clock.elapsed() < 20000 &&
           !window.isFinished()) {
        processEvents();
        QThread::msleep(2);
    }
    // Several locations at once, each waiting in its parser.
    ASSERT_EQ(window.analyzer()->fileMap().size(), 1);
    ASSERT_GE(waitingParsers.load(), 2);
    EXPECT_GE(LocationHost::alive(), 2);
    window.stop();
    window.waitUntilFinished();
    processEvents();
    EXPECT_LT(clock.elapsed(), 15000);
    EXPECT_TRUE(window.ended());  // the stop was reported
    EXPECT_EQ(waitingParsers.load(), 0);
    EXPECT_EQ(LocationHost::alive(), 0);
    EXPECT_TRUE(window.runningTasks().isEmpty());
    EXPECT_EQ(QDir(fsutil::join(window.repairFolder(), QStringLiteral("tmp")))
                  .entryList({QStringLiteral("location*")}, QDir::AllEntries),
              QStringList{});
    // The locations the stop cut short were never applied.
    EXPECT_EQ(window.analyzer()->fileMap().size(), 1);
}

TEST_F(SideBySide, TwoLocationsPreviewsAreTakenAtOnce)
{
    useSlowMovieprobe();
    Analyzer& a = analyzerFor(makeFile(QStringLiteral("clip.mov"), 1000));
    std::atomic<bool> cancelled{false};
    std::array<Analyzer::ProgressRange, Analyzer::kLayerCount> layers{};
    QList<std::optional<QImage>> answers(2);
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> locations;
    for (int k = 0; k < 2; ++k)
        locations.emplace_back([&, k] {
            const QString folder = path(QStringLiteral("location%1").arg(k));
            QDir().mkpath(folder);
            LocationHost host(a, cancelled, folder, layers, 1);
            answers[k] = host.getPreviewSafely(path(QStringLiteral("clip.mov")));
        });
    for (std::thread& t : locations)
        t.join();
    // Each took a second in a worker of its own: neither waited for the other.
    EXPECT_LT(clock.elapsed(), 1900);
    for (const std::optional<QImage>& answer : answers) {
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->isNull());  // "no video"
    }
    QStringList workers = controller_->runningTasks();
    workers.sort();
    EXPECT_EQ(workers, (QStringList{QStringLiteral("movieprobe"), QStringLiteral("movieprobe 2")}));
    a.endWorkers();
    EXPECT_TRUE(controller_->runningTasks().isEmpty());
}
