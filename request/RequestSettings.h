#pragma once
// Where the repair request goes: the user's settings, else the values shipped in
// the configuration file "request.conf" of the share folder. The settings file
// that may hold an account is kept private to the user.
#include <QString>
#include <QUrl>

namespace request {

namespace key {
inline const QString quoteURL = QStringLiteral("quoteURL");
// Refuse an upload that the server will not protect with TLS.
inline const QString UploadRequiresTLS = QStringLiteral("UploadRequiresTLS");
inline const QString supportAddress = QStringLiteral("supportAddress");
}  // namespace key

struct UploadTarget {
    QUrl url;  // without the account
    QString user;
    QString password;
    bool isValid() const { return url.isValid() && !url.host().isEmpty() && url.scheme() == QLatin1String("ftp"); }
};

// The settings' value, else the shipped one; null when neither has it.
QString requestSetting(const QString& name);
UploadTarget uploadTarget();
UploadTarget parseUploadTarget(const QString& url);
QUrl quoteServer();
QString supportAddress();
// Only the user may read or write the settings file (mode 0600).
void keepSettingsPrivate();

}  // namespace request
