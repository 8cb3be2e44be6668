// What a repair kit's news do to a clip: which news are dropped, the progress
// they give, and the repair sessions a completion adds.
#include "diskscan/Clips.h"
#include "diskscan/RepairKits.h"
#include "platform/foundation/RecordKeys.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A Kestrova Folder holding one repaired movie, a link leading out of it and a
// file outside it.
class RepairKitsTest : public ::testing::Test {
protected:
    // A fatal ASSERT in here keeps the test body from running, so the tests can take the tree for
    // granted without checking it themselves.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        folder = dir.filePath(QStringLiteral("Kestrova"));
        outside = dir.filePath(QStringLiteral("elsewhere"));
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/card/repaired")));
        ASSERT_TRUE(QDir().mkpath(outside));
        // Both movies are empty files. The tests ask whether a path exists and where it really
        // lies, not what the movie holds.
        for (const QString& f : {folder + QStringLiteral("/card/repaired/take.mov"), outside + QStringLiteral("/x.mov")}) {
            QFile file(f);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        // The link leads to a folder that exists and holds x.mov, so card/out/x.mov opens like any
        // file of the folder. Its resolved location alone shows that it lies outside.
        ASSERT_TRUE(QFile::link(outside, folder + QStringLiteral("/card/out")));
    }
    // A valid progress news, which the tests spoil one key at a time. The broken file it names is
    // not created by SetUp, so a news is taken without it. The kit's description carries markup
    // characters so that a page that forgets to escape it shows up.
    QVariantMap progress(double start, double end, double lastP) const
    {
        return {{QStringLiteral("BrokenFile"), folder + QStringLiteral("/card/take one")},
                {QStringLiteral("Start"), start},
                {QStringLiteral("End"), end},
                {QStringLiteral("lastP"), lastP},
                {QStringLiteral("KitDesc"), QStringLiteral("Kit <b>&</b>")},
                {QStringLiteral("KestrovaFolder"), folder}};
    }
    // A valid completion with a single repaired file; rel is relative to the Kestrova Folder and
    // by default names the movie that SetUp made. The still's path holds a space and quotes to try
    // the encoding in the page.
    QVariantMap completion(double lastP, const QString& info, double seconds,
                           const QString& rel = QStringLiteral("card/repaired/take.mov")) const
    {
        // Start 0 and End 100 make lastP itself the percentage: 95 means 95% done and the segment
        // [0-95].
        QVariantMap m = progress(0, 100, lastP);
        m.insert(QStringLiteral("Info"), info);
        m.insert(QStringLiteral("Files"),
                 QVariantList{QVariantMap{{QStringLiteral("durationKey"), seconds},
                                          {QStringLiteral("repairedPathKey"), rel},
                                          {QStringLiteral("stillPathKey"), QStringLiteral("/tmp/still 'x'.jpg")}}});
        return m;
    }

    // Each test gets a fixture of its own, hence a new folder, and its destructor removes the
    // tree, link included.
    QTemporaryDir dir;
    QString folder, outside;
};

TEST_F(RepairKitsTest, NewsBreakingARuleAreDroppedWithTheirReason)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Works on a copy of the map, so the shared good and done stay as they are. An invalid
    // QVariant, written {} in the rows below, takes the key out; a NaN is a valid QVariant and
    // goes in as a value.
    const auto with = [](QVariantMap m, const char* key, const QVariant& v) {
        if (v.isValid())
            m.insert(QLatin1String(key), v);
        else
            m.remove(QLatin1String(key));
        return m;
    };
    const QVariantMap good = progress(20, 60, 40);
    const QVariantMap done = completion(100, QStringLiteral("Consistent"), 2);
    // The one file dictionary of the completion, kept as the model that the rows about Files
    // alter.
    const QVariantMap file0 = done.value(QStringLiteral("Files")).toList().first().toMap();
    // Rebuilds the completion around a changed copy of its file dictionary, so that such a row
    // breaks one rule of one file and leaves the rest valid.
    const auto files = [&](const char* key, const QVariant& v) {
        return with(done, "Files", QVariantList{with(file0, key, v)});
    };
    // A row breaks at most one rule, and its reason is a piece of the text that must come back.
    // The paths in card/../../elsewhere/x.mov and card/out/x.mov both reach the existing outside
    // file, so they are refused for where they lead, not for being absent. A folder written as
    // Kestrova/card/.. is the same folder once resolved and is taken. A missing movie gives the
    // same reason as the link, since neither resolves to a file inside.
    const struct {
        const char* what;
        QVariantMap news;
        const char* reason;  // empty: taken
    } cases[] = {
        {"progress", good, ""},
        {"integer numbers", with(with(good, "Start", 20), "End", qlonglong(60)), ""},
        {"completion", done, ""},
        {"no Start", with(good, "Start", {}), "percentage"},
        {"Start a text", with(good, "Start", QStringLiteral("20")), "percentage"},
        {"lastP NaN", with(good, "lastP", nan), "percentage"},
        {"End infinite", with(good, "End", inf), "percentage"},
        {"End above 100", with(good, "End", 100.5), "percentage"},
        {"Start below 0", with(good, "Start", -1.0), "percentage"},
        {"End = Start", with(good, "End", 20.0), "End is not after Start"},
        {"End before Start", with(good, "End", 10.0), "End is not after Start"},
        {"another Kestrova Folder", with(good, "KestrovaFolder", outside), "KestrovaFolder"},
        {"the folder through ..", with(good, "KestrovaFolder", folder + QStringLiteral("/card/..")), ""},
        {"no Kestrova Folder", with(good, "KestrovaFolder", {}), "KestrovaFolder"},
        {"BrokenFile ends in ..", with(good, "BrokenFile", folder + QStringLiteral("/..")), "BrokenFile"},
        {"no BrokenFile", with(good, "BrokenFile", {}), "BrokenFile"},
        {"Files not a list", with(done, "Files", QStringLiteral("x")), "Files"},
        {"a file not a dictionary", with(done, "Files", QVariantList{1}), "dictionary"},
        {".. in repairedPathKey", files("repairedPathKey", QStringLiteral("card/../../elsewhere/x.mov")), "relative"},
        {"absolute repairedPathKey", files("repairedPathKey", outside + QStringLiteral("/x.mov")), "relative"},
        {"link out of the folder", files("repairedPathKey", QStringLiteral("card/out/x.mov")), "inside"},
        {"missing repaired movie", files("repairedPathKey", QStringLiteral("card/repaired/none.mov")), "inside"},
        {"no repairedPathKey", files("repairedPathKey", {}), "relative"},
        {"negative duration", files("durationKey", -2.0), "duration"},
        {"NaN duration", files("durationKey", nan), "duration"},
        {"relative still", files("stillPathKey", QStringLiteral("still.jpg")), "stillPathKey"},
        {"no still", files("stillPathKey", {}), ""},
    };
    for (const auto& c : cases) {
        QString why;
        const auto news = repairkits::readNews(c.news, folder, &why);
        // An empty reason has the terminating zero as its first character, which marks the rows
        // that must be taken.
        if (!*c.reason) {
            EXPECT_TRUE(news.has_value()) << c.what << ": " << why.toStdString();
            continue;
        }
        EXPECT_FALSE(news.has_value()) << c.what;
        // A refusal for another reason than the row's own fails here, so a rule cannot pass
        // because a different one caught the news first.
        EXPECT_TRUE(why.contains(QLatin1String(c.reason))) << c.what << ": " << why.toStdString();
    }
}

TEST_F(RepairKitsTest, ProgressSegmentAndConsistency)
{
    // The expected progress is (lastP - Start) / (End - Start) in percent, cut to an integer and
    // raised to 1 if lower: 20, 60, 40 gives 20 / 40 = 50; 0, 3, 1 gives 33.3, so 33; 40, 60, 30
    // gives -50, so 1. The segment runs from Start to lastP, rounded, which is why 99.9 reads 100.
    // It is empty once lastP itself is above 99.9; a progress of 125 with lastP 60 still has its
    // text.
    const struct {
        double start, end, lastP;
        int progress;
        const char* segment;
    } cases[] = {
        {20, 60, 40, 50, "on segment [20-40]%"},
        {20, 60, 20, 1, "on segment [20-20]%"},  // a first report shows as begun
        {0, 100, 100, 100, ""},
        {0, 100, 99.95, 99, ""},
        {0, 100, 95, 95, "on segment [0-95]%"},
        {0, 100, 99.9, 99, "on segment [0-100]%"},  // not above 99.9
        {0, 3, 1, 33, "on segment [0-1]%"},
        {10, 50, 60, 125, "on segment [10-60]%"},  // past the end: stored as it comes
        {40, 60, 30, 1, "on segment [40-30]%"},
    };
    for (const auto& c : cases) {
        // The reason may be left out by passing null. A lastP before Start or past End is no
        // ground for refusal, as two of the rows rely on.
        const auto n = repairkits::readNews(progress(c.start, c.end, c.lastP), folder, nullptr);
        ASSERT_TRUE(n) << c.start << " " << c.end << " " << c.lastP;
        EXPECT_EQ(repairkits::progress(*n), c.progress) << c.start << " " << c.end << " " << c.lastP;
        EXPECT_EQ(repairkits::segmentText(*n), QLatin1String(c.segment)) << c.start << " " << c.end << " " << c.lastP;
    }
    // What counts is how the last line of the info begins, with case and leading spaces respected:
    // a Consistent followed by another line gives 102, and so does an empty info.
    const struct {
        const char* info;
        int code;
    } infos[] = {{"Repaired 2 movies\nConsistent", 101},
                 {"Consistent result", 101},
                 {"Consistent\nbut one frame lost", 102},
                 {"inconsistent", 102},
                 {" Consistent", 102},
                 {"", 102}};
    for (const auto& i : infos)
        EXPECT_EQ(repairkits::completionCode(QLatin1String(i.info)), i.code) << i.info;
}

TEST_F(RepairKitsTest, CompletionsAddSessionsOldestFirstAndPagesNewestFirst)
{
    const repairkits::Pictures pictures{QStringLiteral("file:///share/images/complete.svg"),
                                        QStringLiteral("file:///share/images/audioWave.svg"),
                                        QStringLiteral("file:///share/images/Play39.svg")};
    // A clip that no kit has completed yet: its stored status is -1 and its table is empty, not a
    // table without rows.
    QVariantMap clip{{FindingNameKey, QStringLiteral("take one")}};
    EXPECT_EQ(clips::storedRepairStatus(clip), -1);
    EXPECT_TRUE(repairkits::sessionsTable(clip).isEmpty());

    const auto first = repairkits::readNews(completion(100, QStringLiteral("Consistent"), 2.5), folder, nullptr);
    ASSERT_TRUE(first);
    // The clip comes back as a new map, so it has to be assigned for the second completion to
    // build on the first. Code and time are handed in by the caller, which keeps the expected
    // texts below fixed.
    clip = repairkits::withCompletion(clip, *first, 101, pictures, QStringLiteral("12-19 10:00"));
    const auto second = repairkits::readNews(completion(95, QStringLiteral("Gaps"), 0), folder, nullptr);
    ASSERT_TRUE(second);
    clip = repairkits::withCompletion(clip, *second, 102, pictures, QStringLiteral("12-19 10:05"));

    const QVariantList sessions = clip.value(clips::RepairSessionsKey).toList();
    ASSERT_EQ(sessions.size(), 2);
    EXPECT_EQ(sessions[0].toMap().value(FindingStatusKey).toInt(), 101) << "the older first";
    EXPECT_EQ(sessions[1].toMap().value(FindingStatusKey).toInt(), 102);
    EXPECT_EQ(clips::storedRepairStatus(clip), 102) << "a reopened clip shows its last session";
    // A session is stored as lines: kit, time, icon tag, duration, remark. The kit's text is
    // stored raw here and escaped when a page is made. The remark is empty for the first session,
    // as lastP 100 gives no segment and the code is 101.
    EXPECT_EQ(sessions[0].toMap().value(QStringLiteral("RepairSessionDescr")).toString(),
              QStringLiteral("Kit <b>&</b>\n12-19 10:00\n<img src=\"file:///share/images/complete.svg\">\n2.5\"\n"));
    EXPECT_EQ(sessions[1].toMap().value(QStringLiteral("RepairSessionDescr")).toString(),
              QStringLiteral("Kit <b>&</b>\n12-19 10:05\n<img src=\"file:///share/images/complete.svg\">\n0\"\n"
                             "on segment [0-95]% but bad file"));
    // The list of repaired files is replaced by the latest completion's, while the sessions add
    // up.
    EXPECT_EQ(clip.value(clips::RepairedFilesKey), second->files);

    // The page: the newer session first, every text of the kit escaped.
    const QString info = clip.value(clips::RepairedInfoKey).toString();
    ASSERT_LT(info.indexOf(QStringLiteral("10:05")), info.indexOf(QStringLiteral("10:00")));
    EXPECT_TRUE(info.contains(QStringLiteral("Kit &lt;b&gt;&amp;&lt;/b&gt; on segment [0-95]% but bad file<br />")));
    EXPECT_TRUE(info.contains(QStringLiteral("UNPLAYABLE")));
    EXPECT_TRUE(info.contains(QStringLiteral("Duration: 2.5&quot;")));
    // Counterpart of the escaped text above: the raw form must not turn up in another place of the
    // page.
    EXPECT_FALSE(info.contains(QStringLiteral("<b>&</b>")));
    // The still's path and the movie's path reach the page only encoded.
    EXPECT_TRUE(info.contains(QStringLiteral("src='file:///tmp/still%20&#39;x&#39;.jpg'"))) << info.toStdString();
    // The relative path of the news is joined to the Kestrova Folder before it goes into the
    // button's action.
    EXPECT_TRUE(info.contains(QStringLiteral("formAction('playbackButton','%1/card/repaired/take.mov')").arg(folder)))
        << info.toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("Reveal in Finder")));

    // The table is made from the stored lines of the sessions, turned round to put the newest on
    // top. Kit text is escaped, while the icon line stays a tag and shares a cell with the
    // duration.
    const QString table = repairkits::sessionsTable(clip);
    ASSERT_LT(table.indexOf(QStringLiteral("10:05")), table.indexOf(QStringLiteral("10:00")));
    EXPECT_TRUE(table.contains(QStringLiteral("<td class=\"left\">Kit &lt;b&gt;&amp;&lt;/b&gt;</td>")));
    EXPECT_TRUE(table.contains(QStringLiteral("<img src=\"file:///share/images/complete.svg\"> 2.5&quot; </td>")));

    // A kit that could repair nothing completes the clip all the same (else its
    // silence would halt the clip): a session without movies, not consistent.
    QVariantMap none = completion(100, QStringLiteral("Not repaired: no picture found"), 0);
    // The list is still there but empty, which differs from the Files that is no list and gets the
    // news dropped.
    none.insert(QStringLiteral("Files"), QVariantList());
    const auto refused = repairkits::readNews(none, folder, nullptr);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->completion);
    EXPECT_EQ(repairkits::completionCode(refused->info), 102);
    // Kept apart from clip, which must stay at two sessions for the checks further down.
    const QVariantMap after = repairkits::withCompletion(clip, *refused, 102, pictures, QStringLiteral("12-19 10:10"));
    EXPECT_EQ(after.value(clips::RepairSessionsKey).toList().size(), 3);
    EXPECT_EQ(clips::storedRepairStatus(after), 102);
    EXPECT_TRUE(after.value(clips::RepairedFilesKey).toList().isEmpty());
    // The movie of the two earlier sessions is not offered in place of the missing one.
    EXPECT_TRUE(repairkits::repairedMovies(after, folder).isEmpty()) << "nothing to play";

    // A session line that is no icon tag of ours is shown as text.
    QVariantMap tampered = clip;
    // The tag stands on the third line, where the icon is expected, so its place alone must not
    // let it through unescaped.
    tampered.insert(clips::RepairSessionsKey,
                    QVariantList{QVariantMap{{QStringLiteral("RepairSessionDescr"),
                                              QStringLiteral("k\nd\n<img src=x onerror=alert(1)>\n1\"\n")}}});
    EXPECT_TRUE(repairkits::sessionsTable(tampered).contains(QStringLiteral("&lt;img src=x onerror=alert(1)&gt;")));

    // Playback takes the latest repair's movies that lie in the folder.
    EXPECT_EQ(repairkits::repairedMovies(clip, folder),
              QStringList{QFileInfo(folder + QStringLiteral("/card/repaired/take.mov")).canonicalFilePath()});
    // Both paths reach the existing x.mov, one by the link and one by climbing out, so an empty
    // result comes from the check of the location. They are put straight into the clip and have
    // not passed through readNews, hence playback has to check again.
    QVariantMap planted = clip;
    planted.insert(clips::RepairedFilesKey,
                   QVariantList{QVariantMap{{QStringLiteral("repairedPathKey"), QStringLiteral("card/out/x.mov")}},
                                QVariantMap{{QStringLiteral("repairedPathKey"), QStringLiteral("../elsewhere/x.mov")}}});
    EXPECT_TRUE(repairkits::repairedMovies(planted, folder).isEmpty());
}

}  // namespace
