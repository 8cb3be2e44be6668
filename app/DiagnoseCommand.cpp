#include "DiagnoseCommand.h"

#include "FileSystem.h"
#include "HeadlessController.h"
#include "KestrovaFolder.h"
#include "RecordKeys.h"
#include "Resources.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QUrl>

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
    QStringList files;
};

const char* kUsage =
    "usage: kestrova diagnose [--folder DIR] [--good GOODFILE] [--json] [FILE...]\n"
    "  Diagnoses each damaged movie FILE (with none, a damaged sample movie).\n"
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

void printRefusal(const Refusal& r)
{
    printErr(QStringLiteral("kestrova: %1\n%2\n").arg(r.title, r.message));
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
    text.remove(QRegularExpression(QStringLiteral("<(style|script)[^>]*>.*</\\1>"),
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
    explicit ProgressBar(const QString& name) : name_(fsutil::lastPathComponent(name)), tty_(::isatty(2)) {}
    void show(double percent)
    {
        if (!tty_ || percent < 0)
            return;
        const int filled = int(percent / 100.0 * 30);
        printErr(QStringLiteral("\r%1% [%2%3] %4")
                     .arg(int(percent), 3)
                     .arg(QString(filled, QLatin1Char('#')), QString(30 - filled, QLatin1Char('.')), name_));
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

QJsonObject mapEntryJson(const Record& e)
{
    return QJsonObject{{QStringLiteral("media"), e.string(FindingNameKey)},
                       {QStringLiteral("location"), double(e.value(FindingLocationsKey).toFloat())},
                       {QStringLiteral("status"), e.value(FindingStatusKey).toInt()},
                       {QStringLiteral("description"), e.string(FindingTemplateKey)},
                       {QStringLiteral("image"), e.string(FindingImagePathKey)}};
}

// The page a user reads first: the summary when there is one, else the top finding's.
QString writeResultPage(const QString& repairFolder, const RecordList& findings)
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
    const QString path = fsutil::join(repairFolder, QStringLiteral("result.html"));
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(page.toUtf8()) < 0 || !out.commit())
        return {};
    return path;
}

struct Outcome {
    Status status = Completed;
    QJsonObject json;
};

Outcome diagnoseOne(const QString& file, const QString& folder, const Options& options, bool& interrupted,
                    HeadlessController*& current)
{
    Outcome outcome;
    if (const auto refusal = kestrovaFolder::checkFreeSpace(folder)) {
        printRefusal(*refusal);
        outcome.status = Refused;
        return outcome;
    }
    Refusal why;
    const QString repair = kestrovaFolder::repairSubfolder(folder, file, &why);
    if (repair.isEmpty()) {
        printRefusal(why);
        outcome.status = Refused;
        return outcome;
    }

    HeadlessController controller(file, folder, options.good);
    ProgressBar bar(file);
    QObject::connect(&controller, &HeadlessController::progressChanged, [&bar](double p) { bar.show(p); });
    current = &controller;
    controller.start();
    controller.waitUntilFinished();
    current = nullptr;
    bar.clear();

    const RecordList findings = controller.analyzer()->findings();
    const RecordList map = controller.analyzer()->fileMap();
    const QString head = controller.analyzer()->corpus().value(QStringLiteral("HTMLStyle"));
    outcome.status = !controller.ended() ? Completed : (interrupted ? Stopped : Ended);
    const QString page = outcome.status == Stopped ? QString() : writeResultPage(repair, findings);
    const char* statusName[] = {"completed", "ended", "refused"};

    if (options.json) {
        QJsonArray fs, entries;
        for (const Record& f : findings)
            fs.append(findingJson(f));
        for (const Record& e : map)
            entries.append(mapEntryJson(e));
        outcome.json = QJsonObject{
            {QStringLiteral("file"), file},
            {QStringLiteral("status"),
             QString::fromLatin1(outcome.status == Stopped ? "stopped" : statusName[outcome.status])},
            {QStringLiteral("repairFolder"), repair},
            {QStringLiteral("resultPage"), page},
            {QStringLiteral("continuation"), controller.continuation()},
            {QStringLiteral("findings"), fs},
            {QStringLiteral("fileMap"), entries}};
        return outcome;
    }

    printOut(QStringLiteral("%1\n").arg(file));
    for (const Record& f : findings) {
        QString line = QStringLiteral("  %1  %2").arg(f.string(FindingNameKey), -36).arg(
            double(f.value(FindingRelevanceKey).toFloat()), 5, 'f', 2);
        if (f.contains(FindingStatusKey))
            line += QStringLiteral("  score %1").arg(f.string(FindingStatusKey));
        printOut(line + QLatin1Char('\n'));
        // The summary's own paragraph says more than the start of its page.
        const QString excerpt = pageExcerpt(
            f.contains(FindingSummaryKey) ? f.string(FindingSummaryKey) : f.string(FindingTemplateKey), head, 160);
        if (!excerpt.isEmpty())
            printOut(QStringLiteral("      %1\n").arg(excerpt));
    }
    if (outcome.status == Stopped)
        printOut(QStringLiteral("Diagnostic stopped.\n"));
    else if (outcome.status == Ended)
        printOut(QStringLiteral("Diagnostic ended early.\n"));
    printOut(QStringLiteral("Repair subfolder: %1\n").arg(repair));
    if (!page.isEmpty())
        printOut(QStringLiteral("Result page: %1\n").arg(page));
    return outcome;
}

}  // namespace

int runDiagnoseCommand(const QStringList& arguments)
{
    Options options;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if ((a == QLatin1String("--folder") || a == QLatin1String("--good")) && i + 1 < arguments.size()) {
            (a == QLatin1String("--folder") ? options.folder : options.good) = arguments[++i];
        } else if (a == QLatin1String("--json")) {
            options.json = true;
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            printOut(QString::fromLatin1(kUsage));
            return Completed;
        } else if (a == QLatin1String("--")) {
            options.files += arguments.mid(i + 1);
            break;
        } else if (a.startsWith(QLatin1String("--"))) {
            printErr(QStringLiteral("kestrova: unknown option %1\n").arg(a) + QString::fromLatin1(kUsage));
            return Refused;
        } else {
            options.files.append(a);
        }
    }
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

    const OrRefusal<QString> folder = kestrovaFolder::resolve(options.folder);
    if (const Refusal* r = std::get_if<Refusal>(&folder)) {
        printRefusal(*r);
        return Refused;
    }

    bool interrupted = false;
    HeadlessController* current = nullptr;
    if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(interruptPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, [&] {
            char byte;
            while (::read(interruptPipe[0], &byte, 1) > 0) {
            }
            interrupted = true;
            if (current)
                current->stop();
        });
        std::signal(SIGINT, onInterrupt);
    }

    int worst = Completed;
    QJsonArray all;
    for (const QString& file : options.files) {
        if (interrupted)
            break;
        const QString path = QFileInfo(file).isRelative() ? QFileInfo(file).absoluteFilePath() : file;
        const Outcome o = diagnoseOne(path, std::get<QString>(folder), options, interrupted, current);
        worst = std::max<int>(worst, o.status);
        if (options.json && !o.json.isEmpty())
            all.append(o.json);
    }
    std::signal(SIGINT, SIG_DFL);
    if (options.json) {
        const QJsonDocument doc = all.size() == 1 ? QJsonDocument(all.first().toObject()) : QJsonDocument(all);
        printOut(QString::fromUtf8(doc.toJson(QJsonDocument::Indented)));
    }
    return worst;
}
