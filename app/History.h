#pragma once
// The history of diagnosed items: "history.plist" at the top of the Kestrova
// Folder and its copy in memory. Every change is written through at once.
//
// Several instances (two sessions of one user, or more stores in one process)
// may share the file. Each write takes an advisory lock on "history.plist.lock"
// beside it, reads the file again, applies only this store's own changes to
// what it finds, and puts the result in place through a rename: a case that
// another instance added or removed meanwhile stays added or removed.
#include "platform/foundation/RecordKeys.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <optional>


class HistoryStore {
public:
    // `kestrovaFolder` answers the folder at the time of each read or write.
    explicit HistoryStore(std::function<QString()> kestrovaFolder);

    // A history file larger than this is not read: parsed, it would take several
    // times its size in memory. It is kept aside and the history starts empty.
    static constexpr qint64 kMaxFileBytes = qint64(8) << 20;
    // How long a change waits for another instance to finish its own.
    static constexpr int kLockWaitMs = 5000;

    QString filePath() const;
    // Reads the file again; what does not fit the layout of a case is left out.
    // Changes not yet written stay applied.
    void refreshHistoryFromFile();
    // Merges this store's unwritten changes into the file at once, and the file's
    // cases into the store. On failure the store keeps its content and the
    // changes, and *error says "Could not write history.plist".
    bool flushHistory(QString* error = nullptr);

    // Records the case of an item; a case for the same item is replaced where it
    // stands. Nothing is recorded without a path, findings or a repair subfolder.
    // Answers false only when the write failed.
    bool addCaseToHistory(const QString& brokenFile, const QString& repairFolder, const QVariantList& findings,
                          QString* error = nullptr);
    std::optional<QVariantMap> historyCaseWithPath(const QString& path, int* index = nullptr) const;
    int historyCount() const { return int(cases_.size()); }
    std::optional<QVariantMap> historyAtIndex(int index) const;
    QVariantList allCases() const;
    bool removeFromHistory(QList<int> indexes, QString* error = nullptr);

    // The smallest n >= 1 whose decimal text is not among `taken`.
    static int nextAvailableDiscriminator(const QStringList& taken);
    static QString readableSize(qint64 bytes);
    // A case read back: the map when every key holds a value of its type.
    static std::optional<QVariantMap> checkedCase(const QVariant& value);

private:
    // One change of this store, replayed on the file's cases at every write
    // until it is written: a case recorded, or the case seen here removed.
    struct Change {
        bool add;
        QVariantMap theCase;
    };
    static void apply(QList<QVariantMap>& cases, const Change& change);

    std::function<QString()> kestrovaFolder_;
    QList<QVariantMap> cases_;
    QList<Change> unwritten_;
};
