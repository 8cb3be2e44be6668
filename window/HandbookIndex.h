#pragma once
// The full-text index over the Footage Handbook's pages, an SQLite FTS5 table in
// a file of its own. It is built on first use, built again when the pages change,
// and a damaged file is replaced by a new one.
#include <QList>
#include <QString>

class HandbookIndex {
public:
    struct Hit {
        QString path;
        QString title;
        double score = 0;  // higher is more relevant
    };

    // Pages: the files under `guideFolder` whose extension is exactly "html".
    HandbookIndex(const QString& guideFolder, const QString& indexFile);
    ~HandbookIndex();
    HandbookIndex(const HandbookIndex&) = delete;
    HandbookIndex& operator=(const HandbookIndex&) = delete;

    // The pages holding every word of `query`, most relevant first. The words are
    // taken as words only: no operator of the index's query language reaches it.
    QList<Hit> search(const QString& query);
    // How many times this object filled the index (for the tests and the log).
    int builds() const { return builds_; }

    // The index of the shipped guide, in the user's cache folder.
    static HandbookIndex& shared();
    static QString titleOf(const QString& html, const QString& fallback);

private:
    bool open();
    bool build(const QString& signature);
    QString signature() const;
    QStringList pages() const;

    QString guideFolder_;
    QString indexFile_;
    QString connection_;
    bool ready_ = false;
    int builds_ = 0;
};
