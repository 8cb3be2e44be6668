#pragma once
// What runs on behalf of one window, or of one diagnostic without a window: the
// children a stop or a quit must end, and the activities the user is told of.
// Registrations come from the analysis thread, the tools' threads and the
// interface thread alike, so every operation takes the list's lock.
#include "platform/foundation/Subprocess.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>

class TaskList {
public:
    // Whether `description` is one of the phrases that complete "Kestrova is
    // currently ..." (a tool's own name, "movieprobe 2", is not).
    static bool isUserPhrase(const QString& description);

    // A child (null: the window's one activity without a process, whose
    // description a later registration replaces), kept until remove().
    void add(const SubprocessPtr& process, const QString& description, const void* owner);
    void remove(const Subprocess* process);
    // Terminates the children of `owner` (null: of every owner) and forgets
    // their entries, and the activities' of that owner.
    void abort(const void* owner);

    // A task the user is told of is listed: closing or quitting asks first.
    bool hasUserTask() const;
    // The phrase of the first such task listed; empty when there is none.
    QString userDescription() const;
    bool hasDescription(const QString& description) const;
    // Every entry's description, in the order of registration.
    QStringList descriptions() const;
    // The same under each entry's printable key ("" for the activity without a process).
    QMap<QString, QString> byKey() const;

private:
    struct Entry {
        const Subprocess* key = nullptr;
        std::weak_ptr<Subprocess> process;
        QString description;
        const void* owner = nullptr;
    };
    mutable QMutex lock_;
    QList<Entry> entries_;
};
