/*
 * Reads and writes persistent preferences through a short-lived QSettings object made for each
 * call, so no state is held here; the typed readers share one lookup, and the writers sync before
 * returning.
 */
#include "platform/foundation/Defaults.h"

#include <QSettings>

namespace {
QSettings settings()
{
    return QSettings(QStringLiteral("Kestrova"), QStringLiteral("Kestrova"));
}
}  // namespace

namespace defaults {

bool contains(const QString& key)
{
    return settings().contains(key);
}

QVariant object(const QString& key)
{
    return settings().value(key);
}

bool boolForKey(const QString& key)
{
    const QVariant v = object(key);
    if (!v.isValid())
        return false;
    // Values typed by hand in the settings file arrive as text.
    if (v.metaType().id() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        // Text such as "no" or "off" parses to 0 and so is false, where QVariant's own toBool
        // would give true; " Yes " and "2" are true.
        return s == QLatin1String("true") || s == QLatin1String("yes") || s.toLongLong() != 0;
    }
    return v.toBool();
}

QString stringForKey(const QString& key)
{
    return object(key).toString();
}

qint64 integerForKey(const QString& key)
{
    return object(key).toLongLong();
}

void setObject(const QString& key, const QVariant& value)
{
    QSettings s = settings();
    s.setValue(key, value);
    s.sync();
}

void remove(const QString& key)
{
    QSettings s = settings();
    // Removing a key also removes its subkeys, those that begin with the key and a slash.
    s.remove(key);
    s.sync();
}

}  // namespace defaults
