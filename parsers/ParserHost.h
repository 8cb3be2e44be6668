#pragma once
// What a parser may ask of the analyzer that created it. The analyzer implements it;
// parsers see nothing else of the engine.
#include <QImage>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "platform/foundation/Subprocess.h"
#include "platform/foundation/ToolWorker.h"
#include "platform/movie/Movie.h"

#include <memory>

// One PCM audio detection, as the audio parsers report it.
struct PCMInfo {
    QString type;  // "sowt16", "twos16", "in24"; null when no PCM stretch was found
    qint32 silentRuns = 0;
    qint32 blockCount = 0;
    qint32 minBlockLength = 9999999;
    qint32 blockLength = 0;
    qint32 runLength = 0;
    quint64 address = 0;
    qint32 flags = 0;  // 1 MXF labels, 2 long near-silent stretch, 4 many zero bytes
};

class ParserHost {
public:
    virtual ~ParserHost() = default;

    virtual QString brokenFile() = 0;
    // The damaged bytes the parsers read: by default the file brokenFile() names,
    // opened read-only; null when it cannot be opened. A disk scan gives a window
    // of its device, the fuzz targets memory.
    virtual std::shared_ptr<const movie::ByteSource> brokenFileSource();
    virtual QString goodFile() = 0;      // null when none
    virtual QString repairFolder() = 0;  // null when it cannot be had

    // Frame sizes to try, most likely first; the list ends with 0 x 0.
    virtual QSizeF nextFrameSize() = 0;
    virtual float sizeProgress() = 0;
    virtual void addFrameSize(QSizeF size) = 0;
    virtual void promoteCurrentSizeToDefault() = 0;

    // Progress within the parser's range; a stop request takes effect here.
    virtual void reportProgress(double percent) = 0;

    virtual void addHintToFindings(const QString& hint, const QString& kind = {}) = 0;
    virtual void addFinding(const QString& name, const QString& templ, float relevance) = 0;
    virtual void addBrandToFindings(const QString& brand) = 0;
    // The page of a finding, from a recipe of the page corpus; empty without a corpus.
    virtual QString buildPageWithRecipe(const QString& recipe, const QList<QStringList>& tableData = {}) const
    {
        (void)recipe;
        (void)tableData;
        return {};
    }
    virtual void addPCMInfo(const PCMInfo& info) = 0;
    virtual bool hasHint(const QString& hint) = 0;

    // The first frame of a movie, taken in a process of its own; nullopt (nil) when
    // that failed.
    virtual std::optional<QImage> getPreviewSafely(const QString& movie) = 0;
    // A child registered with the window; null when it cannot start. At timeoutMs
    // (<0: none) it is terminated.
    virtual SubprocessPtr runTask(const SubprocessSpec& launch, const QString& description, int timeoutMs = -1,
                                  const std::function<void()>& everySecond = {}, QString* error = nullptr) = 0;
    // One run of the bundle tool `tool` (its command line `arguments`, run in
    // `workingDirectory`), judged by its output files as a child of its own would
    // be. An analyzer runs it in its worker for that tool, loaded once for the
    // whole diagnostic; by default it is a child of its own (runTask).
    virtual ToolWorker::Outcome runTool(const QString& tool, const QStringList& arguments,
                                        const QString& workingDirectory, int timeoutMs);
    // Several runs of `tool` at once, each in a working folder of its own (the
    // files it leaves there must not meet); the outcomes in the order asked. An
    // analyzer runs them in workers side by side; by default they run in turn.
    struct ToolRequest {
        QStringList arguments;
        QString workingDirectory;
    };
    virtual QList<ToolWorker::Outcome> runTools(const QString& tool, const QList<ToolRequest>& requests,
                                                int timeoutMs);
    // The answer given to `question` earlier in this diagnostic, else ask()'s,
    // which is kept unless it is nullopt (then -1). By default nothing is kept.
    virtual int rememberedAnswer(const QByteArray& question, const std::function<std::optional<int>()>& ask);
};
