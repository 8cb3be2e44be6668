#include "app/History.h"

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

#include <QDateTime>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
// "2026-12-18 16:40:00 +0100"
QString dateDescription(const QDateTime& when)
{
    const int offset = when.offsetFromUtc() / 60;
    const int a = std::abs(offset);
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) +
           QString::asprintf("%c%02d%02d", offset < 0 ? '-' : '+', a / 60, a % 60);
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// One writer at a time across instances: an exclusive advisory lock on
// "history.plist.lock" beside the file, released when the descriptor closes.
// flock, not fcntl: two stores of one process must exclude each other too. The
// lock file stays; removing it would let a waiting writer lock a file that is gone.
class HistoryLock {
public:
    explicit HistoryLock(const QString& historyPath)
    {
        // Never through a link, and a FIFO planted at the name does not block the open.
        fd_ = ::open(QFile::encodeName(historyPath + QStringLiteral(".lock")).constData(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            why_ = fd_ < 0 ? systemError() : QStringLiteral("history.plist.lock is no regular file");
            release();
            return;
        }
        // A bounded wait: an instance that hangs holding the lock must not hang this one.
        constexpr int stepMs = 2;
        for (int waited = 0;; waited += stepMs) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
                return;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                why_ = systemError();
                break;
            }
            if (waited >= HistoryStore::kLockWaitMs) {
                why_ = QStringLiteral("another Kestrova holds history.plist.lock");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
        }
        release();
    }
    ~HistoryLock() { release(); }
    HistoryLock(const HistoryLock&) = delete;
    HistoryLock& operator=(const HistoryLock&) = delete;

    bool held() const { return fd_ >= 0; }
    QString why() const { return why_; }

private:
    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    QString why_;
};

// What reading the file gave: its cases (none for a missing file), a file that
// holds no usable history (too large, or no history at all: kept aside, never
// overwritten), or a file that could not be read now (left alone).
struct FileCases {
    enum { Read, Unusable, Failed } outcome = Read;
    QList<QVariantMap> cases;
    QString why;
    QString asideName;  // for an unusable file: the name it is kept under
};

FileCases readCases(const QString& path)
{
    FileCases out;
    QFile file;
    if (!fsutil::openRegular(file, path)) {
        if (errno != ENOENT) {
            out.outcome = FileCases::Failed;
            out.why = errno == EINVAL ? QStringLiteral("history.plist is no regular file") : systemError();
        }
        return out;
    }
    // Read one byte past the limit: the size may grow while it is read.
    const QByteArray bytes = file.size() > HistoryStore::kMaxFileBytes ? QByteArray()
                                                                       : file.read(HistoryStore::kMaxFileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        out.outcome = FileCases::Failed;
        out.why = file.errorString();
        return out;
    }
    if (file.size() > HistoryStore::kMaxFileBytes || bytes.size() > HistoryStore::kMaxFileBytes) {
        out.outcome = FileCases::Unusable;
        out.why = QStringLiteral("history.plist is larger than %1 MiB").arg(HistoryStore::kMaxFileBytes >> 20);
        out.asideName = QStringLiteral("too-large");
        return out;
    }
    QString why;
    const QVariant top = plist::parse(bytes, &why);
    const QVariant list = top.toMap().value(HistoryCasesKey);
    if (top.typeId() != QMetaType::QVariantMap || (list.isValid() && list.typeId() != QMetaType::QVariantList)) {
        out.outcome = FileCases::Unusable;
        out.why = QStringLiteral("history.plist holds no history: %1")
                      .arg(why.isEmpty() ? QStringLiteral("no list of cases") : why);
        out.asideName = QStringLiteral("damaged");
        return out;
    }
    int skipped = 0;
    for (const QVariant& entry : list.toList()) {
        if (const auto c = HistoryStore::checkedCase(entry))
            out.cases.append(*c);
        else
            ++skipped;
    }
    if (skipped)
        qCWarning(kestrovaLog, "history.plist: %d entries that are no case were left out", skipped);
    return out;
}

// Under the lock: an unusable history file moves to a free name beside it
// ("history.plist.too-large", "history.plist.too-large-2", ...), so that the
// history can start afresh without destroying what the file holds.
bool keepAside(const QString& path, const FileCases& read)
{
    for (int n = 1; n <= 100; ++n) {
        const QString aside = path + QLatin1Char('.') + read.asideName + (n > 1 ? QStringLiteral("-%1").arg(n) : QString());
        if (fsutil::kindOf(aside, false) != fsutil::FileKind::Missing)
            continue;
        if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) != 0)
            break;
        qCWarning(kestrovaLog, "%s: the history starts empty; the file is kept as %s", qPrintable(read.why),
                  qPrintable(aside));
        return true;
    }
    qCWarning(kestrovaLog, "%s and could not be kept aside: %s", qPrintable(read.why), qPrintable(systemError()));
    return false;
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

void HistoryStore::apply(QList<QVariantMap>& cases, const Change& change)
{
    const QString item = change.theCase.value(HistoryFileKey).toString();
    for (int i = 0; i < cases.size(); ++i) {
        if (cases[i].value(HistoryFileKey).toString() != item)
            continue;
        if (change.add)
            cases[i] = change.theCase;
        // Only the very case seen here: a newer one for the same item, recorded
        // by another instance since, stays.
        else if (plist::serialize(cases[i]) == plist::serialize(change.theCase))
            cases.removeAt(i);
        return;
    }
    if (change.add)
        cases.append(change.theCase);
}

void HistoryStore::refreshHistoryFromFile()
{
    const QString path = filePath();
    FileCases read;
    if (!path.isEmpty()) {
        // Unlocked: the file is only ever replaced whole. A file to keep aside is
        // moved under the lock, once read again there.
        read = readCases(path);
        if (read.outcome == FileCases::Unusable) {
            const HistoryLock lock(path);
            if (lock.held() && (read = readCases(path)).outcome == FileCases::Unusable)
                keepAside(path, read);
            else if (!lock.held())
                qCWarning(kestrovaLog, "%s: the history starts empty", qPrintable(read.why));
        }
        if (read.outcome == FileCases::Failed)
            qCWarning(kestrovaLog, "history.plist is not readable, the history starts empty: %s", qPrintable(read.why));
    }
    QList<QVariantMap> cases = read.outcome == FileCases::Read ? read.cases : QList<QVariantMap>();
    for (const Change& change : std::as_const(unwritten_))
        apply(cases, change);
    cases_ = cases;
}

bool HistoryStore::flushHistory(QString* error)
{
    const QString path = filePath();
    QString why = QStringLiteral("no Kestrova Folder");
    QList<QVariantMap> merged;
    bool written = false;
    if (!path.isEmpty()) {
        const HistoryLock lock(path);
        FileCases read;
        if (!lock.held())
            why = lock.why();
        else if ((read = readCases(path)).outcome == FileCases::Failed ||
                 (read.outcome == FileCases::Unusable && !keepAside(path, read)))
            why = read.why;  // a file that could not be read is never written over
        else {
            merged = read.cases;
            for (const Change& change : std::as_const(unwritten_))
                apply(merged, change);
            QVariantList list;
            for (const QVariantMap& c : std::as_const(merged))
                list.append(c);
            const QByteArray bytes = plist::serialize(QVariantMap{{HistoryCasesKey, list}}, &why);
            if (bytes.size() > kMaxFileBytes)
                why = QStringLiteral("it would be larger than %1 MiB; remove old cases from the history")
                          .arg(kMaxFileBytes >> 20);
            else if (!bytes.isEmpty() && !fsutil::replaceFile(path, bytes, 0600, true))
                why = systemError();
            else
                written = !bytes.isEmpty();
        }
    }
    if (!written) {
        qCCritical(kestrovaLog, "Could not write history.plist: %s", qPrintable(why));
        if (error)
            *error = QStringLiteral("Could not write history.plist");
        return false;
    }
    cases_ = merged;
    unwritten_.clear();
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
    const Change change{true, c};
    apply(cases_, change);
    unwritten_.append(change);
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
        unwritten_.append(Change{false, cases_.takeAt(at)});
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
