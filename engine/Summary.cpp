// The summary finding "Repair": the result page with its picture strip or its
// compression chart, the scored summary paragraph and the next steps.
#include "engine/Analyzer.h"

#include "engine/ApplicationInterface.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Resources.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

namespace {

// Text goes in just in front of this marker, and the marker itself stays in the page. The string
// has to match the one in the summary resource exactly, or the pictures land at the end of the
// body instead.
const QString kPicturesMarker = QStringLiteral("<!-- Clips pictures until here -->");
// Where the page keeps the summary's values for its script when no bridge answers.
const QString kDataMarker = QStringLiteral("<!-- Summary data -->");
// Used both to store the finding and to look it up again in addSummary, so the two calls have to
// share this constant.
const QString kSummaryName = QStringLiteral("Repair");
constexpr float kSummaryRelevance = 5.01f;  // above every other finding (at most 5)

// The maker's public pricing page; a setting, so that it can follow the site.
const QString kPricingPageKey = QStringLiteral("PricingPage");
const QString kDefaultPricingPage = QStringLiteral("https://www.kestrova.example/pricing");

// Takes the place of the picture strip when neither a brand nor a media type was found but
// zipSlices has rows. It carries no numbers; those travel separately under FindingDistributionKey.
const QString kChartPlaceholder = QStringLiteral(
    "<table><tr><td>Segments of the file where compression rate is over 50% cannot contain media of any "
    "sort.</td><td><canvas id='line8' width='500' height='180'></canvas></td></table>");

// Score paragraphs, by the situation they describe.
const QString kBrandEverywhere = QStringLiteral(
    "<p score=99>Kestrova has identified a media <a href='brands.html'>brand</a> that is uniformly present in "
    "the file, and that can be decoded into Preview images.<br>Unless the Preview images have <a "
    "href='defects.html'>defects</a>, the footage contained in the damaged file can be recovered at its "
    "original quality.</p>");
// addSummary cuts the score out of the chosen paragraph as the two characters after "score=".
// Every score here therefore needs exactly two digits; 100 would be read as "10".
const QString kBrandNotEverywhere = QStringLiteral(
    "<p score=88>Kestrova has identified a media <a href='brands.html'>brand</a> that is present in the file, "
    "and that can be decoded into Preview images.<br>However, media doesn't seem to be present uniformly in "
    "the file. Repair will most likely be successful, but some parts of the damaged file may not be "
    "repairable.</p>");
const QString kMediaEverywhereWithPreview = QStringLiteral(
    "<p score=95>Kestrova has identified a <a href='./misc.html'>media type</a> that is uniformly present in "
    "the file, and that can be decoded into Preview images.<br>Unless the Preview images have <a "
    "href='defects.html'>defects</a>, the footage contained in the damaged file can be recovered at its "
    "original quality.</p>");
const QString kMediaEverywhereCannotPreview = QStringLiteral(
    "<p score=95>Kestrova has identified a <a href='./misc.html'>media type</a> that is uniformly present in "
    "the file.<br>Even if Kestrova does not give a Preview for this media type, the chances of repair are very "
    "high.</p>");
// Scores 90 against 95 for a type that cannot be previewed at all: here a preview was possible but
// did not appear, so one doubt remains that a good file could settle.
const QString kMediaEverywhereNoPreview = QStringLiteral(
    "<p score=90>Kestrova has identified a <a href='./misc.html'>media type</a> that is uniformly present in "
    "the file.<br>Kestrova will probably show a Preview if you provide a <b>good file</b>, and that would "
    "increase the repair score further.</p>");
const QString kMediaWithAlienData = QStringLiteral(
    "<p score=50>Kestrova has identified a <a href='./misc.html'>media type</a> that is present in the file, "
    "and that can be decoded into Preview images.<br>However, media doesn't seem to be present uniformly and "
    "the file might contain <a href='repair after storage failure.html'>large segments of \"alien "
    "data\"</a>. Repair can be successful, but the repaired clip may contain short sequences, sometimes "
    "unrelated.</p>");
const QString kMediaNotEverywhereWithPreview = QStringLiteral(
    "<p score=85>Kestrova has identified a <a href='./misc.html'>media type</a> that is present in the file, "
    "and that can be decoded into Preview images.<br>However, media doesn't seem to be present uniformly in "
    "the file. Repair will most likely be successful, but some parts of the damaged file <a href='repair "
    "after storage failure.html'>may not be repairable</a>.</p>");
const QString kMediaNotEverywhereNoPreview = QStringLiteral(
    "<p score=70>Kestrova has identified a <a href='./misc.html'>media type</a> that is present in the "
    "file.<br>However, media doesn't seem to be present uniformly in the file. Repair can be successful, but "
    "some parts of the damaged file <a href='repair after storage failure.html'>may not be "
    "repairable</a>.</p>");
const QString kSeveralMediaWithPreview = QStringLiteral(
    "<p score=60>Kestrova has identified several <a href='./misc.html'>media types</a> in the file.<br>This "
    "is not common and may indicate that <a href='repair after storage failure.html'>several clips are "
    "mixed</a>. If the Preview images are fine, a repair can probably be done, but some parts of the damaged "
    "file may not be repairable.</p>");
const QString kNoMediaWithVideoTrack = QStringLiteral(
    "<p score=60>Kestrova has not found any known <a href='./misc.html'>media type</a> in the file.<br>However, "
    "the file contains a video track definition, and nothing indicates that it cannot contain a "
    "movie.<br>Therefore, the chances of repair are average to good.</p>");
const QString kNoMediaCanBeMovie = QStringLiteral(
    "<p score=50>Kestrova has not found any <a href='./misc.html'>known media type</a> in the file.<br>Nothing "
    "indicates that the file cannot contain a movie, so the chances of repair are low to average.</p>");
const QString kNoMedia = QStringLiteral(
    "<p score=35>Kestrova has not found any known <a href='./misc.html'>media type</a> in the "
    "file.<br>Moreover, the file is unlikely to contain a movie. Large segments of the file do not contain "
    "media, of any sort.<br>Therefore, the chances of repair are low.</p>");
// Two situations end here: a brand without any preview, and several media types without any
// preview.
const QString kUncertain = QStringLiteral(
    "<p score=50>Kestrova has found a combination of findings about the damaged file, that is unusual or "
    "contradictory. The diagnostic is <a href='human review.html'>uncertain</a>..</p>");

// What the paragraph is chosen from.
struct Situation {
    bool brand;
    QString media;  // a name, "NotIdentified" or "Multiple"
    bool everywhere;
    bool preview;
    // Consulted just for a single media type that is present everywhere but has no preview; it
    // separates "none expected" (95) from "none obtained" (90).
    bool canPreview;
    // Matters only for a single media type, without a brand, that is not present everywhere.
    bool notAMovieFile;
    bool canContainAMovie;
    // Read only when no media was identified and the file can still contain a movie; it raises the
    // score from 50 to 60.
    bool videoTrack;
};

// Goes from the strongest evidence to the weakest: brand, one media type, several types, none. For
// example, no brand, one named type, not everywhere, a preview and notAMovieFile false give the
// paragraph scored 85. The answer refers to a file-level constant, so it stays valid after the
// Situation is gone.
const QString& paragraphFor(const Situation& s)
{
    const bool noMedia = s.media == QLatin1String("NotIdentified");
    const bool several = s.media == QLatin1String("Multiple");
    if (s.brand) {
        if (s.preview)
            return s.everywhere ? kBrandEverywhere : kBrandNotEverywhere;
        // A brand that yields no preview counts as contradictory, whether or not it is present
        // everywhere.
        return kUncertain;
    }
    // Any other string than the two reserved words is taken as the name of one media type, so a
    // new reserved word from mediaFound would need its own case here.
    if (!noMedia && !several) {
        if (s.everywhere) {
            if (s.preview)
                return kMediaEverywhereWithPreview;
            return s.canPreview ? kMediaEverywhereNoPreview : kMediaEverywhereCannotPreview;
        }
        // Tested before the preview, so this flag brings the score down to 50 where the next line
        // would give 85 or 70.
        if (s.notAMovieFile)
            return kMediaWithAlienData;
        return s.preview ? kMediaNotEverywhereWithPreview : kMediaNotEverywhereNoPreview;
    }
    if (several)
        return s.preview ? kSeveralMediaWithPreview : kUncertain;
    // Only "NotIdentified" gets this far; the earlier branches have all returned.
    if (s.canContainAMovie)
        return s.videoTrack ? kNoMediaWithVideoTrack : kNoMediaCanBeMovie;
    return kNoMedia;
}

// Text from files and their names goes into pages as text, never as markup;
// attributes of our fragments are quoted with either quote.
QString htmlEscaped(const QString& text)
{
    QString out;
    // The source length is just a lower bound, since each escaped character grows to between four
    // and six.
    out.reserve(text.size());
    for (const QChar c : text) {
        // A single pass over the source means the ampersand of an entity just written is never
        // escaped a second time, as it could be with successive replacements.
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&#39;"); break;
        default: out += c;
        }
    }
    return out;
}

// A file URL whose every unsafe character is percent-encoded, the quote included.
QString fileUrl(const QString& path)
{
    QString url = QString::fromLatin1(QUrl::fromLocalFile(path).toEncoded());
    // QUrl leaves the apostrophe as it is in a path, and it would end the single-quoted src
    // attribute in pictureTag.
    url.replace(QLatin1Char('\''), QLatin1String("%27"));
    // An ampersand is also legal in a path and survives the URL encoding, so it still needs HTML
    // escaping: a file b'c&d.png ends in b%27c&amp;d.png.
    return htmlEscaped(url);
}

QString pictureTag(const Record& entry)
{
    // Two decimals, such as "12.50". The same text serves as the tooltip's percentage and as the
    // argument of formAction, so both show the same rounded position.
    const QString location = QString::number(entry.value(FindingLocationsKey).toFloat(), 'f', 2);
    // All four strings go in through one arg call, which does not look for place markers in the
    // inserted text. Chained calls would take the %20 or %27 of an encoded URL for markers and
    // corrupt the address.
    return QStringLiteral("<img id='galery' src='%1' width=112 title='%2%\n%3\n%4' align='middle' "
                          "onclick=\"formAction('Preview','%2')\"> ")
        .arg(fileUrl(entry.string(FindingImagePathKey)), location, htmlEscaped(entry.string(FindingNameKey)),
             htmlEscaped(entry.string(FindingTemplateKey)));
}

// Pictures made for the file map by this system, not the parsers' own files.
bool isStripPicture(const Record& entry)
{
    const QString name = fsutil::lastPathComponent(entry.string(FindingImagePathKey));
    // The prefix has 9 characters, so at least 17 more must follow it, the extension included; a
    // shorter name is left out of the strip.
    return name.startsWith(QLatin1String("Kestrova-")) && name.size() > 25;
}

// The integer a cell starts with ("87%" gives 87), as a number reader would take it.
int leadingInteger(const QString& cell)
{
    // Static, so the pattern is compiled once and not for each row. It is anchored at the start: "
    // 12.9" gives 12, while "about 5" does not match and gives 0.
    static const QRegularExpression number(QStringLiteral("^\\s*([-+]?\\d+)"));
    const QRegularExpressionMatch m = number.match(cell);
    // toInt also answers 0 for digits that overflow an int, so the caller always gets a number.
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

QString resultPageResource()
{
    const QString page = resources::textOfResource(QStringLiteral("summary"), QStringLiteral("html"),
                                                   QStringLiteral("summary"));
    // Tests for null, not for empty: a resource that was read but has no text is used as it is.
    if (!page.isNull())
        return page;
    qCWarning(kestrovaLog, "Kestrova: the summary page resource is missing; the result page will be bare");
    // The bare page carries both markers in the usual order, so addSummary can fill it without a
    // special case.
    return QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>") + kPicturesMarker +
           kDataMarker + QStringLiteral("</body></html>");
}

// Where a marker stands; a page without it takes the text at the end of its body.
qsizetype insertionPoint(const QString& page, const QString& marker)
{
    const qsizetype at = page.indexOf(marker);
    if (at >= 0)
        return at;
    // Searches backwards for the closing tag, in either case, so that an earlier mention of it in
    // the page is passed over. Without a body tag the text is appended to the page.
    const qsizetype body = page.lastIndexOf(QLatin1String("</body>"), -1, Qt::CaseInsensitive);
    return body >= 0 ? body : page.size();
}

// The summary's values as JSON that cannot end the script element holding it.
QString dataBlock(const QJsonObject& values)
{
    QString json = QString::fromUtf8(QJsonDocument(values).toJson(QJsonDocument::Compact));
    json.replace(QLatin1Char('<'), QLatin1String("\\u003c"));
    json.replace(QLatin1Char('>'), QLatin1String("\\u003e"));
    json.replace(QLatin1Char('&'), QLatin1String("\\u0026"));
    return QStringLiteral("<script type=\"application/json\" id=\"summaryData\">") + json +
           QStringLiteral("</script>");
}

}  // namespace

// Builds the page in two insertions, first the strip or the chart, then the data block, and stores
// it as the "Repair" finding. The same values are then set on the finding's record, so page and
// record agree. It reads the results kept in members such as hasPreview_ and canPreview_, so the
// analysis has to have set them before. It may run again, and then has to clear what the earlier
// summary left.
void Analyzer::addSummary()
{
    QString page = resultPageResource();

    const std::optional<QString> brand = brandFoundOrNil();
    const QString media = mediaFound();
    // Stays unset unless the chart is shown; that decides below whether the distribution is
    // written or removed.
    std::optional<QVariantList> distribution;
    if (brand || media != QLatin1String("NotIdentified")) {
        // The file map runs from the end of the file; the strip from its start.
        const RecordList map = fileMap();
        QString strip = QStringLiteral("<img style='margin:2px;' src='../bstrip.png' align='middle'>");
        for (auto it = map.crbegin(); it != map.crend(); ++it)
            if (isStripPicture(*it))
                strip += pictureTag(*it);
        // The opening and closing images are added even when no entry of the file map passes
        // isStripPicture.
        strip += QStringLiteral("<img src='../estrip.png' align='middle'>");
        page.insert(insertionPoint(page, kPicturesMarker), strip);
    } else if (const QVariantList slices = zipSlices(); !slices.isEmpty()) {
        page.insert(insertionPoint(page, kPicturesMarker), kChartPlaceholder);
        distribution.emplace();
        for (const QVariant& row : slices) {
            const QStringList cells = row.toStringList();
            // The last cell of each row holds the value. A row without cells adds 0, so there is
            // still one value per row.
            distribution->append(leadingInteger(cells.isEmpty() ? QString() : cells.last()));
        }
    }

    // Filled by position, and six of the members are plain bools: a changed order in Situation
    // would still compile and would pick the wrong paragraph.
    const Situation situation{brand.has_value(), media,
                              mediaFoundEverywhere_, hasPreview_,
                              canPreview_,         notAMovieFile_,
                              canContainAMovie_,   vTrack_};
    const QString& paragraph = paragraphFor(situation);
    const bool oneMedia = media != QLatin1String("NotIdentified") && media != QLatin1String("Multiple");
    // The brand wins over the media name. The reserved words "NotIdentified" and "Multiple" become
    // an empty string, so they never reach the time estimate or the pricing link as if they were
    // brands.
    const QString primaryBrand = brand ? *brand : (oneMedia ? media : QString(QLatin1String("")));
    const qsizetype scoreAt = paragraph.indexOf(QLatin1String("score="));
    // 6 is the length of "score=". For the paragraph beginning "<p score=88>" this gives the text
    // "88".
    const QString score = paragraph.mid(scoreAt + 6, 2);
    const QString fileName = fsutil::lastPathComponent(brokenFile());
    QString recordingTime;
    // Without a shared application interface the recording time stays empty, and the summary is
    // written all the same.
    if (ApplicationInterface* app = ApplicationInterface::shared())
        recordingTime = app->bestGuessTimeForBrand(primaryBrand, fileSize_);
    QString pricing = defaults::stringForKey(kPricingPageKey);
    if (pricing.isEmpty())
        pricing = kDefaultPricingPage;
    // The brand is percent-encoded because it becomes a query value: "A B" turns into ?m=A%20B.
    // The "?m=" is appended as it stands, so the PricingPage setting has to be an address without
    // a query of its own.
    const QString nextSteps =
        QStringLiteral("<table><tr><td>NEXT STEPS</td><td><ul><li>Push <u>Continue</u> to get an anonymous <a "
                       "href=\"") +
        htmlEscaped(pricing) + QStringLiteral("?m=") + QString::fromLatin1(QUrl::toPercentEncoding(primaryBrand)) +
        QStringLiteral("\">price quote</a>.</li><li>Send the Repair Request if you are interested.</li></ul></td></table>");

    // FindingSizeKey carries the recording time here, not a size in bytes.
    QJsonObject values{{FindingSummaryKey, paragraph},       {FindingStatusKey, score},
                       {FindingFileNameKey, fileName},       {FindingPrimaryBrandKey, primaryBrand},
                       {FindingSizeKey, recordingTime},      {FindingNextStepKey, nextSteps}};
    if (distribution)
        values.insert(FindingDistributionKey, QJsonArray::fromVariantList(*distribution));
    // The position is searched for afresh, because the strip or chart inserted earlier has moved
    // everything behind it.
    page.insert(insertionPoint(page, kDataMarker), dataBlock(values));

    // The page has to be complete at this point, since it is handed over here and not touched
    // again.
    addFinding(kSummaryName, page, kSummaryRelevance);
    // The record is not stored again after the values are set, so this relies on it being a handle
    // to the stored finding and not a detached copy.
    Record summary = findingWithName(kSummaryName);
    if (!summary)
        return;
    // A summary written again (after a slider test) keeps no chart data it no longer shows.
    if (distribution)
        summary.setValue(FindingDistributionKey, *distribution);
    else
        summary.remove(FindingDistributionKey);
    // These repeat the values in the page's data block; a value added to one belongs in the other
    // as well.
    summary.setValue(FindingPrimaryBrandKey, primaryBrand);
    summary.setValue(FindingFileNameKey, fileName);
    summary.setValue(FindingStatusKey, score);
    summary.setValue(FindingSizeKey, recordingTime);
    summary.setValue(FindingSummaryKey, paragraph);
    summary.setValue(FindingNextStepKey, nextSteps);
}
