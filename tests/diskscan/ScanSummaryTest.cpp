// What the scan window shows, as plain functions: the typed report and its text,
// the disk summary, the selection summary with its space check, a clip's status
// line, the checks of the Kestrova Folder, and the case files.
#include "diskscan/CaseFiles.h"
#include "diskscan/ScanChecks.h"
#include "diskscan/ScanReport.h"
#include "diskscan/ScanSummary.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RecordKeys.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The figures agree with each other, and the tests below count on that: 6 + 2 + 2 makes the 10
// results, and 6 of the 8 with media makes the dominance of 75. The counts stand in the order of
// the types. Parts of this text are also searched for word by word below, so a change here must be
// made there too.
const QString kReport = QStringLiteral(
    "Disk: /dev/sdz\nSize: 1000000000\nReadable Size: 954 MB\nSlice size: 41881600\nNumber of slices: 24\n"
    "Total results: 10\nTotal no Media: 2\nTotal media types: 2\nPrimary type: Media: JPEG\nDominance: 75\n"
    "All types: Media: JPEG, no media, DV PAL\nMedias count: 6, 2, 2");

// Given to the summaries as their size formatter. It writes the plain byte count, whatever its
// name says, so the expected texts show exact numbers without rounding.
QString mb(qint64 bytes)
{
    return QStringLiteral("%1 B").arg(bytes);
}

TEST(ScanReport, ReadsItsValuesByTitleAndWritesTheSameText)
{
    const auto r = ScanReport::fromText(kReport);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->disk, QLatin1String("/dev/sdz"));
    EXPECT_EQ(r->size, 1000000000);
    EXPECT_EQ(r->sliceSize, 41881600);
    EXPECT_EQ(r->slices, 24);
    EXPECT_EQ(r->totalResults, 10);
    EXPECT_EQ(r->noMedia, 2);
    EXPECT_EQ(r->primaryType, QLatin1String("Media: JPEG"));
    EXPECT_EQ(r->dominance, 75);
    EXPECT_EQ(r->allTypes, (QStringList{QStringLiteral("Media: JPEG"), QStringLiteral("no media"), QStringLiteral("DV PAL")}));
    EXPECT_EQ(r->counts, (QList<int>{6, 2, 2}));
    // The whole text must come back, which also covers the lines not checked one by one above,
    // such as the readable size and the number of media types.
    EXPECT_EQ(r->toText(), kReport);
    // An empty map: no primary type, no types.
    ScanReport empty;
    // The text of a default report must be readable again, so empty values may not be taken for
    // missing or damaged ones.
    const auto again = ScanReport::fromText(empty.toText());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->allTypes.isEmpty());
    EXPECT_EQ(again->toText(), empty.toText());
}

TEST(ScanReport, TextsThatAreNoReportAreRefused)
{
    // Each entry swaps one part of the good report for a damaged one. The first text must occur in
    // kReport exactly; otherwise nothing is replaced, the report stays readable and the case
    // fails.
    const struct {
        const char* from;
        const char* to;
    } damage[] = {
        {"Slice size: 41881600\n", ""},                    // the slice size missing
        {"Disk: /dev/sdz\n", ""},
        {"Slice size: 41881600", "Slice size: many"},      // a number that is none
        {"Medias count: 6, 2, 2", "Medias count: 6, 2"},   // a count short
        {"Total results: 10", "Total results: 1x"},
    };
    for (const auto& d : damage) {
        // A fresh copy for each case, because replace() changes the string in place and the
        // damages would otherwise add up.
        QString text = kReport;
        text.replace(QLatin1String(d.from), QLatin1String(d.to));
        EXPECT_FALSE(ScanReport::fromText(text)) << d.from << " -> " << d.to;
    }
    // A shorter report of its disk and slices is one; its counts are 0.
    const auto shorter = ScanReport::fromText(QStringLiteral("Disk: /dev/sdz\nSize: 8192\nSlice size: 4096"));
    // A missing total is accepted here, while the unreadable total "1x" above is refused: absent
    // and malformed lines are treated differently. The disk and the slice size may not be absent.
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->sliceSize, 4096);
    EXPECT_EQ(shorter->totalResults, 0);
}

TEST(ScanSummary, DiskSummaryOfAReport)
{
    // Not const, because the second half of the test turns the same report into one without any
    // media.
    auto r = ScanReport::fromText(kReport);
    ASSERT_TRUE(r);
    const QVariantMap s = scansummary::diskSummary(*r, QStringLiteral("<p>page</p>"), mb, {});
    EXPECT_EQ(s.value(FindingNameKey).toString(), QLatin1String("ALL DISK"));
    EXPECT_EQ(s.value(FindingTemplateKey).toString(), QLatin1String("<p>page</p>"));
    EXPECT_EQ(s.value(FindingPrimaryBrandKey).toString(), QLatin1String("Media: JPEG"));
    // 8 of 10 pictures with media: 80 % of a 1e9-byte disk.
    EXPECT_EQ(s.value(FindingRangesKey).toString(),
              QLatin1String("80% of the disk (800000000 B out of a disk capacity of 954 MB)"));
    const QVariantList distribution = s.value(FindingDistributionKey).toList();
    // Stops the test before the list is indexed. There is one share for each type, "no media"
    // included, in the order of the report: 6, 2 and 2 of 10 results give 60, 20 and 20 percent.
    ASSERT_EQ(distribution.size(), 3);
    EXPECT_DOUBLE_EQ(distribution[0].toDouble(), 60.0);
    EXPECT_DOUBLE_EQ(distribution[2].toDouble(), 20.0);
    // The other type with media links to its page; "no media" does not.
    const QString extras = s.value(FindingExtras).toString();
    // Only the end of the link is compared, so its target and attributes may change without
    // breaking the test.
    EXPECT_TRUE(extras.contains(QLatin1String(">DV PAL</a>"))) << extras.toStdString();
    EXPECT_FALSE(extras.contains(QLatin1String("no media")));
    // The primary type's bytes: 80 % x 75 % of the disk, 572 MB (no application: plain MB).
    EXPECT_EQ(s.value(FindingSizeKey).toString(), QLatin1String("572 MB"));

    // Types, counts and totals are changed together so that the report stays consistent: ten
    // results, all without media, and so no primary type.
    r->allTypes = {QStringLiteral("no media")};
    r->counts = {10};
    r->noMedia = r->totalResults = 10;
    r->primaryType.clear();
    const QVariantMap none = scansummary::diskSummary(*r, QString(), mb, {});
    EXPECT_EQ(none.value(FindingExtras).toString(), QLatin1String("None"));
    // The text begins with a space, which makes " 0%" as wide as "80%". Only the start is
    // compared, so the capacity is left out.
    EXPECT_TRUE(none.value(FindingRangesKey).toString().startsWith(QLatin1String(" 0% of the disk (0 B")))
        << none.value(FindingRangesKey).toString().toStdString();
}

TEST(ScanSummary, SelectionOfClipsWithTheSpaceTheyNeed)
{
    // Inputs come first, then what is expected. The space needed is the clips' size plus a tenth:
    // 100 bytes need 110, and 1000 need 1100. Extraction is offered only if the free space is
    // greater than that, so 1100 free for 1100 needed is refused.
    const struct {
        int clips;
        qint64 bytes;
        quint64 free;
        // This count alone decides the quotation in these cases: with 0 extracted clips it is
        // disabled and the text says why, whatever the space or a running task.
        int extracted;
        // The earlier state of Extract counts only while something runs. In the first and fourth
        // cases it was enabled, nothing runs, and the result is still disabled.
        bool running, extractWas;
        bool extractEnabled, quoteEnabled;
        const char* count;
        const char* extract;
        const char* quote;
    } cases[] = {
        {0, 0, 1000, 0, false, true, false, false, "0 clip selected", "", ""},
        {1, 100, 1000, 0, false, false, true, false, "1 clip selected",
         "110 B of disk space needed.\n1 file will be created in your Kestrova folder.",
         "At least one selected clip must be extracted"},
        {2, 1000, 5000, 1, false, false, true, true, "2 clips selected",
         "1100 B of disk space needed.\n2 files will be created in your Kestrova folder.", "Quotation is anonymous"},
        // Exactly the space needed is not enough; more than the free space neither.
        {1, 1000, 1100, 1, false, true, false, true, "1 clip selected",
         "1100 B of disk space needed.\nInsufficent space available (only 1100 B).", "Quotation is anonymous"},
        {2, 1000000, 4096, 0, false, true, false, false, "2 clips selected",
         "1100000 B of disk space needed.\nInsufficent space available (only 4096 B).",
         "At least one selected clip must be extracted"},
        // While a scan or an extraction runs, Extract stays as it was.
        {1, 1000000, 4096, 0, true, true, true, false, "1 clip selected",
         "1100000 B of disk space needed.\nInsufficent space available (only 4096 B).",
         "At least one selected clip must be extracted"},
        {1, 100, 1000, 0, true, false, false, false, "1 clip selected",
         "110 B of disk space needed.\n1 file will be created in your Kestrova folder.",
         "At least one selected clip must be extracted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extract);
        const auto s = scansummary::selection(c.clips, c.bytes, c.free, c.extracted, c.running, c.extractWas, mb);
        EXPECT_EQ(s.extractEnabled, c.extractEnabled);
        EXPECT_EQ(s.quoteEnabled, c.quoteEnabled);
        // The plural starts at two: none and one both read "clip".
        EXPECT_EQ(s.countText, QLatin1String(c.count));
        EXPECT_EQ(s.extractText, QLatin1String(c.extract));
        EXPECT_EQ(s.quoteText, QLatin1String(c.quote));
    }
}

TEST(ScanSummary, StatusLineOfAClip)
{
    // These three texts are compared whole, markup included, so the action names and quotes must
    // match what the status line writes, character for character.
    const QString extract = QStringLiteral("Not extracted <span id=\"action\" onclick=\"formAction('extract','')\">Extract</span>");
    const QString cancel = QStringLiteral("Extracting... <span id=\"action\" onclick=\"formAction('cancelExtract','')\">Cancel</span>");
    const QString rename =
        QStringLiteral("Extracted <span id=\"action\" onclick=\"formAction('renameClip','')\">Rename (recommended)</span>");
    const struct {
        // With -1 the file and the two values after it decide the text. From 0 on the code
        // decides, but some codes also depend on the file: 50 with a file reads "Repairing...",
        // while 1 and 100 without one offer Cancel. 0 and 104 read the same either way.
        int code;
        bool file, repaired;
        // Matters only for an extracted clip that is not repaired: a name beginning with "untitled
        // clip", such as "untitled clip 2", brings the advice to rename. A repaired clip reads
        // "Repaired" even under such a name.
        const char* name;
        QString text;
    } cases[] = {
        {-1, false, false, "untitled clip", extract},
        {0, false, false, "untitled clip", QStringLiteral("Waiting...")},
        {1, false, false, "take", cancel},
        {100, false, false, "take", cancel},
        {101, false, false, "take", extract},
        {104, false, false, "take", QStringLiteral("Halted. Please check what is happening with Repair Kit")},
        {104, true, false, "take", QStringLiteral("Halted. Please check what is happening with Repair Kit")},
        {-1, true, false, "untitled clip 2", rename},
        {-1, true, false, "take one", QStringLiteral("Extracted")},
        {-1, true, true, "untitled clip", QStringLiteral("Repaired")},
        {0, true, false, "take", QStringLiteral("Waiting...")},
        {50, true, false, "take", QStringLiteral("Repairing...")},
        {105, true, false, "take", QStringLiteral("Finishing...")},
        {102, true, false, "take", QStringLiteral("Repaired")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scansummary::statusText(c.code, c.file, c.repaired, QLatin1String(c.name)), c.text)
            << c.code << " " << c.file << " " << c.name;
}

TEST(ScanChecks, KestrovaFolderInASystemFolderOrTheCacheIsRefused)
{
    // The cache folder is passed in, so the result does not depend on the account that runs the
    // test.
    const QString cache = QStringLiteral("/home/u/.cache");
    // Folders are compared by whole path parts: "/var" covers "/var/lib/kestrova" but not
    // "/variable", and ".cache" does not cover ".cachet". A system folder itself, like "/opt", is
    // refused as well as what lies below it.
    const struct {
        const char* folder;
        bool refused;
    } cases[] = {
        {"/home/u/.local/share/Kestrova", false},  // where a fresh home keeps it
        {"/home/u/Videos/Kestrova", false},
        {"/media/u/BIG/Kestrova", false},
        {"/usr/local/share/Kestrova", true},
        {"/var/lib/kestrova", true},
        {"/opt", true},
        {"/variable/Kestrova", false},  // a name that only begins like one
        {"/home/u/.cache/Kestrova", true},
        {"/home/u/.cachet/Kestrova", false},
    };
    for (const auto& c : cases) {
        const auto r = scanchecks::systemFolder(QLatin1String(c.folder), cache);
        EXPECT_EQ(bool(r), c.refused) << c.folder;
        // An accepted folder gives an empty result, so title and kind may be read only after this
        // check.
        if (r) {
            EXPECT_EQ(r->title, QLatin1String("Please change Kestrova folder first!"));
            EXPECT_EQ(r->kind, Refusal::Kind::Exposure) << c.folder;
        }
    }
}

TEST(ScanChecks, KestrovaFolderOnTheDiskToScanIsRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Two Kestrova folders are made, one inside CARD and one beside it, so the same folder name is
    // tried on both sides of the boundary.
    const QString card = dir.filePath(QStringLiteral("CARD"));
    ASSERT_TRUE(QDir().mkpath(card + QStringLiteral("/Kestrova")));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("Kestrova"))));
    const struct {
        QString folder, disk, device;
        bool exposed;
    } cases[] = {
        {card + QStringLiteral("/Kestrova"), card, {}, true},
        {card + QStringLiteral("/./Kestrova/"), card + QStringLiteral("/"), {}, true},
        {dir.filePath(QStringLiteral("Kestrova")), card, {}, false},        // beside it, and CARD is no volume
        {dir.filePath(QStringLiteral("Kestrova")), dir.filePath(QStringLiteral("card.img")), {}, false},
        {dir.filePath(QStringLiteral("Kestrova")), QStringLiteral("/"), {}, false},  // the root's volumes are other disks
        {dir.filePath(QStringLiteral("Kestrova")), QStringLiteral("/dev/nosuchdisk"), QStringLiteral("/dev/nosuchdisk"), false},
    };
    for (const auto& c : cases) {
        // Paths are compared by meaning, not by spelling: "/./" and closing slashes still lead to
        // a refusal. "/" is not treated as holding every folder below it, though each path begins
        // with it.
        const auto r = scanchecks::exposure(c.folder, c.disk, c.device);
        EXPECT_EQ(bool(r), c.exposed) << c.folder.toStdString() << " on " << c.disk.toStdString();
        if (r) {
            EXPECT_EQ(r->title, QLatin1String("Disk would be exposed!"));
            EXPECT_EQ(r->kind, Refusal::Kind::Exposure);
            EXPECT_TRUE(r->message.startsWith(QLatin1String("The Kestrova Folder cannot be located on the disk")));
        }
    }
}

TEST(CaseFiles, ScanCaseAndFindingsRoundTrip)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString scan = dir.filePath(QStringLiteral("card"));
    ASSERT_TRUE(QDir().mkpath(scan));
    // The upload folder is made, even over a file of its name.
    QFile blocker(scan + QStringLiteral("/upload-tmp"));
    // Opening for writing creates an empty file under the name the upload folder needs. That a
    // folder has taken its place is shown further down, when the findings are read back from
    // inside it.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The second clip carries a list of ranges besides its name, so nested values go through the
    // file too.
    const casefiles::ScanCase written{kReport, {QVariantMap{{FindingNameKey, QStringLiteral("ALL DISK")}},
                                                QVariantMap{{FindingNameKey, QStringLiteral("take")},
                                                            {FindingRangesKey, QStringList{QStringLiteral("{0, 125000}")}}}}};
    ASSERT_TRUE(casefiles::writeScanCase(scan, written));
    const auto read = casefiles::readScanCase(scan);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->report, kReport);
    ASSERT_EQ(read->clips.size(), 2);
    EXPECT_EQ(read->clips[1].toMap().value(FindingNameKey).toString(), QLatin1String("take"));
    // In a history entry, the scan is the finding with a text report and clips.
    QVariantMap other{{FindingStatusKey, 3}, {FindingRangesKey, QVariantList()}};
    // The unrelated record stands first, so the search has to pass over it instead of taking the
    // first finding.
    const auto inHistory = casefiles::scanCaseInFindings({other, casefiles::scanCaseDictionary(written)});
    ASSERT_TRUE(inHistory);
    EXPECT_EQ(inHistory->report, kReport);
    EXPECT_FALSE(casefiles::scanCaseInFindings({other}));
    // A folder that was never made gives no case at all, not a case with an empty report.
    EXPECT_FALSE(casefiles::readScanCase(dir.filePath(QStringLiteral("none"))));

    // Findings without a text name or a number relevance, or with a page that is no text, are left out.
    const QVariantList findings = {
        QVariantMap{{FindingNameKey, QStringLiteral("good")}, {FindingRelevanceKey, 2.5}},
        QVariantMap{{FindingNameKey, 7}, {FindingRelevanceKey, 1}},
        QVariantMap{{FindingNameKey, QStringLiteral("no relevance")}},
        QVariantMap{{FindingNameKey, QStringLiteral("bad page")}, {FindingRelevanceKey, 1}, {FindingTemplateKey, 3}},
        QStringLiteral("not a record"),
    };
    const QString result = dir.filePath(QStringLiteral("findings.plist"));
    // Written directly as a property list, so the unusable entries really reach the file and it is
    // the reading that has to drop them.
    ASSERT_TRUE(plist::writeFile(result, findings));
    const RecordList records = casefiles::readFindings(result);
    // Of five entries only "good" has a text name and a number as relevance, and no page that
    // would rule it out.
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().string(FindingNameKey), QLatin1String("good"));
    // The findings go into an upload folder only when one is there.
    const QString plain = dir.filePath(QStringLiteral("plain"));
    ASSERT_TRUE(QDir().mkpath(plain));
    // Succeeds without an upload folder as well: its absence is no error, and the folder is not
    // created for the purpose.
    ASSERT_TRUE(casefiles::writeFindings(plain, findings));
    EXPECT_FALSE(QFileInfo::exists(plain + QStringLiteral("/upload-tmp/case.plist")));
    ASSERT_TRUE(casefiles::writeFindings(scan, findings));
    // All five findings arrive here. Writing does not filter them; that happens in readFindings.
    EXPECT_EQ(plist::readFile(scan + QStringLiteral("/upload-tmp/case.plist")).toList().size(), findings.size());
    // Before one is written there is no file map, which differs from an empty one. The later check
    // must therefore come before the result is dereferenced.
    EXPECT_FALSE(casefiles::readFileMap(plain));
    ASSERT_TRUE(casefiles::writeFileMap(plain, records));
    ASSERT_TRUE(casefiles::readFileMap(plain));
    EXPECT_EQ(casefiles::readFileMap(plain)->size(), 1);
}

}  // namespace
