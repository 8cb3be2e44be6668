/*
 * Checks the dictionary a repair kit sends, then turns a completed repair into a session of the
 * clip's record and the HTML that shows it. readNews is the gate: progress and withCompletion use
 * its result without testing it again, so a News has to come from there. withCompletion writes the
 * record that sessionsTable, repairedFilePage and repairedMovies read back later. HTML for the
 * movies is escaped while it is built, but a session's description is stored as plain lines and
 * escaped when the table is made.
 */
#include "diskscan/RepairKits.h"

#include "diskscan/Clips.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/RecordKeys.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <cmath>

namespace repairkits {

namespace {

// Numbers of the bus's number types; texts and the rest are none.
std::optional<double> number(const QVariant& v)
{
    static const QList<int> numeric = {QMetaType::Double,   QMetaType::Float,     QMetaType::Int,
                                       QMetaType::UInt,     QMetaType::LongLong,  QMetaType::ULongLong,
                                       QMetaType::Short,    QMetaType::UShort,    QMetaType::UChar};
    if (!numeric.contains(v.typeId()))
        return std::nullopt;
    return v.toDouble();
}

QString text(const QVariantMap& m, const QString& key)
{
    const QVariant v = m.value(key);
    // A missing key and a value of another type both come out empty, so callers need one test for
    // both.
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

// Whole-component containment of what the paths resolve to, links followed.
bool resolvesInside(const QString& path, const QString& folder)
{
    const QString file = QFileInfo(path).canonicalFilePath();
    const QString base = QFileInfo(folder).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist, so a missing file counts as
    // outside. The added slash keeps "/a/Kits2/x" from passing as inside "/a/Kits".
    return !file.isEmpty() && !base.isEmpty() && file.startsWith(base + QLatin1Char('/'));
}

// Why a repaired movie's entry is refused; empty when it is taken.
QString fileFault(const QVariant& entry, const QString& folder)
{
    if (entry.typeId() != QMetaType::QVariantMap)
        return QStringLiteral("an entry of Files is not a dictionary");
    const QVariantMap f = entry.toMap();
    const QString rel = text(f, QStringLiteral("repairedPathKey"));
    // Only a whole ".." component is refused: "a/../b.mov" fails, "take..2.mov" passes.
    if (rel.isEmpty() || QDir::isAbsolutePath(rel) || rel.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        return QStringLiteral("repairedPathKey is not a plain relative path");
    // The text test above cannot see links; this one resolves them, and also refuses a movie that
    // is not on disk.
    if (!resolvesInside(fsutil::join(folder, rel), folder))
        return QStringLiteral("repairedPathKey does not name a file inside the Kestrova Folder");
    const auto duration = number(f.value(QStringLiteral("durationKey")));
    // Zero is accepted on purpose: withCompletion shows such a movie as unplayable.
    if (!duration || !std::isfinite(*duration) || *duration < 0)
        return QStringLiteral("durationKey is not a duration");
    // The still is optional, but once the key is there it must hold a full path; a value that is
    // not a text reads as empty and is refused.
    if (f.contains(QStringLiteral("stillPathKey")) && !QDir::isAbsolutePath(text(f, QStringLiteral("stillPathKey"))))
        return QStringLiteral("stillPathKey is not a full path");
    return {};
}

// A value as a text for a script's string inside an HTML attribute: every
// character that could end either is written as a \u escape.
QString scriptString(const QString& s)
{
    QString out;
    for (const QChar c : s) {
        if (c.isLetterOrNumber() && c.unicode() < 128)
            out += c;
        else if (c == QLatin1Char(' ') || c == QLatin1Char('/') || c == QLatin1Char('.') || c == QLatin1Char('-') ||
                 c == QLatin1Char('_'))
            out += c;
        else
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return out;
}

// A text for an attribute in either quotes.
QString attribute(const QString& s)
{
    // toHtmlEscaped() leaves the apostrophe alone, yet the movie frame's src stands in single
    // quotes. The replacement has to come second, or the ampersand of its own entity would be
    // escaped too.
    return s.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#39;"));
}

QString fileUrl(const QString& path)
{
    // Full encoding turns a space into %20; attribute() then covers what a URL may still hold,
    // such as an ampersand or an apostrophe.
    return attribute(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded));
}

QString durationMark(double seconds)
{
    // 12.5 gives 12.5 followed by a double quote as the seconds mark, so the result needs escaping
    // before it goes into HTML.
    return QString::number(seconds) + QLatin1Char('"');
}

}  // namespace

std::optional<News> readNews(const QVariantMap& info, const QString& kestrovaFolder, QString* why)
{
    // Each failed check leaves through here, so the caller gets one reason, that of the first
    // failure, and no half-filled News. A null `why` is allowed.
    const auto refuse = [why](const QString& reason) {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    News n;
    n.brokenFile = text(info, QStringLiteral("BrokenFile"));
    n.clipName = fsutil::lastPathComponent(n.brokenFile);
    if (!clips::isValidClipName(n.clipName))
        return refuse(QStringLiteral("BrokenFile names no clip"));
    const QString folder = text(info, QStringLiteral("KestrovaFolder"));
    const QString own = QFileInfo(kestrovaFolder).canonicalFilePath();
    // Resolved paths are compared, so the news may name the folder through a link. An unresolvable
    // own folder refuses every news, as two empty paths would otherwise match.
    if (folder.isEmpty() || own.isEmpty() || QFileInfo(folder).canonicalFilePath() != own)
        return refuse(QStringLiteral("KestrovaFolder is not this application's Kestrova Folder"));
    n.folder = folder;
    const auto start = number(info.value(QStringLiteral("Start")));
    const auto end = number(info.value(QStringLiteral("End")));
    const auto lastP = number(info.value(QStringLiteral("lastP")));
    // An absent number, a NaN and an infinity all fail here, so the conversions to float below
    // work on values from 0 to 100.
    const auto percent = [](const std::optional<double>& v) { return v && std::isfinite(*v) && *v >= 0 && *v <= 100; };
    if (!percent(start) || !percent(end) || !percent(lastP))
        return refuse(QStringLiteral("Start, End or lastP is not a percentage"));
    n.start = float(*start);
    n.end = float(*end);
    n.lastP = float(*lastP);
    // Tested after the narrowing to float: two doubles that differ too little become equal and are
    // refused here, which keeps the divisor in progress() above zero.
    if (!(n.end > n.start))
        return refuse(QStringLiteral("End is not after Start"));
    n.kitDesc = text(info, QStringLiteral("KitDesc"));
    n.info = text(info, QStringLiteral("Info"));
    if (info.contains(QStringLiteral("Files"))) {
        const QVariant files = info.value(QStringLiteral("Files"));
        // An empty list is a kit saying it could repair nothing: still the clip's completion.
        if (files.typeId() != QMetaType::QVariantList)
            return refuse(QStringLiteral("Files is not a list of repaired movies"));
        // One bad entry refuses the whole news; the list is taken over only after all its entries
        // have passed.
        for (const QVariant& f : files.toList())
            if (const QString fault = fileFault(f, folder); !fault.isEmpty())
                return refuse(fault);
        n.files = files.toList();
        n.completion = true;
    }
    return n;
}

int progress(const News& news)
{
    const float done = news.lastP - news.start;
    const float span = news.end - news.start;
    // Start 20, End 60 and lastP 40 give 20 * 100 / 40 = 50. The fraction is cut off, and a lastP
    // before Start turns negative and is raised to 1 below.
    const int percent = int(double(done) * 100 / double(span));
    return std::max(percent, 1);
}

int completionCode(const QString& info)
{
    // split() yields at least one element even for an empty text, so last() is valid. A line break
    // at the very end makes the last line empty, which gives 102.
    const QStringList lines = info.split(QLatin1Char('\n'));
    return lines.last().startsWith(QLatin1String("Consistent")) ? 101 : 102;
}

QString segmentText(const News& news)
{
    // lastP need not reach 100 exactly: 99.95 still counts as the whole file. Start 25 with lastP
    // 50 gives "on segment [25-50]%", whatever End is.
    if (news.end == 100 && news.start == 0 && news.lastP > 99.9f)
        return {};
    return QString::asprintf("on segment [%.0f-%.0f]%%", double(news.start), double(news.lastP));
}

QVariantMap withCompletion(const QVariantMap& clip, const News& news, int code, const Pictures& pictures,
                           const QString& date)
{
    QString segment = segmentText(news);
    QString movies;
    // The loop has to run before the heading and the description are built, because it adds to
    // `segment`, which both of them show.
    for (const QVariant& v : news.files) {
        const QVariantMap f = v.toMap();
        const QString rel = f.value(QStringLiteral("repairedPathKey")).toString();
        const QString full = fsutil::join(news.folder, rel);
        const double seconds = f.value(QStringLiteral("durationKey")).toDouble();
        const QString still = f.value(QStringLiteral("stillPathKey")).toString();
        if (seconds == 0)
            segment += QStringLiteral(" but bad file");
        const QString duration = seconds == 0 ? QStringLiteral("UNPLAYABLE")
                                              : QStringLiteral("Duration: ") + durationMark(seconds).toHtmlEscaped();
        const QString play = scriptString(full);
        // All values go in through one arg() call, which fills the places in a single pass, so a
        // "%1" in a file name stays as it is.
        movies += QStringLiteral("<div class=\"movie\"><img class=\"movie-frame\" src='%1' alt='Play' "
                                 "onclick=\"formAction('playbackButton','%2')\"><img class=\"play-icon\" src=\"%3\" "
                                 "alt=\"Play\" onclick=\"formAction('playbackButton','%2')\"><div "
                                 "class=\"movie-desc\">Name: <b>%4</b><br />in %5<br />%6 <span id=\"action\" "
                                 "onclick=\"formAction('revealButton','%2')\">Reveal in Finder</span></div></div>")
                      .arg(still.isEmpty() ? attribute(pictures.audioWave) : fileUrl(still), play, attribute(pictures.play),
                           rel.toHtmlEscaped(), news.folder.toHtmlEscaped(), duration);
    }
    const QString html = QStringLiteral("<hr><h3><img src=\"%1\"> %2 %3<br />Completed %4<br /></h3>")
                             .arg(attribute(pictures.statusIcon), news.kitDesc.toHtmlEscaped(), segment.toHtmlEscaped(),
                                  date.toHtmlEscaped()) +
                         movies;
    // The table shows the duration of the first movie alone, and 0 for a repair without movies.
    const double first = news.files.isEmpty() ? 0 : news.files.first().toMap().value(QStringLiteral("durationKey")).toDouble();
    // The order of these five lines is what sessionsTable relies on: kit, date, icon, duration,
    // segment.
    const QString descr = QStringLiteral("%1\n%2\n<img src=\"%3\">\n%4\n%5")
                              .arg(news.kitDesc, date, attribute(pictures.statusIcon), durationMark(first), segment);
    QVariantMap copy = clip;
    // New HTML goes in front, so the page reads newest first, whereas the sessions below are
    // appended and stored oldest first.
    copy.insert(clips::RepairedInfoKey, html + clip.value(clips::RepairedInfoKey).toString());
    // This replaces the list of the previous repair; earlier lists stay in their sessions.
    copy.insert(clips::RepairedFilesKey, news.files);
    QVariantList sessions = clip.value(clips::RepairSessionsKey).toList();
    sessions.append(QVariantMap{{QStringLiteral("Files"), news.files},
                                {QStringLiteral("RepairSessionDescr"), descr},
                                {FindingStatusKey, code}});
    copy.insert(clips::RepairSessionsKey, sessions);
    return copy;
}

QString sessionsTable(const QVariantMap& clip)
{
    const QVariantList sessions = clip.value(clips::RepairSessionsKey).toList();
    if (sessions.isEmpty())
        return {};
    // The third line is the status icon's tag as this program wrote it; any
    // other text in any line is shown as text.
    static const QRegularExpression icon(QStringLiteral("^<img src=\"[^\"<>]*\">$"));
    QString out = QStringLiteral("<table cellspacing=\"0\" class=\"sessions\"><tr><th class=\"left\">Repair Kit "
                                 "used</th><th>Date &amp; Time</th><th>Repaired Duration</th></tr>");
    for (auto it = sessions.crbegin(); it != sessions.crend(); ++it) {
        QStringList l = it->toMap().value(QStringLiteral("RepairSessionDescr")).toString().split(QLatin1Char('\n'));
        // Padding makes indexes 0 to 4 valid for a short description; lines after the fifth are
        // not shown.
        while (l.size() < 5)
            l.append(QString());
        // The icon line is the one that may stay markup, and only when it matches the pattern as a
        // whole.
        for (int i = 0; i < 5; ++i)
            if (i != 2 || !icon.match(l[i]).hasMatch())
                l[i] = l[i].toHtmlEscaped();
        out += QStringLiteral("<tr><td class=\"left\">%1</td><td>%2</td><td>%3 %4 %5</td></tr>")
                   .arg(l[0], l[1], l[2], l[3], l[4]);
    }
    return out + QStringLiteral("</table>");
}

QString repairedFilePage(const QVariantMap& record, const QString& fileName)
{
    // repairedInfo goes in unescaped because it is markup that withCompletion already escaped
    // piece by piece. The movies' onclick handlers call the formAction defined here, which does
    // nothing while MyController is absent.
    return QStringLiteral(
               "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
               "body { margin: 0; padding: 18px 24px; font-family: system-ui, sans-serif; font-size: 13px; }"
               "table.sessions td, table.sessions th { padding: 3px 12px 3px 0; text-align: left; }"
               "h3 img, td img { width: 14px; height: 14px; vertical-align: middle; }"
               "div.movie { display: inline-block; position: relative; margin: 0 14px 10px 0; }"
               "img.movie-frame { width: 160px; height: 90px; object-fit: cover; }"
               "img.play-icon { position: absolute; left: 61px; top: 26px; cursor: pointer; }"
               "span#action { color: #1f6a8f; cursor: pointer; }"
               "</style><script>window.formAction = function (action, value) {"
               " if (window.MyController && window.MyController.extractClipAction_value_)"
               " window.MyController.extractClipAction_value_(action, value); };</script></head><body>"
               "<h2>Repaired movie</h2><p>Kestrova's repair kit rebuilt a movie from <b>%1</b>, which it only read.</p>"
               "<div id=\"sessions\">%2</div><div id=\"repaired\">%3</div></body></html>")
        .arg(fileName.toHtmlEscaped(), sessionsTable(record), record.value(clips::RepairedInfoKey).toString());
}

QStringList repairedMovies(const QVariantMap& clip, const QString& kestrovaFolder)
{
    QStringList out;
    for (const QVariant& v : clip.value(clips::RepairedFilesKey).toList()) {
        const QString rel = v.toMap().value(QStringLiteral("repairedPathKey")).toString();
        const QString full = fsutil::join(kestrovaFolder, rel);
        // Checked again because the record may be older than the files: a movie since deleted, or
        // now leading outside the folder, is left out.
        if (!rel.isEmpty() && resolvesInside(full, kestrovaFolder))
            out.append(QFileInfo(full).canonicalFilePath());
    }
    return out;
}

}  // namespace repairkits
