/*
 * Checks the summary record that the analyzer builds from its findings, file map and diagnostic
 * flags: score, paragraph, next step, size text and HTML page. A test first puts an analyzer into
 * a known state with findings, map entries and AnalyzerStage flags, and summaryOf then writes the
 * summary and hands it back, so the state has to be complete before that call. The page is
 * compared with fixed pieces of markup, and the size text comes from an application double that
 * echoes its arguments. The last two tests look instead at the shipped page itself and at the
 * summary a whole diagnostic run leaves.
 */
#include "tests/common/AnalyzerStage.h"
#include "tests/engine/EngineFixture.h"

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Resources.h"

#include <QDir>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

namespace {

// An application whose recording-time estimate shows what it was asked.
class BrandsOfTest : public HeadlessApplication {
public:
    QString bestGuessTimeForBrand(const QString& brand, quint64 size) override
    {
        // The division drops the remainder, so 3 * 1048576 + 5 bytes give "3 MB" and anything
        // under 1048576 bytes gives "0 MB". The brackets keep an empty brand visible, as "3 MB of
        // []".
        return QStringLiteral("%1 MB of [%2]").arg(size / 1048576).arg(brand);
    }
};

// These four are compared character for character with the generated page, so a change to quotes,
// spacing or attribute order in the generator has to be repeated here.
const QString kMarker = QStringLiteral("<!-- Clips pictures until here -->");
const QString kStripStart = QStringLiteral("<img style='margin:2px;' src='../bstrip.png' align='middle'>");
const QString kStripEnd = QStringLiteral("<img src='../estrip.png' align='middle'>");
const QString kChart = QStringLiteral("<canvas id='line8' width='500' height='180'></canvas>");

// Keeps the brand estimator alive for the whole test, and offers helpers to stage findings, build
// file map entries and read the picture strip back out of a page.
class Summary : public EngineTest {
protected:
    // Adds the same finding at count locations, going down from 100 in steps of 12.5: nine reach 0
    // (100 - 12.5 * 8), three stop at 75. The relevance of 1 keeps them below the summary's 5.01.
    void see(Analyzer& a, const QString& name, int count)
    {
        for (int i = 0; i < count; ++i)
            a.addFinding(name, QStringLiteral("page"), 1, float(100 - 12.5 * i));
    }
    // Writes the summary anew on each call, then looks it up by its name, "Repair". A test that
    // changes the state has to call this again to see the effect, and a record fetched earlier is
    // no longer the one to check.
    Record summaryOf(Analyzer& a)
    {
        a.addSummary();
        return a.findingWithName(QStringLiteral("Repair"));
    }
    // A file map entry as the store keeps it.
    static Record entry(float location, const QString& image, const QString& label = QStringLiteral("Media: H264"),
                        const QString& description = QStringLiteral("640x480"))
    {
        return Record::make({{FindingNameKey, label},
                             {FindingLocationsKey, QVariant::fromValue(location)},
                             {FindingStatusKey, 2},
                             {FindingTemplateKey, description},
                             {FindingImagePathKey, image}});
    }
    // Returns the picture addresses in page order, still encoded as they stand in the attribute.
    // The capture ends at the first single quote, so an unescaped quote in an address would cut it
    // short and fail the comparisons.
    static QStringList gallerySources(const QString& page)
    {
        QStringList out;
        static const QRegularExpression tag(QStringLiteral("<img id='galery' src='([^']*)'"));
        for (auto it = tag.globalMatch(page); it.hasNext();)
            out << it.next().captured(1);
        return out;
    }

    BrandsOfTest brands_;  // made after the fixture's application: it is the shared one
};

}  // namespace

// Runs addSummary over a table of states and checks every part of the record for each. The flags
// are set directly rather than derived from the findings, so a row can combine them freely.
TEST_F(Summary, ScoreAndParagraphFollowWhatWasFound)
{
    enum Media { NoMedia, OneMedia, TwoMedia };
    // One row: the state to stage, then the expected score, a phrase the paragraph must contain
    // and the expected primary brand. The score is text because the record is compared through its
    // string value.
    struct Case {
        const char* what;
        bool brand;
        Media media;
        bool everywhere, preview, canPreview, notAMovie, canContain, videoTrack;
        QString score;
        QString phrase;
        QString primaryBrand;
    };
    // Several neighbouring rows differ in one flag, which shows what that flag is worth. The brand
    // alone lifts 95 to 99; losing "everywhere" then drops 99 to 88, while losing the preview
    // drops it to 50. With one media everywhere and no preview, canPreview decides between 95 (the
    // media gives none) and 90 (a good file could help). A brand takes precedence over the media
    // as primary brand, and two media leave it empty.
    const Case cases[] = {
        {"one media everywhere, previews", false, OneMedia, true, true, true, false, true, false, "95",
         "uniformly present in the file, and that can be decoded into Preview images", "H264"},
        {"with a brand", true, OneMedia, true, true, true, false, true, false, "99",
         "identified a media <a href='brands.html'>brand</a> that is uniformly present", "Kestrel HD"},
        {"brand, not everywhere", true, OneMedia, false, true, true, false, true, false, "88",
         "brand</a> that is present in the file", "Kestrel HD"},
        {"brand without preview", true, OneMedia, true, false, true, false, true, false, "50", "uncertain",
         "Kestrel HD"},
        {"everywhere, the media gives no previews", false, OneMedia, true, false, false, false, true, false, "95",
         "Even if Kestrova does not give a Preview", "H264"},
        {"everywhere, no preview yet", false, OneMedia, true, false, true, false, true, false, "90",
         "provide a <b>good file</b>", "H264"},
        {"alien data", false, OneMedia, false, true, true, true, false, false, "50",
         "large segments of \"alien data\"", "H264"},
        {"not everywhere, previews", false, OneMedia, false, true, true, false, true, false, "85",
         "Repair will most likely be successful", "H264"},
        {"not everywhere, no preview", false, OneMedia, false, false, true, false, true, false, "70",
         "Repair can be successful", "H264"},
        {"several media, previews", false, TwoMedia, false, true, true, false, true, false, "60",
         "several clips are mixed", ""},
        {"several media, no preview", false, TwoMedia, false, false, true, false, true, false, "50", "uncertain", ""},
        {"no media, a video track", false, NoMedia, false, false, true, false, true, true, "60",
         "contains a video track definition", ""},
        {"no media, can be a movie", false, NoMedia, false, false, true, false, true, false, "50",
         "low to average", ""},
        {"no media, unlikely a movie", false, NoMedia, false, false, true, true, false, false, "35",
         "the chances of repair are low.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs an analyzer without the findings of the row before: the rows without
        // media come after rows that have some, and expect the chart instead of the strip.
        Analyzer& a = analyzerFor(path("clip.mov"));
        // The 5 extra bytes show that the exact size reaches the estimate and is rounded down
        // there, to "3 MB".
        AnalyzerStage(a).fileSize(3 * 1048576 + 5);
        if (c.media == OneMedia)
            see(a, QStringLiteral("Media: H264"), 9);
        if (c.media == TwoMedia) {
            see(a, QStringLiteral("Media: H264"), 3);
            see(a, QStringLiteral("Media: DV PAL"), 3);
        }
        if (c.brand)
            a.addFinding(QStringLiteral("Brand: Kestrel HD"), QStringLiteral("page"), 4.5f);
        // The second column of each slice is the rate the chart draws. It comes with and without a
        // percent sign, and both forms must end up as plain numbers: 12, 87 and 40.
        AnalyzerStage(a)
            .mediaFoundEverywhere(c.everywhere)
            .hasPreview(c.preview)
            .canPreview(c.canPreview)
            .notAMovieFile(c.notAMovie)
            .canContainAMovie(c.canContain)
            .vTrack(c.videoTrack)
            .zipSlices({QStringList{"1", "12%"}, QStringList{"2", "87%"}, QStringList{"3", "40"}});

        const Record r = summaryOf(a);
        // Stops here if no summary was found, since the checks below would only compare the fields
        // of an empty record.
        ASSERT_TRUE(r);
        // The summary leads the findings because its relevance of 5.01 exceeds the 4.5 of a brand
        // and the 1 of a media.
        EXPECT_EQ(a.findings().first(), r);
        EXPECT_FLOAT_EQ(r.value(FindingRelevanceKey).toFloat(), 5.01f);
        EXPECT_EQ(r.string(FindingStatusKey), c.score);
        const QString paragraph = r.string(FindingSummaryKey);
        EXPECT_TRUE(paragraph.startsWith(QStringLiteral("<p score=") + c.score + QLatin1Char('>')))
            << paragraph.toStdString();
        EXPECT_TRUE(paragraph.contains(c.phrase)) << paragraph.toStdString();
        EXPECT_TRUE(paragraph.endsWith(QLatin1String("</p>")));
        EXPECT_EQ(r.string(FindingPrimaryBrandKey), c.primaryBrand);
        EXPECT_EQ(r.string(FindingFileNameKey), QStringLiteral("clip.mov"));
        EXPECT_EQ(r.string(FindingSizeKey), QStringLiteral("3 MB of [%1]").arg(c.primaryBrand));
        // A space in the brand must arrive in the link as %20, so "Kestrel HD" gives
        // "?m=Kestrel%20HD". Without a primary brand the parameter stays, with nothing after the
        // equals sign.
        EXPECT_TRUE(r.string(FindingNextStepKey)
                        .contains(QStringLiteral("?m=") + QString(c.primaryBrand).replace(' ', "%20") +
                                  QStringLiteral("\">price quote</a>")));

        // Found media show the picture strip; none, the chart of the compression rates.
        const QString page = r.string(FindingTemplateKey);
        // A brand counts as found media too. No map entries are staged, so the strip's start and
        // end must stand side by side, directly before the marker.
        const bool strip = c.brand || c.media != NoMedia;
        EXPECT_EQ(page.contains(kStripStart + kStripEnd + kMarker), strip);
        EXPECT_EQ(page.contains(kChart), !strip);
        EXPECT_EQ(r.value(FindingDistributionKey).toList(),
                  strip ? QVariantList{} : (QVariantList{12, 87, 40}));
    }
}

// Without findings and without slices there is neither a strip nor a chart, and the distribution
// key must be absent, not merely an empty list. The untouched flags lead to the lowest score of
// the table above, 35.
TEST_F(Summary, NoChartWithoutADataIntegrityTable)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    const Record r = summaryOf(a);
    EXPECT_EQ(r.string(FindingStatusKey), QStringLiteral("35"));
    EXPECT_FALSE(r.string(FindingTemplateKey).contains(kChart));
    EXPECT_FALSE(r.string(FindingTemplateKey).contains(kStripStart));
    EXPECT_FALSE(r.contains(FindingDistributionKey));
}

// The strip takes a picture only if its file name starts with "Kestrova-" and is at least 26
// characters long. The map is given from the end of the file to its start, so the strip also has
// to turn the order round.
TEST_F(Summary, StripShowsOurOwnPicturesFromStartToEnd)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    see(a, QStringLiteral("Media: H264"), 3);
    const QString images = a.imagesFolder() + QLatin1Char('/');
    const QString sixteen = QStringLiteral("Kestrova-") + QString(16, 'x');     // 25 characters: too short
    const QString seventeen = QStringLiteral("Kestrova-") + QString(17, 'x');   // 26: long enough
    // Of the five entries, 62.5 falls out for its short name and 37.5 for its prefix. The one at
    // 50 stays although its label is "Media: -" and its description is empty: the file name
    // decides, not the text.
    const RecordList map = {
        entry(87.5f, images + QStringLiteral("Kestrova-clip-0875000-H264-640x480.jpg")),
        entry(62.5f, images + sixteen),
        entry(50, images + seventeen, QStringLiteral("Media: -"), QString()),
        entry(37.5f, images + QStringLiteral("preview-of-the-parser-0375000.jpg")),
        entry(12.5f, images + QStringLiteral("Kestrova-clip-0125000-H264-640x480.jpg")),
    };
    // Passing the current findings back in keeps the media seen above while only the map is
    // replaced. Without them the page would show no strip.
    a.setFindings(a.findings(), map);
    const QString page = summaryOf(a).string(FindingTemplateKey);

    const QStringList sources = gallerySources(page);
    ASSERT_EQ(sources.size(), 3);
    EXPECT_TRUE(sources[0].endsWith(QLatin1String("Kestrova-clip-0125000-H264-640x480.jpg")));
    EXPECT_TRUE(sources[1].endsWith(seventeen));
    EXPECT_TRUE(sources[2].endsWith(QLatin1String("Kestrova-clip-0875000-H264-640x480.jpg")));
    // Built from map[4], the entry at 12.5, which must come first. The location has two decimals
    // both in the title and in the click handler, and the title holds real line breaks.
    const QString first =
        QStringLiteral("<img id='galery' src='%1' width=112 title='12.50%\nMedia: H264\n640x480' align='middle' "
                       "onclick=\"formAction('Preview','12.50')\"> ")
            .arg(QString::fromLatin1(QUrl::fromLocalFile(map[4].string(FindingImagePathKey)).toEncoded()));
    const qsizetype start = page.indexOf(kStripStart);
    ASSERT_GE(start, 0);
    // Comparing at the exact offset proves that nothing stands between the strip's start and the
    // first picture; the next check does the same for the last picture and the strip's end.
    EXPECT_EQ(page.mid(start + kStripStart.size(), first.size()), first);
    EXPECT_TRUE(page.contains(QStringLiteral("formAction('Preview','87.50')\"> ") + kStripEnd + kMarker));
}

// Follows a file name and a description full of markup characters into the page. In the record
// they stay as they are; in the page they must be escaped for the place they stand in, as a URL,
// as attribute text or inside the script data.
TEST_F(Summary, OutsideTextIsEscapedAndPicturesAreFileURLs)
{
    const QString odd = QStringLiteral("a<b&\"c' d");
    Analyzer& a = analyzerFor(makeFile(odd + QStringLiteral(".mov"), 10));
    a.prepareRepairFolder();
    see(a, QStringLiteral("Media: H264"), 3);
    // A description that would end a single-quoted attribute and start another.
    const QString image =
        a.addToMap(QStringLiteral("Media: H264"), QStringLiteral("<i>640&480</i>' onclick='x"), QImage(), 25, 1);
    ASSERT_TRUE(QFile::exists(image)) << image.toStdString();
    // The picture's name keeps the special characters of the movie's name, with only the space
    // turned into an underscore. Otherwise the checks on its address below would prove nothing.
    ASSERT_TRUE(fsutil::lastPathComponent(image).contains(QStringLiteral("a<b&\"c'_d")));

    const Record r = summaryOf(a);
    const QString page = r.string(FindingTemplateKey);
    EXPECT_EQ(r.string(FindingFileNameKey), odd + QStringLiteral(".mov"));  // a value, not markup
    // The pattern with onclick ends in a single quote on purpose. The page's own handlers use
    // double quotes there, so only the description breaking out of its title could match.
    for (const QString& raw : {QStringLiteral("a<b"), QStringLiteral("<i>"), QStringLiteral("b&\""),
                               QStringLiteral("' onclick='")})
        EXPECT_FALSE(page.contains(raw)) << raw.toStdString();

    const QStringList sources = gallerySources(page);
    ASSERT_EQ(sources.size(), 1);
    EXPECT_TRUE(sources[0].startsWith(QLatin1String("file:///")));
    EXPECT_FALSE(sources[0].contains(QRegularExpression(QStringLiteral("[<>\"' ]"))));
    // Read back as a browser does: entities first, then the URL.
    const QString attribute = QString(sources[0]).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    EXPECT_EQ(QUrl::fromEncoded(attribute.toLatin1()).toLocalFile(), image);
    // The word onclick still appears, but as part of the title: both quotes around it have become
    // &#39; and no longer end the attribute.
    EXPECT_TRUE(page.contains(
        QStringLiteral("title='25.00%\nMedia: H264\n&lt;i&gt;640&amp;480&lt;/i&gt;&#39; onclick=&#39;x' align='middle'")))
        << page.toStdString();
}

// Takes one analyzer from a summary with a chart to one with a strip. The second summary must not
// leave a duplicate or any remains of the first, such as its distribution.
TEST_F(Summary, WrittenAgainItReplacesTheOneSummary)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    AnalyzerStage(a).zipSlices({QStringList{"1", "60%"}}).canContainAMovie(true);
    EXPECT_EQ(summaryOf(a).string(FindingStatusKey), QStringLiteral("50"));
    // Changes the size text of the existing summary in place, without a new call to addSummary.
    a.sizeInfoDidChangeTo(QStringLiteral("12 MB (96 seconds of Kestrel HD)."));
    EXPECT_EQ(a.findings().first().string(FindingSizeKey), QStringLiteral("12 MB (96 seconds of Kestrel HD)."));

    // A slider test then found media with a preview.
    see(a, QStringLiteral("Media: H264"), 1);
    AnalyzerStage(a).hasPreview(true);
    const Record r = summaryOf(a);
    EXPECT_EQ(r.string(FindingStatusKey), QStringLiteral("85"));  // one media, not everywhere, a preview
    const RecordList all = a.findings();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Record& f) { return f.string(FindingNameKey) == "Repair"; }),
              1);
    EXPECT_FALSE(r.contains(FindingDistributionKey));
    EXPECT_FALSE(r.string(FindingTemplateKey).contains(kChart));
    // The text set through sizeInfoDidChangeTo is gone, because the new summary asks for the
    // estimate again. No size was staged here, hence 0 MB.
    EXPECT_EQ(r.string(FindingSizeKey), QStringLiteral("0 MB of [H264]"));
}

// The leading finding here is not a summary, so it must not receive the size text: being first in
// the list is not enough.
TEST_F(Summary, SizeChangeWithoutASummaryChangesNothing)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    a.addFinding(QStringLiteral("Small File!"), QStringLiteral("page"), 5);
    a.sizeInfoDidChangeTo(QStringLiteral("1 MB"));
    EXPECT_FALSE(a.findings().first().contains(FindingSizeKey));
}

TEST_F(Summary, PageCarriesItsValuesForTheScriptAndLinksThePricingPage)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    // The ampersand needs percent encoding in the link, as %26, or it would start a second
    // parameter and cut the brand down to "Kestrel ".
    a.addFinding(QStringLiteral("Brand: Kestrel & Co"), QStringLiteral("page"), 4.5f);
    AnalyzerStage(a).hasPreview(true).mediaFoundEverywhere(true);
    const Record r = summaryOf(a);
    EXPECT_EQ(r.string(FindingNextStepKey),
              QStringLiteral("<table><tr><td>NEXT STEPS</td><td><ul><li>Push <u>Continue</u> to get an anonymous "
                             "<a href=\"https://www.kestrova.example/pricing?m=Kestrel%20%26%20Co\">price "
                             "quote</a>.</li><li>Send the Repair Request if you are interested.</li></ul></td></table>"));

    const QString page = r.string(FindingTemplateKey);
    // The capture allows no "<" inside the data, although the summary paragraph itself contains
    // tags. The page therefore has to write that character as a JSON escape, which the parser
    // below turns back, so that the values still equal those of the record.
    static const QRegularExpression block(
        QStringLiteral("<script type=\"application/json\" id=\"summaryData\">([^<]*)</script>"));
    const QRegularExpressionMatch m = block.match(page);
    ASSERT_TRUE(m.hasMatch());
    const QVariantMap values = QJsonDocument::fromJson(m.captured(1).toUtf8()).toVariant().toMap();
    for (const QString& key : {FindingSummaryKey, FindingStatusKey, FindingFileNameKey, FindingPrimaryBrandKey,
                               FindingSizeKey, FindingNextStepKey})
        EXPECT_EQ(values.value(key).toString(), r.string(key)) << key.toStdString();
    EXPECT_EQ(values.value(FindingStatusKey).toString(), QStringLiteral("99"));
}

// Covers two fallbacks, a page file that cannot be found and one without the marker. The second
// summary must pick up the file written in between, so the page has to be read anew each time.
TEST_F(Summary, MissingPageOrMarkerStillGivesAPage)
{
    Analyzer& a = analyzerFor(path("clip.mov"));  // the page corpus is read before the resources move
    see(a, QStringLiteral("Media: H264"), 1);
    QTemporaryDir share;
    qputenv("KESTROVA_SHARE_DIR", share.path().toUtf8());
    // The variable applies to the whole process, so it is cleared even when an ASSERT leaves the
    // test early. Being declared after the directory, this object is destroyed first, and the
    // variable never points at a deleted folder.
    struct Restore {
        ~Restore() { qunsetenv("KESTROVA_SHARE_DIR"); }
    } restore;

    const QString bare = summaryOf(a).string(FindingTemplateKey);
    EXPECT_TRUE(bare.contains(kStripEnd + kMarker)) << bare.toStdString();

    ASSERT_TRUE(QDir(share.path()).mkpath(QStringLiteral("summary")));
    ASSERT_TRUE(writeTestFile(share.path() + QStringLiteral("/summary/summary.html"),
                              "<html><body><h1>Result</h1></body></html>"));
    const QString unmarked = summaryOf(a).string(FindingTemplateKey);
    // With no marker to replace, the strip goes to the end of the body: after the existing
    // content, and with the script data directly before the closing tags.
    EXPECT_TRUE(unmarked.startsWith(QLatin1String("<html><body><h1>Result</h1>") + kStripStart))
        << unmarked.toStdString();
    EXPECT_TRUE(unmarked.endsWith(QLatin1String("</script></body></html>")));
}

// Ties the shipped page to the strings used elsewhere: the pictures call formAction, and the
// chart's canvas has the id line8. A second marker would make the insertion point ambiguous, so
// exactly one is required.
TEST_F(Summary, ShippedPageHoldsTheMarkerAndItsScript)
{
    const QString page = resources::textOfResource(QStringLiteral("summary"), QStringLiteral("html"),
                                                   QStringLiteral("summary"));
    ASSERT_FALSE(page.isNull());
    EXPECT_EQ(page.count(kMarker), 1);
    EXPECT_TRUE(page.contains(QLatin1String("window.formAction")));
    EXPECT_TRUE(page.contains(QLatin1String("getPieInformation_")));
    EXPECT_TRUE(page.contains(QLatin1String("'line8'")));
}

// Runs a real diagnostic with no staged state, to show that a run writes the summary by itself and
// leaves it first. The findings are read only after the run has finished.
TEST_F(Summary, DiagnosticOfZerosEndsWithTheSummaryOnTop)
{
    HeadlessController& window = controllerFor(makeFile(QStringLiteral("zeros.mov"), 2000000));
    window.start();
    window.waitUntilFinished();
    const RecordList findings = window.analyzer()->findings();
    ASSERT_FALSE(findings.isEmpty());
    const Record r = findings.first();
    EXPECT_EQ(r.string(FindingNameKey), QStringLiteral("Repair"));
    EXPECT_TRUE(r.string(FindingSummaryKey).startsWith(QStringLiteral("<p score=") + r.string(FindingStatusKey) + '>'));
    // Only the form of the score is checked, two digits, and not a particular value. The paragraph
    // must carry the same number as the status.
    EXPECT_EQ(r.string(FindingStatusKey).size(), 2);
    EXPECT_EQ(r.string(FindingFileNameKey), QStringLiteral("zeros.mov"));
    EXPECT_TRUE(r.string(FindingTemplateKey).contains(kMarker));
}
