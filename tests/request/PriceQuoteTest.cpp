// The price quote: the request's text, the reading of the answer, the answer's
// character set, and the request to a quote server on 127.0.0.1.
#include "platform/foundation/Defaults.h"
#include "request/PriceQuote.h"
#include "tests/request/TestServers.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace request;

namespace {

// Each row pins how the markers split the page. The form words count only before the first marker,
// so "Blind" after an empty head still gives Upload. The price comes from the section right after
// that marker: $999 behind a second marker is ignored, and of $10 and $250 the last one wins.
TEST(PriceQuote, AnswersChooseTheFormAndThePrice)
{
    struct Case {
        const char* html;
        SecondForm form;
        bool local;
        // Not set by "Blind" alone: the first row has that word next to "Automated" and expects
        // false.
        bool forget;
        // Empty when the page has no marker at all, 0 when the marked section holds no dollar
        // amount.
        std::optional<int> price;
    } cases[] = {
        {"Automated Blind<!-- --> $120 per file", SecondForm::Automated, false, false, 120},
        {"Blind Local<!-- -->price: $ 80<!-- --> $999", SecondForm::Private, true, true, 80},
        {"Standard<!-- -->from $10 to $250 and more<!-- -->", SecondForm::Upload, false, false, 250},
        {"Standard<!-- -->no price here", SecondForm::Upload, false, false, 0},
        {"Local only, Automated in the body, no marker", SecondForm::Automated, true, false, std::nullopt},
        {"Head<!-- -->$-5", SecondForm::Upload, false, false, -5},
        {"<!-- -->Blind $7", SecondForm::Upload, false, false, 7},
        {"", SecondForm::Upload, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        const QuoteAnswer a = readQuoteAnswer(QString::fromUtf8(c.html));
        EXPECT_EQ(a.form, c.form) << c.html;
        EXPECT_EQ(a.localRepair, c.local) << c.html;
        EXPECT_EQ(a.forgetGoodFile, c.forget) << c.html;
        EXPECT_EQ(a.price, c.price) << c.html;
    }
    // The failure page leads to the standard form with no price.
    const QuoteAnswer failure = readQuoteAnswer(quoteFailurePage(QStringLiteral("Connection refused <b>")));
    EXPECT_EQ(failure.form, SecondForm::Upload);
    // Zero rather than no value, as for a marked section without an amount in the table above.
    EXPECT_EQ(failure.price, 0);
    EXPECT_TRUE(quoteFailurePage(QStringLiteral("<b>")).contains(QLatin1String("Error: &lt;b&gt;")));
}

// Python's own mac_roman codec is the reference, so all 256 byte values are compared without a
// table kept here.
TEST(PriceQuote, MacRomanAsPythonDecodesIt)
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    // Starts at a value that fails the check below, in case the call leaves it untouched.
    int status = -1;
    const std::optional<QByteArray> expected = Subprocess::captureOutput(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"), QStringLiteral("import sys; sys.stdout.buffer.write(bytes(range(256)).decode('mac_roman').encode('utf-8'))")},
        10000, &status);
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(status, 0);
    EXPECT_EQ(decodeMacRoman(all), QString::fromUtf8(*expected));
    // The literal is split after \xDB because a hex escape takes every hex digit that follows and
    // would swallow the 120.
    EXPECT_EQ(decodeMacRoman("Price \xDB" "120 \xA5 caf\x8E"), QStringLiteral("Price €120 • café"));
}

TEST(PriceQuote, RequestTextEscapesEveryValue)
{
    QuoteQuery q;
    // Sent as the character's decimal code, so 'j' appears as id=106.
    q.id = 'j';
    q.size = 1234;
    q.audio = 1;
    q.video = 2;
    q.multiple = 1;
    q.urgent = 0;
    q.media = QStringLiteral("H.264 & AAC");
    q.everywhere = true;
    q.privacy = 1;
    // Left unescaped, this value would end the coupon early and add a second flags parameter to
    // the query.
    q.coupon = QStringLiteral("S012345678-AB&flags=0");
    q.brand = QStringLiteral("Cam%2 é");
    // 4 + 192, written as 196 in the query.
    q.flags = 4 + 64 * 3;
    EXPECT_EQ(quotePathAndQuery(q),
              QStringLiteral("/cgi-bin/quote.pl?id=106&size=1234&audio=1&video=2&multiple=1&urgent=0"
                             "&media=H.264%20%26%20AAC&everywhere=1&privacy=1&coupon=S012345678-AB%26flags%3D0"
                             "&brand=Cam%252%20%C3%A9&flags=196"));
}

// The first argument holds the flags so far, whose bits survive in the result. The third is added
// in steps of 64, above the single bits: 1 and 5 give 1 + 320 = 321.
TEST(PriceQuote, FlagsOnlyGrow)
{
    // A value left in the settings by an earlier run would add its bit to the first three results.
    defaults::remove(DefaultsKey::SectorSift);
    defaults::remove(DefaultsKey::pathOfLastRequest);
    defaults::remove(DefaultsKey::paidRepair);
    EXPECT_EQ(quoteFlagsFor(0, QStringLiteral("S012345678-AB"), 0), 4);
    EXPECT_EQ(quoteFlagsFor(4, QString(), 0), 4) << "an erased coupon keeps its bit";
    // The lower-case b keeps this coupon from adding the 4 that the first one got.
    EXPECT_EQ(quoteFlagsFor(1, QStringLiteral("S012345678-Ab"), 5), 1 + 5 * 64);
    // The bits depend on the keys being present, not on what they hold: a stored 0 and an empty
    // string still count, giving 2 + 8 + 16 + 32 = 58.
    defaults::setObject(DefaultsKey::SectorSift, 0);
    defaults::setObject(DefaultsKey::pathOfLastRequest, QStringLiteral("/x"));
    defaults::setObject(DefaultsKey::paidRepair, QString());
    EXPECT_EQ(quoteFlagsFor(2, QString(), 0), 2 + 8 + 16 + 32);
    defaults::remove(DefaultsKey::SectorSift);
    defaults::remove(DefaultsKey::pathOfLastRequest);
    defaults::remove(DefaultsKey::paidRepair);
}

// Gives each test its own server and folder. The two talk through files in that folder: the test
// writes the behaviour and the answer, and reads back the requests.
class QuoteServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        server = testservers::startQuote(folder.path());
        // A fatal failure here makes GoogleTest skip the test body, so url() can rely on a server
        // being there.
        ASSERT_TRUE(server && *server);
    }
    QUrl url() const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/cgi-bin/quote.pl?id=1").arg(server->port));
    }
    void behave(const QByteArray& how) { testservers::writeFile(folder.filePath(QStringLiteral("behaviour")), how); }
    QStringList requests() const
    {
        // A missing file gives an empty list, the same as no requests.
        QFile f(folder.filePath(QStringLiteral("requests.txt")));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Declared before the server so that it is destroyed after it, and the folder outlives the
    // server's use of it.
    QTemporaryDir folder;
    std::unique_ptr<testservers::Server> server;
};

TEST_F(QuoteServerTest, AnAnswerArrivesDecodedAndASecondRequestWaits)
{
    testservers::writeFile(folder.filePath(QStringLiteral("answer.html")), "Local<!-- -->Total: \xDB $135<!-- -->");
    QuoteClient client;
    QSignalSpy answered(&client, &QuoteClient::answered);
    QSignalSpy failed(&client, &QuoteClient::failed);
    ASSERT_TRUE(client.get(url()));
    EXPECT_TRUE(client.pending());
    // A second get while one is pending returns true but sends nothing, as the single logged
    // request shows at the end.
    EXPECT_TRUE(client.get(url())) << "kept pending";
    ASSERT_TRUE(answered.wait(10000));
    EXPECT_EQ(failed.size(), 0);
    const QString text = answered.first().first().toString();
    EXPECT_EQ(text, QStringLiteral("Local<!-- -->Total: € $135<!-- -->"));
    EXPECT_EQ(readQuoteAnswer(text).price, 135);
    EXPECT_FALSE(client.pending());
    EXPECT_EQ(requests(), QStringList{QStringLiteral("/cgi-bin/quote.pl?id=1")}) << "one request sent";
}

TEST_F(QuoteServerTest, FailuresEndInAnError)
{
    QuoteClient client;
    QSignalSpy answered(&client, &QuoteClient::answered);
    QSignalSpy failed(&client, &QuoteClient::failed);

    behave("drop");
    ASSERT_TRUE(client.get(url()));
    ASSERT_TRUE(failed.wait(10000));
    EXPECT_EQ(answered.size(), 0);

    // A server that answers only after 12 s is given up at 10.
    behave("slow");
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(client.get(url()));
    // The spy keeps counting through the whole test, so each step waits for the total to reach its
    // own number.
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.size() == 2; }, 15000));
    EXPECT_GE(clock.elapsed(), 9500);
    // Ending before 12 s shows that the client gave up by itself and did not wait for the late
    // answer.
    EXPECT_LT(clock.elapsed(), 11900);
    EXPECT_EQ(failed.last().first().toString(), QStringLiteral("The request timed out."));

    // Nothing listening.
    ASSERT_TRUE(client.get(QUrl(QStringLiteral("http://127.0.0.1:%1/q").arg(testservers::closedPort()))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.size() == 3; }, 10000));
    EXPECT_EQ(answered.size(), 0);

    // No request can be made of these at all.
    for (const char* bad : {"", "file:///etc/passwd", "ftp://127.0.0.1/x", "http:///x"})
        EXPECT_FALSE(client.get(QUrl(QString::fromUtf8(bad)))) << bad;
    // A refused address returns false at once and must not leave the client busy.
    EXPECT_FALSE(client.pending());
}

// No answer file is written here. An empty body must arrive through answered, not failed; read as
// a quote, such text gives Upload and no price.
TEST_F(QuoteServerTest, AnEmptyAnswerIsAnAnswer)
{
    QuoteClient client;
    QSignalSpy answered(&client, &QuoteClient::answered);
    ASSERT_TRUE(client.get(url()));
    ASSERT_TRUE(answered.wait(10000));
    EXPECT_TRUE(answered.first().first().toString().isEmpty());
}

}  // namespace
