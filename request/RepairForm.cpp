/*
 * Judges and words a repair request from the values passed in, changing no state of its own.
 * checkUploadForm combines hasEmailShape with brand records fetched through the caller's callback
 * to settle whether the form may be sent and what its good-file field says. repairInformation
 * turns control values and machine facts into labelled lines, in the order labelledTags gives.
 */
#include "request/RepairForm.h"

#include <QStringList>
#include <QUuid>

namespace request {

const QList<TagLabel>& labelledTags()
{
    static const QList<TagLabel> tags{{3, "Name"},      {4, "Email"},     {5, "Audio"},   {6, "Video"},
                                      {7, "Multiple"},  {8, "Quality"},   {9, "Device"},  {10, "Last"},
                                      {11, "Comments"}, {17, "Urgent"},   {19, "Privacy"}, {22, "Coupon"}};
    return tags;
}

bool hasEmailShape(const QString& email)
{
    const QStringList parts = email.split(QLatin1Char('@'));
    if (parts.size() != 2 || parts[0].isEmpty() || parts[1].size() <= 3)
        return false;
    const QStringList domain = parts[1].split(QLatin1Char('.'));
    return domain.size() >= 2 && domain[domain.size() - 1].size() > 1 && domain[domain.size() - 2].size() > 1;
}

namespace {
const QString kNeedGoodFile = QStringLiteral("needGoodFile");

bool recordAsksForGoodFile(const FormCheckInput& in, const QString& name)
{
    if (!in.brandWithName)
        return false;
    const std::optional<QVariantMap> record = in.brandWithName(name);
    // An unknown name, like a missing callback, asks for nothing, and the key counts by being
    // there, whatever its value.
    return record && record->contains(kNeedGoodFile);
}
}  // namespace

// The cases run from strict to lenient and the first that fits returns. A bad name or email leaves
// both optionals empty, so the caller gets no new text or image.
FormCheck checkUploadForm(const FormCheckInput& in)
{
    FormCheck out;
    if (in.name.size() < 2 || !hasEmailShape(in.email))
        return out;
    if (in.form == SecondForm::Automated || in.form == SecondForm::Extract) {
        out.ok = true;
        return out;
    }
    if (in.form == SecondForm::Private && in.goodFileDescr.isEmpty()) {
        out.goodFileText = QStringLiteral(
            "Please choose a good movie recorded with the same settings as the damaged one. This movie will be seen "
            "by the repair technician, and used to develop the repair kit. We prefer short movies (50 to "
            "100MB).\n\nNo data from the damaged file you want to keep private will be sent.");
        return out;
    }
    out.hintImage = QStringLiteral("NewHintFile");
    if (!in.goodFileDescr.isEmpty()) {
        QString text = in.goodFileDescr;
        // Moves a bracketed part onto its own line: "clip.mov [HD]" becomes "clip.mov" above
        // "[HD]".
        text.replace(QStringLiteral(" ["), QStringLiteral("\n["));
        if (in.form == SecondForm::Private)
            text.prepend(QStringLiteral("This movie will be used to develop the Repair Kit.\n"));
        out.goodFileText = text;
        out.ok = true;
        return out;
    }
    out.goodFileText = QStringLiteral("Please choose a good movie recorded with the same settings as the damaged one. "
                                      "If you cannot provide such file, explain why with a comment below.");
    // A known brand whose record does not ask for a good file is enough. One that does ask falls
    // through, and the media found can still lift the demand.
    if (in.brand && !recordAsksForGoodFile(in, *in.brand)) {
        out.ok = true;
        return out;
    }
    if (in.mediaFound != QLatin1String("Multiple") && in.mediaFound != QLatin1String("NotIdentified") &&
        !recordAsksForGoodFile(in, in.mediaFound)) {
        out.ok = true;
        return out;
    }
    // Neither brand nor media lifted the demand, so a comment has to stand in for the good file.
    out.hintImage = QStringLiteral("MandatoryHintFile");
    out.ok = !in.comments.isEmpty();
    return out;
}

bool verifyCouponSyntax(const QString& coupon)
{
    if (coupon.isEmpty() || !QStringLiteral("SMD").contains(coupon[0]))
        return false;
    // Ten characters, a dash, then at least two more: "S123456789-12" is the shortest form that
    // passes. Lower-case letters fail below.
    if (coupon.size() < 13 || coupon[10] != QLatin1Char('-'))
        return false;
    static const QString allowed = QStringLiteral("ABCDEFGHIJKLMNOPQRST0123456789-");
    for (QChar c : coupon)
        if (!allowed.contains(c))
            return false;
    return true;
}

QString uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString repairInformation(const QMap<int, QString>& values, const MachineFacts& facts)
{
    QString text;
    for (const TagLabel& t : labelledTags()) {
        // Label and value go in through a single arg call, so a "%1" typed into a control stays as
        // typed.
        const auto it = values.find(t.tag);
        if (it != values.end())
            text += QStringLiteral("%1 - %2\n").arg(QLatin1String(t.label), *it);
    }
    const QDateTime date = facts.date.isValid() ? facts.date : QDateTime::currentDateTime();
    // Year-month-day, time and the zone's offset, as "2026-12-19 10:05:00 +0100".
    const int seconds = date.offsetFromUtc();
    // The sign is taken apart from the digits, which use the absolute value: -12600 seconds give
    // "-", 3 hours and 30 minutes, so "-0330".
    const QString offset = QStringLiteral("%1%2%3")
                 .arg(seconds < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                 .arg(qAbs(seconds) / 3600, 2, 10, QLatin1Char('0'))
                 .arg(qAbs(seconds) % 3600 / 60, 2, 10, QLatin1Char('0'));
    text += QStringLiteral("Version - %1\n").arg(facts.version);
    text += QStringLiteral("Date - %1 %2\n").arg(date.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), offset);
    text += QStringLiteral("Model - %1 %2\n").arg(facts.model, facts.arch);
    text += QStringLiteral("OS Version - %1\n").arg(facts.osVersion);
    text += QStringLiteral("SectorSift - %1\n").arg(facts.sectorSift ? 1 : 0);
    text += QStringLiteral("Quote - %1\n").arg(facts.priceQuote);
    return text;
}

}  // namespace request
