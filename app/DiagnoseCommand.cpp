#include "app/DiagnoseCommand.h"

#include "engine/HeadlessController.h"
#include "parsers/VideoParser.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/KestrovaFolder.h"
#include "platform/foundation/RecordKeys.h"
#include "platform/foundation/Resources.h"
#include "platform/movie/Movie.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QUrl>

#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

enum Status { Completed = 0, Ended = 1, Refused = 2, Stopped = 130 };

struct Options {
    QString folder;
    QString good;
    bool json = false;
    int parallel = 0;  // 0: as many as there are cores
    QStringList files;
};

const char* kUsage =
    "usage: kestrova diagnose [--folder DIR] [--good GOODFILE] [--json] [-j N] [FILE...]\n"
    "  Diagnoses each damaged movie FILE (with none, a damaged sample movie).\n"
    "  -j N             diagnose N files at a time (default: the number of cores)\n"
    "  --folder DIR     the Kestrova Folder (default: the KestrovaFolder setting,\n"
    "                   else ~/.local/share/Kestrova)\n"
    "  --good GOODFILE  a good file recorded with the same settings\n"
    "  --json           print findings and file map as JSON on standard output\n";

void printErr(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stderr);
}

void printOut(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
}

// A name as it can be shown on one line: control characters (a line break in a
// file name would forge lines of the listing) as escapes.
QString shown(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '\n')
            out += QLatin1String("\\n");
        else if (u == '\t')
            out += QLatin1String("\\t");
        else if (u == '\r')
            out += QLatin1String("\\r");
        else if (u < 0x20 || (u >= 0x7f && u < 0xa0) || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// Bytes as text: UTF-8 as it stands, each byte that is not part of UTF-8 as \xNN.
QString textOfBytes(const QByteArray& bytes)
{
    QString out;
    for (qsizetype i = 0; i < bytes.size();) {
        const uchar lead = uchar(bytes[i]);
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length > 0 && i + length <= bytes.size()) {
            const QByteArray sequence = bytes.mid(i, length);
            const QString decoded = QString::fromUtf8(sequence);
            if (decoded.toUtf8() == sequence &&
                (!decoded.contains(QChar::ReplacementCharacter) || sequence == "\xEF\xBF\xBD")) {
                out += decoded;
                i += length;
                continue;
            }
        }
        out += QStringLiteral("\\x%1").arg(uint(lead), 2, 16, QLatin1Char('0'));
        ++i;
    }
    return out;
}

// Paths that Qt's text cannot carry (bytes that are not UTF-8 would become
// U+FFFD and name another file) or that are too long for one system call are
// opened here once, component by component (O_PATH: nothing of a FIFO or a
// device is touched), and handed on as /proc/<pid>/fd/<n>, which names that
// very file or folder for this process and its tools. A file is handed on
// through a link named after it in a private folder, so that its repair
// subfolder and pictures keep its name.
class HeldPaths {
public:
    ~HeldPaths()
    {
        for (const QByteArray& link : links_)
            ::unlink(link.constData());
        if (!linkFolder_.isEmpty())
            ::rmdir(linkFolder_.constData());
        for (const Held& h : held_)
            ::close(h.fd);
    }

    // What the engine is to open for `raw`: the path itself when it survives
    // Qt's conversion and is shorter than `limit` bytes.
    QString use(const QByteArray& raw, bool keepName, qsizetype limit)
    {
        const QString text = QFile::decodeName(raw);
        if (raw.isEmpty() || (QFile::encodeName(text) == raw && raw.size() < limit))
            return text;
        const int fd = openComponents(raw);
        if (fd < 0)
            return text;  // the diagnostic reports it as it finds it
        QString usable = QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(fd);
        if (keepName) {
            if (linkFolder_.isEmpty()) {
                QByteArray pattern = QFile::encodeName(QDir::tempPath()) + "/kestrova-XXXXXX";
                if (::mkdtemp(pattern.data()))
                    linkFolder_ = pattern;
            }
            const QByteArray link = linkFolder_ + '/' + QFile::encodeName(fsutil::lastPathComponent(text));
            if (!linkFolder_.isEmpty() && ::symlink(QFile::encodeName(usable).constData(), link.constData()) == 0) {
                links_.push_back(link);
                usable = QFile::decodeName(link);
            }
        }
        held_.push_back({usable, textOfBytes(raw), fd});
        return usable;
    }

    // `text` with every held path in it shown as it was given.
    QString given(QString text) const
    {
        for (const Held& h : held_)
            text.replace(h.usable, h.display);
        return text;
    }

private:
    static int openComponents(const QByteArray& raw)
    {
        int at = ::open(raw.startsWith('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        QList<QByteArray> parts = raw.split('/');
        parts.removeAll(QByteArray());
        for (qsizetype i = 0; at >= 0 && i < parts.size(); ++i) {
            const int next = ::openat(at, parts[i].constData(), O_PATH | O_CLOEXEC | (i + 1 < parts.size() ? O_DIRECTORY : 0));
            ::close(at);
            at = next;
        }
        return at;
    }

    struct Held {
        QString usable;
        QString display;
        int fd;
    };
    std::vector<Held> held_;
    QByteArray linkFolder_;
    std::vector<QByteArray> links_;
};

HeldPaths heldPaths;

// A path for people: as it was given, control characters escaped.
QString shownPath(const QString& path)
{
    return shown(heldPaths.given(path));
}

// `text` padded to `width` characters: left-aligned for a positive width,
// right-aligned for a negative one. Never a format: the text stays as it is.
QString padded(const QString& text, int width)
{
    return width < 0 ? text.rightJustified(-width) : text.leftJustified(width);
}

QString refusalText(const Refusal& r)
{
    return QStringLiteral("kestrova: ") + r.title + QLatin1Char('\n') + heldPaths.given(r.message) + QLatin1Char('\n');
}

void printRefusal(const Refusal& r)
{
    printErr(refusalText(r));
}

QJsonObject refusalJson(const Refusal& r)
{
    return {{QStringLiteral("title"), r.title}, {QStringLiteral("message"), heldPaths.given(r.message)}};
}

// ---- Ctrl-C: the handler only writes a byte; the event loop does the stopping.
int interruptPipe[2] = {-1, -1};

void onInterrupt(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(interruptPipe[1], &byte, 1);
    // A second Ctrl-C ends the program at once.
    std::signal(SIGINT, SIG_DFL);
}

// The page's words without its markup, for a one-line hint in the listing.
QString pageExcerpt(const QString& page, const QString& head, int length)
{
    QString text = page.startsWith(head) ? page.mid(head.size()) : page;
    text.remove(QRegularExpression(QStringLiteral("<(style|script|head|title|h1)[^>]*>.*</\\1>"),
                                   QRegularExpression::CaseInsensitiveOption |
                                       QRegularExpression::DotMatchesEverythingOption |
                                       QRegularExpression::InvertedGreedinessOption));
    text.replace(QRegularExpression(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption),
                 QStringLiteral(" - "));
    text.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    text = text.simplified();
    return text.size() > length ? text.left(length - 3) + QStringLiteral("...") : text;
}

class ProgressBar {
public:
    explicit ProgressBar(const QString& name) : name_(fsutil::lastPathComponent(shownPath(name))), tty_(::isatty(2)) {}
    void show(double percent, const QString& detail = {})
    {
        if (!tty_ || percent < 0)
            return;
        const int filled = std::clamp(int(percent / 100.0 * 30), 0, 30);
        printErr(QStringLiteral("\r\033[K%1% [%2%3] %4")
                     .arg(int(percent), 3)
                     .arg(QString(filled, QLatin1Char('#')), QString(30 - filled, QLatin1Char('.')),
                          detail.isEmpty() ? name_ : detail));
    }
    void clear()
    {
        if (tty_)
            printErr(QStringLiteral("\r\033[K"));
    }

private:
    QString name_;
    bool tty_;
};

QJsonObject findingJson(const Record& f)
{
    QJsonObject o;
    o[QStringLiteral("name")] = f.string(FindingNameKey);
    o[QStringLiteral("relevance")] = double(f.value(FindingRelevanceKey).toFloat());
    if (f.contains(FindingLocationsKey)) {
        QJsonArray locations;
        for (const QVariant& l : f.value(FindingLocationsKey).toList())
            locations.append(double(l.toFloat()));
        o[QStringLiteral("locations")] = locations;
    }
    if (f.contains(FindingStatusKey))
        o[QStringLiteral("score")] = f.string(FindingStatusKey);
    if (f.contains(FindingFlagKey))
        o[QStringLiteral("flag")] = f.value(FindingFlagKey).toInt();
    o[QStringLiteral("page")] = f.string(FindingTemplateKey);
    return o;
}

// "parsedLocation": where the entry's picture was found, when that lies outside the
// window scanned at "location" (both percent of the file).
QJsonObject mapEntryJson(const Record& e)
{
    QJsonObject o{{QStringLiteral("media"), e.string(FindingNameKey)},
                  {QStringLiteral("location"), double(e.value(FindingLocationsKey).toFloat())},
                  {QStringLiteral("status"), e.value(FindingStatusKey).toInt()},
                  {QStringLiteral("description"), e.string(FindingTemplateKey)},
                  {QStringLiteral("image"), e.string(FindingImagePathKey)}};
    if (e.contains(ParsedLocation))
        o[QStringLiteral("parsedLocation")] = double(e.value(ParsedLocation).toFloat());
    return o;
}

// The page a user reads first: the summary when there is one, else the top finding's.
// `pageName` is "result.html", or a name of the file's own when the repair
// subfolder is shared by several files of the batch.
QString writeResultPage(const QString& repairFolder, const QString& pageName, const RecordList& findings)
{
    if (repairFolder.isEmpty() || findings.isEmpty())
        return {};
    QString page = findings.first().string(FindingTemplateKey);
    for (const Record& f : findings)
        if (f.string(FindingNameKey) == QLatin1String("Repair"))
            page = f.string(FindingTemplateKey);
    // The page's links name guide pages: let them resolve outside the window too.
    const QString guide = resources::pathForResource(QStringLiteral("FootageHandbook"), {});
    if (!guide.isEmpty()) {
        const QString base = QStringLiteral("<base href=\"%1\">")
                                 .arg(QString::fromUtf8(QUrl::fromLocalFile(guide + QLatin1Char('/')).toEncoded()));
        const qsizetype headAt = page.indexOf(QLatin1String("<head>"), 0, Qt::CaseInsensitive);
        page.insert(headAt < 0 ? 0 : headAt + 6, base);
    }
    const QString path = fsutil::join(repairFolder, pageName);
    if (!fsutil::replaceFile(path, page.toUtf8()))
        return {};
    return path;
}

struct Outcome {
    Status status = Completed;
    QJsonObject json;
    QString text;   // the listing of the plain output
    QString media;  // for the batch table
    QString score;
};

// What a finished diagnostic found, as the listing, the JSON object and the table row.
Outcome describe(HeadlessController& controller, const QString& file, const QString& repair, const QString& pageName,
                 bool stopped)
{
    Outcome outcome;
    const RecordList findings = controller.analyzer()->findings();
    const RecordList map = controller.analyzer()->fileMap();
    const QString head = controller.analyzer()->corpus().value(QStringLiteral("HTMLStyle"));
    outcome.status = !controller.ended() ? Completed : (stopped ? Stopped : Ended);
    const QString page = outcome.status == Stopped ? QString() : writeResultPage(repair, pageName, findings);
    const char* statusName[] = {"completed", "ended", "refused"};

    outcome.media = QStringLiteral("-");
    outcome.score = QStringLiteral("-");
    for (const Record& f : findings) {
        const QString name = f.string(FindingNameKey);
        if (name.startsWith(MediaLabelPrefix) && outcome.media == QLatin1String("-"))
            outcome.media = name.mid(MediaLabelPrefix.size());
        if (name == QLatin1String("Repair") && f.contains(FindingStatusKey))
            outcome.score = f.string(FindingStatusKey);
    }

    // What the parsers noted about the recording (frame size, stream tokens, audio
    // layout): what a repair needs beyond the findings.
    const QStringList hints = controller.analyzer()->hints().value_or(QStringList());

    QJsonArray fs, entries;
    for (const Record& f : findings)
        fs.append(findingJson(f));
    for (const Record& e : map)
        entries.append(mapEntryJson(e));
    outcome.json = QJsonObject{
        {QStringLiteral("file"), heldPaths.given(file)},
        {QStringLiteral("status"), QString::fromLatin1(outcome.status == Stopped ? "stopped" : statusName[outcome.status])},
        {QStringLiteral("repairFolder"), heldPaths.given(repair)},
        {QStringLiteral("resultPage"), heldPaths.given(page)},
        {QStringLiteral("continuation"), controller.continuation()},
        {QStringLiteral("findings"), fs},
        {QStringLiteral("hints"), QJsonArray::fromStringList(hints)},
        {QStringLiteral("fileMap"), entries}};

    QString& text = outcome.text;
    text += shownPath(file) + QLatin1Char('\n');
    for (const Record& f : findings) {
        text += QStringLiteral("  ") + padded(shown(f.string(FindingNameKey)), 36) + QStringLiteral("  ") +
                padded(QString::number(double(f.value(FindingRelevanceKey).toFloat()), 'f', 2), -5);
        if (f.contains(FindingStatusKey))
            text += QStringLiteral("  score ") + shown(f.string(FindingStatusKey));
        text += QLatin1Char('\n');
        // The summary's own paragraph says more than the start of its page.
        const QString excerpt = pageExcerpt(
            f.contains(FindingSummaryKey) ? f.string(FindingSummaryKey) : f.string(FindingTemplateKey), head, 160);
        if (!excerpt.isEmpty())
            text += QStringLiteral("      ") + shown(excerpt) + QLatin1Char('\n');
    }
    if (!hints.isEmpty())
        text += QStringLiteral("Hints: ") + shown(hints.join(QStringLiteral(", "))) + QLatin1Char('\n');
    if (outcome.status == Stopped)
        text += QStringLiteral("Diagnostic stopped.\n");
    else if (outcome.status == Ended)
        text += QStringLiteral("Diagnostic ended early.\n");
    text += QStringLiteral("Repair subfolder: ") + shownPath(repair) + QLatin1Char('\n');
    if (!page.isEmpty())
        text += QStringLiteral("Result page: ") + shownPath(page) + QLatin1Char('\n');
    return outcome;
}

// Why `path` cannot be diagnosed as a file, or "" when it can be tried (a missing
// path or a folder is the diagnostic's own finding). Nothing is opened: a FIFO
// would block.
QString notAFile(const QString& path)
{
    switch (fsutil::kindOf(path)) {
    case fsutil::FileKind::Device:
        return shownPath(path) + QStringLiteral(": a device, not a movie file; a disk is diagnosed by the disk scan");
    case fsutil::FileKind::Special:
        return shownPath(path) + QStringLiteral(": not a regular file (a FIFO or a socket)");
    default:
        return {};
    }
}

// Diagnoses the files, `parallel` at a time, each with an analyzer and a repair
// subfolder of its own; two files that would share a subfolder never run together.
class Batch {
public:
    Batch(const QStringList& files, const QString& folder, const Options& options, int parallel)
        : folder_(folder), options_(options), parallel_(std::max(1, parallel)), bar_(files.size() == 1 ? files.first() : QString())
    {
        for (const QString& f : files) {
            Job job;
            job.file = QFileInfo(f).isRelative() ? QFileInfo(f).absoluteFilePath() : f;
            job.folderKey = fsutil::deletingPathExtension(fsutil::lastPathComponent(job.file));
            jobs_.push_back(std::move(job));
        }
        // a.mov and a.mp4 share the repair subfolder "a": each keeps a page of its own.
        for (std::size_t i = 0; i < jobs_.size(); ++i) {
            Job& job = jobs_[i];
            const QString name = fsutil::lastPathComponent(job.file);
            const auto shared = std::count_if(jobs_.begin(), jobs_.end(),
                                              [&](const Job& j) { return j.folderKey == job.folderKey; });
            const auto sameName = std::count_if(jobs_.begin(), jobs_.end(), [&](const Job& j) {
                return j.folderKey == job.folderKey && fsutil::lastPathComponent(j.file) == name;
            });
            if (shared < 2)
                job.pageName = QStringLiteral("result.html");
            else if (sameName < 2 && name.toUtf8().size() < 240)
                job.pageName = QStringLiteral("result-") + name + QStringLiteral(".html");
            else  // the same name in two folders: the place in the batch tells them apart
                job.pageName = QStringLiteral("result-%1.html").arg(i + 1);
        }
    }

    int run()
    {
        startMore();
        if (!allDone())
            loop_.exec();
        bar_.clear();
        flushListings();
        if (options_.json) {
            QJsonArray all;
            for (const Job& j : jobs_)
                if (!j.outcome.json.isEmpty())
                    all.append(j.outcome.json);
            const QJsonDocument doc = all.size() == 1 ? QJsonDocument(all.first().toObject()) : QJsonDocument(all);
            printOut(QString::fromUtf8(doc.toJson(QJsonDocument::Indented)));
        } else if (jobs_.size() > 1) {
            printTable();
        }
        int worst = Completed;
        for (const Job& j : jobs_)
            worst = std::max<int>(worst, j.state == Job::Pending ? Stopped : j.outcome.status);
        return worst;
    }

    void interrupt()
    {
        interrupted_ = true;
        for (Job& j : jobs_)
            if (j.state == Job::Running)
                j.controller->stop();
        if (running_ == 0)
            loop_.quit();
    }

private:
    struct Job {
        enum State { Pending, Running, Done } state = Pending;
        QString file;
        QString folderKey;
        QString pageName;
        QString repair;
        std::unique_ptr<HeadlessController> controller;
        Outcome outcome;
        bool listed = false;
    };

    bool allDone() const
    {
        return std::all_of(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.state == Job::Done; });
    }

    bool folderBusy(const QString& key) const
    {
        return std::any_of(jobs_.begin(), jobs_.end(),
                           [&](const Job& j) { return j.state == Job::Running && j.folderKey == key; });
    }

    void startMore()
    {
        for (Job& job : jobs_) {
            if (interrupted_ || running_ >= parallel_)
                break;
            if (job.state != Job::Pending || folderBusy(job.folderKey))
                continue;
            if (const QString why = notAFile(job.file); !why.isEmpty()) {
                printErr(QStringLiteral("kestrova: ") + why + QLatin1Char('\n'));
                job.outcome.status = Ended;
                job.outcome.media = QStringLiteral("(not a file)");
                job.outcome.json = QJsonObject{{QStringLiteral("file"), heldPaths.given(job.file)},
                                               {QStringLiteral("status"), QStringLiteral("ended")},
                                               {QStringLiteral("error"), why}};
                job.state = Job::Done;
                continue;
            }
            std::optional<Refusal> refusal = kestrovaFolder::checkFreeSpace(folder_);
            if (!refusal) {
                Refusal why;
                job.repair = kestrovaFolder::repairSubfolder(folder_, job.file, &why);
                if (job.repair.isEmpty())
                    refusal = why;
            }
            if (refusal) {
                printRefusal(*refusal);
                job.outcome.status = Refused;
                job.outcome.json = QJsonObject{{QStringLiteral("file"), heldPaths.given(job.file)},
                                               {QStringLiteral("status"), QStringLiteral("refused")},
                                               {QStringLiteral("refusal"), refusalJson(*refusal)}};
                job.state = Job::Done;
                continue;
            }
            job.controller = std::make_unique<HeadlessController>(job.file, folder_, options_.good);
            HeadlessController* c = job.controller.get();
            QObject::connect(c, &HeadlessController::progressChanged, [this](double) { showProgress(); });
            QObject::connect(c, &HeadlessController::finished, [this, &job] { finish(job); });
            job.state = Job::Running;
            ++running_;
            c->start();
        }
        if (allDone() || (interrupted_ && running_ == 0))
            loop_.quit();
    }

    void finish(Job& job)
    {
        job.outcome = describe(*job.controller, job.file, job.repair, job.pageName, interrupted_);
        // Called from the controller's own signal: it goes once the signal returns.
        job.controller.release()->deleteLater();
        job.state = Job::Done;
        --running_;
        flushListings();
        startMore();
    }

    // Listings appear in the order the files were given, as soon as each is ready.
    void flushListings()
    {
        if (options_.json)
            return;
        bar_.clear();
        for (Job& j : jobs_) {
            if (j.state != Job::Done)
                break;
            if (!j.listed && !j.outcome.text.isEmpty())
                printOut(j.outcome.text);
            j.listed = true;
        }
        std::fflush(stdout);
        showProgress();
    }

    void showProgress()
    {
        double sum = 0;
        int done = 0;
        for (const Job& j : jobs_) {
            if (j.state == Job::Done) {
                sum += 100;
                ++done;
            } else if (j.state == Job::Running) {
                sum += std::max(0.0, j.controller->progress());
            }
        }
        bar_.show(sum / double(std::max<size_t>(jobs_.size(), 1)),
                  jobs_.size() == 1 ? QString() : QStringLiteral("%1/%2 done, %3 running").arg(done).arg(jobs_.size()).arg(running_));
    }

    void printTable()
    {
        int width = 4;
        for (const Job& j : jobs_)
            width = std::max(width, int(fsutil::lastPathComponent(shownPath(j.file)).size()));
        printOut(QLatin1Char('\n') + padded(QStringLiteral("file"), width) + QStringLiteral("  ") +
                 padded(QStringLiteral("media"), 20) + QStringLiteral("  score\n"));
        for (const Job& j : jobs_) {
            const QString media = j.state != Job::Done ? QStringLiteral("(not run)")
                                  : j.outcome.status == Refused ? QStringLiteral("(refused)")
                                                                : j.outcome.media;
            printOut(padded(fsutil::lastPathComponent(shownPath(j.file)), width) + QStringLiteral("  ") +
                     padded(shown(media), 20) + QStringLiteral("  ") +
                     (j.outcome.score.isEmpty() ? QStringLiteral("-") : shown(j.outcome.score)) + QLatin1Char('\n'));
        }
    }

    QString folder_;
    Options options_;
    int parallel_;
    std::vector<Job> jobs_;
    int running_ = 0;
    bool interrupted_ = false;
    ProgressBar bar_;
    QEventLoop loop_;
};

}  // namespace

const char* diagnoseUsage()
{
    return kUsage;
}

int runDiagnoseCommand(const QList<QByteArray>& arguments, const std::function<void()>& ready)
{
    // Below the folder the diagnostic adds its own names ("name/tmp/eff2progress"):
    // a folder path is held from well before the system's limit.
    constexpr qsizetype kLongFolder = 3072, kLongFile = PATH_MAX;
    Options options;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QByteArray& a = arguments[i];
        if (a == "--folder" && i + 1 < arguments.size()) {
            options.folder = heldPaths.use(arguments[++i], false, kLongFolder);
        } else if (a == "--good" && i + 1 < arguments.size()) {
            options.good = heldPaths.use(arguments[++i], false, kLongFile);
        } else if (a == "--json") {
            options.json = true;
        } else if ((a == "-j" || a == "--jobs") && i + 1 < arguments.size()) {
            bool ok = false;
            options.parallel = arguments[++i].toInt(&ok);
            if (!ok || options.parallel < 1) {
                printErr(QStringLiteral("kestrova: -j takes a number of files at a time, 1 or more\n"));
                return Refused;
            }
        } else if (a == "--help" || a == "-h") {
            printOut(QString::fromLatin1(kUsage));
            return Completed;
        } else if (a == "--") {
            for (const QByteArray& f : arguments.mid(i + 1))
                options.files.append(heldPaths.use(f, true, kLongFile));
            break;
        } else if (a.startsWith("--")) {
            printErr(QStringLiteral("kestrova: unknown option ") + shown(textOfBytes(a)) + QLatin1Char('\n') +
                     QString::fromLatin1(kUsage));
            return Refused;
        } else {
            options.files.append(heldPaths.use(a, true, kLongFile));
        }
    }
    if (ready)
        ready();
    if (options.files.isEmpty()) {
        const QString sample =
            resources::pathForResource(QStringLiteral("damaged-sample"), QStringLiteral("mov"), QStringLiteral("samples"));
        if (sample.isEmpty()) {
            printErr(QStringLiteral("kestrova: the built-in damaged sample is missing; give a FILE\n"));
            return Refused;
        }
        printErr(QStringLiteral("kestrova: no file given, diagnosing the built-in damaged sample\n"));
        options.files.append(sample);
    }

    // With --json standard output holds JSON only, whatever happens.
    auto refuse = [&](const QString& key, const QJsonValue& value, const QString& message) {
        printErr(message);
        if (options.json)
            printOut(QString::fromUtf8(
                QJsonDocument(QJsonObject{{QStringLiteral("status"), QStringLiteral("refused")}, {key, value}})
                    .toJson(QJsonDocument::Indented)));
        return Refused;
    };
    if (!options.good.isEmpty()) {
        // The parsers take their settings from the good file's header, once per
        // test: one that does not open would be tried, and fail, every time.
        movie::Error headerError;
        QString why;
        if (fsutil::kindOf(options.good) == fsutil::FileKind::Missing)
            why = QStringLiteral(": the good file does not exist");
        else if (fsutil::kindOf(options.good) != fsutil::FileKind::Regular)
            why = QStringLiteral(": the good file must be a regular file");
        else if (!movie::Movie::open(QFile::encodeName(options.good).toStdString(), &headerError))
            why = QStringLiteral(": the good file does not open as a movie (") +
                  shownPath(QString::fromStdString(headerError.message)) + QLatin1Char(')');
        if (!why.isEmpty())
            return refuse(QStringLiteral("error"), shownPath(options.good) + why,
                          QStringLiteral("kestrova: ") + shownPath(options.good) + why + QLatin1Char('\n'));
    }
    const OrRefusal<QString> folder = kestrovaFolder::resolve(options.folder);
    if (const Refusal* r = std::get_if<Refusal>(&folder))
        return refuse(QStringLiteral("refusal"), refusalJson(*r), refusalText(*r));

    Batch batch(options.files, std::get<QString>(folder), options,
                options.parallel > 0 ? options.parallel : QThread::idealThreadCount());
    if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(interruptPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, [&batch] {
            char byte;
            while (::read(interruptPipe[0], &byte, 1) > 0) {
            }
            batch.interrupt();
        });
        std::signal(SIGINT, onInterrupt);
    }
    const int status = batch.run();
    std::signal(SIGINT, SIG_DFL);
    return status;
}
