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

    // A search field holds tens of thousands of characters, and every word the
    // index is asked for costs time on every page that has the others: what is
    // searched is the query's first words, and a long word by its beginning.
    static constexpr int kMaxQueryWords = 16;
    static constexpr int kMaxWordLength = 64;

    // The pages holding every word of `query` (its first kMaxQueryWords), most
    // relevant first. The words are taken as words only: no operator of the
    // index's query language reaches it.
    QList<Hit> search(const QString& query);
    // What `search` asks the index for: each word quoted, a word cut at
    // kMaxWordLength characters as a prefix of the words it began. Empty: no word.
    static QString matchExpression(const QString& query);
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
