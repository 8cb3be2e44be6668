/*
 * Checks the handbook search against a small folder of HTML pages that is written anew for each
 * test, with the index file beside that folder and not inside it. The fixture writes the pages; a
 * HandbookIndex then gets both paths, answers searches, and tells through builds() whether it had
 * to make the index or could use the file it found. A second object on the same two paths stands
 * for a later run of the program. Hits are compared by title and in order, so a change in ranking,
 * in the title rule or in the choice of pages shows up here.
 */
#include "platform/search/HandbookIndex.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// gtest makes a new fixture object for each test, so every test starts with its own folder, the
// same five pages and no index file.
class HandbookIndexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(guide() + QStringLiteral("/sub")));
        // Counting its title, this page has "zebra" four times, sub/b.html has it once, and c.html
        // not at all; the expected orders below rest on these counts.
        page(QStringLiteral("a.html"), "Zebra cameras", "zebra zebra zebra stripes on a camera");
        page(QStringLiteral("sub/b.html"), "Stripes", "a camera with one zebra");
        page(QStringLiteral("c.html"), "Other", "nothing of the kind");
        // Five zebras would place this page among the hits for "zebra", yet no expected list has
        // it: a name ending in capital .HTML is not taken as a page.
        page(QStringLiteral("D.HTML"), "Capitals", "zebra zebra zebra zebra zebra");
        // Without a title tag the hit goes by the file's base name, "untitled".
        ASSERT_TRUE(writeTestFile(guide() + QStringLiteral("/untitled.html"), "<p>plain zebra page</p>"));
    }
    QString guide() const { return dir.filePath(QStringLiteral("guide")); }
    QString indexFile() const { return dir.filePath(QStringLiteral("index.sqlite")); }
    void page(const QString& name, const char* title, const char* body)
    {
        // A failed ASSERT leaves only this helper; the calling test runs on with the failure
        // recorded.
        ASSERT_TRUE(writeTestFile(guide() + QLatin1Char('/') + name,
                                  QByteArray("<html><head><title>") + title + "</title><style>p{}</style></head><body><p>" +
                                      body + "</p><script>var hidden = 'secretword';</script></body></html>"));
    }
    // Reduces hits to their titles and keeps their order, so that one comparison checks both the
    // choice and the ranking.
    static QStringList titles(const QList<HandbookIndex::Hit>& hits)
    {
        QStringList out;
        for (const auto& h : hits)
            out.append(h.title);
        return out;
    }
    QTemporaryDir dir;
};

TEST_F(HandbookIndexTest, PagesWithTheWordsAreListedBestFirst)
{
    HandbookIndex index(guide(), indexFile());
    struct Case {
        const char* query;
        QStringList titles;
    };
    // A page must hold all the words, in any case and with any spacing between them: "Camera
    // ZEBRA" drops the untitled page, which has a zebra but no camera. A query without words finds
    // nothing, and not every page.
    const QList<Case> cases = {
        {"zebra", {QStringLiteral("Zebra cameras"), QStringLiteral("untitled"), QStringLiteral("Stripes")}},
        {"Camera  ZEBRA", {QStringLiteral("Zebra cameras"), QStringLiteral("Stripes")}},
        {"stripes", {QStringLiteral("Stripes"), QStringLiteral("Zebra cameras")}},  // the title weighs most
        {"qwxzvk", {}},
        {"secretword", {}},  // scripts are no text of the page
        {"", {}},
        {"zebra\")*(", {QStringLiteral("Zebra cameras"), QStringLiteral("untitled"), QStringLiteral("Stripes")}},
        {"zebra OR nothing", {}},  // OR is a word like any other
        {"title:zebra", {}},  // no column filter: both words must be on the page
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const QList<HandbookIndex::Hit> hits = index.search(QString::fromUtf8(c.query));
        EXPECT_EQ(titles(hits), c.titles);
        // Scores may be equal but never rise down the list, so a higher score is a better hit.
        for (int i = 1; i < hits.size(); ++i)
            EXPECT_GE(hits[i - 1].score, hits[i].score);
    }
    EXPECT_EQ(index.builds(), 1) << "later searches reuse the index";
}

TEST_F(HandbookIndexTest, TheIndexFileIsKeptRebuiltWhenPagesChangeAndReplacedWhenDamaged)
{
    {
        // The inner block ends this object before the next one opens the same index file. builds()
        // counts for one object, so the next starts again from 0.
        HandbookIndex first(guide(), indexFile());
        ASSERT_EQ(first.search(QStringLiteral("zebra")).size(), 3);
        EXPECT_EQ(first.builds(), 1);
    }
    {
        HandbookIndex again(guide(), indexFile());
        EXPECT_EQ(again.search(QStringLiteral("zebra")).size(), 3);
        EXPECT_EQ(again.builds(), 0) << "the file made before serves";
    }
    // The new text brings the word to a fourth page and also changes the file's length.
    page(QStringLiteral("c.html"), "Other", "now a zebra too, with more words in it");
    {
        HandbookIndex changed(guide(), indexFile());
        EXPECT_EQ(changed.search(QStringLiteral("zebra")).size(), 4);
        EXPECT_EQ(changed.builds(), 1);
    }
    struct Damage {
        const char* what;
        QByteArray bytes;
    };
    QFile original(indexFile());
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    // Read before the loop, because its first round already overwrites the index file.
    const QByteArray whole = original.readAll();
    original.close();
    // The three kinds fail differently: the garbage is wrong from its first byte, the cut file
    // still begins correctly, and an empty file counts for SQLite as a valid database without
    // tables, so opening it gives no error.
    for (const Damage& d : {Damage{"garbage", QByteArray(5000, 'x')}, Damage{"cut short", whole.left(whole.size() / 3)},
                            Damage{"empty", QByteArray()}}) {
        SCOPED_TRACE(d.what);
        ASSERT_TRUE(writeTestFile(indexFile(), d.bytes));
        HandbookIndex damaged(guide(), indexFile());
        EXPECT_EQ(titles(damaged.search(QStringLiteral("stripes"))),
                  (QStringList{QStringLiteral("Stripes"), QStringLiteral("Zebra cameras")}));
        // Each round must end with the right hits after exactly one build, so damage is repaired
        // within the search and not reported as "nothing found".
        EXPECT_EQ(damaged.builds(), 1);
    }
}

TEST_F(HandbookIndexTest, AQueryThatFillsTheFieldIsSearchedByItsFirstWords)
{
    // 1000 characters, of which a query keeps only the beginning; the page holds the word whole,
    // so it can be found only if the cut word matches as a prefix.
    const QString longWord = QStringLiteral("long") + QString(996, QLatin1Char('q'));
    page(QStringLiteral("long.html"), "Long", (longWord + QStringLiteral(" plain")).toUtf8().constData());
    HandbookIndex index(guide(), indexFile());
    // As much as a search field takes (32,767 characters): `start`, then `word` over and over.
    const auto filled = [](const QString& start, const QString& word) {
        // For "camera" the loop stops at 4681 words and 32766 characters, since one more would
        // need 32773.
        QString text = start;
        while (text.size() + 1 + word.size() <= 32767)
            text += QLatin1Char(' ') + word;
        return text;
    };
    const auto repeated = [](const QString& word, int times) {
        return QStringList(times, word).join(QLatin1Char(' '));
    };
    // Exactly as many words as a query keeps. Whatever follows must be dropped: a single "nowhere"
    // left in would empty the result, as all words have to match.
    const QString zebras = repeated(QStringLiteral("zebra"), HandbookIndex::kMaxQueryWords);
    // A letter beyond the first plane (two UTF-16 units) across the cut.
    QString plane1 = QStringLiteral("a");
    // The single "a" in front puts each pair of units at an odd position, so a cut at an even
    // length falls inside a pair.
    for (int i = 0; i < 40; ++i)
        plane1 += QString::fromUcs4(U"\U0001D400", 1);
    struct Case {
        const char* what;
        QString query;
        QString firstWords;  // what the capped query stands for: its first words, or a long word's beginning
        QStringList titles;
    };
    const QList<Case> cases = {
        {"one word over and over", filled(QStringLiteral("camera"), QStringLiteral("camera")),
         repeated(QStringLiteral("camera"), HandbookIndex::kMaxQueryWords),
         {QStringLiteral("Stripes"), QStringLiteral("Zebra cameras")}},  // the shorter page first
        {"the later words on no page", filled(zebras, QStringLiteral("nowhere")), zebras,
         {QStringLiteral("Zebra cameras"), QStringLiteral("untitled"), QStringLiteral("Stripes")}},
        {"punctuation between the words", filled(QStringLiteral("zebra,stripes;"), QStringLiteral("+-*")),
         QStringLiteral("zebra stripes"), {QStringLiteral("Stripes"), QStringLiteral("Zebra cameras")}},
        {"a long word, found by its beginning", longWord + QStringLiteral(" plain"), longWord + QStringLiteral(" plain"),
         {QStringLiteral("Long")}},
        {"one word that fills the field", QStringLiteral("long") + QString(32763, QLatin1Char('q')), longWord,
         {QStringLiteral("Long")}},
        {"a long word of letters in two units", plane1, plane1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString expression = HandbookIndex::matchExpression(c.query);
        // A word takes one pair of quotes, so counting the quotes bounds the number of words.
        EXPECT_LE(expression.count(QLatin1Char('"')), 2 * HandbookIndex::kMaxQueryWords);
        EXPECT_LE(expression.size(), HandbookIndex::kMaxQueryWords * (HandbookIndex::kMaxWordLength + 5));
        // Half a pair cannot be written as UTF-8 and would come back as another character, making
        // the two sides differ.
        EXPECT_EQ(QString::fromUtf8(expression.toUtf8()), expression) << "no half a character";
        // The capped query stands for its first words, and finds what they find.
        EXPECT_EQ(expression, HandbookIndex::matchExpression(c.firstWords)) << expression.left(300).toStdString();
        const QList<HandbookIndex::Hit> hits = index.search(c.query);
        EXPECT_EQ(titles(hits), c.titles);
        EXPECT_EQ(titles(hits), titles(index.search(c.firstWords)));
    }
}

TEST(HandbookTitles, TheTextBetweenTheFirstTitleTags)
{
    // The title is trimmed, and the first pair of tags wins. The second argument is the fallback,
    // used when a closing tag stands before the opening one or when there are no tags.
    EXPECT_EQ(HandbookIndex::titleOf(QStringLiteral("<title> First </title><title>Second</title>"), QStringLiteral("f")),
              QStringLiteral("First"));
    EXPECT_EQ(HandbookIndex::titleOf(QStringLiteral("</title><title>x"), QStringLiteral("f")), QStringLiteral("f"));
    EXPECT_EQ(HandbookIndex::titleOf(QStringLiteral("<p>none</p>"), QStringLiteral("f")), QStringLiteral("f"));
}

}  // namespace
