#include "History.h"

#include "FileSystem.h"
#include "Log.h"
#include "PropertyList.h"

#include <QDateTime>
#include <algorithm>
#include <cstdlib>

namespace {
// "2026-12-18 16:40:00 +0100"
QString dateDescription(const QDateTime& when)
{
    const int offset = when.offsetFromUtc() / 60;
    const int a = std::abs(offset);
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) +
           QString::asprintf("%c%02d%02d", offset < 0 ? '-' : '+', a / 60, a % 60);
}
}  // namespace

HistoryStore::HistoryStore(std::function<QString()> kestrovaFolder) : kestrovaFolder_(std::move(kestrovaFolder)) {}

QString HistoryStore::filePath() const
{
    const QString folder = kestrovaFolder_ ? kestrovaFolder_() : QString();
    return folder.isEmpty() ? QString() : fsutil::join(folder, QStringLiteral("history.plist"));
}

std::optional<QVariantMap> HistoryStore::checkedCase(const QVariant& value)
{
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap c = value.toMap();
    for (const QString& key : {HistoryFileKey, HistoryVersionKey, HistoryTimeKey, HistoryCasesKey})
        if (c.value(key).typeId() != QMetaType::QString)
            return std::nullopt;
    if (c.value(HistoryFileKey).toString().isEmpty() || c.value(HistoryFindingsKey).typeId() != QMetaType::QVariantList)
        return std::nullopt;
    return c;
}

void HistoryStore::refreshHistoryFromFile()
{
    cases_.clear();
    const QString path = filePath();
    if (path.isEmpty() || !fsutil::exists(path))
        return;
    QString error;
    const QVariant top = plist::readFile(path, &error);
    if (top.typeId() != QMetaType::QVariantMap) {
        qCWarning(kestrovaLog, "history.plist is not readable, the history starts empty: %s", qPrintable(error));
        return;
    }
    const QVariant list = top.toMap().value(HistoryCasesKey);
    if (list.typeId() != QMetaType::QVariantList)
        return;
    int skipped = 0;
    for (const QVariant& entry : list.toList()) {
        if (const auto c = checkedCase(entry))
            cases_.append(*c);
        else
            ++skipped;
    }
    if (skipped)
        qCWarning(kestrovaLog, "history.plist: %d entries that are no case were left out", skipped);
}

bool HistoryStore::flushHistory(QString* error)
{
    QVariantList list;
    for (const QVariantMap& c : cases_)
        list.append(c);
    const QString path = filePath();
    QString why;
    if (path.isEmpty() || !plist::writeFile(path, QVariantMap{{HistoryCasesKey, list}}, &why)) {
        qCCritical(kestrovaLog, "Could not write history.plist: %s", qPrintable(why));
        if (error)
            *error = QStringLiteral("Could not write history.plist");
        return false;
    }
    return true;
}

bool HistoryStore::addCaseToHistory(const QString& brokenFile, const QString& repairFolder,
                                    const QVariantList& findings, QString* error)
{
    if (brokenFile.isEmpty() || repairFolder.isEmpty())
        return true;
    QVariantMap c{{HistoryFileKey, brokenFile},
                  {HistoryFindingsKey, findings},
                  {HistoryVersionKey, QStringLiteral("Case-1")},
                  {HistoryTimeKey, dateDescription(QDateTime::currentDateTime())},
                  {HistoryCasesKey, repairFolder}};
    // Only what a file of this program could hold is kept, so that it reads back.
    QString why;
    if (plist::serialize(c, &why).isEmpty()) {
        qCWarning(kestrovaLog, "A case that cannot be stored was not recorded: %s", qPrintable(why));
        return true;
    }
    int index = -1;
    if (historyCaseWithPath(brokenFile, &index))
        cases_[index] = c;
    else
        cases_.append(c);
    return flushHistory(error);
}

std::optional<QVariantMap> HistoryStore::historyCaseWithPath(const QString& path, int* index) const
{
    for (int i = 0; i < cases_.size(); ++i) {
        if (cases_[i].value(HistoryFileKey).toString() == path) {
            if (index)
                *index = i;
            return cases_[i];
        }
    }
    return std::nullopt;
}

std::optional<QVariantMap> HistoryStore::historyAtIndex(int index) const
{
    if (index < 0 || index >= cases_.size())
        return std::nullopt;
    return cases_[index];
}

QVariantList HistoryStore::allCases() const
{
    QVariantList out;
    for (const QVariantMap& c : cases_)
        out.append(c);
    return out;
}

bool HistoryStore::removeFromHistory(QList<int> indexes, QString* error)
{
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    int removed = 0;
    for (const int i : indexes) {
        const int at = i - removed;
        if (at < 0 || at >= cases_.size())
            continue;
        cases_.removeAt(at);
        ++removed;
    }
    return flushHistory(error);
}

int HistoryStore::nextAvailableDiscriminator(const QStringList& taken)
{
    int n = 1;
    while (taken.contains(QString::number(n)))
        ++n;
    return n;
}

QString HistoryStore::readableSize(qint64 bytes)
{
    if (bytes < 1073741824LL)
        return QStringLiteral("%1 MB").arg(bytes / 1048576 + 1);
    return QString::asprintf("%.2f GB", double(bytes) / 1073741824.0);
}
