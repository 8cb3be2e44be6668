/*
 * Puts the question of a repair's price to a server and turns the reply into values for the forms.
 * quotePathAndQuery and quoteFlagsFor make the request's text, QuoteClient sends a URL and signals
 * back decoded text or an error, and readQuoteAnswer takes form and price out of such text.
 * QuoteClient calls neither the builders nor the reader: its user joins these steps.
 */
#include "request/PriceQuote.h"

#include "platform/foundation/Defaults.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <array>
#include <limits>

namespace request {

namespace {
QString escaped(const QString& text)
{
    // Encoding leaves only ASCII, so Latin-1 loses nothing, and a "&" or "=" inside a value cannot
    // split the query: "A&B" travels as "A%26B".
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// Divides an answer: the words that choose the form stand before the first marker, the price
// between the first and the second.
const QString kMarker = QStringLiteral("<!-- -->");
}  // namespace

QString quotePathAndQuery(const QuoteQuery& q)
{
    // Joined piece by piece: an escaped value holds "%" signs of its own.
    const QList<std::pair<const char*, QString>> values{
        {"id", QString::number(q.id)},           {"size", QString::number(q.size)},
        {"audio", QString::number(q.audio)},     {"video", QString::number(q.video)},
        {"multiple", QString::number(q.multiple)}, {"urgent", QString::number(q.urgent)},
        {"media", escaped(q.media)},             {"everywhere", QString::number(q.everywhere ? 1 : 0)},
        {"privacy", QString::number(q.privacy)}, {"coupon", escaped(q.coupon)},
        {"brand", escaped(q.brand)},             {"flags", QString::number(q.flags)}};
    QString text = QStringLiteral("/cgi-bin/quote.pl");
    QChar separator = QLatin1Char('?');
    for (const auto& [key, value] : values) {
        text += separator + QLatin1String(key) + QLatin1Char('=') + value;
        separator = QLatin1Char('&');
    }
    return text;
}

int quoteFlagsFor(int flags, const QString& coupon, int specificFlags)
{
    if (verifyCouponSyntax(coupon))
        flags |= CouponShape;
    // The presence of a settings key is what counts here and below; its value is not read.
    if (defaults::contains(DefaultsKey::SectorSift))
        flags |= SectorSiftUser;
    if (defaults::contains(DefaultsKey::pathOfLastRequest))
        flags |= SentBefore;
    if (defaults::contains(DefaultsKey::paidRepair))
        flags |= PaidRepair;
    // The QuoteFlag bits fill the lowest six places (1 to 32), so the media's flags start at 64:
    // specificFlags 3 with only CouponShape set gives 192 + 4 = 196. The unsigned shift drops bits
    // pushed past the top.
    return flags | int(quint32(specificFlags) << 6);
}

QString decodeMacRoman(const QByteArray& bytes)
{
    // The upper half of the character set; the lower half is ASCII.
    static constexpr std::array<char16_t, 128> upper{
        0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
        0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
        0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
        0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
        0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
        0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
        0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
        0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
        0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
        0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};
    QString text(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Plain char may be signed; without the cast a byte from 0x80 up could turn negative, pass
        // the ASCII test and miss the table. Byte 0x80 takes entry 0.
        const auto b = static_cast<unsigned char>(bytes[i]);
        text[i] = QChar(b < 0x80 ? char16_t(b) : upper[b - 0x80]);
    }
    return text;
}

int leadingInteger(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+')))
        negative = text[i++] == QLatin1Char('-');
    // Capping after each digit keeps the next multiplication well inside 64 bits, so an overlong
    // number ends at the largest int. Reading stops at the first other character: "12.50" gives 12
    // and "1,200" gives 1.
    qint64 value = 0;
    for (; i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9'); ++i)
        value = std::min<qint64>(value * 10 + (text[i].unicode() - '0'), std::numeric_limits<int>::max());
    return int(negative ? -value : value);
}

QuoteAnswer readQuoteAnswer(const QString& html)
{
    QuoteAnswer answer;
    const qsizetype first = html.indexOf(kMarker);
    const QString head = first < 0 ? html : html.left(first);
    // Only the text before the first marker is searched, or all of it when there is none.
    // "Automated" wins over "Blind", and with neither the form stays Upload.
    if (head.contains(QLatin1String("Automated"))) {
        answer.form = SecondForm::Automated;
    } else if (head.contains(QLatin1String("Blind"))) {
        answer.form = SecondForm::Private;
        answer.forgetGoodFile = true;
    }
    answer.localRepair = head.contains(QLatin1String("Local"));
    if (first >= 0) {
        const qsizetype from = first + kMarker.size();
        const qsizetype second = html.indexOf(kMarker, from);
        // Without a second marker the length -1 takes everything up to the end.
        const QString part = html.mid(from, second < 0 ? -1 : second - from);
        // The last dollar sign counts: "was $90, now $75" gives 75. With no sign, lastIndexOf
        // returns -1 and the part is read from its start. A marker without digits after it yields
        // a price of 0, not an empty one.
        answer.price = leadingInteger(part.mid(part.lastIndexOf(QLatin1Char('$')) + 1));
    }
    return answer;
}

QString quoteFailurePage(const QString& error)
{
    // Carries a marker like a real answer does. The error text is escaped because it lands inside
    // HTML.
    return QStringLiteral(
               "<html><head><style type='text/css'>body { font-family: 'Lucida Grande'; font-size: 13px; }</style>"
               "</head><body><h3>A connection could not be established at this time.</h3><!-- --><p>Please ensure "
               "your network connection is active.<br>Error: %1</p><p>The quotation could not be completed. You can "
               "try again or just send the Repair Request now.<br>If Internet is not available on this computer, "
               "learn how to <a href='./kestrova troubleshooting.html'>send it from another computer (Mac or "
               "PC)</a>.</p></body></html>")
        .arg(error.toHtmlEscaped());
}

QuoteClient::QuoteClient(QObject* parent) : QObject(parent), network_(new QNetworkAccessManager(this)) {}

bool QuoteClient::get(const QUrl& url)
{
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) ||
        url.host().isEmpty())
        return false;
    // True here means that an answer is on its way, but to the earlier URL; the new one is
    // dropped.
    if (reply_)
        return true;
    QNetworkRequest request(url);
    request.setTransferTimeout(kTimeoutMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    reply_ = network_->get(request);
    connect(reply_, &QNetworkReply::finished, this, &QuoteClient::finished);
    return true;
}

void QuoteClient::finished()
{
    QNetworkReply* reply = reply_;
    // Cleared before any signal goes out, so that a slot may call get() again at once and
    // pending() is already false.
    reply_ = nullptr;
    if (!reply)
        return;
    // The reply is still emitting its own signal here, so it may only be deleted once control is
    // back in the event loop.
    reply->deleteLater();
    // Qt reports HTTP statuses such as 404 as errors too, so the body of such a page is never read
    // as a quote.
    if (reply->error() != QNetworkReply::NoError) {
        // A time-out is reported as an operation cancelled by the transfer limit.
        const QString error = reply->error() == QNetworkReply::OperationCanceledError
                                  ? QStringLiteral("The request timed out.")
                                  : reply->errorString();
        emit failed(error);
        return;
    }
    emit answered(decodeMacRoman(reply->readAll()));
}

}  // namespace request
