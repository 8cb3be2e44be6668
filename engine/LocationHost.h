#pragma once
// One location of the media test run beside the others, on a thread of its own.
// Its parsers see a host that starts from a copy of the analyzer's state, forwards
// the file and tool services, and keeps what they did and asked instead of
// applying it: the analyzer applies that later, in location order, when its own
// state then still gives every answer the location was given, and otherwise
// tests the location again itself.
#include "engine/Analyzer.h"
#include "parsers/ParserHost.h"

#include <QList>
#include <QSizeF>
#include <QSet>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <vector>

// The frame-size service over a list and its cursor: the analyzer's and a
// location host's are the same service.
namespace frameSizeService {
QSizeF next(const QList<QSizeF>& sizes, int& iterator);
float progress(const QList<QSizeF>& sizes, int iterator);
void add(QList<QSizeF>& sizes, int iterator, QSizeF size);
void promoteCurrent(QList<QSizeF>& sizes, int iterator);
// Equal sizes in the same order, compared exactly.
bool same(const QList<QSizeF>& a, const QList<QSizeF>& b);
}  // namespace frameSizeService

// What the parsers of one location found: the parse result and who found it
// (empty when none did).
struct ParserPass {
    QVariantMap found;
    QString foundBy;
};

// The parser loop of one location on `host`: each parser of `parsers` in turn,
// in its share of the progress range (setParserRange) and from the first frame
// size (frameSizeIterator, the host's, set to 0), until one finds media whose units
// cover most of the bytes at the location; else the one of those that found media
// whose units cover the most of them, with the iterator as that one left it.
ParserPass runParsers(ParserHost& host, const QStringList& parsers, float location, bool allFrameSizes,
                      const std::function<void(unsigned, unsigned)>& setParserRange,
                      const std::function<int&()>& frameSizeIterator);

// Everything a location did to its host, and everything it read of the state
// that earlier locations can change.
struct LocationOutcome {
    struct Effect {
        enum class Kind { Hint, Finding, Brand, PCM };
        Kind kind = Kind::Hint;
        QString text;    // the hint, finding name or brand
        QString detail;  // the hint's kind or the finding's page
        float relevance = 0;
        PCMInfo pcm;
    };
    struct HintRead {
        QString hint;
        bool answer = false;
    };
    // The state it started from.
    QString goodFile;
    QStringList videoParsers;
    QList<QSizeF> startSizes;
    bool allFrameSizes = false;
    // What it did, in order, and the frame sizes it left.
    std::vector<Effect> effects;
    QList<QSizeF> frameSizes;
    int iterator = 0;
    ParserPass pass;
    // The hints it asked about that it had not added itself, with the answers.
    QList<HintRead> reads;
};

class LocationHost : public ParserHost {
public:
    // `layers` and `depth`: the analyzer's progress layers with this location's
    // range at depth - 1; the parsers' ranges go at `depth`. `cancelled` ends the
    // run at its next progress report, as a stop request does.
    LocationHost(Analyzer& analyzer, const std::atomic<bool>& cancelled, const QString& folder,
                 const std::array<Analyzer::ProgressRange, Analyzer::kLayerCount>& layers, int depth);
    ~LocationHost() override;

    // Tests `location` from the state given; throws AnalyzerAbort when stopped.
    LocationOutcome run(float location, const QStringList& videoParsers, const QList<QSizeF>& frameSizes,
                        const std::optional<QStringList>& hints, bool allFrameSizes);

    // Hosts alive now, in this process.
    static int alive();

    // ParserHost
    QString brokenFile() override { return brokenFile_; }
    std::shared_ptr<const movie::ByteSource> brokenFileSource() override;
    QString goodFile() override { return goodFile_; }
    QString repairFolder() override { return folder_; }
    QSizeF nextFrameSize() override;
    float sizeProgress() override;
    void addFrameSize(QSizeF size) override;
    void promoteCurrentSizeToDefault() override;
    void reportProgress(double percent) override;
    void addHintToFindings(const QString& hint, const QString& kind = {}) override;
    void addFinding(const QString& name, const QString& templ, float relevance) override;
    void addBrandToFindings(const QString& brand) override;
    QString buildPageWithRecipe(const QString& recipe, const QList<QStringList>& tableData = {}) const override;
    void addPCMInfo(const PCMInfo& info) override;
    bool hasHint(const QString& hint) override;
    std::optional<QImage> getPreviewSafely(const QString& movie) override;
    SubprocessPtr runTask(const SubprocessSpec& launch, const QString& description, int timeoutMs = -1,
                          const std::function<void()>& everySecond = {}, QString* error = nullptr) override;
    ToolWorker::Outcome runTool(const QString& tool, const QStringList& arguments, const QString& workingDirectory,
                                int timeoutMs) override;
    QList<ToolWorker::Outcome> runTools(const QString& tool, const QList<ToolRequest>& requests,
                                        int timeoutMs) override;
    int rememberedAnswer(const QByteArray& question, const std::function<std::optional<int>()>& ask) override;

private:
    // Throws AnalyzerAbort when a stop was requested or the run was cancelled.
    void checkStop() const;

    Analyzer& analyzer_;
    const std::atomic<bool>& cancelled_;
    QString folder_;
    QString brokenFile_;
    QString goodFile_;
    std::array<Analyzer::ProgressRange, Analyzer::kLayerCount> layers_;
    int depth_;
    QSet<QString> startHints_;
    QSet<QString> ownHints_;
    LocationOutcome outcome_;
};
