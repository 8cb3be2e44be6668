#pragma once
// The history of diagnosed items: "history.plist" at the top of the Kestrova
// Folder and its copy in memory. Every change is written through at once.
#include "RecordKeys.h"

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

    QString filePath() const;
    // Reads the file again; what does not fit the layout of a case is left out.
    void refreshHistoryFromFile();
    // Writes the store in place of the file at once. On failure the store keeps
    // its content and *error says "Could not write history.plist".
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
    std::function<QString()> kestrovaFolder_;
    QList<QVariantMap> cases_;
};
