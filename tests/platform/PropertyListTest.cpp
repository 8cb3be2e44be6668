/*
 * Checks the property list writer and reader against fixed documents, against each other and
 * against two outside tools. Values go out through plist::serialize or writeFile and come back
 * through parse or readFile, and expectSame then compares type and value down the whole tree. One
 * shared sample, built by everyType, feeds the round trip, truncation and file tests. Refusal
 * tests look for an empty or invalid result together with an error message. The interop tests at
 * the end run python3 and plistutil as child processes, and skip themselves when either cannot be
 * used.
 */
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Record.h"
#include "tests/common/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// These bytes are compared exactly: the layout test expects serialize to begin with them. The
// refusal table also uses their length to work out where to cut a document short.
const QByteArray kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// The body goes in as it stands, neither escaped nor checked, so the refusal table can use the
// same wrapper for broken markup.
QByteArray document(const QByteArray& body)
{
    return kHeader + "<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

// The type name comes first because many mismatches differ only there: qint64 42 and the string
// "42" would otherwise print alike. Lists and maps have no string form, so they show as a type
// name with empty brackets.
std::string show(const QVariant& v)
{
    return QStringLiteral("%1(%2)").arg(QString::fromLatin1(v.typeName()), v.toString()).toStdString();
}

// Compares type and value, recursively, so a qint64 that came back as a string or
// a double that lost a bit is caught and reported with its path.
void expectSame(const QVariant& actual, const QVariant& expected, const QString& path = QStringLiteral("/"))
{
    const std::string where = path.toStdString();
    // An ASSERT leaves only the current call. A type mismatch therefore skips the conversions
    // below, which could hide it, while the caller goes on to the next sibling.
    ASSERT_EQ(actual.metaType(), expected.metaType()) << where << ": " << show(actual) << " vs " << show(expected);
    switch (expected.metaType().id()) {
    case QMetaType::Double: {
        const double a = actual.toDouble(), e = expected.toDouble();
        // NaN never equals itself, so here it is enough that both sides are NaN. Other doubles are
        // compared byte by byte, because == would let 0.0 pass for -0.0.
        if (std::isnan(e))
            EXPECT_TRUE(std::isnan(a)) << where;
        else
            EXPECT_EQ(std::memcmp(&a, &e, sizeof a), 0) << where << ": " << a << " vs " << e;
        break;
    }
    case QMetaType::QVariantList: {
        const QVariantList a = actual.toList(), e = expected.toList();
        // The sizes must match before the loop indexes a by positions taken from e; a shorter
        // actual list would be read past its end.
        ASSERT_EQ(a.size(), e.size()) << where;
        for (qsizetype i = 0; i < e.size(); ++i)
            expectSame(a[i], e[i], path + QString::number(i) + u'/');
        break;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap a = actual.toMap(), e = expected.toMap();
        // A key mismatch is reported without stopping, and the loop then compares only the keys
        // both maps have, so one missing key doesn't hide other differences. Paths grow on the way
        // down, for example /nested/0/deep/.
        EXPECT_EQ(a.keys(), e.keys()) << where;
        for (auto it = e.cbegin(); it != e.cend(); ++it)
            if (a.contains(it.key()))
                expectSame(a.value(it.key()), it.value(), path + it.key() + u'/');
        break;
    }
    default:
        // Scalars other than doubles end here. The types are already known to match, so no
        // conversion can make unlike values equal. A null and an empty string, or byte array,
        // still count as the same.
        EXPECT_EQ(actual, expected) << where << ": " << show(actual) << " vs " << show(expected);
    }
}

// Covers each byte value once, so the sample data includes NUL and bytes that are not valid UTF-8.
// Since 256 is 85 * 3 + 1, its base64 form also ends in two pad characters.
QByteArray allBytes()
{
    QByteArray b;
    // The counter is an int because an 8-bit char could never reach 256 and the loop would not
    // end.
    for (int i = 0; i < 256; ++i)
        b.append(char(i));
    return b;
}

// A leap day just before midnight, so a slip in the calendar or the zone changes the date as well
// as the time.
const QDateTime kWhen(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::UTC);

// One value of every kind the writer takes, and what reading its document must give.
struct Sample {
    // The two differ wherever the format has fewer kinds than QVariant: an int comes back as
    // qint64, a Record as a map. Comparing the result with the input itself would therefore fail.
    QVariant input;
    QVariant expected;
};

// Both maps use the same keys, so a new kind needs an entry in each. An entry added to one alone
// fails the key comparison in expectSame.
Sample everyType()
{
    // The second record in the list is empty, which checks that a record without fields becomes an
    // empty map and is not dropped.
    const Record record = Record::make({{"name", "r&d"}, {"count", 3}});
    const RecordList records{Record::make({{"a", true}}), Record::make()};
    // Holds the characters that need care in XML. The "]]>" must have its bracket escaped, and the
    // CR survives only if it is not written raw, since an XML reader turns a raw CR LF into a
    // single LF.
    const QString text = QStringLiteral("a < b && c > d ]]> \"q\" 'q' ünï 🙂\ttab\nline\r\nCRLF");
    // Integers are picked at the edges of their types: 4000000000 doesn't fit a signed 32-bit int,
    // and the quint64 maximum doesn't fit a qint64. 5e-324 is the smallest positive double and the
    // "huge" entry the most negative finite one, so a lost digit shows up.
    const QVariantMap input{
        {"string", text},
        {"empty string", QString()},
        {"key & <tag>", "v"},
        {"int", int(-7)},
        {"uint", uint(4000000000u)},
        {"int64 min", std::numeric_limits<qint64>::min()},
        {"int64 max", std::numeric_limits<qint64>::max()},
        {"uint64 max", std::numeric_limits<quint64>::max()},
        {"double", 0.1},
        {"denormal", 5e-324},
        {"huge", -1.7976931348623157e308},
        {"negative zero", -0.0},
        {"float", 0.7f},
        {"true", true},
        {"false", false},
        {"date", kWhen.addMSecs(999)},  // written at second precision
        {"date other zone", QDateTime(QDate(2000, 1, 1), QTime(1, 0), Qt::OffsetFromUTC, 3600)},
        {"data", allBytes()},
        {"empty data", QByteArray()},
        {"strings", QStringList{"x", ""}},
        {"empty array", QVariantList{}},
        {"empty dict", QVariantMap{}},
        {"nested", QVariantList{QVariantMap{{"deep", QVariantList{1, QVariantList{QVariantMap{}}}}}}},
        {"record", QVariant::fromValue(record)},
        {"records", QVariant::fromValue(records)},
    };
    // Integers that fit come back as qint64, and only the quint64 maximum stays unsigned. The
    // float 0.7f returns as the double 0.7, because the text between them is "0.7". The date loses
    // its 999 ms by truncation, staying at second 58 rather than rounding up to 59. 01:00 at an
    // offset of 3600 seconds becomes 00:00 UTC.
    const QVariantMap expected{
        {"string", text},
        {"empty string", QString("")},
        {"key & <tag>", "v"},
        {"int", qint64(-7)},
        {"uint", qint64(4000000000u)},
        {"int64 min", std::numeric_limits<qint64>::min()},
        {"int64 max", std::numeric_limits<qint64>::max()},
        {"uint64 max", std::numeric_limits<quint64>::max()},
        {"double", 0.1},
        {"denormal", 5e-324},
        {"huge", -1.7976931348623157e308},
        {"negative zero", -0.0},
        {"float", 0.7},
        {"true", true},
        {"false", false},
        {"date", kWhen},
        {"date other zone", QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC)},
        {"data", allBytes()},
        {"empty data", QByteArray()},
        {"strings", QVariantList{"x", ""}},
        {"empty array", QVariantList{}},
        {"empty dict", QVariantMap{}},
        {"nested", QVariantList{QVariantMap{{"deep", QVariantList{qint64(1), QVariantList{QVariantMap{}}}}}}},
        {"record", QVariantMap{{"name", "r&d"}, {"count", qint64(3)}}},
        {"records", QVariantList{QVariantMap{{"a", true}}, QVariantMap{}}},
    };
    return {input, expected};
}

}  // namespace

TEST(PropertyList, RoundTripsNestedValueOfEveryType)
{
    const Sample sample = everyType();
    QString error;
    const QByteArray xml = plist::serialize(sample.input, &error);
    ASSERT_FALSE(xml.isEmpty()) << error.toStdString();
    // The round trip alone wouldn't catch a change in these spellings, because the reader accepts
    // others too. Searching the text fixes what the writer itself chooses.
    for (const char* expectedText : {"<real>0.7</real>", "<key>key &amp; &lt;tag&gt;</key>", "]]&gt;",
                                     "<string></string>", "<array/>", "<dict/>", "<date>2024-02-29T23:59:58Z</date>"})
        EXPECT_TRUE(xml.contains(expectedText)) << expectedText << "\n" << xml.toStdString();

    // The marker separates two failures: if it appears in the report, parse gave an invalid value
    // without setting a message.
    QString readError = QStringLiteral("untouched");
    const QVariant back = plist::parse(xml, &readError);
    ASSERT_TRUE(back.isValid()) << readError.toStdString();
    expectSame(back, sample.expected);
    // A second pass must give the very same document: nothing drifts.
    EXPECT_EQ(plist::serialize(back), xml);
}

TEST(PropertyList, WritesTheUsualLayout)
{
    // Small enough to check by eye, yet it has filled and empty containers at two levels. "hi" is
    // two bytes, so its base64 form is "aGk=" with one pad.
    const QVariantMap value{{"a", QVariantList{1, "x", QVariantList{}}}, {"b", QVariantMap{}}, {"c", QByteArray("hi")}};
    // The root value is not indented, and each level below adds one tab. Data lines sit at the
    // same depth as their own tag, and empty containers shrink to a single tag.
    const QByteArray expected = kHeader
        + "<plist version=\"1.0\">\n"
          "<dict>\n"
          "\t<key>a</key>\n"
          "\t<array>\n"
          "\t\t<integer>1</integer>\n"
          "\t\t<string>x</string>\n"
          "\t\t<array/>\n"
          "\t</array>\n"
          "\t<key>b</key>\n"
          "\t<dict/>\n"
          "\t<key>c</key>\n"
          "\t<data>\n"
          "\taGk=\n"
          "\t</data>\n"
          "</dict>\n"
          "</plist>\n";
    // Compared as std::string because gtest then prints a readable text diff when the layout
    // changes.
    EXPECT_EQ(plist::serialize(value).toStdString(), expected.toStdString());
}

TEST(PropertyList, WritesShortestRealsThatReadBack)
{
    const double inf = std::numeric_limits<double>::infinity();
    // The type held in the variant decides the digits. 0.7f as a float needs only "0.7", but
    // widened to double first it needs "0.699999988079071". readBack is the double nearest to the
    // text, so for the largest float it is 3.4028235e+38 and not the float's exact value.
    const struct {
        QVariant value;
        const char* text;
        double readBack;
    } cases[] = {
        {QVariant(0.7f), "0.7", 0.7},
        {QVariant(std::numeric_limits<float>::max()), "3.4028235e+38", 3.4028235e+38},
        {QVariant(double(0.7f)), "0.699999988079071", double(0.7f)},
        {QVariant(0.1), "0.1", 0.1},
        {QVariant(1.0 / 3), "0.3333333333333333", 1.0 / 3},
        {QVariant(1e100), "1e+100", 1e100},
        {QVariant(2.0), "2", 2.0},
        {QVariant(std::nan("")), "nan", std::nan("")},
        {QVariant(inf), "+infinity", inf},
        {QVariant(-inf), "-infinity", -inf},
        {QVariant(std::numeric_limits<float>::infinity()), "+infinity", inf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const QByteArray xml = plist::serialize(c.value);
        // Both tags are part of the search, so extra digits before or after the expected text make
        // the case fail.
        EXPECT_TRUE(xml.contains(QByteArray("<real>") + c.text + "</real>")) << xml.toStdString();
        expectSame(plist::parse(xml), QVariant(c.readBack));
    }
}

TEST(PropertyList, ReadsEveryAcceptedSpelling)
{
    const double inf = std::numeric_limits<double>::infinity();
    // White space around numbers and dates is dropped, but inside strings it is kept.
    // 9223372036854775808 is one past the qint64 maximum and so becomes a quint64. Base64 may be
    // broken by white space or lack its padding: "AAE" carries 18 bits, giving two bytes with two
    // bits left over. When a key repeats, the last value wins.
    const struct {
        const char* body;
        QVariant expected;
    } cases[] = {
        {"<integer> 42\n</integer>", qint64(42)},
        {"<integer>+7</integer>", qint64(7)},
        {"<integer>-0</integer>", qint64(0)},
        {"<integer>0x1F</integer>", qint64(31)},
        {"<integer>-9223372036854775808</integer>", std::numeric_limits<qint64>::min()},
        {"<integer>9223372036854775807</integer>", std::numeric_limits<qint64>::max()},
        {"<integer>9223372036854775808</integer>", quint64(9223372036854775808ull)},
        {"<integer>18446744073709551615</integer>", std::numeric_limits<quint64>::max()},
        {"<real>\t2.5\n</real>", 2.5},
        {"<real>1</real>", 1.0},
        {"<real>+1.5</real>", 1.5},
        {"<real>-1E-5</real>", -1e-5},
        {"<real>0.69999999999999996</real>", 0.7},
        {"<real>INF</real>", inf},
        {"<real>+Infinity</real>", inf},
        {"<real>infinity</real>", inf},
        {"<real>-infinity</real>", -inf},
        {"<real>NaN</real>", std::nan("")},
        {"<date>2024-02-29T23:59:58Z</date>", kWhen},
        {"<date> 2024-02-29T23:59:58.999Z </date>", kWhen},
        {"<data>AA E\n\tC\r\nAw==</data>", QByteArray("\x00\x01\x02\x03", 4)},
        {"<data>AAE</data>", QByteArray("\x00\x01", 2)},
        {"<data>\n\t</data>", QByteArray()},
        {"<string>&amp;&lt;&gt;&#x41;&#66;<![CDATA[<raw>]]><!-- note -->&quot;</string>", QString("&<>AB<raw>\"")},
        {"<string/>", QString("")},
        {"<string>  two\n lines </string>", QString("  two\n lines ")},
        {"<true></true>", true},
        {"<array>\n<!-- c --><?pi x?>\n<false/></array>", QVariantList{false}},
        {"<dict><key>k</key><integer>1</integer><key>k</key><string>last</string></dict>",
         QVariantMap{{"k", "last"}}},
        {"<dict><key></key><dict/></dict>", QVariantMap{{"", QVariantMap{}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        QString error;
        const QVariant v = plist::parse(document(c.body), &error);
        // Stops the whole test at the first row that fails to parse; the trace above names that
        // row by its body.
        ASSERT_TRUE(v.isValid()) << error.toStdString();
        expectSame(v, c.expected);
    }
    // The declaration and document type are optional; only the <plist> root is not.
    expectSame(plist::parse("<plist><integer>5</integer></plist>"), qint64(5));
}

TEST(PropertyList, RefusesMalformedAndHostileInput)
{
    // Each entity is ten references to the one before it, so a9 stands for 10^9 copies of a0
    // although the document is tiny. The reader has to refuse it instead of expanding it.
    QByteArray laughs = "<!DOCTYPE plist [<!ENTITY a0 \"hahahahahahahahahaha\">";
    for (int i = 1; i < 10; ++i) {
        laughs += QStringLiteral("<!ENTITY a%1 \"").arg(i).toLatin1();
        for (int j = 0; j < 10; ++j)
            laughs += QStringLiteral("&a%1;").arg(i - 1).toLatin1();
        laughs += "\">";
    }
    laughs += "]><plist><string>&a9;</string></plist>";

    // Several rows sit one step past a limit: 18446744073709551616 is the quint64 maximum plus
    // one, and -9223372036854775809 the qint64 minimum minus one. The truncated row keeps 40 bytes
    // after the header: 22 for the plist line with its newline and 18 for the body, so only the
    // closing part is lost. Rows that need a raw NUL give their length, because a plain literal
    // would end at it.
    const struct {
        const char* name;
        QByteArray xml;
    } cases[] = {
        {"empty", ""},
        {"whitespace only", " \n\t"},
        {"not xml", "hello"},
        {"non-UTF-8 bytes", "<plist><string>\xff\xfe\xc3(</string></plist>"},
        {"NUL byte", QByteArray("<plist><string>a\0b</string></plist>", 36)},
        {"truncated", document("<dict><key>a</key>").left(kHeader.size() + 40)},
        {"unbalanced", document("<array></dict>")},
        {"unclosed comment", "<plist><true/><!-- </plist>"},
        {"unknown element", document("<set/>")},
        {"unknown element in dict", document("<dict><key>a</key><null/></dict>")},
        {"text in array", document("<array>x<true/></array>")},
        {"text in plist", document("hi<true/>")},
        {"text after root", document("<true/>") + "junk"},
        {"key without value", document("<dict><key>a</key></dict>")},
        {"two keys in a row", document("<dict><key>a</key><key>b</key><true/></dict>")},
        {"value without key", document("<dict><true/></dict>")},
        {"key outside dict", document("<array><key>a</key></array>")},
        {"key as the value", document("<key>a</key>")},
        {"two values", document("<true/><false/>")},
        {"empty plist", document("")},
        {"missing plist root", kHeader + "<dict/>"},
        {"two roots", "<plist><true/></plist><plist><true/></plist>"},
        {"nested plist", document("<array><plist><true/></plist></array>")},
        {"element inside string", document("<string>a<b/></string>")},
        {"element inside integer", document("<integer>1<integer>2</integer></integer>")},
        {"text in true", document("<true>yes</true>")},
        {"integer overflow", document("<integer>18446744073709551616</integer>")},
        {"negative overflow", document("<integer>-9223372036854775809</integer>")},
        {"integer junk", document("<integer>12a</integer>")},
        {"integer empty", document("<integer></integer>")},
        {"integer blank", document("<integer> </integer>")},
        {"integer bare hex prefix", document("<integer>0x</integer>")},
        {"integer two signs", document("<integer>+-1</integer>")},
        {"integer fraction", document("<integer>1.5</integer>")},
        {"integer non-ASCII digit", document("<integer>\xd9\xa3</integer>")},
        {"real empty", document("<real/>")},
        {"real junk", document("<real>abc</real>")},
        {"real two points", document("<real>1.2.3</real>")},
        {"real two signs", document("<real>+-1</real>")},
        {"real hex", document("<real>0x10</real>")},
        {"real out of range", document("<real>1e999</real>")},
        {"date month 13", document("<date>2024-13-01T00:00:00Z</date>")},
        {"date no leap day", document("<date>2023-02-29T00:00:00Z</date>")},
        {"date hour 24", document("<date>2024-01-01T24:00:00Z</date>")},
        {"date without zone", document("<date>2024-01-01T00:00:00</date>")},
        {"date only", document("<date>2024-01-01</date>")},
        {"date empty fraction", document("<date>2024-01-01T00:00:00.Z</date>")},
        {"date year zero", document("<date>0000-01-01T00:00:00Z</date>")},
        {"base64 lone char", document("<data>A</data>")},
        {"base64 bad char", document("<data>AB*C</data>")},
        {"base64 three pads", document("<data>A===</data>")},
        {"base64 pad inside", document("<data>AA==AA==</data>")},
        {"base64 stray pad", document("<data>QUJD=</data>")},
        {"base64 non-ASCII", document("<data>\xc3\xbc\xc3\xbc</data>")},
        {"entity expansion bomb", laughs},
        {"undeclared entity", document("<string>&bogus;</string>")},
        {"external entity", "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                            "<plist><string>&x;</string></plist>"},
        {"parameter entity", "<!DOCTYPE plist [<!ENTITY % p \"<!ENTITY q 'x'>\"> %p;]>"
                             "<plist><string>&q;</string></plist>"},
        {"invalid character reference", document("<string>&#0;</string>")},
        {"bad attribute syntax", "<plist><true/ x></plist>"},
        {"binary", QByteArray("bplist00\xd1\x01\x02QaQb\x08\x0b\x0d", 19)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const QVariant v = plist::parse(c.xml, &error);
        EXPECT_FALSE(v.isValid()) << show(v);
        // A refusal must come with a message that isn't blank, and the next check keeps that
        // message to one line.
        EXPECT_FALSE(error.trimmed().isEmpty());
        EXPECT_FALSE(error.contains(u'\n')) << error.toStdString();
    }
    QString error;
    // Takes the last row of the table, so the binary entry must stay last; a row added after it
    // would make this check test the wrong input.
    plist::parse(cases[std::size(cases) - 1].xml, &error);
    EXPECT_EQ(error, QStringLiteral("binary property lists are not supported"));
}

TEST(PropertyList, EveryTruncationIsAnError)
{
    const QByteArray xml = plist::serialize(everyType().input);
    // Points just past the closing tag. The newline after it is left out, because a prefix that
    // lacks only that newline is already a complete document.
    const qsizetype complete = xml.indexOf("</plist>") + qsizetype(strlen("</plist>"));
    // Also guards the search: if the tag weren't found, indexOf would give -1, complete would be
    // 7, and the loop would prove almost nothing.
    ASSERT_GT(complete, 1000);
    ASSERT_TRUE(plist::parse(xml.left(complete)).isValid());
    int accepted = 0;
    for (qsizetype n = 0; n < complete; ++n) {
        QString error;
        const QVariant v = plist::parse(xml.left(n), &error);
        // A prefix also counts as accepted when it is refused without a message, so a silent
        // failure can't slip through.
        if (v.isValid() || error.isEmpty()) {
            // Only the first five are printed, though the rest are still counted for the final
            // check. For n below 30 the start passed to mid is negative, and it then gives just
            // the n bytes that exist.
            if (++accepted <= 5)
                ADD_FAILURE() << "prefix of " << n << " bytes was accepted: ..." << xml.mid(n - 30, 30).toStdString();
        }
    }
    EXPECT_EQ(accepted, 0);
}

TEST(PropertyList, BoundsNestingDepth)
{
    // Builds depth openings, the inner text and depth closings. Dicts need inner, because a key
    // must be followed by a value even at the deepest level.
    auto nested = [](int depth, const QByteArray& open, const QByteArray& close, const QByteArray& inner = {}) {
        return "<plist>" + open.repeated(depth) + inner + close.repeated(depth) + "</plist>";
    };
    // Takes its argument by value because it replaces it with the child at each step. It follows
    // only the key "k" or the first item; an empty container still counts as a level, and its
    // missing child is an invalid variant that ends the loop.
    auto depthOf = [](QVariant v) {
        int depth = 0;
        while (v.metaType().id() == QMetaType::QVariantList || v.metaType().id() == QMetaType::QVariantMap) {
            ++depth;
            if (v.metaType().id() == QMetaType::QVariantMap)
                v = v.toMap().value("k");
            else
                v = v.toList().value(0);
        }
        return depth;
    };
    const QByteArray dictOpen = "<dict><key>k</key>";
    EXPECT_EQ(depthOf(plist::parse(nested(256, "<array>", "</array>"))), 256);
    // 255 dicts plus the empty one inside them make 256 levels, the deepest that is accepted.
    EXPECT_EQ(depthOf(plist::parse(nested(255, dictOpen, "</dict>", "<dict/>"))), 256);

    // The first two rows are one level over the limit. The million-level rows check that depth is
    // stopped early, without exhausting the stack, and that this doesn't depend on the closing
    // tags being there.
    const struct {
        const char* name;
        QByteArray xml;
    } tooDeep[] = {
        {"257 arrays", nested(257, "<array>", "</array>")},
        {"257 dicts", nested(256, dictOpen, "</dict>", "<dict/>")},
        {"a million arrays", nested(1000000, "<array>", "</array>")},
        {"a million unclosed arrays", "<plist>" + QByteArray("<array>").repeated(1000000)},
    };
    for (const auto& c : tooDeep) {
        SCOPED_TRACE(c.name);
        QElapsedTimer timer;
        timer.start();
        QString error;
        EXPECT_FALSE(plist::parse(c.xml, &error).isValid());
        // Looking for the limit in the message shows that depth was the reason for refusal, which
        // matters for the unclosed row, since that one is malformed as well.
        EXPECT_TRUE(error.contains("256")) << error.toStdString();
        EXPECT_LT(timer.elapsed(), 5000);
    }

    // Writing is bounded the same way, which also stops a record that holds itself.
    QVariant list = QVariantList{};
    // Starts from one empty list and wraps it 255 times, which makes exactly 256 levels. The extra
    // QVariantList in the failing call below is the 257th.
    for (int i = 1; i < 256; ++i)
        list = QVariantList{list};
    EXPECT_FALSE(plist::serialize(list).isEmpty());
    QString error;
    EXPECT_TRUE(plist::serialize(QVariantList{list}, &error).isEmpty());
    EXPECT_TRUE(error.contains("256")) << error.toStdString();

    Record loop = Record::make();
    loop.setValue("self", QVariant::fromValue(loop));
    // Cleared because the message from the call before would otherwise satisfy the check that
    // follows.
    error.clear();
    EXPECT_TRUE(plist::serialize(QVariant::fromValue(loop), &error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
    loop.remove("self");  // break the cycle so the record can be freed
}

TEST(PropertyList, RefusesValuesItCannotWrite)
{
    // XML 1.0 can't hold U+0001 or U+FFFF even as a character reference, and a lone surrogate has
    // no UTF-8 form. The nested rows check that one bad value deep inside makes the whole call
    // return nothing, not a partial document.
    const struct {
        const char* name;
        QVariant value;
    } cases[] = {
        {"invalid variant", QVariant()},
        {"point", QVariant(QPoint(1, 2))},
        {"url in a list", QVariantList{1, QUrl("http://x")}},
        {"date without time", QVariantMap{{"d", QDate(2024, 1, 1)}}},
        {"invalid date", QDateTime()},
        {"control character", QString("a\x01")},
        {"control character in a key", QVariantMap{{QString("k\x1f"), 1}}},
        {"unpaired high surrogate", QString(QChar(0xD800)) + "x"},
        {"unpaired low surrogate", QString(QChar(0xDC00))},
        {"non-character", QString(QChar(0xFFFF))},
        {"unwritable value in a record", QVariant::fromValue(Record::make({{"p", QPoint()}}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_TRUE(plist::serialize(c.value, &error).isEmpty());
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(PropertyListFile, WritesAtomicallyAndReadsBack)
{
    // The folder and its contents are removed when this goes out of scope, including when an
    // ASSERT leaves the test early.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("a.plist");
    const Sample sample = everyType();
    QString error;
    ASSERT_TRUE(plist::writeFile(path, sample.input, &error)) << error.toStdString();
    const QVariant back = plist::readFile(path, &error);
    ASSERT_TRUE(back.isValid()) << error.toStdString();
    expectSame(back, sample.expected);

    // A failed write leaves the old file whole and no stray temporary behind.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    // Closed here and opened again by path after the failed write, so the second read sees
    // whatever file then has that name. A handle kept open could go on showing the old contents
    // after a replacement.
    file.close();
    error.clear();
    // QPoint has no property list form, so the failure comes from the value and not from the disk.
    EXPECT_FALSE(plist::writeFile(path, QVariantMap{{"p", QPoint()}}, &error));
    EXPECT_FALSE(error.isEmpty());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    // Hidden files are listed too, since a leftover temporary might have a name starting with a
    // dot.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"a.plist"});

    error.clear();
    // The parent folder doesn't exist, and writeFile is expected to report that rather than create
    // it.
    EXPECT_FALSE(plist::writeFile(dir.filePath("missing/a.plist"), QVariantMap{}, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(PropertyListFile, RefusesMissingOversizedAndMalformedFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString huge = dir.filePath("huge.plist");
    {
        // The inner scope closes the file before readFile opens it.
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.write(document("<string>")));
        // One byte over 256 MiB, so the test sits right at the limit.
        ASSERT_TRUE(f.resize(qint64(256) * 1024 * 1024 + 1));  // sparse: costs no disk
    }
    const QString malformed = dir.filePath("bad.plist");
    ASSERT_TRUE(writeTestFile(malformed, document("<dict><key>a</key></dict>")));

    // mention is text the message must contain. For the oversized file it is the limit, which
    // shows that size was the reason, as the content isn't a valid document either. For a missing
    // or malformed file it is the file name, so the user can tell which one failed.
    const struct {
        const char* name;
        QString path;
        const char* mention;
    } cases[] = {
        {"missing", dir.filePath("none.plist"), "none.plist"},
        {"a folder", dir.path(), ""},
        {"over 256 MiB", huge, "256 MiB"},
        {"malformed", malformed, "bad.plist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(plist::readFile(c.path, &error).isValid());
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.mention))) << error.toStdString();
    }
}

// ------------------------------------------------------------------ interop

namespace {

struct Tool {
    // Stays at -1 unless the program ran and exited normally, so a failed start, a timeout or a
    // crash can't be taken for success.
    int exitCode = -1;
    QString output;
};

// Blocks until the program ends, allowing 10 seconds to start and 60 to finish, so a hanging tool
// can't stall the test run.
Tool run(const QString& program, const QStringList& args)
{
    QProcess p;
    // Python writes tracebacks and the text given to sys.exit to stderr; merging the channels
    // brings them into the failure report.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Tool t;
    if (!p.waitForStarted(10000) || !p.waitForFinished(60000)) {
        // After a timeout the process may still be running, and a QProcess must not be destroyed
        // before its child has ended.
        p.kill();
        p.waitForFinished();
        t.output = QStringLiteral("did not run: ") + p.errorString();
        return t;
    }
    // exitCode() means nothing after a crash, so the exit status is checked first.
    t.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    t.output = QString::fromUtf8(p.readAll());
    return t;
}

// Why the interop checks cannot run here, or nothing when they can.
std::string missingTool()
{
    if (QStandardPaths::findExecutable("python3").isEmpty())
        return "python3 is not installed";
    if (QStandardPaths::findExecutable("plistutil").isEmpty())
        return "plistutil (libplist-utils) is not installed";
    // Looks for the module by importing it, since an interpreter may be installed without it. This
    // comes last because it starts a process, while the checks above only search the path.
    if (run("python3", {"-c", "import plistlib"}).exitCode != 0)
        return "python3 has no plistlib";
    return {};
}

// The same values in Python and in our types, for the checks in both directions.
const char* kPythonValues = R"(
import datetime, plistlib, sys
values = {
    "name": "K & <co> \u00fcn\u00efcode \U0001F642\r\nnext",
    "count": 42, "negative": -5,
    "int64 min": -2**63, "uint64 max": 2**64 - 1,
    "pi": 3.141592653589793, "float": 0.7, "infinity": float("inf"),
    "yes": True, "no": False,
    "when": datetime.datetime(2021, 6, 30, 12, 0, 5),
    "blob": bytes(range(256)), "empty blob": b"", "empty string": "",
    "list": [1, "two", [], {}],
    "nested": {"deeper": {"x": 0.5}},
}
)";

// Must match the Python values key by key. Integers are given as qint64 or quint64, the types the
// reader returns, because expectSame treats an int as a mismatch. The Python date has no zone, and
// plistlib writes such a date as UTC.
QVariantMap ourValues()
{
    return {
        {"name", QStringLiteral("K & <co> ünïcode 🙂\r\nnext")},
        {"count", qint64(42)},
        {"negative", qint64(-5)},
        {"int64 min", std::numeric_limits<qint64>::min()},
        {"uint64 max", std::numeric_limits<quint64>::max()},
        {"pi", 3.141592653589793},
        {"float", 0.7},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"yes", true},
        {"no", false},
        {"when", QDateTime(QDate(2021, 6, 30), QTime(12, 0, 5), Qt::UTC)},
        {"blob", allBytes()},
        {"empty blob", QByteArray()},
        {"empty string", QString("")},
        {"list", QVariantList{qint64(1), "two", QVariantList{}, QVariantMap{}}},
        {"nested", QVariantMap{{"deeper", QVariantMap{{"x", 0.5}}}}},
    };
}

// The other tools write a CR raw, and XML reads a raw CR as LF.
QVariantMap asOtherToolsWriteIt()
{
    QVariantMap values = ourValues();
    // Only "name" contains a CR, so it is the one entry that changes.
    values["name"] = values["name"].toString().replace("\r\n", "\n");
    return values;
}

}  // namespace

TEST(PropertyListInterop, ReadsDocumentsOtherToolsWrote)
{
    // The skip returns from the test at once, and its reason appears in the test output.
    if (const std::string why = missingTool(); !why.empty())
        GTEST_SKIP() << why;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Python writes both forms from the same values, and plistutil then turns the binary into its
    // own XML. That gives two XML files from independent writers to read.
    const QString pyXml = dir.filePath("py.xml"), pyBin = dir.filePath("py.bin"), utilXml = dir.filePath("util.xml");
    const QString script = QString::fromUtf8(kPythonValues)
        + "open(sys.argv[1], 'wb').write(plistlib.dumps(values, fmt=plistlib.FMT_XML))\n"
          "open(sys.argv[2], 'wb').write(plistlib.dumps(values, fmt=plistlib.FMT_BINARY))\n";
    const Tool py = run("python3", {"-c", script, pyXml, pyBin});
    ASSERT_EQ(py.exitCode, 0) << py.output.toStdString();
    const Tool util = run("plistutil", {"-i", pyBin, "-o", utilXml, "-f", "xml"});
    ASSERT_EQ(util.exitCode, 0) << util.output.toStdString();

    for (const QString& path : {pyXml, utilXml}) {
        SCOPED_TRACE(path.toStdString());
        QString error;
        const QVariant v = plist::readFile(path, &error);
        ASSERT_TRUE(v.isValid()) << error.toStdString();
        expectSame(v, asOtherToolsWriteIt());
    }
    // The binary form is refused with a clear word rather than misread.
    QString error;
    EXPECT_FALSE(plist::readFile(pyBin, &error).isValid());
    EXPECT_TRUE(error.contains("binary property lists are not supported")) << error.toStdString();
}

TEST(PropertyListInterop, OtherToolsReadOurDocuments)
{
    if (const std::string why = missingTool(); !why.empty())
        GTEST_SKIP() << why;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString ours = dir.filePath("ours.plist"), bin = dir.filePath("ours.bin"), again = dir.filePath("again.xml");
    QVariantMap value = ourValues();
    // The float replaces the double 0.7 in our values. The Python side still holds 0.7 as a
    // double, so the comparison succeeds only if the shortest float text was written.
    value["float"] = QVariant(0.7f);  // must reach Python as 0.7, not 0.699999988...
    QString error;
    ASSERT_TRUE(plist::writeFile(ours, value, &error)) << error.toStdString();

    // Converting to binary makes plistutil really parse our XML, and the result gives Python a
    // second file to compare.
    const Tool util = run("plistutil", {"-i", ours, "-o", bin, "-f", "bin"});
    ASSERT_EQ(util.exitCode, 0) << util.output.toStdString();
    // sys.exit with a string prints it and ends with code 1, so the exit code carries the verdict
    // and the output names the keys that differ.
    const QString check = QString::fromUtf8(kPythonValues)
        + "for path in sys.argv[1:]:\n"
          "    got = plistlib.load(open(path, 'rb'))\n"
          "    if got != values:\n"
          "        bad = sorted(k for k in values if got.get(k) != values[k])\n"
          "        sys.exit(path + ': differs at ' + repr(bad) + ': ' + repr([got.get(k) for k in bad]))\n";
    const Tool py = run("python3", {"-c", check, ours, bin});
    EXPECT_EQ(py.exitCode, 0) << py.output.toStdString();

    // And plistutil's own XML of what it read from ours comes back to what we wrote.
    // (From its binary: given XML for XML it only copies the bytes.)
    const Tool util2 = run("plistutil", {"-i", bin, "-o", again, "-f", "xml"});
    ASSERT_EQ(util2.exitCode, 0) << util2.output.toStdString();
    // Our file keeps the CR, but plistutil writes it raw, so the expected name has a plain LF. If
    // the read fails, the invalid variant is caught by the type check in expectSame.
    expectSame(plist::readFile(again, &error), asOtherToolsWriteIt());
}
