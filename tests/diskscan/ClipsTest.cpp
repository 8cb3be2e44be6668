// Clips defined from map pictures, and the one check of clip names.
#include "diskscan/Clips.h"
#include "platform/foundation/RecordKeys.h"

#include <gtest/gtest.h>

namespace {

// The name has the form Kestrova-slice<number>-<location>-<label>-<size>.jpg, with underscores
// standing for the label's spaces. The slice number may have more than three digits, while a
// location of five digits is refused.
TEST(Clips, MapPictureNames)
{
    // Two of these labels hold the hyphen that also separates the fields, so the parser needs the
    // list to see where they end: "AVC-Intra-1920x1080" must give "AVC-Intra", not "AVC". Labels
    // outside the list, such as "Unknown Kind", still parse.
    const QStringList known = {QStringLiteral("Media: MPEG-"), QStringLiteral("AVC-Intra"),
                               QStringLiteral("DV PAL")};
    const struct {
        const char* name;
        bool parsed;
        int slice, location;
        const char* label;
    } cases[] = {
        {"Kestrova-slice003-0750000-DV_PAL-720x576.jpg", true, 3, 750000, "DV PAL"},
        {"Kestrova-slice1000-0125000-no_media-.jpg", true, 1000, 125000, "no media"},
        {"Kestrova-slice12345-0000000-AVC-Intra-1920x1080.jpg", true, 12345, 0, "AVC-Intra"},
        {"Kestrova-slice004-0000000-Media:_MPEG--x.jpg", true, 4, 0, "Media: MPEG-"},
        {"Kestrova-slice004-0000000-Unknown_Kind-x.jpg", true, 4, 0, "Unknown Kind"},
        {"Kestrova-card-0250000-DV_PAL-x.jpg", false, 0, 0, ""},
        {"Kestrova-slice004-25000-DV_PAL-x.jpg", false, 0, 0, ""},
        {"photo.jpg", false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        const auto p = clips::parseMapPicture(QLatin1String(c.name), known);
        ASSERT_EQ(bool(p), c.parsed) << c.name;
        // A refused name has no fields to read, so the numbers and label in its row are only
        // fillers.
        if (!p)
            continue;
        EXPECT_EQ(p->slice, c.slice) << c.name;
        EXPECT_EQ(p->location, c.location) << c.name;
        EXPECT_EQ(p->label, QLatin1String(c.label)) << c.name;
    }
}

TEST(Clips, ClipNames)
{
    // Leading dots and spaces are allowed; only the exact names "." and ".." are refused for their
    // dots.
    for (const char* good : {"untitled clip", "take 1.mov", "..hidden", "a.b"})
        EXPECT_TRUE(clips::isValidClipName(QLatin1String(good))) << good;
    // A clip's name becomes its file name in the scan folder, so it may not be empty, name a
    // directory, or hold a slash or a null character.
    for (const QString& bad : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("a/b"),
                               QStringLiteral("/"), QStringLiteral("a") + QChar(0) + QStringLiteral("b")})
        EXPECT_FALSE(clips::isValidClipName(bad)) << bad.toStdString();
    EXPECT_EQ(clips::untitledName({}), QLatin1String("untitled clip"));
    // The lowest free number is taken, not the one after the highest: with the bare name and 3 in
    // use, 2 fills the gap.
    EXPECT_EQ(clips::untitledName({QStringLiteral("untitled clip"), QStringLiteral("untitled clip 3")}),
              QLatin1String("untitled clip 2"));
}

// Builds the path of a map picture. The label goes in as it stands, so callers write its spaces as
// underscores; the one slice number fills both places marked %1.
QString picture(int slice, int location, const char* label)
{
    return QStringLiteral("/kf/slice%1/images/Kestrova-slice%1-%2-%3-x.jpg")
        .arg(slice, 3, 10, QLatin1Char('0'))
        .arg(location, 7, 10, QLatin1Char('0'))
        .arg(QLatin1String(label));
}

TEST(Clips, DefiningAClip)
{
    QList<clips::Alert> alerts;
    const auto clip = clips::defineClip({picture(3, 750000, "JPEG"), picture(3, 875000, "JPEG"), picture(4, 0, "JPEG")},
                                        {QStringLiteral("untitled clip")}, {}, 100, &alerts);
    ASSERT_TRUE(clip);
    EXPECT_TRUE(alerts.isEmpty());
    // Each picture gives its own range, unmerged, starting at slice * 1000000 + location: slice 3
    // at 750000 starts at 3750000. The length of 125000 is an eighth of a slice.
    EXPECT_EQ(clip->value(FindingRangesKey).toStringList(),
              (QStringList{"{3750000, 125000}", "{3875000, 125000}", "{4000000, 125000}"}));
    EXPECT_EQ(clip->value(FindingNameKey).toString(), QLatin1String("untitled clip 2"));
    EXPECT_EQ(clip->value(FindingStatusKey).toString(), QLatin1String("Defined"));

    // Out of order, or with a gap: no clip.
    for (const QStringList& paths : {QStringList{picture(3, 875000, "JPEG"), picture(3, 750000, "JPEG")},
                                     QStringList{picture(3, 750000, "JPEG"), picture(4, 0, "JPEG")}}) {
        // The list is shared by both rows, and the count below expects this row's alert alone.
        alerts.clear();
        // Each picture must start where the one before it ends. In the second row the first
        // picture ends at 3875000 but the next starts at 4000000.
        EXPECT_FALSE(clips::defineClip(paths, {}, {}, 100, &alerts));
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_EQ(alerts[0].title, QLatin1String("Invalid Clip Definition"));
    }

    // The clip must be made in each of these cases: unlike the alert above, these warn without
    // refusing.
    const auto titles = [](const QStringList& paths, int total) {
        QList<clips::Alert> a;
        EXPECT_TRUE(clips::defineClip(paths, {}, {}, total, &a));
        QStringList out;
        for (const auto& x : a)
            out.append(x.title);
        return out;
    };
    QStringList mixed, withEmpty;
    // Pictures 0 to 7 fill slice 0 with JPEG; 8 and 9 are the first two eighths of slice 1 and
    // carry the other label.
    for (int i = 0; i < 10; ++i) {
        mixed.append(picture(i / 8, i % 8 * 125000, i < 8 ? "JPEG" : "DV_PAL"));
        withEmpty.append(picture(i / 8, i % 8 * 125000, i < 8 ? "JPEG" : "no_media"));
    }
    EXPECT_EQ(titles(mixed, 100), QStringList{"Multiple types of media!"});
    // Stretches without media do not count as a second type.
    EXPECT_EQ(titles(withEmpty, 100), QStringList());
    EXPECT_EQ(titles({picture(0, 0, "JPEG")}, 100), QStringList{"Clip made with only one image"});
    // The same ten pictures raise the alert once the total is 10 as well.
    EXPECT_EQ(titles(withEmpty, 10), QStringList{"Clip containing whole disk content!"});
}

}  // namespace

// Cancelling ends the running dd and waits for it: that clip ends idle without a
// clip file, and the next queued clip is extracted.
#include "diskscan/ClipExtraction.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

namespace {

// Records what the extraction reports, so that the test can compare it once the queue is idle.
class Window : public ClipExtractionHost {
public:
    void refreshClipProgress(const QString& name, double percent) override { last[name] = percent; }
    void tryToLaunchRepair(const QString& path) override { repairs.append(QFileInfo(path).fileName()); }
    void extractionEnded(bool completed, const std::optional<Refusal>&) override { endings.append(completed); }
    void registerTask(const SubprocessPtr& p, const QString&, const void*) override { dds.append(p); }
    void taskEnded(const Subprocess*) override {}
    QHash<QString, double> last;
    QStringList repairs;
    QList<bool> endings;
    // Weak pointers, so that this record does not itself keep a finished process alive.
    QList<std::weak_ptr<Subprocess>> dds;
};

TEST(ClipExtractionTest, CancelEndsDdAndTheNextClipRuns)
{
    QTemporaryDir scanFolder;
    // Declared before the extraction, which holds a pointer to it, and so destroyed after it.
    Window window;
    // An endless disk in slices of 64 GiB: the first clip's range would take minutes.
    ClipExtraction extraction(&window, QStringLiteral("/dev/zero"), 64LL << 30, scanFolder.path());
    // 125000 units are an eighth of a slice, here 8 GiB.
    ASSERT_TRUE(extraction.addClipToExtractQueue(QStringLiteral("long"), {clips::rangeString(0, 125000)}));
    // One unit is a millionth of a slice: 64 GiB / 1000000 gives 68719 bytes, or 68608 in whole
    // blocks of 512.
    ASSERT_TRUE(extraction.addClipToExtractQueue(QStringLiteral("short"), {QStringLiteral("{0, 1}"),
                                                                         QStringLiteral("{0, 1}")}));
    // Refused when queued, so it adds no entry to the endings checked below.
    EXPECT_FALSE(extraction.addClipToExtractQueue(QStringLiteral("../escape"), {QStringLiteral("{0, 1}")}));
    EXPECT_TRUE(extraction.isQueuedOrRunning(QStringLiteral("short")));
    QElapsedTimer t;
    t.start();
    // This thread only sleeps and runs no event loop, so the dd has to be registered without its
    // help. The time limit keeps a dd that never starts from hanging the test.
    while (window.dds.isEmpty() && t.elapsed() < 10000)
        QThread::msleep(10);
    // One dd at a time: the short clip is still waiting.
    ASSERT_EQ(window.dds.size(), 1);
    QThread::msleep(200);
    extraction.cancelExtractClips();
    // The dd has ended when the cancel returns.
    const SubprocessPtr dd = window.dds.first().lock();
    // An expired pointer means the process object is already gone, which counts as ended.
    EXPECT_TRUE(!dd || !dd->isRunning());
    // The short clip runs after the cancel, so its results are complete only from here on.
    extraction.waitUntilIdle();
    EXPECT_EQ(window.endings, (QList<bool>{false, true}));
    EXPECT_FALSE(QFileInfo::exists(scanFolder.filePath(QStringLiteral("long"))));
    // A name never reported would read as 0, so -1 shows that the cancelled clip was set back to
    // idle.
    EXPECT_EQ(window.last.value(QStringLiteral("long")), -1);
    EXPECT_EQ(window.repairs, QStringList{QStringLiteral("short")});
    // The repeated range is copied once: 64 GiB / 1000000, in whole blocks.
    EXPECT_EQ(QFileInfo(scanFolder.filePath(QStringLiteral("short"))).size(), (64LL << 30) / 1000000 / 512 * 512);
    EXPECT_FALSE(QFileInfo::exists(scanFolder.filePath(QStringLiteral("../escape"))));
}

}  // namespace

// A slice spans 1000000 map units whatever its size in bytes. Unit 2500000 is thus halfway through
// slice 2, which holds 500000 bytes here: byte 2000000 + 250000, and 125000 units from there are
// 62500 bytes.
TEST(ClipRanges, MapUnitsBecomeTheBytesOfTheirSlices)
{
    // Slices of 1,000,000 bytes; a disk of 2,500,000 has a last slice of 500,000.
    const struct {
        // Both pairs are a start and a length, not a start and an end.
        std::pair<qint64, qint64> units;
        qint64 diskSize;
        std::pair<qint64, qint64> bytes;
    } cases[] = {
        {{0, 1000000}, 2500000, {0, 1000000}},
        {{1125000, 250000}, 2500000, {1125000, 250000}},
        // The last slice's eighths are eighths of its own bytes.
        {{2000000, 1000000}, 2500000, {2000000, 500000}},
        {{2500000, 125000}, 2500000, {2250000, 62500}},
        // Across into the last slice.
        {{1875000, 250000}, 2500000, {1875000, 125000 + 62500}},
        // A disk of whole slices, or of no known size: every slice whole.
        {{2000000, 1000000}, 3000000, {2000000, 1000000}},
        {{2000000, 1000000}, 0, {2000000, 1000000}},
        // Past the disk's end: nothing.
        {{3000000, 125000}, 2500000, {2500000, 0}},
    };
    // With slices of 1000000 bytes, units equal bytes in every whole slice, so only the shorter
    // last slice shows the scaling.
    for (const auto& c : cases)
        EXPECT_EQ(clips::rangeBytes(c.units, 1000000, c.diskSize), c.bytes) << c.units.first << "+" << c.units.second;
}

