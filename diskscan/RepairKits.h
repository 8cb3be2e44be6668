#pragma once
// What a repair kit's news mean for a clip: the checks a news must pass, the
// progress it gives, and the repair session a completion adds to the clip record.
// No bus and no window here: the news come in as plain dictionaries.
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

namespace repairkits {

// A news that passed every check. Files hold "durationKey" (double),
// "repairedPathKey" (relative to `folder`) and, when given, "stillPathKey".
struct News {
    QString brokenFile;
    QString clipName;  // the last component of brokenFile
    float start = 0;
    float end = 0;
    float lastP = 0;
    QString kitDesc;
    QString folder;  // the Kestrova Folder, as the news named it
    QString info;
    QVariantList files;
    bool completion = false;  // the news carried "Files"
};

// The news, or nullopt with `why` (one line for the log). `kestrovaFolder` is the
// application's own folder: the news must name it, and every repaired movie must
// be a file that resolves inside it.
std::optional<News> readNews(const QVariantMap& info, const QString& kestrovaFolder, QString* why);

// Percent of the segment done, at least 1 (a first report of 0 shows as begun).
int progress(const News& news);
// 101 when the last line of "Info" begins with "Consistent", else 102.
int completionCode(const QString& info);
// Empty for a repair of the whole file, else "on segment [Start-lastP]%".
QString segmentText(const News& news);

// Pictures a repair session shows: the URLs the page loads them from.
struct Pictures {
    QString statusIcon;  // URL of the icon of the completion's code
    QString audioWave;   // URL shown for a movie without a still
    QString play;        // URL of the play badge
};
// The clip record with the completion's session: "repairedInfo" led by the new
// session's HTML, "Files" the news' files, the session appended to "RepairSessions".
// Every text of the news is escaped on its way into HTML.
QVariantMap withCompletion(const QVariantMap& clip, const News& news, int code, const Pictures& pictures,
                           const QString& date);

// The clip page's table of sessions, newest first; empty without sessions.
QString sessionsTable(const QVariantMap& clip);

// The page of a diagnosed file's repairs (a record made by withCompletion): its
// sessions' table and their movies, with `fileName` the file repaired.
QString repairedFilePage(const QVariantMap& record, const QString& fileName);

// Full paths of the movies of the clip's latest repair (its "Files"), under `folder`.
QStringList repairedMovies(const QVariantMap& clip, const QString& kestrovaFolder);

}  // namespace repairkits
