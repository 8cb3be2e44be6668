// `kestrova scan` over the image of a damaged FAT32 card: a dozen recordings of
// different kinds, some fragmented, the boot sector and both FATs zeroed.
#include "diskscan/ClipExtraction.h"
#include "diskscan/Clips.h"
#include "platform/foundation/RecordKeys.h"
#include "platform/foundation/Subprocess.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QMap>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QSet>
#include <QStorageInfo>
#include <QThread>
#include <gtest/gtest.h>

#include <QStandardPaths>

#include <csignal>
#include <unistd.h>

namespace {

// The status stays -1 if the program could not be started, a value that none of the tests expects.
struct CommandRun {
    int status = -1;
    QString out;
    QString err;
};

// For a fragmented recording the stretch from start to end also covers whatever lies between its
// pieces.
struct Extent {
    qint64 start = 0, end = 0;  // first and past-last byte of the recording on the card
    QString source;
    bool fragmented = false;
};

const QStringList kRecordings = {
    "healthy-720p-aac.mov", "healthy-hevc-camera-1080p-twos.mov", "healthy-hevc-camera-2160p-main10.mp4",
    "dv-pal.dv",            "dv-ntsc.dv",                         "dvcpro50-pal.dv",
    "dvcprohd-720p50.dv",   "healthy-prores-hq.mov",              "healthy-prores-standard.mov",
    "healthy-mjpeg.mov",    "healthy-mpeg4.mp4",                  "healthy-xvid.avi",
};

// Empty if the file cannot be read. The hash reads from the open file itself, so the card's image
// is not loaded whole by this code.
QByteArray digest(const QString& path)
{
    QFile f(path);
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (!f.open(QIODevice::ReadOnly) || !h.addData(&f))
        return {};
    return h.result();
}

// Processes whose command line names `text`.
int processesNaming(const QString& text)
{
    // Entries of /proc that are not numbers convert to 0 and are passed over, and a process that
    // ends before its file is opened is not counted. The kernel separates arguments by zero bytes,
    // so the text has to lie within one argument, as if=/path/card.img does.
    int n = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (pid.toInt() > 0 && f.open(QIODevice::ReadOnly) && f.readAll().contains(text.toUtf8()))
            ++n;
    }
    return n;
}

// The card and the result of its scan are static and shared by the suite, so a test must not
// change them. The home and Kestrova folders are members and therefore new for each test.
class ScanCommand : public ::testing::Test {
protected:
    // Runs once before the first test. The script writes the image and, beside it, a manifest of
    // where it put the recordings; extents() reads that manifest back.
    static void SetUpTestSuite()
    {
        card_ = new QTemporaryDir;
        QStringList arguments = {QStringLiteral(MAKE_CARD), cardPath(), QStringLiteral("2048"), manifestPath()};
        for (const QString& r : kRecordings)
            arguments.append(QStringLiteral(KESTROVA_FIXTURES_DIR "/") + r);
        int status = -1;
        Subprocess::captureOutput(QStringLiteral(PYTHON), arguments, 120000, &status);
        ASSERT_EQ(status, 0);
        // The Kestrova Folder of the shared scan; scanFolder() names a subfolder of it.
        QDir(card_->path()).mkpath(QStringLiteral("kf"));
    }
    static void TearDownTestSuite()
    {
        // Deleting the object removes the image and the scan's files, so the cached result, which
        // holds paths to them, is emptied as well.
        delete card_;
        card_ = nullptr;
        scanned_ = {};
    }
    static QString cardPath() { return card_->filePath(QStringLiteral("card.img")); }
    static QString manifestPath() { return card_->filePath(QStringLiteral("card.json")); }

    // Reads the ranges as pairs of start and length in the order of the manifest. Ranges of [1000,
    // 500] and [3000, 200] give start 1000, end 3200 and fragmented true.
    static QList<Extent> extents()
    {
        QFile f(manifestPath());
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        QList<Extent> out;
        for (const QJsonValue v : QJsonDocument::fromJson(f.readAll()).object()[QStringLiteral("recordings")].toArray()) {
            const QJsonArray ranges = v[QStringLiteral("ranges")].toArray();
            Extent e;
            // JSON numbers arrive as doubles, which hold integers exactly up to 2^53, far beyond
            // an offset on this card.
            e.start = qint64(ranges.first()[0].toDouble());
            e.end = qint64(ranges.last()[0].toDouble() + ranges.last()[1].toDouble());
            e.source = v[QStringLiteral("source")].toString();
            e.fragmented = ranges.size() > 1;
            out.append(e);
        }
        return out;
    }

    // Starts the command and returns while it runs, which the test of the interruption needs;
    // scan() adds the waiting. Home and configuration point into the test's own folder, away from
    // the settings of whoever runs the tests.
    SubprocessPtr start(const QStringList& arguments)
    {
        SubprocessSpec launch;
        launch.program = QStringLiteral(KESTROVA_PROGRAM);
        launch.arguments = QStringList{QStringLiteral("scan")} + arguments;
        launch.setEnvironment = {QStringLiteral("HOME=") + home_.path(),
                                 QStringLiteral("XDG_CONFIG_HOME=") + home_.path() + QStringLiteral("/.config")};
        launch.standardOutput = StreamTarget::capture();
        launch.standardError = StreamTarget::capture();
        return Subprocess::start(launch);
    }

    // Runs the command to its end and collects status and both outputs. The caller judges the
    // status, as some tests expect a refusal.
    CommandRun scan(const QStringList& arguments)
    {
        CommandRun run;
        const SubprocessPtr p = start(arguments);
        if (!p)
            return run;
        EXPECT_TRUE(p->waitForFinished(600000));
        run.status = p->exitCode();
        run.out = QString::fromUtf8(p->readAllStandardOutput());
        run.err = QString::fromUtf8(p->readAllStandardError());
        return run;
    }

    // The card scanned once for the tests that read its results: the JSON output.
    QJsonObject scanned()
    {
        // Whichever test asks first pays for the scan, so the tests may run in any order or alone.
        // After a failed scan without JSON the object stays empty and the next caller scans again,
        // which is why callers check for an empty one.
        if (scanned_.isEmpty()) {
            const CommandRun run = scan({QStringLiteral("--folder"), card_->filePath(QStringLiteral("kf")),
                                         QStringLiteral("--json"), cardPath()});
            EXPECT_EQ(run.status, 0) << run.err.toStdString();
            scanned_ = QJsonDocument::fromJson(run.out.toUtf8()).object();
        }
        return scanned_;
    }
    // The slice files of a scan go into a subfolder named after the image, here card for card.img.
    static QString scanFolder() { return card_->filePath(QStringLiteral("kf/card")); }

    static QTemporaryDir* card_;
    static QJsonObject scanned_;
    QTemporaryDir home_, kestrova_;
};

QTemporaryDir* ScanCommand::card_ = nullptr;
QJsonObject ScanCommand::scanned_;

TEST_F(ScanCommand, CardImageMapShowsEveryRecordingWhereItLies)
{
    // Taken before scanned(), which may be what starts the scan.
    const QByteArray before = digest(cardPath());
    const QJsonObject o = scanned();
    ASSERT_FALSE(o.isEmpty());

    // 2 GiB at the finest resolution: 52 slices just under the nominal 40 MiB, and
    // a 53rd of the last 98304 bytes.
    const qint64 slice = qint64(o[QStringLiteral("sliceSize")].toDouble());
    // 52 * 41295872 is 2147385344, which leaves 98304 of the 2147483648 bytes for the 53rd slice.
    EXPECT_EQ(slice, 41295872);
    EXPECT_EQ(o[QStringLiteral("slices")].toInt(), 53);
    const QStringList report = o[QStringLiteral("report")].toString().split(QLatin1Char('\n'));
    ASSERT_EQ(report.size(), 12);
    EXPECT_EQ(report[3], QStringLiteral("Slice size: 41295872"));
    EXPECT_EQ(report[4], QStringLiteral("Number of slices: 53"));
    EXPECT_EQ(report[5], QStringLiteral("Total results: 424"));  // 8 pictures a slice

    // Types and counts side by side, their counts adding up to the map.
    const QStringList types = report[10].mid(11).split(QStringLiteral(", "));
    const QStringList counts = report[11].mid(14).split(QStringLiteral(", "));
    ASSERT_EQ(types.size(), counts.size());
    int sum = 0;
    for (const QString& c : counts)
        sum += c.toInt();
    EXPECT_EQ(sum, 424);
    EXPECT_GE(report[7].mid(19).toInt(), 5) << report[10].toStdString();
    EXPECT_TRUE(types.contains(QLatin1String("no media")));

    // Each recording where it lies: media on a picture inside it, none far from every one.
    const QList<Extent> recordings = extents();
    ASSERT_EQ(recordings.size(), 12);
    int fragmentedSeen = 0;
    // Hit are the recordings with a picture well inside them, seen are those where at least one
    // such picture was labelled as media. Their equality at the end asks for one recognised
    // picture in each recording hit, not for all of them.
    QSet<QString> recordingsHit, recordingsSeen;
    const QJsonArray map = o[QStringLiteral("diskMap")].toArray();
    ASSERT_EQ(map.size(), 424);
    const qint64 cardSize = QFileInfo(cardPath()).size();
    for (const QJsonValue v : map) {
        // A location is a percentage of a whole slice. Slice 2 at 50 lies at 2 * 41295872 +
        // 20647936 = 103239680.
        const qint64 at = qint64(v[QStringLiteral("slice")].toInt()) * slice +
                          qint64(v[QStringLiteral("location")].toDouble() / 100.0 * double(slice));
        const QString label = v[QStringLiteral("label")].toString();
        // The last slice's pictures lie in its own bytes, on the disk.
        EXPECT_LT(at, cardSize) << v[QStringLiteral("slice")].toInt() << " " << v[QStringLiteral("location")].toDouble();
        // A picture counts as inside if a further MiB of the recording follows its place, so one
        // at the very tail is not held against the label.
        const auto inside = std::find_if(recordings.begin(), recordings.end(), [at](const Extent& e) {
            return at >= e.start && at + (1 << 20) <= e.end;
        });
        // Far means more than 2 MiB from both ends of each recording. Places between inside and
        // far are not judged, as their picture may show either.
        const bool farFromAll = std::all_of(recordings.begin(), recordings.end(), [at](const Extent& e) {
            return at + (2 << 20) < e.start || at > e.end + (2 << 20);
        });
        if (inside != recordings.end()) {
            recordingsHit.insert(inside->source);
            if (label != QLatin1String("no media")) {
                recordingsSeen.insert(inside->source);
                // The bool adds 1 for a fragmented recording, so this counts pictures, not
                // recordings.
                fragmentedSeen += inside->fragmented;
            }
        } else if (farFromAll) {
            EXPECT_EQ(label, QLatin1String("no media")) << at;
        }
    }
    EXPECT_EQ(recordingsSeen, recordingsHit);
    // Pictures lie an eighth of a slice apart, about 5 MB, so a short recording may fall between
    // two of them. That is why 10 of the 12 are enough.
    EXPECT_GE(recordingsSeen.size(), 10);
    EXPECT_GT(fragmentedSeen, 0);

    // The map pictures are the slices' own, kept in their repair subfolders.
    const QJsonArray pictures = o[QStringLiteral("pictures")].toArray();
    // There may be more pictures than the map shows, since a picture of a slice's end can be
    // listed without a place of its own on the map.
    EXPECT_GE(pictures.size(), 424);
    for (const QJsonValue p : pictures) {
        EXPECT_TRUE(QFileInfo(p.toString()).fileName().startsWith(QLatin1String("Kestrova-slice")));
        EXPECT_TRUE(QFileInfo::exists(p.toString()));
    }
    // Slice files go once diagnosed; the disk is as it was; nothing runs on.
    EXPECT_EQ(QDir(scanFolder()).entryList({QStringLiteral("slice*")}, QDir::Files), QStringList());
    EXPECT_EQ(digest(cardPath()), before);
    EXPECT_EQ(processesNaming(QStringLiteral("if=") + cardPath()), 0);
}

TEST_F(ScanCommand, SlicesDiagnosedInParallelGiveTheSameMap)
{
    const QJsonObject one = scanned();
    ASSERT_FALSE(one.isEmpty());
    // Uses its own folder, so the four workers neither find nor overwrite the results of the
    // shared scan.
    const CommandRun run = scan({QStringLiteral("--folder"), kestrova_.path(), QStringLiteral("-j"),
                                 QStringLiteral("4"), QStringLiteral("--json"), cardPath()});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    const QJsonObject four = QJsonDocument::fromJson(run.out.toUtf8()).object();
    // The arrays are compared with their order, so the sequence in which the slices happen to
    // finish must not show in the map.
    EXPECT_EQ(four[QStringLiteral("diskMap")], one[QStringLiteral("diskMap")]);
    // The picture paths differ by their folder, so their number is compared instead.
    EXPECT_EQ(four[QStringLiteral("pictures")].toArray().size(), one[QStringLiteral("pictures")].toArray().size());
    EXPECT_EQ(QDir(kestrova_.filePath(QStringLiteral("card"))).entryList({QStringLiteral("slice*")}, QDir::Files),
              QStringList());
}

// The scan window of the extraction: it keeps what the extraction tells.
class ExtractionWindow : public ClipExtractionHost {
public:
    void refreshClipProgress(const QString& name, double percent) override { progress[name].append(percent); }
    void tryToLaunchRepair(const QString& path) override { repairs.append(path); }
    // One entry goes into each list for an ending, with an empty message if nothing was refused,
    // so the same index in both speaks of the same clip.
    void extractionEnded(bool completed, const std::optional<Refusal>& refusal) override
    {
        endings.append(completed);
        messages.append(refusal ? refusal->title + QLatin1Char(' ') + refusal->message : QString());
    }
    // Keeps the description and not the process, which remains the business of the extraction.
    void registerTask(const SubprocessPtr&, const QString& description, const void*) override
    {
        tasks.append(description);
    }
    void taskEnded(const Subprocess*) override {}
    QHash<QString, QList<double>> progress;
    QStringList repairs, tasks, messages;
    QList<bool> endings;
};

// Empty if the file cannot be opened or the place not reached, and shorter than asked for near the
// end of the file.
QByteArray bytesAt(const QString& path, qint64 at, qint64 length)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(at))
        return {};
    return f.read(length);
}

TEST_F(ScanCommand, ClipsOverEachRecordingExtractTheDisksBytes)
{
    const QJsonObject o = scanned();
    ASSERT_FALSE(o.isEmpty());
    const qint64 slice = qint64(o[QStringLiteral("sliceSize")].toDouble());
    // The distance between two pictures: 41295872 / 8 = 5161984 bytes, which is also a whole
    // number of 512-byte sectors.
    const qint64 eighth = slice / 8;
    const QString report = o[QStringLiteral("report")].toString();
    const QStringList labels = report.split(QLatin1Char('\n')).value(10).mid(11).split(QStringLiteral(", "));
    // The map pictures by their place on the disk, in eighths of slices.
    QMap<qint64, QString> pictures;
    for (const QJsonValue v : o[QStringLiteral("pictures")].toArray()) {
        const auto p = clips::parseMapPicture(QFileInfo(v.toString()).fileName(), labels);
        ASSERT_TRUE(p) << v.toString().toStdString();
        // Locations from 1000000 up belong to the picture of a slice's end and get no key. The
        // others become a running number over the disk: slice 3 with location 2 * kPictureUnits is
        // 3 * 8 + 2 = 26.
        if (p->location < 1000000)
            pictures.insert(qint64(p->slice) * 8 + p->location / clips::kPictureUnits, v.toString());
    }
    // 53 slices of 8 pictures: a missing picture or two with the same key would make the map
    // smaller, and the clips below would get empty paths.
    ASSERT_EQ(pictures.size(), 424);

    ExtractionWindow window;
    // The extraction holds a pointer to the window, so the window is declared first and destroyed
    // last.
    ClipExtraction extraction(&window, cardPath(), slice, scanFolder());
    QStringList names;
    QList<QStringList> ranges;
    QList<Extent> wholes;
    for (const Extent& e : extents()) {
        QStringList paths;
        // From the eighth that holds the first byte to the one that holds the last, hence end - 1.
        // A recording from 6000000 to 20000000 takes the pictures 1, 2 and 3.
        for (qint64 unit = e.start / eighth; unit <= (e.end - 1) / eighth; ++unit)
            paths.append(pictures.value(unit));
        QList<clips::Alert> alerts;
        // The names given so far go in with each call; the new one later serves as the clip's key
        // in the window and gives the path of its file.
        const auto clip = clips::defineClip(paths, names, labels, 424, &alerts);
        ASSERT_TRUE(clip) << e.source.toStdString();
        const QString name = clip->value(FindingNameKey).toString();
        names.append(name);
        ranges.append(clip->value(FindingRangesKey).toStringList());
        EXPECT_TRUE(extraction.addClipToExtractQueue(name, ranges.last()));
        wholes.append(e);
    }
    // The first runs at once; the others wait, last in first out.
    EXPECT_TRUE(extraction.isRunning());
    extraction.waitUntilIdle();
    ASSERT_EQ(window.endings.size(), 12);
    EXPECT_EQ(window.repairs.size(), 12);
    // The first clip was already running when the others were queued, and of those the one added
    // last goes first, so it comes second in the list.
    EXPECT_EQ(window.repairs.value(1), extraction.clipPath(names.last()));
    for (int i = 0; i < names.size(); ++i) {
        const Extent& e = wholes[i];
        const QString file = extraction.clipPath(names[i]);
        // The clip reaches from the start of its first eighth to the end of its last. For a
        // recording from 6000000 to 20000000 that is 5161984 and a size of 4 * 5161984 - 5161984 =
        // 15485952.
        const qint64 first = e.start / eighth * eighth;
        const qint64 size = ((e.end - 1) / eighth + 1) * eighth - first;
        ASSERT_EQ(QFileInfo(file).size(), size) << names[i].toStdString();
        // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both byte arrays,
        // megabytes of them.
        EXPECT_TRUE(bytesAt(file, 0, size) == bytesAt(cardPath(), first, size)) << names[i].toStdString();
        // The last progress reported for a clip is -1, which marks its end and is no percentage.
        EXPECT_EQ(window.progress[names[i]].last(), -1);
        // The clip of a fragmented recording also holds the bytes between its pieces, so it cannot
        // be matched with the source file in one stretch.
        if (!e.fragmented) {
            // The whole recording, where it lies in the clip.
            QFile source(QStringLiteral(KESTROVA_FIXTURES_DIR "/") + e.source);
            ASSERT_TRUE(source.open(QIODevice::ReadOnly));
            EXPECT_TRUE(bytesAt(file, e.start - first, e.end - e.start) == source.readAll()) << e.source.toStdString();
        }
    }
    EXPECT_TRUE(window.tasks.contains(QLatin1String("extracting clips")));
    EXPECT_EQ(processesNaming(QStringLiteral("if=") + cardPath()), 0);

    // Queued again, an extracted clip is not copied again and its repair is proposed.
    const QString again = extraction.clipPath(names[0]);
    const QDateTime written = QFileInfo(again).lastModified();
    // Gives the clock time to move on, so that a file written again would show a later time than
    // the one noted.
    QThread::msleep(50);
    // Drops the proposals of the first round, so that the list checked below holds those of the
    // second request.
    window.repairs.clear();
    EXPECT_TRUE(extraction.addClipToExtractQueue(names[0], ranges[0]));
    extraction.waitUntilIdle();
    EXPECT_EQ(window.repairs, QStringList{again});
    EXPECT_EQ(QFileInfo(again).lastModified(), written);
}

// An image of 1,000,333 bytes: one slice of 999424 bytes and a last one of the
// 909 bytes left, diagnosed like the others, its pictures on the disk's last bytes.
TEST_F(ScanCommand, AnImageOfNoWholeNumberOfSlicesIsScannedToItsEnd)
{
    QTemporaryDir items;
    const QString odd = items.filePath(QStringLiteral("odd.img"));
    {
        QFile f(odd);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The first term alone repeats after 256 bytes and would make all sectors alike. The
        // second grows by one each 1021 bytes, so a sector read from the wrong place gives other
        // bytes.
        for (int i = 0; i < 1000333; ++i)
            f.putChar(char(i * 31 + i / 1021));
    }
    const QByteArray before = digest(odd);
    const CommandRun run = scan({QStringLiteral("--folder"), kestrova_.path(), QStringLiteral("--json"), odd});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    const QJsonObject o = QJsonDocument::fromJson(run.out.toUtf8()).object();
    EXPECT_TRUE(o[QStringLiteral("completed")].toBool());
    EXPECT_EQ(qint64(o[QStringLiteral("sliceSize")].toDouble()), 999424);
    EXPECT_EQ(o[QStringLiteral("slices")].toInt(), 2);
    const QStringList report = o[QStringLiteral("report")].toString().split(QLatin1Char('\n'));
    EXPECT_EQ(report.value(4), QStringLiteral("Number of slices: 2"));
    int last = 0;
    for (const QJsonValue v : o[QStringLiteral("diskMap")].toArray()) {
        const int slice = v[QStringLiteral("slice")].toInt();
        // The location is a percentage of a full slice for the short one too: its 909 bytes end at
        // about 0.091, and a picture placed by eighths of a full slice would lie past the disk.
        const double at = (slice + v[QStringLiteral("location")].toDouble() / 100) * 999424;
        EXPECT_LT(at, 1000333.0) << slice;
        if (slice == 1) {
            EXPECT_GE(at, 999424.0);
            ++last;
        }
    }
    // The short slice gets its full 8 pictures, although they stand for 909 bytes.
    EXPECT_EQ(last, 8);
    EXPECT_TRUE(QFileInfo(kestrova_.filePath(QStringLiteral("slice001/images"))).isDir());

    // A clip of the last slice's pictures holds that slice's own bytes, in whole
    // sectors: not a whole slice's worth read past the disk's end.
    QStringList lastPictures;
    for (const QJsonValue v : o[QStringLiteral("pictures")].toArray()) {
        const auto p = clips::parseMapPicture(QFileInfo(v.toString()).fileName());
        if (p && p->slice == 1 && p->location < 1000000)  // the slice's end is no picture of its own
            lastPictures.append(v.toString());
    }
    std::sort(lastPictures.begin(), lastPictures.end());
    ASSERT_EQ(lastPictures.size(), 8);
    QList<clips::Alert> alerts;
    // 16 is the number of pictures on the map, 2 slices of 8.
    const auto clip = clips::defineClip(lastPictures, {}, {}, 16, &alerts);
    ASSERT_TRUE(clip);
    ExtractionWindow window;
    // The last argument is the size of the image. It lets the copy end with the disk, where the
    // slice size alone would ask for 999424 bytes from the start of slice 1.
    ClipExtraction extraction(&window, odd, 999424, items.path(), 1000333);
    ASSERT_TRUE(extraction.addClipToExtractQueue(QStringLiteral("tail"), clip->value(FindingRangesKey).toStringList()));
    extraction.waitUntilIdle();
    ASSERT_EQ(window.endings, QList<bool>{true}) << window.messages.join(QLatin1Char('|')).toStdString();
    const QString file = extraction.clipPath(QStringLiteral("tail"));
    // 909 bytes hold one whole sector of 512; the remaining 397 are left out of the clip.
    ASSERT_EQ(QFileInfo(file).size(), 512);
    EXPECT_TRUE(bytesAt(file, 0, 512) == bytesAt(odd, 999424, 512));
    EXPECT_EQ(digest(odd), before);
}

TEST_F(ScanCommand, StopInTheMiddleEndsDdAndTheSlice)
{
    // Started without waiting, since the signal has to arrive while the scan is at work.
    const SubprocessPtr p = start({QStringLiteral("--folder"), kestrova_.path(), cardPath()});
    ASSERT_TRUE(p);
    // Once the second slice is being diagnosed.
    const QString second = kestrova_.filePath(QStringLiteral("slice001"));
    // Looks ten times a second for up to a minute. The subfolder of the second slice shows that
    // its diagnosis has begun; an earlier signal would catch the scan before there is such work to
    // end.
    for (int i = 0; i < 600 && !QFileInfo::exists(second); ++i)
        QThread::msleep(100);
    ASSERT_TRUE(QFileInfo::exists(second));
    ::kill(pid_t(p->pid()), SIGINT);
    ASSERT_TRUE(p->waitForFinished(60000));
    // 128 plus the number of SIGINT, 2, as shells report a command ended by that signal.
    EXPECT_EQ(p->exitCode(), 130);
    const QString err = QString::fromUtf8(p->readAllStandardError());
    EXPECT_TRUE(err.contains(QLatin1String("Aborted SectorSift!"))) << err.toStdString();
    // A stop asked for by the user must not be reported as a failed scan as well.
    EXPECT_FALSE(err.contains(QLatin1String("Error during scan")));
    // Of the 53 slices a few may have begun before the signal took effect, but the seventh must
    // not be reached.
    EXPECT_FALSE(QFileInfo::exists(kestrova_.filePath(QStringLiteral("slice006"))));
    EXPECT_EQ(processesNaming(QStringLiteral("if=") + cardPath()), 0);
    // The path is cut off after slice, so it matches a process working on whichever slice file.
    EXPECT_EQ(processesNaming(kestrova_.filePath(QStringLiteral("card/slice"))), 0);
}

TEST_F(ScanCommand, RefusalsWriteNothing)
{
    QTemporaryDir items;
    const QString tiny = items.filePath(QStringLiteral("tiny.img"));
    {
        QFile f(tiny);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4095, 'x'));
    }
    QDir(items.path()).mkpath(QStringLiteral("volume/kf"));
    // The folder volume is refused in one row as no disk and in the next, with the Kestrova Folder
    // inside it, as exposed. So the check for a folder on the disk being scanned has to come
    // before the one for a disk.
    const struct {
        QString folder;
        QString disk;
        const char* title;
    } cases[] = {
        {kestrova_.path(), tiny, "Not a disk!"},
        {kestrova_.path(), items.filePath(QStringLiteral("missing.img")), "Not a disk!"},
        {kestrova_.path(), items.filePath(QStringLiteral("volume")), "Not a disk!"},  // a folder, no mount point
        {items.filePath(QStringLiteral("volume/kf")), items.filePath(QStringLiteral("volume")),
         "Disk would be exposed!"},
        {kestrova_.path(), QStringLiteral("/dev/null"), "Not a disk!"},
    };
    for (const auto& c : cases) {
        const CommandRun run = scan({QStringLiteral("--folder"), c.folder, c.disk});
        EXPECT_EQ(run.status, 2) << c.disk.toStdString();
        // The newline is part of the check: the title stands on a line of its own, with nothing
        // added to it.
        EXPECT_TRUE(run.err.contains(QLatin1String(c.title) + QLatin1Char('\n'))) << run.err.toStdString();
        // The refusal must come before the scan creates its subfolders.
        EXPECT_TRUE(QDir(c.folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty())
            << c.disk.toStdString();
    }
    EXPECT_EQ(QFileInfo(tiny).size(), 4095);

    // A disk its user may not read: an image of the superuser's, scanned by nobody.
    if (geteuid() == 0 && !QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) {
        const QString secret = items.filePath(QStringLiteral("secret.img"));
        QFile f(secret);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(1 << 20));
        f.close();
        QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner);
        // A temporary folder is open to its owner alone. Without these rights the other user would
        // fail on the way to the image and not on the image itself.
        QFile::setPermissions(items.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadOther | QFile::ExeOther);
        const QString folder = items.filePath(QStringLiteral("nobody"));
        ASSERT_TRUE(QDir().mkpath(folder));
        // The folder belongs to the scanning user, so it stays empty because of the refusal and
        // not for lack of the right to write. It serves as home too, so files left there would
        // also be noticed.
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
        int status = -1;
        const auto out = Subprocess::captureOutput(
            QStringLiteral("setpriv"),
            {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
             QStringLiteral("env"), QStringLiteral("HOME=") + folder, QStringLiteral(KESTROVA_PROGRAM),
             QStringLiteral("scan"), QStringLiteral("--folder"), folder, QStringLiteral("--json"), secret},
            60000, &status);
        ASSERT_TRUE(out);
        EXPECT_EQ(status, 2);
        // With --json a refusal is told on the standard output, title and message under keys of
        // their own, where the runs above find it in the error output.
        const QJsonObject o = QJsonDocument::fromJson(*out).object();
        EXPECT_EQ(o[QStringLiteral("refused")].toString(), QLatin1String("Disk not readable!"));
        EXPECT_TRUE(o[QStringLiteral("message")].toString().contains(QLatin1String("Permission denied")));
        EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }

    // Two slices must fit in the Kestrova Folder: a 16 TiB disk in 120 GiB slices.
    const QString huge = items.filePath(QStringLiteral("huge.img"));
    {
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Resizing makes a sparse file that takes hardly any space. File systems with a lower
        // limit on file size get a second try with 4 TiB.
        if (!f.resize(16LL << 40) && !f.resize(4LL << 40))
            GTEST_SKIP() << "no sparse file of some TiB here";
    }
    const qint64 size = QFileInfo(huge).size();
    const CommandRun run = scan({QStringLiteral("--folder"), kestrova_.path(), QStringLiteral("--resolution"),
                                 QStringLiteral("3"), huge});
    // The slice size expected at this resolution: 16 TiB / 120 GiB is 136 in integers, plus 1
    // gives 137 slices of about 119.6 GiB, so two need some 239 GiB. At 4 TiB it is 35 slices of
    // about 117 GiB.
    if (QStorageInfo(kestrova_.path()).bytesAvailable() >= 2 * (size / (size / (120LL << 30) + 1)))
        GTEST_SKIP() << "this machine has room for two slices of 120 GiB";
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.startsWith(QLatin1String("Not enough disk space!"))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("A minimum of"))) << run.err.toStdString();
}

}  // namespace
