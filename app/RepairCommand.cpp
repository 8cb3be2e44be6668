/*
 * Turns the arguments of the repair command into one run of the repair kit per damaged file, and
 * the kit's JSON answers into text or one JSON array. The arguments are checked before `ready` is
 * called and before the kit is looked up, so a usage error starts nothing. The files are then
 * handled one after another: a failure of one does not stop the rest, and the exit status is the
 * worst one met.
 */
#include "app/RepairCommand.h"

#include "platform/foundation/Resources.h"
#include "platform/foundation/Subprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

// The order of the values matters: the run keeps the largest one with std::max, so a refusal (2)
// outweighs a failure (1), and a failure outweighs a success (0).
enum Status { Repaired = 0, Failed = 1, Refused = 2 };

const char* kUsage =
    "usage: kestrova repair [--good GOODFILE] [-o OUT] [--json] DAMAGED...\n"
    "  Rebuilds a playable movie from each damaged recording, its tracks and timing\n"
    "  taken from a good recording of the same camera and settings.\n"
    "  --good GOODFILE  the good recording (default: the damaged file's own header)\n"
    "  -o OUT           the repaired movie (a folder when several files are given;\n"
    "                   default: NAME-repaired.mov beside each damaged file)\n"
    "  --json           print each outcome as JSON on standard output\n"
    "  The damaged file is only read; an output that is the damaged file is refused.\n";

void printErr(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stderr);
}

void printOut(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
}

// Only the last suffix is cut: "clip.001.mp4" becomes "clip.001-repaired.mov".
QString repairedName(const QString& damaged)
{
    return QFileInfo(damaged).completeBaseName() + QStringLiteral("-repaired.mov");
}

}  // namespace

const char* repairUsage()
{
    return kUsage;
}

int runRepairCommand(const QList<QByteArray>& arguments, const std::function<void()>& ready)
{
    QString good, output;
    bool json = false;
    QStringList files;
    // --good and -o match only when a value follows. As the last argument they fall through to the
    // unknown-option branch, whose message therefore names both cases.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QByteArray& a = arguments[i];
        if (a == "--good" && i + 1 < arguments.size()) {
            good = QFile::decodeName(arguments[++i]);
        } else if (a == "-o" && i + 1 < arguments.size()) {
            output = QFile::decodeName(arguments[++i]);
        } else if (a == "--json") {
            json = true;
        } else if (a == "--help" || a == "-h") {
            printOut(QString::fromLatin1(kUsage));
            return Repaired;
        } else if (a == "--") {
            // Everything after `--` is a file, so a name that begins with a dash can be given.
            for (const QByteArray& f : arguments.mid(i + 1))
                files.append(QFile::decodeName(f));
            break;
        } else if (a.startsWith('-') && a.size() > 1) {
            printErr(QStringLiteral("kestrova: unknown option or missing value: %1\n%2")
                         .arg(QString::fromLocal8Bit(a), QString::fromLatin1(kUsage)));
            return Refused;
        } else {
            // A lone `-` also lands here and counts as a file name.
            files.append(QFile::decodeName(a));
        }
    }
    if (files.isEmpty()) {
        printErr(QStringLiteral("kestrova: repair needs a DAMAGED file\n") + QString::fromLatin1(kUsage));
        return Refused;
    }
    // An existing folder gets one movie per recording; any other value names the movie itself and
    // can therefore serve only one recording.
    const bool outputIsFolder = !output.isEmpty() && QFileInfo(output).isDir();
    if (files.size() > 1 && !output.isEmpty() && !outputIsFolder) {
        printErr(QStringLiteral("kestrova: with several damaged files, -o names an existing folder\n"));
        return Refused;
    }
    if (ready)
        ready();
    const QString kit = resources::toolPath(QStringLiteral("repairkit"));
    if (kit.isEmpty()) {
        printErr(QStringLiteral("kestrova: the repair kit (repairkit) is not installed\n"));
        return Failed;
    }
    int status = Repaired;
    QJsonArray outcomes;
    for (const QString& damaged : files) {
        QString out = output;
        if (out.isEmpty())
            out = QFileInfo(damaged).dir().filePath(repairedName(damaged));
        else if (outputIsFolder)
            out = QDir(output).filePath(repairedName(damaged));
        // The kit is asked for JSON whatever the user chose: the status is read from its answer,
        // and the text form is made from it.
        QStringList args{QStringLiteral("--json"), QStringLiteral("-o"), out};
        if (!good.isEmpty())
            args << QStringLiteral("--good") << good;
        args << QStringLiteral("--") << damaged;
        SubprocessSpec launch{kit, args};
        launch.standardOutput = StreamTarget::capture();
        launch.standardError = StreamTarget::capture();
        QString why;
        const SubprocessPtr child = Subprocess::run(launch, nullptr, QStringLiteral("repair"), nullptr, -1, &why);
        QJsonObject outcome;
        if (child)
            outcome = QJsonDocument::fromJson(child->readAllStandardOutput()).object();
        // No child, no output and output that is not a JSON object all leave the object empty. A
        // failed outcome with the same keys takes its place, so the code below needs no separate
        // path.
        if (outcome.isEmpty())
            outcome = QJsonObject{{QStringLiteral("damaged"), damaged},
                                  {QStringLiteral("status"), QStringLiteral("failed")},
                                  {QStringLiteral("message"), child ? QStringLiteral("the repair kit ended without an answer")
                                                                    : QStringLiteral("the repair kit did not start: ") + why}};
        const QString state = outcome.value(QStringLiteral("status")).toString();
        // A missing or unknown status counts as failed. Three files with the codes 0, 2 and 1 end
        // the command with 2.
        const int code = state == QLatin1String("repaired") ? Repaired : state == QLatin1String("refused") ? Refused : Failed;
        status = std::max(status, code);
        outcomes.append(outcome);
        // With --json, failures too are only gathered here; the single array is printed after the
        // loop, so standard output holds one document.
        if (json)
            continue;
        if (code == Repaired) {
            QStringList parts;
            for (const QJsonValue& t : outcome.value(QStringLiteral("tracks")).toArray()) {
                const QJsonObject track = t.toObject();
                // Missing keys give an empty text or zero. A codec "avc1" with 300 samples and 10
                // seconds reads "avc1 300 samples (10.00 s)".
                parts << QStringLiteral("%1 %2 samples (%3 s)")
                             .arg(track.value(QStringLiteral("codec")).toString())
                             .arg(track.value(QStringLiteral("samples")).toInt())
                             .arg(track.value(QStringLiteral("seconds")).toDouble(), 0, 'f', 2);
            }
            const qsizetype regions = outcome.value(QStringLiteral("damaged regions")).toArray().size();
            // This arg() fills its four places in one pass, so a "%2" inside a file name is left
            // as it is.
            printOut(QStringLiteral("%1: repaired into %2\n  %3%4\n")
                         .arg(damaged, out, parts.join(QStringLiteral(", ")),
                              regions ? QStringLiteral("\n  %1 damaged region(s) passed over").arg(regions) : QString()));
        } else {
            printErr(QStringLiteral("kestrova: %1: %2\n").arg(damaged, outcome.value(QStringLiteral("message")).toString()));
        }
    }
    if (json)
        printOut(QString::fromUtf8(QJsonDocument(outcomes).toJson(QJsonDocument::Indented)));
    return status;
}
