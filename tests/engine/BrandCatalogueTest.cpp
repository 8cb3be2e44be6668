/*
 * Checks the rules by which BrandCatalogue finds a brand, estimates a recording time and resolves
 * category, brand and variant paths. The rule cases write a small property list into a temporary
 * folder and load it with reloadForTesting. The resource cases reload with an empty path and test
 * the entries found there against the reported names and the guide pages. The loaded catalogue is
 * static state shared by the cases, so each one has to load what it needs before it asks. The last
 * case reads the guide's HTML files directly and follows their links on disk.
 */
#include "app/HeadlessApplication.h"
#include "engine/BrandCatalogue.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Resources.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The span is left open here; seconds() closes it after the brand and specifyProfile() after the
// picture.
const QString kAction = QStringLiteral("<span id=\"action\" onclick=\"formAction('sizeButton','')\">");

// For 500, 250 and "Action" the text reads "500 MB (250 seconds of", then the opened span,
// "Action", the closing tag and ").". The span and the brand go in with one two-string arg() call,
// so a percent sign in a brand name could not be taken for a further place marker.
QString seconds(qint64 mb, qint64 s, const QString& brand)
{
    return QStringLiteral("%1 MB (%2 seconds of %3%4</span>).").arg(mb).arg(s).arg(kAction, brand);
}

// Expected whenever no usable bitrate is known: the size is still given, but a request for a
// profile takes the place of the seconds and the brand.
QString specifyProfile(qint64 mb)
{
    return QStringLiteral("%1 MB %2Specify profile <img src='../stopw.png' /></span>").arg(mb).arg(kAction);
}

// A key without a value is left out rather than stored empty. entry() therefore has no bitrate at
// all, while entry(0) stores a zero, because a QVariant holding 0 is valid. "NoRate" and "Zero" in
// the fixture rest on this difference.
QVariantMap entry(const QVariant& bitrate = {}, const QString& page = {})
{
    QVariantMap e;
    if (bitrate.isValid())
        e.insert(BrandKey::bitrateHi, bitrate);
    if (!page.isEmpty())
        e.insert(BrandKey::guidePage, page);
    return e;
}

// Without a bitrate the key stays absent, which lets a variant show that it takes over its brand's
// rate.
QVariantMap variant(const QString& name, const QVariant& bitrate = {})
{
    QVariantMap v{{BrandKey::subBrand, name}};
    if (bitrate.isValid())
        v.insert(BrandKey::bitrateHi, bitrate);
    return v;
}

// A small catalogue of its own, so that the rules are shown on entries made for them.
class BrandRules : public ::testing::Test {
protected:
    // Builds the catalogue, writes it and only then loads it. Each entry serves a rule: names that
    // are prefixes of each other, a name in two categories, rates given as number, text, zero or
    // not at all, and a brand with variants.
    void SetUp() override
    {
        // The brand's own 16000 differs from the 24000 of "1080p", so a test can tell which of the
        // two was used. "plain" has no rate of its own.
        QVariantMap withVariants = entry(16000, QStringLiteral("action.html"));
        withVariants.insert(BrandKey::variants, QVariantList{variant(QStringLiteral("1080p"), 24000),
                                                             variant(QStringLiteral("plain"))});
        QVariantMap zero = entry(0);
        // QVariantMap iterates in key order, so "Cameras" comes before "Pocket" and "Canon" before
        // "Canon EOS", in whatever order they are written here. The rule for "Twice" depends on
        // that order of the categories.
        const QVariantMap catalogue{
            {QStringLiteral("Cameras"),
             QVariantMap{{QStringLiteral("Canon"), entry(12000, QStringLiteral("canon.html"))},
                         {QStringLiteral("Canon EOS"), entry(40000)},
                         {QStringLiteral("Action"), withVariants},
                         {QStringLiteral("Twice"), entry(1000)}}},
            {QStringLiteral("Pocket"),
             QVariantMap{{QStringLiteral("Kodak"), entry(QStringLiteral("24000"))},
                         {QStringLiteral("Twice"), entry(2000)},
                         {QStringLiteral("NoRate"), entry()},
                         {QStringLiteral("Zero"), zero},
                         {QStringLiteral("Text"), entry(QStringLiteral("fast"))}}},
        };
        path_ = dir_.filePath(QStringLiteral("brands.plist"));
        // A fatal failure in SetUp keeps the test body from running, so no rule is judged against
        // a catalogue that was not written.
        ASSERT_TRUE(plist::writeFile(path_, catalogue));
        BrandCatalogue::reloadForTesting(path_);
    }
    // Drops the test's catalogue, since its file disappears with dir_. gtest calls this after a
    // failed body too, so the next case does not inherit these entries.
    void TearDown() override { BrandCatalogue::reloadForTesting({}); }

    // Each test has its own fixture object and so its own folder, which QTemporaryDir deletes when
    // the fixture is destroyed.
    QTemporaryDir dir_;
    QString path_;
};

// The catalogue name has to be a prefix of the name asked for, not the other way round: "Canon
// HF100" finds "Canon", but "Cano" finds nothing.
TEST_F(BrandRules, NamesAreMatchedExactlyThenByLongestPrefix)
{
    const struct {
        const char* name;
        qint64 bitrate;  // of the entry expected; -1 for none
    } cases[] = {
        {"Canon EOS", 40000},     // exact, although "Canon" is a prefix too
        {"Canon EOS 5D", 40000},  // the longer prefix wins
        {"Canon HF100", 12000},
        {"Kodak Z series", 24000},
        {"Twice", 2000},  // a name in two categories: the later category's entry
        {"Nikon", -1},
        {"Cano", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        const auto found = BrandCatalogue::brandWithName(QString::fromUtf8(c.name));
        SCOPED_TRACE(c.name);
        // Fails both when a name that should be unknown is found and when a known one is missed.
        ASSERT_EQ(found.has_value(), c.bitrate >= 0);
        if (found) {
            // The rate identifies the entry: 40000, 12000, 24000 and 2000 belong to different
            // brands here, and the other "Twice" would give 1000.
            EXPECT_EQ(BrandCatalogue::bitrateValue(found->value(BrandKey::bitrateHi)), c.bitrate);
        }
    }
}

// The path is made of the category and the name of the entry that matched, not of the name asked
// for: "Kodak Z series" gives "/Pocket/Kodak".
TEST_F(BrandRules, PathNamesTheCategoryOfTheMatchedBrand)
{
    EXPECT_EQ(BrandCatalogue::pathForBrand(QStringLiteral("Kodak Z series")), QStringLiteral("/Pocket/Kodak"));
    EXPECT_EQ(BrandCatalogue::pathForBrand(QStringLiteral("Canon EOS 7D")), QStringLiteral("/Cameras/Canon EOS"));
    EXPECT_EQ(BrandCatalogue::pathForBrand(QStringLiteral("Twice")), QStringLiteral("/Pocket/Twice"));
    // An unknown brand gives a null string, which is stricter than an empty one.
    EXPECT_TRUE(BrandCatalogue::pathForBrand(QStringLiteral("Nikon")).isNull());
}

// Bytes are first cut to whole MB of 1048576 bytes, then seconds are MB x 8000 / rate, also cut.
// 524288000 bytes are 500 MB, and 500 x 8000 / 16000 is 250. With the textual rate 24000, 1000 MB
// give 333.3 and so 333. The text carries the name asked for, "Kodak Z series", although the entry
// is called "Kodak".
TEST_F(BrandRules, TimeEstimatesAreTextsOf64BitArithmetic)
{
    const struct {
        const char* brand;
        quint64 bytes;
        QString expected;
    } cases[] = {
        {"Action", 524288000, seconds(500, 250, QStringLiteral("Action"))},
        {"Action", 1048575, seconds(0, 0, QStringLiteral("Action"))},  // below one MiB
        {"Kodak Z series", 1048576000, seconds(1000, 333, QStringLiteral("Kodak Z series"))},  // textual bitrate
        // Above 4 GiB the MB count and the product size x 8000 leave 32 bits.
        {"Action", 6442450944ULL, seconds(6144, 3072, QStringLiteral("Action"))},
        {"Action", 5497558138880ULL, seconds(5242880, 2621440, QStringLiteral("Action"))},
        {"Canon EOS", 17592186044416ULL, seconds(16777216, 3355443, QStringLiteral("Canon EOS"))},
        {"NoRate", 524288000, specifyProfile(500)},
        {"Zero", 524288000, specifyProfile(500)},  // no usable rate: ask, rather than claim 1 second
        {"Text", 524288000, specifyProfile(500)},
        {"Nikon", 6442450944ULL, specifyProfile(6144)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BrandCatalogue::bestGuessTimeForBrand(QString::fromUtf8(c.brand), c.bytes), c.expected) << c.brand;
}

// A path is category and brand, with a variant as an optional third name. The names are taken
// exactly here, without the prefix matching of brandWithName.
TEST_F(BrandRules, ProfilesFollowTheBrowserPaths)
{
    const auto brand = BrandCatalogue::profileAtPath({QStringLiteral("Cameras"), QStringLiteral("Action")});
    // The assertion has to be fatal, because the lines after it dereference the optional.
    ASSERT_TRUE(brand);
    EXPECT_EQ(brand->displayName(), QStringLiteral("Action"));
    EXPECT_EQ(brand->bitrate, 16000);
    EXPECT_EQ(brand->guidePage, QStringLiteral("action.html"));

    // The variant's 24000 replaces the brand's 16000, but the guide page is still the brand's,
    // since the variant names none. The display name joins brand and variant.
    const auto mode = BrandCatalogue::profileAtPath({QStringLiteral("Cameras"), QStringLiteral("Action"), QStringLiteral("1080p")});
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->displayName(), QStringLiteral("Action 1080p"));
    EXPECT_EQ(mode->bitrate, 24000);
    EXPECT_EQ(mode->guidePage, QStringLiteral("action.html"));

    const auto plain = BrandCatalogue::profileAtPath({QStringLiteral("Cameras"), QStringLiteral("Action"), QStringLiteral("plain")});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->bitrate, 16000);  // a variant without its own rate keeps the brand's

    // Three paths without a profile: a variant the brand does not have, a brand that exists but in
    // another category, and a category alone.
    EXPECT_FALSE(BrandCatalogue::profileAtPath({QStringLiteral("Cameras"), QStringLiteral("Action"), QStringLiteral("720p")}));
    EXPECT_FALSE(BrandCatalogue::profileAtPath({QStringLiteral("Pocket"), QStringLiteral("Canon")}));
    EXPECT_FALSE(BrandCatalogue::profileAtPath({QStringLiteral("Cameras")}));

    EXPECT_EQ(BrandCatalogue::categories(), (QStringList{QStringLiteral("Cameras"), QStringLiteral("Pocket")}));
    EXPECT_EQ(BrandCatalogue::variantsOf(QStringLiteral("Cameras"), QStringLiteral("Action")),
              (QStringList{QStringLiteral("1080p"), QStringLiteral("plain")}));
    // A brand without variants answers with an empty list, so a caller can ask without checking
    // first.
    EXPECT_TRUE(BrandCatalogue::variantsOf(QStringLiteral("Pocket"), QStringLiteral("Kodak")).isEmpty());
}

// The choice is kept as its path, category and brand plus the variant if there is one, and
// resolved again when it is read. The defaults outlive the fixture, so the test removes what it
// stored.
TEST_F(BrandRules, ChosenProfilesAreStoredAsTwoOrThreeNames)
{
    BrandCatalogue::storeCurrentProfile(*BrandCatalogue::profileAtPath({QStringLiteral("Pocket"), QStringLiteral("Kodak")}));
    EXPECT_EQ(defaults::object(DefaultsKey::currentProfile).toStringList(),
              (QStringList{QStringLiteral("Pocket"), QStringLiteral("Kodak")}));

    // Storing again replaces the two names with three, with nothing left over from the first
    // choice.
    BrandCatalogue::storeCurrentProfile(
        *BrandCatalogue::profileAtPath({QStringLiteral("Cameras"), QStringLiteral("Action"), QStringLiteral("1080p")}));
    EXPECT_EQ(defaults::object(DefaultsKey::currentProfile).toStringList(),
              (QStringList{QStringLiteral("Cameras"), QStringLiteral("Action"), QStringLiteral("1080p")}));
    EXPECT_EQ(defaults::stringForKey(DefaultsKey::profilePage), QStringLiteral("action.html"));
    const auto back = BrandCatalogue::currentProfile();
    ASSERT_TRUE(back);
    // 24000 shows that the variant was resolved again; the brand alone would give 16000.
    EXPECT_EQ(back->bitrate, 24000);

    // Name, rate, size in MB and seconds, all as text. The numbers fit each other: 180 x 8000 /
    // 24000 is 60.
    const QStringList result{QStringLiteral("Action 1080p"), QStringLiteral("24000"), QStringLiteral("180"),
                             QStringLiteral("60")};
    BrandCatalogue::storeBitrateResult(result);
    EXPECT_EQ(BrandCatalogue::bitrateResult(), result);
    defaults::remove(DefaultsKey::currentProfile);
    defaults::remove(DefaultsKey::profilePage);
    defaults::remove(DefaultsKey::currentBitrate);
}

// Both a file that does not exist and a well-formed property list whose root is an array count as
// an empty catalogue. The queries must still answer, each with its value for an unknown brand.
TEST_F(BrandRules, MissingOrBrokenCatalogueAnswersNothing)
{
    ASSERT_TRUE(writeTestFile(dir_.filePath(QStringLiteral("list.plist")),
                              "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"));
    for (const QString& path : {dir_.filePath(QStringLiteral("absent.plist")), dir_.filePath(QStringLiteral("list.plist"))}) {
        BrandCatalogue::reloadForTesting(path);
        EXPECT_TRUE(BrandCatalogue::brands().isEmpty());
        EXPECT_FALSE(BrandCatalogue::brandWithName(QStringLiteral("Canon")));
        EXPECT_TRUE(BrandCatalogue::pathForBrand(QStringLiteral("Canon")).isNull());
        EXPECT_EQ(BrandCatalogue::bestGuessTimeForBrand(QStringLiteral("Canon"), 524288000), specifyProfile(500));
        EXPECT_EQ(BrandCatalogue::guidePageText(QStringLiteral("Canon")), QStringLiteral("No information found"));
        // An unknown brand can be previewed, so a missing catalogue does not switch previews off.
        EXPECT_TRUE(BrandCatalogue::canPreview(QStringLiteral("Canon")));
    }
}

// The conversions on plain numbers, which need no catalogue to be loaded.
TEST(BrandArithmetic, SecondsSizesAndReadableSizes)
{
    // Seconds are size x 8000 / rate with the fraction dropped: 8000 / 3000 gives 2. A rate of 0
    // gives 1 instead of a division by zero. For 400000 MB the product is 3.2e9, just past a
    // signed 32-bit integer.
    const struct {
        qint64 size, rate, seconds;
    } times[] = {
        {500, 16000, 250}, {500, 0, 1}, {180, 24000, 60}, {1, 3000, 2},
        {5242880, 16000, 2621440},  // the product 4.2e10 needs 64 bits
        {400000, 1536, 2083333},
    };
    for (const auto& t : times)
        EXPECT_EQ(BrandCatalogue::secondsForSize(t.size, t.rate), t.seconds) << t.size << " at " << t.rate;

    // The inverse of secondsForSize: 60 x 24000 / 8000 is 180.
    EXPECT_EQ(BrandCatalogue::sizeForSeconds(60, 24000), 180);
    EXPECT_EQ(BrandCatalogue::sizeForSeconds(100000, 336000), 4200000);  // 3.4e10 before the division

    // The pairs sit on either side of each limit. MB are rounded, so 524288 bytes, half a MB,
    // already give 1. Exactly 1 GiB is still shown in MB, and one byte more switches to GB with
    // one decimal. Above 10 GiB the decimal is dropped.
    const struct {
        quint64 bytes;
        const char* text;
    } sizes[] = {
        {0, "0 MB"},
        {524287, "0 MB"},
        {524288, "1 MB"},
        {1073741824, "1024 MB"},
        {1073741825, "1.0 GB"},
        {4831838208ULL, "4.5 GB"},
        {10737418240ULL, "10.0 GB"},
        {10737418241ULL, "10 GB"},
        {2199023255552ULL, "2048 GB"},
    };
    for (const auto& s : sizes)
        EXPECT_EQ(BrandCatalogue::readableDataSize(s.bytes), QString::fromUtf8(s.text)) << s.bytes;

    // Fractions are cut, and text counts by its leading number, after blanks and before a unit.
    // Whatever holds no number gives 0, which the estimate treats as no rate. A boolean has to be
    // refused expressly, since QVariant would convert true to 1.
    const struct {
        QVariant value;
        qint64 rate;
    } rates[] = {{16000, 16000}, {QStringLiteral("24000"), 24000}, {QStringLiteral(" 8000 kbps"), 8000},
                 {3.9, 3}, {QStringLiteral("fast"), 0}, {QVariant(), 0}, {true, 0}};
    for (const auto& r : rates)
        EXPECT_EQ(BrandCatalogue::bitrateValue(r.value), r.rate) << r.value.toString().toStdString();
}

// Every media label and brand the parsers and the analysis report, as they report it.
const char* const kReportedNames[] = {
    // media labels, after "Media: "
    "H264", "MPEG4 Video", "DV PAL", "DV NTSC", "DVCPRO HD 720p60", "DVCPRO HD 720p50", "DVCPRO HD 1080i60",
    "DVCPRO HD 1080i50", "DVCPRO50 NTSC", "DVCPRO50 PAL", "JPEG", "Intermediate", "HDV", "XDCAM", "ProRes 422",
    "ProRes 4444", "ProRes 4444 XQ", "MPEG-", "REDCODE", "CineForm RAW", "AVC-Intra", "DNxHD", "DNxHR", "AVCHD", "Linear PCM audio", "Apple Lossless audio",
    "AAC audio",
    // brands
    "Canon EOS", "Procaster", "Nikon", "Sanyo XACTI", "Kodak Z series", "Samsung", "ContourHD", "GoPro HERO",
    "Wirecast", "Aiptek", "Flip", "Android", "iPhone Video Recording", "Photo Booth", "QuickTime Video Recording",
    "Drift", "DV + Audio", "iMovie recording", "iPhone Cycorder", "Mobile MPEG4",
};

// A reported name needs an entry of its own. Prefix matching alone would hide a gap: without its
// entry "ProRes 4444 XQ" would still be found as "ProRes 4444", but its path would then end in the
// shorter name and fail here.
TEST(BrandCatalogueResource, HoldsEveryReportedNameUnderItsOwnName)
{
    BrandCatalogue::reloadForTesting({});
    for (const char* raw : kReportedNames) {
        const QString name = QString::fromUtf8(raw);
        const QString path = BrandCatalogue::pathForBrand(name);
        EXPECT_TRUE(path.endsWith(QLatin1Char('/') + name)) << raw << " -> " << path.toStdString();
        const auto found = BrandCatalogue::brandWithName(name);
        // Fatal, because the comparison below would also hold if both lookups found nothing.
        ASSERT_TRUE(found) << raw;
        // The brand finding shows the full name, and the summary looks the brand up by it again.
        EXPECT_EQ(BrandCatalogue::brandWithName(BrandCatalogue::fullNameOf(name)), found) << raw;
    }
}

// Walks the whole catalogue, so a new entry is checked without being added to a list here.
TEST(BrandCatalogueResource, EveryEntryHasItsPageAndUsableRates)
{
    BrandCatalogue::reloadForTesting({});
    const QDir guide(QDir(resources::shareDirectory()).filePath(QStringLiteral("FootageHandbook")));
    int entries = 0;
    for (const QString& category : BrandCatalogue::categories()) {
        for (const QString& brand : BrandCatalogue::brandsInCategory(category)) {
            ++entries;
            SCOPED_TRACE((category + QLatin1Char('/') + brand).toStdString());
            // Read straight from the nested maps. brandWithName searches across categories and
            // could return an entry of the same name from another one.
            const QVariantMap e = BrandCatalogue::brands().value(category).toMap().value(brand).toMap();
            const QString page = e.value(BrandKey::guidePage).toString();
            // An entry without a page fails as well, because an empty name resolves to the guide
            // folder, which is not a file.
            EXPECT_TRUE(QFileInfo(guide.filePath(page)).isFile()) << page.toStdString();
            // The full name has to begin with the entry's name, or the prefix lookup could not
            // lead from it back to the brand.
            EXPECT_TRUE(e.value(BrandKey::fullName).toString().startsWith(brand));
            EXPECT_FALSE(BrandCatalogue::guidePageText(brand).startsWith(QLatin1String("No information")));
            // An entry either has a positive rate or offers variants to choose from; otherwise no
            // estimate could be reached for it.
            if (e.contains(BrandKey::bitrateHi))
                EXPECT_GT(BrandCatalogue::bitrateValue(e.value(BrandKey::bitrateHi)), 0);
            else
                EXPECT_FALSE(BrandCatalogue::variantsOf(category, brand).isEmpty()) << "no rate and nothing to choose";
            // The rate may be the variant's own or the brand's, but the resolved profile must have
            // one above 0.
            for (const QString& sub : BrandCatalogue::variantsOf(category, brand)) {
                const auto p = BrandCatalogue::profileAtPath({category, brand, sub});
                ASSERT_TRUE(p) << sub.toStdString();
                EXPECT_GT(p->bitrate, 0) << sub.toStdString();
            }
        }
    }
    // Keeps the test from passing on an empty catalogue, where the loops above would check
    // nothing.
    EXPECT_GE(entries, int(std::size(kReportedNames)));
}

// Checks the answers for a few real entries, and that the application object passes on what the
// catalogue says.
TEST(BrandCatalogueResource, PreviewsGoodFilesAndEstimatesOfRealEntries)
{
    BrandCatalogue::reloadForTesting({});
    // Audio-only labels are the ones without a preview; a camera the catalogue does not know still
    // gets one.
    for (const char* audio : {"Linear PCM audio", "Apple Lossless audio", "AAC audio"})
        EXPECT_FALSE(BrandCatalogue::canPreview(QString::fromUtf8(audio))) << audio;
    for (const char* video : {"H264", "DV PAL", "GoPro HERO", "Unknown camera"})
        EXPECT_TRUE(BrandCatalogue::canPreview(QString::fromUtf8(video))) << video;
    // Generic H.264 needs a good file for the repair; a recognised camera does not.
    EXPECT_TRUE(BrandCatalogue::brandWithName(QStringLiteral("H264"))->contains(BrandKey::needGoodFile));
    // The presence of the key decides here, not its value.
    EXPECT_FALSE(BrandCatalogue::brandWithName(QStringLiteral("GoPro HERO"))->contains(BrandKey::needGoodFile));

    // AVCHD records at most 24 Mbit/s; generic H.264 has no typical rate and asks.
    EXPECT_EQ(BrandCatalogue::bestGuessTimeForBrand(QStringLiteral("AVCHD"), 188743680), seconds(180, 60, QStringLiteral("AVCHD")));
    EXPECT_EQ(BrandCatalogue::bestGuessTimeForBrand(QStringLiteral("H264"), 188743680), specifyProfile(180));
    EXPECT_EQ(BrandCatalogue::guidePageText(QStringLiteral("Nobody's camera")), QStringLiteral("No information found"));

    // Asked through the application, the same names must give the same entries and texts, and an
    // unknown brand nothing.
    HeadlessApplication app;
    EXPECT_EQ(app.brandWithName(QStringLiteral("DV PAL")), BrandCatalogue::brandWithName(QStringLiteral("DV PAL")));
    EXPECT_FALSE(app.brandWithName(QStringLiteral("Nobody's camera")));
    EXPECT_EQ(app.bestGuessTimeForBrand(QStringLiteral("AVCHD"), 188743680), seconds(180, 60, QStringLiteral("AVCHD")));
}

// Guide pages are opened inside the application: every link and picture must
// resolve in the guide folder, and nothing is fetched from elsewhere or run.
TEST(FootageHandbook, PagesLinkOnlyToPagesThatExist)
{
    const QDir guide(QDir(resources::shareDirectory()).filePath(QStringLiteral("FootageHandbook")));
    // These pages must exist even if no other page links to them, which the walk over links below
    // would not notice.
    const QStringList required{
        QStringLiteral("home.html"), QStringLiteral("brands.html"), QStringLiteral("defects.html"),
        QStringLiteral("misc.html"), QStringLiteral("repair after storage failure.html"),
        QStringLiteral("human review.html"), QStringLiteral("getting started.html"),
        QStringLiteral("first aid.html"), QStringLiteral("repair after recording failure.html"),
        QStringLiteral("price and conditions.html"), QStringLiteral("sectorsift.html"),
        QStringLiteral("bitstream corruption.html"), QStringLiteral("after sectorsift.html"),
        QStringLiteral("features.html"), QStringLiteral("privacy.html"), QStringLiteral("types of repair.html"),
        QStringLiteral("time calculation.html"), QStringLiteral("kestrova troubleshooting.html")};
    for (const QString& page : required)
        EXPECT_TRUE(QFileInfo(guide.filePath(page)).isFile()) << page.toStdString();

    // Group 1 is the opening quote, which \1 requires again at the end, and group 2 is the target
    // between them.
    static const QRegularExpression ref(QStringLiteral("(?:href|src)\\s*=\\s*(['\"])([^'\"]*)\\1"),
                                        QRegularExpression::CaseInsensitiveOption);
    int pages = 0;
    QDirIterator it(guide.path(), {QStringLiteral("*.html")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        ++pages;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(f.readAll());
        SCOPED_TRACE(QFileInfo(path).fileName().toStdString());
        EXPECT_FALSE(html.contains(QLatin1String("<script"), Qt::CaseInsensitive));
        for (auto m = ref.globalMatch(html); m.hasNext();) {
            // A fragment is cut off: "home.html#top" is checked as "home.html", while "#top"
            // becomes empty and is skipped below. Without a '#', indexOf gives -1, and left(-1)
            // keeps the whole string.
            QString target = m.next().captured(2);
            target = target.left(target.indexOf(QLatin1Char('#')));
            EXPECT_FALSE(target.contains(QLatin1String("://"))) << target.toStdString();
            if (!target.isEmpty()) {
                // Resolved from the folder of the page itself, so links in subfolders work as they
                // do in a browser. The target is used as a file name without percent-decoding, so
                // spaces in links have to be written as spaces.
                EXPECT_TRUE(QFileInfo(QFileInfo(path).dir().filePath(target)).isFile()) << target.toStdString();
            }
        }
    }
    // Guards against a walk that found no pages and so checked nothing.
    EXPECT_GE(pages, int(required.size()));
}

}  // namespace
