/*
 * Finds the request's servers and support address. Each lookup goes through requestSetting, where
 * a stored default wins over the shipped "request.conf", even when it is empty.
 */
#include "request/RequestSettings.h"

#include "platform/foundation/Defaults.h"
#include "platform/foundation/Resources.h"

#include <QFile>
#include <QSettings>

namespace request {

QString requestSetting(const QString& name)
{
    if (defaults::contains(name))
        return defaults::stringForKey(name);
    const QString shipped = resources::pathForResource(QStringLiteral("request"), QStringLiteral("conf"));
    if (shipped.isEmpty())
        return {};
    return QSettings(shipped, QSettings::IniFormat).value(name).toString();
}

UploadTarget parseUploadTarget(const QString& text)
{
    QUrl url(text, QUrl::StrictMode);
    UploadTarget target;
    // The login is read out decoded, "p%40ss" as "p@ss", before setUserInfo strips it from the URL
    // that is kept.
    target.user = url.userName(QUrl::FullyDecoded);
    target.password = url.password(QUrl::FullyDecoded);
    url.setUserInfo(QString());
    target.url = url;
    return target;
}

UploadTarget uploadTarget()
{
    // The upload address can hold a password, so the settings file is closed to other users first.
    keepSettingsPrivate();
    return parseUploadTarget(requestSetting(DefaultsKey::ftpURL));
}

QUrl quoteServer()
{
    return QUrl(requestSetting(key::quoteURL));
}

QString supportAddress()
{
    return requestSetting(key::supportAddress);
}

void keepSettingsPrivate()
{
    QSettings settings;
    // Writes out pending changes, so that the file exists before its permissions are set.
    settings.sync();
    if (QFile::exists(settings.fileName()))
        QFile::setPermissions(settings.fileName(), QFile::ReadOwner | QFile::WriteOwner);
}

}  // namespace request
