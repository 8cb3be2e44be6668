/*
 * Keeps a list of running children and activities, each entry identified by its raw process
 * pointer and holding the child only weakly. Registering appends or updates an entry, removal goes
 * by pointer, and aborting goes by owner. The queries scan the same list, and a fixed phrase set
 * decides which descriptions count as user tasks.
 */
#include "engine/TaskList.h"

#include <QSet>

bool TaskList::isUserPhrase(const QString& description)
{
    static const QSet<QString> phrases = {
        QStringLiteral("extracting a sample"),
        QStringLiteral("patching a file"),
        QStringLiteral("preparing data"),
        QStringLiteral("uploading data"),
        QStringLiteral("extracting data"),
        QStringLiteral("analyzing compression rate of data"),
        QStringLiteral("looking for container structures"),
        QStringLiteral("parsing container structures"),
        QStringLiteral("searching media"),
        QStringLiteral("scanning a disk"),
        QStringLiteral("extracting clips"),
    };
    return phrases.contains(description);
}

void TaskList::add(const SubprocessPtr& process, const QString& description, const void* owner)
{
    QMutexLocker locker(&lock_);
    // A known pointer is updated in place and keeps its position. Null matches null, so two
    // registrations without a process leave one entry, with the second description and owner.
    for (Entry& e : entries_)
        if (e.key == process.get()) {
            e.process = process;
            e.description = description;
            e.owner = owner;
            return;
        }
    entries_.append(Entry{process.get(), process, description, owner});
}

void TaskList::remove(const Subprocess* process)
{
    QMutexLocker locker(&lock_);
    // The pointer is only compared, not dereferenced, so a child already destroyed can still be
    // removed.
    entries_.removeIf([process](const Entry& e) { return e.key == process; });
}

void TaskList::abort(const void* owner)
{
    QList<SubprocessPtr> ending;
    {
        QMutexLocker locker(&lock_);
        entries_.removeIf([&](const Entry& e) {
            if (owner && e.owner != owner)
                return false;
            // An expired or null process yields nothing to terminate, yet its entry still goes.
            // The strong reference keeps a live child valid until terminate() below.
            if (SubprocessPtr p = e.process.lock())
                ending.append(p);
            return true;
        });
    }
    // Outside the lock: a child's end may register or remove another entry.
    for (const SubprocessPtr& p : ending)
        p->terminate();
}

bool TaskList::hasUserTask() const
{
    return !userDescription().isEmpty();
}

QString TaskList::userDescription() const
{
    QMutexLocker locker(&lock_);
    for (const Entry& e : entries_)
        if (isUserPhrase(e.description))
            return e.description;
    return QString();
}

bool TaskList::hasDescription(const QString& description) const
{
    QMutexLocker locker(&lock_);
    for (const Entry& e : entries_)
        if (e.description == description)
            return true;
    return false;
}

QStringList TaskList::descriptions() const
{
    QMutexLocker locker(&lock_);
    QStringList out;
    for (const Entry& e : entries_)
        out.append(e.description);
    return out;
}

QMap<QString, QString> TaskList::byKey() const
{
    QMutexLocker locker(&lock_);
    QMap<QString, QString> out;
    // A key of 0x1f0 prints as "Subprocess 0x1f0"; the map sorts by this text, not by
    // registration.
    for (const Entry& e : entries_)
        out.insert(e.key ? QStringLiteral("Subprocess 0x%1").arg(quintptr(e.key), 0, 16) : QString(), e.description);
    return out;
}
