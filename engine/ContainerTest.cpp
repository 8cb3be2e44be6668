// The container test: what the file's head says it is, and how many movie
// headers the file holds, turned into one finding.
#include "engine/Analyzer.h"

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Resources.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace {

int entryCount(const QString& folder)
{
    // Counts direct children only, hidden and system entries included; a folder that does not
    // exist counts as 0.
    return int(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).size());
}

// The last scan position "N:" in the last ten lines of the trace, if any.
std::optional<quint64> lastTracedPosition(const QString& trace)
{
    QFile f;
    if (!fsutil::openRegular(f, trace, false))
        return std::nullopt;
    // Ten lines of positions fit well within the last 4 KiB.
    if (f.size() > 4096)
        f.seek(f.size() - 4096);
    // After a seek the first piece may be the tail of a cut line, which matters only if it falls
    // among the last ten.
    QStringList lines = QString::fromUtf8(f.read(4096)).split(QLatin1Char('\n'));
    // A final newline leaves an empty last piece, which would otherwise use up one of the ten
    // places.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    static const QRegularExpression position(QStringLiteral("(\\d+):"));
    std::optional<quint64> last;
    // With 25 lines the scan starts at index 15. Later matches overwrite earlier ones, so "100:
    // 200:" on the last line gives 200.
    for (qsizetype i = std::max<qsizetype>(0, lines.size() - 10); i < lines.size(); ++i) {
        auto it = position.globalMatch(lines[i]);
        while (it.hasNext()) {
            bool ok = false;
            const quint64 n = it.next().captured(1).toULongLong(&ok);
            // A digit run too large for 64 bits fails to convert and leaves the previous position
            // in place.
            if (ok)
                last = n;
        }
    }
    return last;
}

// The flag separates a log that could not be read from one that is empty, as both return an empty
// string.
QString readLog(const QString& path, bool* readable)
{
    const std::optional<QByteArray> bytes = fsutil::readTrusted(path);
    *readable = bytes.has_value();
    return bytes ? QString::fromUtf8(*bytes) : QString();
}

}  // namespace

// The log, made empty, and the tools' folder without their earlier reports.
void Analyzer::prepareContainerTest()
{
    const QString repair = repairFolder();
    const QString logPath = fsutil::join(repair, QStringLiteral("logc.txt"));
    const QString tmp = fsutil::join(repair, QStringLiteral("tmp"));
    if (!logPath.isEmpty())
        (void)fsutil::writeFresh(logPath, {});
    QDir(tmp).mkpath(QStringLiteral("."));
    // Leftover reports would distort progress: they would be counted in the starting number, and
    // an old "eff2" could supply a stale scan position.
    for (const QString& name : QDir(tmp).entryList({QStringLiteral("eff*")}, QDir::AllEntries | QDir::NoDotAndDotDot |
                                                                                 QDir::Hidden | QDir::System))
        fsutil::removeTree(fsutil::join(tmp, name));
    // Counted before the start, so that nothing the tool makes at once is missed.
    containerStartCount_ = entryCount(tmp);
}

// Returns null when the program or the log path is missing, or when the start fails. A started
// tool is registered with the controller, so whoever takes it must finish through awaitTask or
// dropEarlyTasks, which unregister it.
SubprocessPtr Analyzer::startContainerTool(bool check)
{
    const QString repair = repairFolder();
    const QString logPath = fsutil::join(repair, QStringLiteral("logc.txt"));
    SubprocessSpec launch;
    launch.arguments = {brokenFile(), fsutil::join(repair, QStringLiteral("tmp"))};
    launch.workingDirectory = resources::libexecDirectory();
    // The second report is captured and follows the first in the same log.
    launch.standardOutput = check ? StreamTarget::file(logPath) : StreamTarget::capture();
    launch.program = resources::toolPath(check ? QStringLiteral("checkContainer") : QStringLiteral("parseStructure"));
    if (launch.program.isEmpty() || logPath.isEmpty())
        return nullptr;
    const SubprocessPtr tool = Subprocess::start(launch);
    if (tool)
        myController_->registerTask(tool, check ? QStringLiteral("looking for container structures")
                                                : QStringLiteral("parsing container structures"),
                                    this);
    return tool;
}

void Analyzer::startContainerTools()
{
    // Must precede the first start, because it empties the log that tool writes to and takes the
    // entry count its progress is measured from.
    prepareContainerTest();
    containerCheck_ = startContainerTool(true);
    if (containerCheck_)
        structureParse_ = startContainerTool(false);
}

void Analyzer::awaitTask(const SubprocessPtr& tool, const std::function<void()>& everySecond)
{
    // The registry forgets the child however the wait ends, a stop included.
    struct Unregister {
        ControllerInterface* c;
        Subprocess* tool;
        ~Unregister() { c->taskEnded(tool); }
    } unregister{myController_, tool.get()};
    // The callback runs after each full second of waiting, so a tool that ends within the first
    // second never triggers it.
    while (!tool->waitForFinished(1000))
        everySecond();
}

void Analyzer::dropEarlyTasks()
{
    // Each member is cleared before its tool is ended, so a repeated call finds nothing to do. The
    // tool is killed, waited for without a time limit, and only then unregistered.
    for (SubprocessPtr* tool : {&containerCheck_, &structureParse_})
        if (const SubprocessPtr gone = std::exchange(*tool, nullptr)) {
            gone->kill();
            gone->waitForFinished(-1);
            myController_->taskEnded(gone.get());
        }
}

// Waits for the first tool, derives recipe parts from the head line of its report, then appends
// the second tool's report and counts movie headers in the whole log. Every return is true,
// whether or not a finding was added.
bool Analyzer::performContainerTest()
{
    const QString repair = repairFolder();
    const QString logPath = fsutil::join(repair, QStringLiteral("logc.txt"));
    const QString tmp = fsutil::join(repair, QStringLiteral("tmp"));
    // Started beside the data-integrity test, or now, one after the other.
    SubprocessPtr check = std::exchange(containerCheck_, nullptr);
    // Taking both tools out of the members makes this call responsible for them; dropEarlyTasks no
    // longer sees them.
    SubprocessPtr parse = std::exchange(structureParse_, nullptr);
    if (!check) {
        prepareContainerTest();
        check = startContainerTool(true);
    }
    // A second report started ahead and not wanted after all ends with the test.
    struct EndUnused {
        Analyzer* a;
        SubprocessPtr& parse;
        ~EndUnused()
        {
            // Held by reference, parse shows its value at scope exit. It goes back into the member
            // because dropEarlyTasks works on members; on the normal path it is already null by
            // then and nothing is killed.
            a->structureParse_ = std::exchange(parse, nullptr);
            a->dropEarlyTasks();
        }
    } endUnused{this, parse};
    const int startCount = containerStartCount_;
    pushProgressLayer();
    struct PopLayer {
        Analyzer* a;
        ~PopLayer() { a->popProgressLayer(); }
    } popLayer{this};
    setProgressLayer(0, 84);

    // Percentages indexed by how many entries the tool has added to its folder. From 2 to 7
    // entries the value is flat at 15, and the traced scan position fills the span from 15 to 80
    // instead.
    static constexpr double kTable[12] = {1, 3, 15, 15, 15, 15, 15, 15, 80, 80, 80, 100};
    if (check)
        awaitTask(check, [&] {
            // The clamp keeps the index within the table's 12 slots, even if entries disappear or
            // more than 11 appear. Starting at 4 entries and now at 7 gives 3.
            const int fresh = std::clamp(entryCount(tmp) - startCount, 0, 11);
            if (fresh < 2 || fresh > 7) {
                reportProgress(kTable[fresh]);
                return;
            }
            const std::optional<quint64> n = lastTracedPosition(fsutil::join(tmp, QStringLiteral("eff2")));
            if (!n) {
                if (signal_.load() == 1)  // a stop still ends the tool
                    reportProgress(kTable[fresh]);
                return;
            }
            (void)fsutil::writeFresh(fsutil::join(tmp, QStringLiteral("eff2progress")), QByteArray::number(*n));
            // Halfway through the file this reports 15 + 65 * 0.5 = 47.5. The size check avoids
            // dividing by zero while the size is not known.
            if (*n > 0 && fileSize_.load() > 0)
                reportProgress(15.0 + 65.0 * double(*n) / double(fileSize_.load()));
            else if (signal_.load() == 1)
                reportProgress(kTable[fresh]);
        });
    setProgressLayer(84, 16);
    if (!check)
        return true;  // no tool, no finding

    bool readable = false;
    const QString firstReport = readLog(logPath, &readable);
    // Leaving here ends a second tool that was started early, through endUnused.
    if (!readable || firstReport.isEmpty())
        return true;
    const QString head = firstReport.section(QLatin1Char('\n'), 0, 0);

    struct Mark {
        const char* text;
        const char* component;
        const char* name;  // null: the name is left as it is
    };
    static constexpr Mark kMarks[] = {
        {"0&.u.f", "StartsLikeWMV**", "WMV/ASF structure found"},
        {"ftyp", "StartsLikeQT**", nullptr},
        {"RIFF", "StartsLikeAVI**", "AVI structure found"},
        {"FLV", "StartsLikeFLV**", "FLV structure found"},
        {"matroska", "StartsLikeMatroska**", "Matroska structure found"},
        {"mdat", "LostFork**", nullptr},
    };
    QString recipe, name;
    // Marks are not exclusive: each match adds its component, and the last match with a name sets
    // the name. A head with both "RIFF" and "mdat" gives "StartsLikeAVI**LostFork**" and keeps the
    // AVI name.
    for (const Mark& m : kMarks) {
        if (!head.contains(QLatin1String(m.text)))
            continue;
        recipe += QLatin1String(m.component);
        if (m.name)
            name = QLatin1String(m.name);
    }

    // A tool started early is reused; otherwise it starts only now, after the first report proved
    // non-empty.
    if (!parse)
        parse = startContainerTool(false);
    if (!parse)
        return true;
    awaitTask(parse, [&] {
        if (signal_.load() == 1)
            reportProgress(0);
    });
    (void)fsutil::appendTo(logPath, std::exchange(parse, nullptr)->readAllStandardOutput());

    // By now the log holds both reports, and headers are counted across the two.
    const int headers = int(readLog(logPath, &readable).count(QLatin1String("moov,mvhd")));
    // Header counts replace any name set from the head but only extend the recipe: "ftyp" with one
    // header gives "StartsLikeQT**OneQTStructure**".
    if (headers == 1) {
        name = QStringLiteral("QuickTime structure found");
        recipe += QLatin1String("OneQTStructure**");
    } else if (headers >= 2) {
        name = QStringLiteral("Multiple QuickTime structures found");
        recipe += QLatin1String("SeveralQTStructures**");
    }
    // Reached with no headers and no named mark, so "ftyp" alone gives
    // "StartsLikeQT**NoQTStructure**", while an AVI head without headers keeps its own name.
    if (name.isEmpty()) {
        name = QStringLiteral("Incomplete movie structure");
        recipe += QLatin1String("NoQTStructure**");
    }
    addFinding(name, buildPageWithRecipe(recipe), 3);
    return true;
}
