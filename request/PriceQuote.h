#pragma once
// The price quote: the request sent to the quote server, the reading of its
// answer, and the one request in flight.
#include "request/RepairForm.h"

#include <QByteArray>
#include <QObject>
#include <QNetworkReply>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;

namespace request {

// The values of one quote request, in the order they are sent.
struct QuoteQuery {
    int id = 0;            // character code of the login name's first character
    qint64 size = 0;       // the damaged file's size in MiB
    int audio = 0;
    int video = 0;
    int multiple = 0;
    int urgent = 0;
    QString media;
    bool everywhere = false;
    int privacy = 0;
    QString coupon;
    QString brand;
    int flags = 0;
};
// "/cgi-bin/quote.pl?id=..." with every text value percent-escaped.
QString quotePathAndQuery(const QuoteQuery& q);

// Bits of the quote flags.
enum QuoteFlag {
    AskedAgain = 1,
    ClipOfDiskScan = 2,
    CouponShape = 4,
    SentBefore = 8,
    PaidRepair = 16,
    SectorSiftUser = 32,
};
// The bits a quote adds from the settings and the coupon; `specificFlags` are
// the found media's own flags, shifted above the others.
int quoteFlagsFor(int flags, const QString& coupon, int specificFlags);

// The answer's bytes as the quote server sends them (Mac OS Roman).
QString decodeMacRoman(const QByteArray& bytes);

struct QuoteAnswer {
    SecondForm form = SecondForm::Upload;
    bool localRepair = false;
    bool forgetGoodFile = false;     // a private repair: the good file is chosen again
    std::optional<int> price;        // none when the answer has no marker
};
QuoteAnswer readQuoteAnswer(const QString& html);
// The page shown in the second form when the quote server could not be reached.
QString quoteFailurePage(const QString& error);

// The integer a text begins with, as the quote's price is read: blanks skipped,
// an optional sign, the digits; 0 when there are none.
int leadingInteger(const QString& text);

// One GET request at a time to the quote server, with a 10-second time-out.
class QuoteClient : public QObject {
    Q_OBJECT
public:
    explicit QuoteClient(QObject* parent = nullptr);
    static constexpr int kTimeoutMs = 10000;
    bool pending() const { return reply_ != nullptr; }
    // False, and nothing sent, when no request can be made of the URL (not an
    // http or https address). A request already pending is kept and nothing new is sent.
    bool get(const QUrl& url);

signals:
    // The decoded answer, possibly empty.
    void answered(const QString& text);
    void failed(const QString& error);

private:
    void finished();
    QNetworkAccessManager* network_;
    QPointer<QNetworkReply> reply_;
};

}  // namespace request
