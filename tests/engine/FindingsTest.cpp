/*
 * Exercises how an Analyzer stores what it learns: a ranked list of findings, a map of file
 * locations, hints with H.264 token counts, and pages assembled from corpus text. The tests feed
 * one analyzer through addFinding, addToMap, setFindings or addHintToFindings and read Record
 * objects back. A Record is a handle, so one fetched by name and one in an earlier list refer to
 * the same data. Results depend on the order of calls, because relevance, pruning and replacement
 * are worked out at each addition.
 */
#include "tests/engine/EngineFixture.h"

#include <QFileInfo>

namespace {

// Keeps the order of the list, so comparing the result checks the sorting as well as the names.
QStringList names(const RecordList& list)
{
    QStringList out;
    for (const Record& r : list)
        out << r.string(FindingNameKey);
    return out;
}

// A value that isn't numeric converts to 0. The relevances expected in these tests are all above
// zero, so such a record can't pass by accident.
float relevance(const Record& r)
{
    return r.value(FindingRelevanceKey).toFloat();
}

}  // namespace

using Findings = EngineTest;

TEST_F(Findings, MediaRelevanceGrowsWithSightingsUpToItsCap)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    // Each sighting with a location is worth 0.7: three give 2.1 and five give 3.5. The sixth
    // would give 4.2, but the cap holds it at 3.5.
    const float expected[] = {0.7f, 1.4f, 2.1f, 2.8f, 3.5f, 3.5f};
    for (int i = 0; i < 6; ++i) {
        // The 9.0 passed here has no effect, because a media finding with a location is rated by
        // its number of sightings.
        a.addFinding(QStringLiteral("Media: DV PAL"), QStringLiteral("page"), 9.0f, float(i * 10), {});
        EXPECT_FLOAT_EQ(relevance(a.findingWithName(QStringLiteral("Media: DV PAL"))), expected[i]) << "sighting " << i;
    }
    // The cap limits the relevance alone; the sixth location is still stored.
    EXPECT_EQ(a.findingWithName(QStringLiteral("Media: DV PAL")).value(FindingLocationsKey).toList().size(), 6);
    // Other findings keep the relevance they were given.
    a.addFinding(QStringLiteral("Small File!"), QStringLiteral("page"), 5);
    EXPECT_FLOAT_EQ(relevance(a.findingWithName(QStringLiteral("Small File!"))), 5.0f);
    // A media finding re-added without a location goes back to 0.7.
    a.addFinding(QStringLiteral("Media: DV PAL"), QStringLiteral("page"), 1);
    EXPECT_FLOAT_EQ(relevance(a.findingWithName(QStringLiteral("Media: DV PAL"))), 0.7f);
}

// Pruning starts when one media finding reaches five locations. It removes media with one or two
// locations and leaves those with three.
TEST_F(Findings, FiveSightingsDropMediaSeenOnlyOnceOrTwice)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    // Locations start at 0 on every call, so a second call for the same name repeats locations
    // that are already stored. They count as further sightings.
    auto seen = [&](const QString& name, int times) {
        for (int i = 0; i < times; ++i)
            a.addFinding(name, QStringLiteral("p"), 1, float(i), {});
    };
    seen(QStringLiteral("Media: once"), 1);
    seen(QStringLiteral("Media: twice"), 2);
    seen(QStringLiteral("Media: thrice"), 3);
    a.addFinding(QStringLiteral("Error!"), QStringLiteral("p"), 2);  // not media: never dropped
    seen(QStringLiteral("Media: H.264"), 4);
    // Four sightings of H.264 don't trigger pruning yet: four media findings and the error are all
    // there.
    EXPECT_EQ(a.findings().size(), 5);
    seen(QStringLiteral("Media: H.264"), 1);  // the fifth location
    // Highest relevance first: H.264 has reached 3.5, thrice has 3 x 0.7 = 2.1, and the error was
    // given 2.
    EXPECT_EQ(names(a.findings()),
              (QStringList{QStringLiteral("Media: H.264"), QStringLiteral("Media: thrice"), QStringLiteral("Error!")}));
}

TEST_F(Findings, MergingKeepsLocationsAndOtherKeysAndReplacesPage)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    // The location 12.5 and the flag 7 are given in this first call alone, so finding them after
    // the second call shows that merging kept them.
    a.addFinding(QStringLiteral("Alien data found!"), QStringLiteral("old"), 3, 12.5f, 7);
    // The value is set through a temporary handle and still reaches the stored finding. addFinding
    // isn't given this key, so a merge that rebuilt the record would lose it.
    a.findingWithName(QStringLiteral("Alien data found!")).setValue(FindingSizeKey, QStringLiteral("1 h"));
    a.addFinding(QStringLiteral("Alien data found!"), QStringLiteral("new"), 3);
    const Record r = a.findingWithName(QStringLiteral("Alien data found!"));
    EXPECT_EQ(r.string(FindingTemplateKey), QStringLiteral("new"));
    EXPECT_EQ(r.value(FindingLocationsKey).toList(), QVariantList{QVariant::fromValue(12.5f)});
    EXPECT_EQ(r.value(FindingFlagKey).toInt(), 7);
    EXPECT_EQ(r.string(FindingSizeKey), QStringLiteral("1 h"));
    // An unknown name gives a record that tests false, which lets callers check for a finding
    // without searching the list.
    EXPECT_FALSE(a.findingWithName(QStringLiteral("absent")));
    // Without a location there is no locations array at all.
    a.addFinding(QStringLiteral("Repair"), QStringLiteral("p"), 5.01f);
    EXPECT_FALSE(a.findingWithName(QStringLiteral("Repair")).contains(FindingLocationsKey));
}

TEST_F(Findings, ListIsSortedAndSnapshotsShareTheLiveRecords)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    a.addFinding(QStringLiteral("File Attributes"), QStringLiteral("p"), 1.5f);
    a.addFinding(QStringLiteral("Repair"), QStringLiteral("p"), 5.01f);
    // The relevance 0 is replaced by 0.7 for one sighting. That is still below the 1.5 of File
    // Attributes, so this finding sorts last.
    a.addFinding(QStringLiteral("Media: DV PAL"), QStringLiteral("p"), 0, 50, {});
    a.addFinding(QStringLiteral("QuickTime can open this file"), QStringLiteral("p"), 4);
    const RecordList snapshot = a.findings();
    EXPECT_EQ(names(snapshot), (QStringList{QStringLiteral("Repair"), QStringLiteral("QuickTime can open this file"),
                                            QStringLiteral("File Attributes"), QStringLiteral("Media: DV PAL")}));
    a.findingWithName(QStringLiteral("Repair")).setValue(FindingSizeKey, QStringLiteral("12 min"));
    // The list was copied before the size was set, yet it shows the size: copying a list copies
    // handles, not the data behind them.
    EXPECT_EQ(snapshot.first().string(FindingSizeKey), QStringLiteral("12 min"));
    // A snapshot is a list of its own: later additions do not show in it.
    a.addFinding(QStringLiteral("Small File!"), QStringLiteral("p"), 5);
    EXPECT_EQ(snapshot.size(), 4);
}

TEST_F(Findings, EveryAdditionIsQueuedToTheWindow)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    int refreshes = 0;
    // The lambda runs directly when the signal is emitted, so a count of zero before processEvents
    // shows that the emission itself is delayed.
    QObject::connect(controller_.get(), &HeadlessController::findingsChanged, [&] { ++refreshes; });
    a.addFinding(QStringLiteral("One"), QStringLiteral("p"), 1);
    a.addFinding(QStringLiteral("Two"), QStringLiteral("p"), 1);
    EXPECT_EQ(refreshes, 0);  // queued, not sent while adding
    processEvents();
    // One signal per addition: two additions in a row aren't merged into a single refresh.
    EXPECT_EQ(refreshes, 2);
}

TEST_F(Findings, MapEntriesCloserThanTwoAndAHalfPercentReplaceEachOther)
{
    struct Case {
        float first, second;
        QList<float> expected;
    };
    // 10 and 12.4 are 2.4 apart, so the newer entry replaces the older. 10 and 12.5 are exactly
    // 2.5 apart, so both stay, highest first. 50 and 47.6 show that the distance counts downwards
    // too.
    const Case cases[] = {{10.0f, 12.4f, {12.4f}}, {10.0f, 12.5f, {12.5f, 10.0f}}, {50, 47.6f, {47.6f}}};
    for (const Case& c : cases) {
        // Each case needs an empty map, or entries left by the previous case would appear in the
        // expected lists.
        Analyzer& a = analyzerFor(path("clip.mov"));
        a.addToMap(QStringLiteral("Media: DV PAL"), QStringLiteral("720x576"), QImage(), c.first, 1);
        a.addToMap(QStringLiteral("Media: DV PAL"), QStringLiteral("720x576"), QImage(), c.second, 1);
        QList<float> locations;
        // In a map entry this key holds a single number, whereas in a finding it holds a list of
        // locations.
        for (const Record& e : a.fileMap())
            locations << e.value(FindingLocationsKey).toFloat();
        EXPECT_EQ(locations, c.expected) << c.first << " then " << c.second;
    }
}

TEST_F(Findings, ReplacedEntriesLoseOnlyPicturesThisAnalyzerMade)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    // Entries from a saved case may point anywhere: those files are never deleted.
    const QString foreign = makeFile(QStringLiteral("holiday.jpg"), 10);
    // The file name begins like a picture of the program, so this case fails if ownership is
    // judged by the name instead of by what this analyzer wrote.
    const QString lookalike = makeFile(QStringLiteral("Kestrova-not-ours.jpg"), 10);
    // The first argument is the list of findings, left empty here; the second restores the file
    // map.
    a.setFindings({}, {Record::make({{FindingNameKey, NoMediaLabel},
                                     {FindingLocationsKey, QVariant::fromValue(20.0f)},
                                     {FindingImagePathKey, foreign}}),
                       Record::make({{FindingNameKey, NoMediaLabel},
                                     {FindingLocationsKey, QVariant::fromValue(40.0f)},
                                     {FindingImagePathKey, lookalike}})});
    // 21 lies within 2.5 of the restored entry at 20, and 41 within 2.5 of the one at 40, so both
    // entries are replaced.
    a.addToMap(QStringLiteral("Media: DV PAL"), {}, QImage(), 21, 1);
    a.addToMap(QStringLiteral("Media: DV PAL"), {}, QImage(), 41, 1);
    EXPECT_TRUE(QFile::exists(foreign));
    EXPECT_TRUE(QFile::exists(lookalike));

    // Our own picture at a re-tested location is replaced by the new one.
    const QString first = a.addToMap(QStringLiteral("Media: H.264"), QStringLiteral("1280x720"), QImage(), 60, 2);
    // Without this check the next one could pass for a picture that had never been written.
    ASSERT_TRUE(QFile::exists(first));
    const QString second = a.addToMap(QStringLiteral("Media: DV PAL"), QStringLiteral("720x576"), QImage(), 61, 1);
    EXPECT_FALSE(QFile::exists(first));
    EXPECT_TRUE(QFile::exists(second));
    // The same location and media again writes the same picture name: it must survive.
    const QString again = a.addToMap(QStringLiteral("Media: DV PAL"), QStringLiteral("720x576"), QImage(), 61, 1);
    // Both calls return one path. Deleting the replaced entry's picture after writing the new one
    // would therefore remove the new picture.
    EXPECT_EQ(again, second);
    EXPECT_TRUE(QFile::exists(again));
}

TEST_F(Findings, EntryWithoutLabelIsNoMediaAndStillGetsAPicture)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    const QString image = a.addToMap(QString(), QString(), QImage(), 75, 0);
    const RecordList map = a.fileMap();
    ASSERT_EQ(map.size(), 1);
    EXPECT_EQ(map[0].string(FindingNameKey), NoMediaLabel);
    EXPECT_EQ(map[0].string(FindingTemplateKey), QString());
    EXPECT_EQ(map[0].value(FindingStatusKey).toInt(), 0);
    EXPECT_EQ(map[0].string(FindingImagePathKey), image);
    // The image passed in was null, yet a file with content was written for the entry.
    EXPECT_TRUE(QFileInfo(image).size() > 0);
    EXPECT_TRUE(a.findingsAtLocation(75.0f));
    // Lookup wants the exact location, unlike addToMap, which treats entries closer than 2.5 as
    // the same place.
    EXPECT_FALSE(a.findingsAtLocation(75.1f));
}

TEST_F(Findings, HintsKeepDistinctTextsAndCountTokensApart)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    // Hints have no value at all until the first text is stored, and an empty text doesn't count
    // as one.
    EXPECT_FALSE(a.hints().has_value());
    a.addHintToFindings(QStringLiteral(""), VideoFormatItemKey);
    EXPECT_FALSE(a.hints().has_value());
    a.addHintToFindings(QStringLiteral("1280x720"), DimensionsItemKey);
    a.addHintToFindings(QStringLiteral("avc1"));
    a.addHintToFindings(QStringLiteral("1280x720"), VideoFormatItemKey);
    a.addHintToFindings(QStringLiteral("Main@4.0"), TmpH264TokenItemKey);
    a.addHintToFindings(QStringLiteral("Main@4.0"), TmpH264TokenItemKey);
    // 1280x720 came in under two keys but is listed once, at its first position. The tokens are
    // missing because their key sends them to a separate count.
    EXPECT_EQ(*a.hints(), (QStringList{QStringLiteral("1280x720"), QStringLiteral("avc1")}));
    EXPECT_TRUE(a.hasHint(QStringLiteral("avc1")));
    EXPECT_FALSE(a.hasHint(QStringLiteral("Main@4.0")));
    EXPECT_EQ(a.h264Tokens().value(QStringLiteral("Main@4.0")), 2);
}

TEST_F(Findings, PagesAreBuiltFromCorpusPiecesAndTables)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    const QString head = a.corpus().value(QStringLiteral("HTMLStyle"));
    const QString piece = a.corpus().value(QStringLiteral("FileAttributes"));
    ASSERT_TRUE(head.contains(QLatin1String("<head>")));
    // An empty piece would let the page comparison below succeed without any corpus text in the
    // page.
    ASSERT_FALSE(piece.isEmpty());

    // A recipe names a corpus piece, then after "**" a table with its column titles separated by
    // "|". The second argument supplies the rows.
    const QString page = a.buildPageWithRecipe(QStringLiteral("FileAttributes**Table|Attribute|Value"),
                                               {{QStringLiteral("Type code"), QStringLiteral("'MooV'")},
                                                {QStringLiteral("Name"), QStringLiteral("<b>a&b</b>")}});
    // Cell texts are escaped, so <b> shows up as text; the single quotes around MooV stay as they
    // are.
    EXPECT_EQ(page, head + piece +
                        QStringLiteral("<table cellpadding=6 border=0 class='types-table'><tr><th>Attribute</th>"
                                       "<th>Value</th><tr><td>Type code</td><td>'MooV'</td></tr>"
                                       "<tr><td>Name</td><td>&lt;b&gt;a&amp;b&lt;/b&gt;</td></tr></tr></table>"));
    // An unknown piece adds nothing and leaves just the style part. A trailing "**" with nothing
    // behind it adds no table.
    EXPECT_EQ(a.buildPageWithRecipe(QStringLiteral("NoSuchPiece")), head);
    EXPECT_EQ(a.buildPageWithRecipe(QStringLiteral("Counterfeit**")), head + a.corpus().value(QStringLiteral("Counterfeit")));
}

TEST_F(Findings, EveryPieceTheStagesNameIsInTheCorpus)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    const QStringList pieces = {
        QStringLiteral("NoMediaFound"),  QStringLiteral("MissingCodec"),   QStringLiteral("VerySmallFile"),
        QStringLiteral("TroubleshootThem"), QStringLiteral("OpensInQT"),   QStringLiteral("FileAttributes"),
        QStringLiteral("CanBeMovie"),    QStringLiteral("CanBeMovieLow"),  QStringLiteral("DataIntegrity"),
        QStringLiteral("MashedData"),    QStringLiteral("AlienData"),      QStringLiteral("Counterfeit"),
        QStringLiteral("VideoDefinition")};
    // A name missing from the corpus would yield an empty text, so the length check also proves
    // that the piece exists.
    for (const QString& p : pieces)
        EXPECT_GT(a.corpus().value(p).size(), 100) << p.toStdString();
    // "**" marks the borders between pieces in the corpus file; finding it inside a piece would
    // mean the file was split wrongly.
    for (const QString& text : a.corpus())
        EXPECT_FALSE(text.contains(QLatin1String("**")));
}
