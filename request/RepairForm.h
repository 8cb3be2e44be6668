#pragma once
// What the repair request's forms decide without any window: whether a form is
// complete enough to send, the repair information text that travels with it, the
// shape of a coupon code and the names of the uploaded files.
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace request {

// The second form of a request: chosen by the quote's answer, or the sample
// extraction's own.
enum class SecondForm { Upload, Automated, Private, Extract };

// The form controls that the repair information names, in tag order.
struct TagLabel {
    int tag;
    const char* label;
};
const QList<TagLabel>& labelledTags();

struct FormCheckInput {
    QString name;
    QString email;
    QString comments;
    SecondForm form = SecondForm::Upload;
    QString goodFileDescr;              // empty: no good file accepted
    std::optional<QString> brand;       // the engine's last brand finding
    QString mediaFound;                 // "Multiple", "NotIdentified" or the media's name
    std::function<std::optional<QVariantMap>(const QString&)> brandWithName;
};

struct FormCheck {
    bool ok = false;
    std::optional<QString> goodFileText;  // the new text of the field with tag 15
    std::optional<QString> hintImage;     // the good-file button's new image
};

bool hasEmailShape(const QString& email);
FormCheck checkUploadForm(const FormCheckInput& in);

// A coupon of valid shape sets a bit of the quote's flags; the server judges it.
bool verifyCouponSyntax(const QString& coupon);

// 36 characters, upper-case hexadecimal in groups of 8, 4, 4, 4 and 12.
QString uuid();

struct MachineFacts {
    QString version;      // the application's short version
    QString model;        // may be null
    QString arch;         // may be null
    QString osVersion;
    bool sectorSift = false;
    int priceQuote = 0;
    QDateTime date;
};

// Lines "Label - value" for the labelled tags present in `values` (a control
// that is missing from the forms has no line), then the six lines of facts.
QString repairInformation(const QMap<int, QString>& values, const MachineFacts& facts);

}  // namespace request
