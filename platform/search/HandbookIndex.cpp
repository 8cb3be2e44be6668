/*
 * Full-text search over a folder of HTML pages, kept in an SQLite FTS5 file. A search turns the
 * typed text into a match expression and, on first use, opens the index: the pages on disk are
 * summed up in a signature, and the tables are written anew unless the file already holds the same
 * one. All database work goes through one named connection owned by the object. Once the index
 * counts as ready, the pages are not compared again until a query fails.
 */
#include "platform/search/HandbookIndex.h"

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Resources.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QCoreApplication>
#include <QUuid>

namespace {

// Scripts and styles go first, contents included; with their tags already gone, their code would
// be indexed as words. Tags become spaces so that "<td>a</td><td>b</td>" gives "a b", not "ab".
QString plainText(QString html)
{
    static const QRegularExpression hidden(QStringLiteral("<(script|style)\\b.*?</\\1\\s*>"),
                                           QRegularExpression::CaseInsensitiveOption |
                                               QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    html.remove(hidden);
    html.replace(tag, QStringLiteral(" "));
    html.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    html.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    html.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    // Last of the entities, so that "&amp;lt;" ends as the text "&lt;" and is not decoded twice
    // into "<".
    html.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return html.simplified();
}

std::optional<QString> readPage(const QString& path)
{
    QFile f;
    if (!fsutil::openRegular(f, path))
        return std::nullopt;
    // Reads at most 8 MiB; a longer page is indexed by its beginning only.
    return QString::fromUtf8(f.read(8 << 20));
}

}  // namespace

// Touches no file; the database is opened by the first search that needs it. Qt keeps connections
// by name for the whole process, so a unique name keeps two indexes from replacing each other's.
HandbookIndex::HandbookIndex(const QString& guideFolder, const QString& indexFile)
    : guideFolder_(guideFolder), indexFile_(indexFile),
      connection_(QStringLiteral("handbook-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

HandbookIndex::~HandbookIndex()
{
    if (QSqlDatabase::contains(connection_)) {
        // The temporary handle is gone by the end of this statement, as removeDatabase() wants no
        // handle left in use. The false keeps a closed connection from being opened just to close
        // it.
        QSqlDatabase::database(connection_, false).close();
        QSqlDatabase::removeDatabase(connection_);
    }
}

HandbookIndex& HandbookIndex::shared()
{
    // Closed while the application still has its SQL driver.
    static HandbookIndex* index = [] {
        const QString home = resources::pathForResource(QStringLiteral("home"), QStringLiteral("html"),
                                                        QStringLiteral("FootageHandbook"));
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        QDir().mkpath(cache);
        auto* made = new HandbookIndex(QFileInfo(home).absolutePath(),
                                       fsutil::join(cache, QStringLiteral("handbook-index.sqlite")));
        // Runs as the application object is destroyed. The pointer stays null afterwards, so
        // shared() must not be called later than that.
        qAddPostRoutine([] { delete index; index = nullptr; });
        return made;
    }();
    return *index;
}

QString HandbookIndex::titleOf(const QString& html, const QString& fallback)
{
    const int open = html.indexOf(QLatin1String("<title>"));
    const int close = html.indexOf(QLatin1String("</title>"));
    // Covers a missing closing tag (-1) as well as one that comes too early. 7 is the length of
    // "<title>": in "<title>Cut</title>" open is 0 and close is 10, so 3 characters are taken from
    // position 7.
    if (open < 0 || close < open + 7)
        return fallback;
    const QString title = html.mid(open + 7, close - open - 7).trimmed();
    return title.isEmpty() ? fallback : title;
}

QStringList HandbookIndex::pages() const
{
    QStringList out;
    if (guideFolder_.isEmpty())
        return out;
    QDirIterator it(guideFolder_, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The extension exactly: "HTML" is no page of the guide.
        if (QFileInfo(path).suffix() == QLatin1String("html"))
            out.append(path);
    }
    // Directory order is not fixed; unsorted, the same pages could give a different signature.
    out.sort();
    return out;
}

QString HandbookIndex::signature() const
{
    QStringList parts;
    for (const QString& p : pages()) {
        const QFileInfo info(p);
        // Size and modification time stand in for the content, so checking the index reads no
        // page.
        parts.append(QStringLiteral("%1 %2 %3").arg(p).arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch()));
    }
    return parts.join(QLatin1Char('\n'));
}

bool HandbookIndex::open()
{
    const QString wanted = signature();
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            QSqlDatabase db = QSqlDatabase::contains(connection_) ? QSqlDatabase::database(connection_, false)
                                                                  : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
            db.setDatabaseName(indexFile_);
            if (db.open()) {
                QSqlQuery q(db);
                // The count is not looked at: running it shows that the pages table can be queried
                // too, not just meta. In a new file the first query fails, which leads to build().
                if (q.exec(QStringLiteral("SELECT value FROM meta WHERE key = 'pages'")) && q.next() &&
                    q.value(0).toString() == wanted && q.exec(QStringLiteral("SELECT count(*) FROM pages")))
                    return true;
                if (build(wanted))
                    return true;
            }
            qCWarning(kestrovaLog, "Search Index error: %s; the index is made anew",
                      qPrintable(db.lastError().text()));
            db.close();
        }
        // A damaged or foreign file: it goes, and a new one is made in its place.
        QFile::remove(indexFile_);
    }
    return false;
}

// Tables, rows and signature are committed in one transaction, so a half-filled index never passes
// for a current one. The signature was taken before the pages are read; a page edited meanwhile
// therefore mismatches at the next open().
bool HandbookIndex::build(const QString& signature)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    QSqlQuery q(db);
    if (!db.transaction())
        return false;
    const bool made = q.exec(QStringLiteral("DROP TABLE IF EXISTS pages")) && q.exec(QStringLiteral("DROP TABLE IF EXISTS meta")) &&
                      q.exec(QStringLiteral("CREATE VIRTUAL TABLE pages USING fts5(path UNINDEXED, title, body)")) &&
                      q.exec(QStringLiteral("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT)"));
    if (!made) {
        db.rollback();
        return false;
    }
    QSqlQuery add(db);
    add.prepare(QStringLiteral("INSERT INTO pages(path, title, body) VALUES (?, ?, ?)"));
    for (const QString& path : pages()) {
        const std::optional<QString> html = readPage(path);
        if (!html) {
            qCWarning(kestrovaLog, "Search Index error with %s", qPrintable(path));
            continue;
        }
        // Bound by position, in the column order of the INSERT. Unreadable pages are skipped
        // before this point, so no stray value shifts the next row.
        add.addBindValue(path);
        add.addBindValue(titleOf(*html, QFileInfo(path).completeBaseName()));
        add.addBindValue(plainText(*html));
        if (!add.exec())
            qCWarning(kestrovaLog, "Search Index error with %s", qPrintable(path));
    }
    QSqlQuery meta(db);
    meta.prepare(QStringLiteral("INSERT INTO meta(key, value) VALUES ('pages', ?)"));
    meta.addBindValue(signature);
    if (!meta.exec() || !db.commit()) {
        db.rollback();
        return false;
    }
    ++builds_;
    return true;
}

QString HandbookIndex::matchExpression(const QString& query)
{
    // Words only, each quoted: what a user types never becomes query syntax.
    static const QRegularExpression word(QStringLiteral("[\\p{L}\\p{N}]+"));
    QStringList terms;
    // Words past kMaxQueryWords are dropped. Terms joined by a space must all match: cut & trim
    // becomes "cut" "trim".
    for (auto it = word.globalMatch(query); it.hasNext() && terms.size() < kMaxQueryWords;) {
        const QString w = it.next().captured(0);
        if (w.size() <= kMaxWordLength) {
            terms.append(QLatin1Char('"') + w + QLatin1Char('"'));
            continue;
        }
        // Never half a character: a letter beyond the first plane is two units.
        const qsizetype cut = w.at(kMaxWordLength - 1).isHighSurrogate() ? kMaxWordLength - 1 : kMaxWordLength;
        // The star makes this a prefix search, so the shortened word still finds the full one.
        terms.append(QLatin1Char('"') + w.left(cut) + QStringLiteral("\" *"));
    }
    return terms.join(QLatin1Char(' '));
}

QList<HandbookIndex::Hit> HandbookIndex::search(const QString& query)
{
    QList<Hit> out;
    const QString expression = matchExpression(query);
    // Text without a letter or digit ends here, before the index is opened.
    if (expression.isEmpty())
        return out;
    if (!ready_)
        ready_ = open();
    if (!ready_)
        return out;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // The weights follow the column order: path counts nothing, title ten times as much as body.
    // bm25() is lower for better matches, so ascending order puts the best first, and the sign is
    // flipped below to make a higher score better.
    q.prepare(QStringLiteral("SELECT path, title, bm25(pages, 0.0, 10.0, 1.0) AS r FROM pages WHERE pages MATCH ? "
                             "ORDER BY r"));
    q.addBindValue(expression);
    if (!q.exec()) {
        qCWarning(kestrovaLog, "Search Index error: %s", qPrintable(q.lastError().text()));
        ready_ = false;  // looked at again, and made anew if need be, at the next search
        return out;
    }
    while (q.next())
        out.append(Hit{q.value(0).toString(), q.value(1).toString(), -q.value(2).toDouble()});
    return out;
}
