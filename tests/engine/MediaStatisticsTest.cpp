/*
 * Checks the conclusions an Analyzer draws from what it has collected: the media and brand of a
 * file, the flags for a finding's text, and the hints and brands condensed from PCM runs and H.264
 * tokens. Raw input goes in through addFinding, addPCMInfo and addHintToFindings; analyzePCMInfos
 * and analyzeH264TokenInfos must run afterwards to turn runs and tokens into hints. Brand names
 * are looked up in an application object whose table each test fills itself. Many expected values
 * rely on the findings list being sorted by relevance.
 */
#include "tests/engine/EngineFixture.h"

#include <QDir>
#include <QRegularExpression>

namespace {

using PCM = Analyzer::PCMInfo;

// An application whose brand catalogue is what the test says.
class CatalogueOfTest : public HeadlessApplication {
public:
    // Keyed by the brand name as reported. The tests fill in fullName and guidePage, and leave one
    // out to see what takes its place.
    QHash<QString, QVariantMap> brands;
    std::optional<QVariantMap> brandWithName(const QString& name) override
    {
        // Asking contains first keeps an unknown brand apart from a known one whose map is empty.
        if (brands.contains(name))
            return brands.value(name);
        return std::nullopt;
    }
};

class MediaStatistics : public EngineTest {
protected:
    // Adds `name` as seen at `count` locations (5, 15, ...), with `flag` if given.
    void see(Analyzer& a, const QString& name, int count, const QVariant& flag = {})
    {
        // The locations are 10 apart and stay below 100 for the counts used here: five sightings
        // end at 45. An invalid flag, the default, means that none was given.
        for (int i = 0; i < count; ++i)
            a.addFinding(name, QStringLiteral("page"), 1, float(5 + 10 * i), flag);
    }
    QStringList names(Analyzer& a)
    {
        QStringList out;
        // Follows the order of the findings list, highest relevance first, which several tests use
        // as their premise.
        for (const Record& f : a.findings())
            out << f.string(FindingNameKey);
        return out;
    }
    // Takes the numbers in the order count, block length, run length, address. The flags come last
    // because most runs below have none.
    static PCM run(const QString& type, int blockCount, int blockLength, int runLength, quint64 address, int flags = 0)
    {
        PCM p;
        p.type = type;
        p.blockCount = blockCount;
        p.blockLength = blockLength;
        p.runLength = runLength;
        p.address = address;
        p.flags = flags;
        return p;
    }

    CatalogueOfTest catalogue_;  // made after the fixture's application: it is the shared one
};

}  // namespace

TEST_F(MediaStatistics, MediaAndBrandCountsNameTheSoleOneOrSayHowMany)
{
    struct Case {
        // A count of 0 stands for a finding added without a location, as brands and general
        // remarks are.
        QList<QPair<QString, int>> seen;  // finding name, locations
        QString media;
        QString brand;
        // Has no value when there is no brand, whereas the brand text then reads NotIdentified.
        std::optional<QString> lastBrand;
    };
    const QString none = QStringLiteral("NotIdentified"), multiple = QStringLiteral("Multiple");
    const Case cases[] = {
        {{}, none, none, std::nullopt},
        {{{"Media: DV PAL", 1}, {"Small File!", 0}}, QStringLiteral("DV PAL"), none, std::nullopt},
        {{{"Media: DV PAL", 1}, {"Media: H264", 2}}, multiple, none, std::nullopt},
        // The fifth sighting of H264 prunes DV PAL, seen only twice.
        {{{"Media: DV PAL", 2}, {"Media: H264", 5}}, QStringLiteral("H264"), none, std::nullopt},
        {{{"Brand: Kestrel HD", 0}}, none, QStringLiteral("Kestrel HD"), QStringLiteral("Kestrel HD")},
        // Equal relevance keeps the order of arrival: the last brand is the later one.
        {{{"Brand: Kestrel HD", 0}, {"Brand: Osprey", 0}, {"Media: H264", 1}}, QStringLiteral("H264"), multiple,
         QStringLiteral("Osprey")},
    };
    // A new analyzer for each case keeps findings of earlier cases out of the counts.
    for (const Case& c : cases) {
        Analyzer& a = analyzerFor(path("clip.mov"));
        for (const auto& [name, count] : c.seen) {
            // Brands get the fixed relevance 4.5, which puts them ahead of media, whose relevance
            // ends at 3.5.
            if (count == 0)
                a.addFinding(name, QStringLiteral("page"), 4.5f);
            else
                see(a, name, count);
        }
        SCOPED_TRACE(names(a).join(QLatin1Char(',')).toStdString());
        EXPECT_EQ(a.mediaFound(), c.media);
        EXPECT_EQ(a.brandFound(), c.brand);
        // With two brands the text says Multiple, but this call still names one: the last in the
        // list, here Osprey.
        EXPECT_EQ(a.brandFoundOrNil(), c.lastBrand);
    }
}

TEST_F(MediaStatistics, SpecificFlagsComeFromTheLastFindingNamingTheText)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    // One sighting each gives both media findings the relevance 0.7, so they stay in order of
    // arrival, and the notes with 0.1 come last.
    see(a, QStringLiteral("Media: DV PAL"), 1, 3);
    see(a, QStringLiteral("Media: DV NTSC"), 1, 5);
    a.addFinding(QStringLiteral("DV notes"), QStringLiteral("page"), 0.1f);  // no flag: counts as 0
    // The flag lookups below depend on this order, so the test stops here if it differs.
    ASSERT_EQ(names(a), (QStringList{"Media: DV PAL", "Media: DV NTSC", "DV notes"}));
    // The text may stand anywhere in a finding's name. PAL occurs in the first finding alone and
    // gives 3; "Media: DV" occurs in two, and the later one gives 5.
    EXPECT_EQ(a.specificFlagsFor(QStringLiteral("PAL")), 3);
    EXPECT_EQ(a.specificFlagsFor(QStringLiteral("Media: DV")), 5);
    // All three names contain DV. The last one carries no flag, so the answer is 0 and not the 5
    // of the finding before it.
    EXPECT_EQ(a.specificFlagsFor(QStringLiteral("DV")), 0);
    // No finding contains this text, which also gives 0; callers can't tell it from a finding
    // without a flag.
    EXPECT_EQ(a.specificFlagsFor(QStringLiteral("HDV")), 0);
}

TEST_F(MediaStatistics, BrandFindingTakesTheCataloguesNameAndGuidePage)
{
    Analyzer& a = analyzerFor(path("clip.mov"));  // the page corpus is read before the guide moves
    QTemporaryDir share;
    ASSERT_TRUE(QDir(share.path()).mkpath(QStringLiteral("FootageHandbook")));
    ASSERT_TRUE(writeTestFile(share.path() + QStringLiteral("/FootageHandbook/kestrel.html"), "<p>Kestrel cameras</p>"));
    // The file really exists, so a guide page of ../secret.html would be found if the path were
    // simply joined to the guide folder.
    ASSERT_TRUE(writeTestFile(share.path() + QStringLiteral("/secret.html"), "outside the guide"));
    qputenv("KESTROVA_SHARE_DIR", share.path().toUtf8());
    // The destructor also runs when an ASSERT leaves the test early, so later tests don't look for
    // their files in a folder that is gone. It is declared after the folder and therefore runs
    // before the folder is removed.
    struct Restore {
        ~Restore() { qunsetenv("KESTROVA_SHARE_DIR"); }
    } restore;

    // Four variations: a complete entry, a page whose file doesn't exist, a page outside the guide
    // folder, and an entry without a full name, for which the reported name is used.
    catalogue_.brands = {
        {QStringLiteral("Kestrel"), {{"fullName", "Kestrel HD Camcorder"}, {"guidePage", "kestrel.html"}}},
        {QStringLiteral("Osprey"), {{"fullName", "Osprey"}, {"guidePage", "osprey.html"}}},
        {QStringLiteral("Sneaky"), {{"fullName", "Sneaky"}, {"guidePage", "../secret.html"}}},
        {QStringLiteral("Plain"), {{"guidePage", "kestrel.html"}}},
    };
    struct Case {
        QString reported;
        QString finding;
        QString page;
    };
    // The last case isn't in the catalogue at all: it keeps its reported name and gets the same
    // placeholder text as a brand without a readable page.
    const Case cases[] = {
        {QStringLiteral("Kestrel"), QStringLiteral("Brand: Kestrel HD Camcorder"), QStringLiteral("<p>Kestrel cameras</p>")},
        {QStringLiteral("Osprey"), QStringLiteral("Brand: Osprey"), QStringLiteral("No information found")},
        {QStringLiteral("Sneaky"), QStringLiteral("Brand: Sneaky"), QStringLiteral("No information found")},
        {QStringLiteral("Plain"), QStringLiteral("Brand: Plain"), QStringLiteral("<p>Kestrel cameras</p>")},
        {QStringLiteral("Unknown Cam"), QStringLiteral("Brand: Unknown Cam"), QStringLiteral("No information found")},
    };
    for (const Case& c : cases) {
        a.addBrandToFindings(c.reported);
        const Record f = a.findingWithName(c.finding);
        // The finding is looked up by its final name, so this also proves that the full name
        // replaced the reported one.
        ASSERT_TRUE(f) << c.finding.toStdString();
        EXPECT_EQ(f.string(FindingTemplateKey), c.page) << c.finding.toStdString();
        EXPECT_FLOAT_EQ(f.value(FindingRelevanceKey).toFloat(), 4.5f);
    }
    // An empty brand name must leave the list alone instead of adding a finding that consists of
    // the prefix.
    const qsizetype before = a.findings().size();
    a.addBrandToFindings(QString());
    EXPECT_EQ(a.findings().size(), before);
}

TEST_F(MediaStatistics, PCMRunsAreKeptOnceEachAndAtMostAHundred)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    a.addPCMInfo(run("sowt16", 1, 7680, 100352, 1000));
    // The address alone decides: type, block count and block length differ here, and the run is
    // still dropped because the last stored run has the same address.
    a.addPCMInfo(run("twos16", 2, 9000, 100352, 1000));  // same region again: ignored
    a.addPCMInfo(run("sowt16", 1, 7680, 100352, 2000));
    a.addPCMInfo(run("sowt16", 1, 7680, 100352, 1000));  // not consecutive: kept
    QList<quint64> addresses;
    for (const PCM& p : a.pcmInfos())
        addresses << p.address;
    EXPECT_EQ(addresses, (QList<quint64>{1000, 2000, 1000}));
    // The first run of a region wins, so a repeated report doesn't overwrite its type.
    EXPECT_EQ(a.pcmInfos().first().type, QStringLiteral("sowt16"));

    // Three runs are stored already, so 97 of these 200 fit under the limit of 100.
    for (quint64 i = 0; i < 200; ++i)
        a.addPCMInfo(run("sowt16", 1, 7680, 100352, 10000 + i));
    EXPECT_EQ(a.pcmInfos().size(), Analyzer::kMaxPCMInfos);
    EXPECT_EQ(a.pcmIndex(), Analyzer::kMaxPCMInfos);
    // The 97 runs that fit have i from 0 to 96, so the last address is 10096; later runs are
    // dropped and don't push out earlier ones.
    EXPECT_EQ(a.pcmInfos().last().address, 10000u + 96);
}

TEST_F(MediaStatistics, PCMRunsCondenseIntoAudioHintsAndBrands)
{
    // The analyzer finds these two names by itself. Having them in the catalogue gives the brand
    // findings a known full name.
    catalogue_.brands = {{QStringLiteral("DV + Audio"), {{"fullName", "DV + Audio"}}},
                         {QStringLiteral("iMovie recording"), {{"fullName", "iMovie recording"}}}};
    struct Case {
        const char* what;
        QString media;              // media finding, none when empty
        // Hints present before the analysis stay at the front of the expected list and can
        // influence the result, as iSight does.
        QStringList hintsBefore;
        QList<PCM> runs;
        QStringList hints;          // expected, in order
        QStringList brands;         // brand findings expected
    };
    // Makes n equal runs at different addresses. Equal addresses in a row would be dropped as one
    // region, and the analysis would see a single run.
    auto same = [](const PCM& p, int n, quint64 step = 200000) {
        QList<PCM> out;
        for (int i = 0; i < n; ++i) {
            PCM q = p;
            q.address = p.address + quint64(i) * step;
            out << q;
        }
        return out;
    };
    // A length near a known one is reported as the known one: 7690 becomes 7688xEach and 92170
    // becomes 92160xEach. Two lengths used equally often, 7690 and 9610, give the format hint
    // alone. Of four runs, two with block count 1 are enough; two of five aren't. The silent runs
    // carry flags 2, 4 and 6 and keep the DV + Audio brand away. 24-bit audio names iMovie
    // recording when the iSight hint came first, and no brand otherwise.
    const Case cases[] = {
        {"a region of MXF length", {}, {}, {run("sowt16", 1, 60000, 524288, 0)}, {"MXF"}, {}},
        {"MXF labels seen", {}, {}, {run("in24", 1, 60000, 100352, 0, 1)}, {"MXF"}, {}},
        {"one block per gap, near a known length", {}, {},
         same(run("sowt16", 1, 7690, 100352, 0), 4), {"sowt16*", "7688xEach"}, {}},
        {"two block lengths", {}, {},
         same(run("twos16", 1, 7690, 100352, 0), 2) + same(run("twos16", 1, 9610, 100352, 900000), 2),
         {"twos16*"}, {}},
        {"blocks twice as long as others, again and again", {}, {},
         {run("sowt16", 1, 1920, 10000, 0), run("sowt16", 1, 3840, 20000, 1), run("sowt16", 1, 1920, 30000, 2),
          run("sowt16", 1, 3840, 40000, 3)},
         {"sowt16*", "1920each"}, {}},
        {"no block count in most runs", {}, {},
         {run("sowt16", 1, 1000, 10000, 0), run("sowt16", 2, 1100, 10000, 1), run("sowt16", 3, 1200, 10000, 2),
          run("sowt16", 4, 1300, 10000, 3)},
         {}, {}},
        // A block count in half the runs is the majority; in one run fewer it is not.
        {"a block count in exactly half the runs", {}, {},
         {run("sowt16", 1, 1920, 10000, 0), run("sowt16", 1, 1920, 10000, 1), run("sowt16", 2, 1100, 10000, 2),
          run("sowt16", 3, 1200, 10000, 3)},
         {"sowt16*", "1920xEach"}, {}},
        {"a block count in two of five runs", {}, {},
         {run("sowt16", 1, 1920, 10000, 0), run("sowt16", 1, 1920, 10000, 1), run("sowt16", 2, 1100, 10000, 2),
          run("sowt16", 3, 1200, 10000, 3), run("sowt16", 4, 1300, 10000, 4)},
         {}, {}},
        {"DV with audio", QStringLiteral("Media: DV PAL"), {}, same(run("sowt16", 1, 7690, 100352, 0), 3),
         {"sowt16*", "7688xEach"}, {"Brand: DV + Audio"}},
        {"DV with silent audio", QStringLiteral("Media: DV PAL"), {},
         {run("sowt16", 1, 7690, 100352, 0, 2), run("sowt16", 1, 7690, 100352, 1, 4),
          run("sowt16", 1, 7690, 100352, 2, 6)},
         {"sowt16*", "7688xEach", "silent"}, {}},
        {"a camera's own 24-bit audio", {}, {QStringLiteral("iSight")},
         same(run("in24", 1, 92170, 400000, 0), 3), {"iSight", "in24*", "92160xEach"}, {"Brand: iMovie recording"}},
        {"24-bit audio elsewhere", {}, {}, same(run("in24", 1, 92170, 400000, 0), 3), {"in24*", "92160xEach"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Analyzer& a = analyzerFor(path("clip.mov"));
        if (!c.media.isEmpty())
            see(a, c.media, 5);
        // These must be added before the analysis, which looks at the hints already known.
        for (const QString& h : c.hintsBefore)
            a.addHintToFindings(h);
        for (const PCM& p : c.runs)
            a.addPCMInfo(p);
        a.analyzePCMInfos();
        // No hints at all and an empty list are treated alike here, for the cases that expect
        // none.
        EXPECT_EQ(a.hints().value_or(QStringList{}), c.hints);
        // The media finding is in the same list, so the names are narrowed to brands before
        // comparing.
        QStringList brands = names(a).filter(QRegularExpression(QStringLiteral("^Brand: ")));
        EXPECT_EQ(brands, c.brands);
    }
}

TEST_F(MediaStatistics, TheCommonestH264TokenBecomesHints)
{
    // The words become separate hints, except the second bracketed one: [101] appears in none of
    // the expected lists.
    const QString camera = QStringLiteral("[97] [101] ![1] ![6] ![9] !composite");
    struct Case {
        const char* what;
        QString media;
        QList<QPair<QString, int>> tokens;
        // Without tokens the hints must stay without a value, which is different from an empty
        // list.
        std::optional<QStringList> hints;
    };
    // The camera token wins with 3 against 1 whether it is added first or last. H264 is put in
    // front unless that is the media already found. In the tie both have 2, and the token starting
    // with [a] wins although [b] was added first.
    const Case cases[] = {
        {"another media", QStringLiteral("Media: AVCHD"), {{camera, 3}, {"[66] [77] !other", 1}},
         QStringList{"H264", "[97]", "![1]", "![6]", "![9]", "!composite"}},
        {"H.264 itself", QStringLiteral("Media: H264"), {{"[66] [77] !other", 1}, {camera, 3}},
         QStringList{"[97]", "![1]", "![6]", "![9]", "!composite"}},
        {"a tie goes to the same token every time", {}, {{"[b] [x] !y", 2}, {"[a] [x] !z", 2}},
         QStringList{"H264", "[a]", "!z"}},
        {"no tokens", {}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Analyzer& a = analyzerFor(path("clip.mov"));
        if (!c.media.isEmpty())
            see(a, c.media, 5);
        // Adding a token again raises its count, so the number of calls is the number of
        // sightings.
        for (const auto& [token, count] : c.tokens)
            for (int i = 0; i < count; ++i)
                a.addHintToFindings(token, TmpH264TokenItemKey);
        a.analyzeH264TokenInfos();
        EXPECT_EQ(a.hints(), c.hints);
    }
}
