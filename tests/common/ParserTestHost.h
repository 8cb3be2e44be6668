#pragma once
// The analyzer as a parser sees it, for the parser tests and the fuzz targets: the
// damaged bytes (a file or memory), a good file, a repair folder, the frame-size
// service, and a record of everything the parser reports. Previews are decoded by
// ffmpeg (the first picture of the preview movie), or made by the safe opener the
// test gives, or given, or nil; child processes run for real, or are refused.
#include "parsers/ParserHost.h"
#include "platform/foundation/Subprocess.h"

#include <QDir>
#include <algorithm>
#include <QFile>
#include <QImage>
#include <QList>
#include <QSizeF>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>

namespace parsertest {

// What reportProgress throws once the stop asked for is due, as the analyzer's
// abort ends a scan.
struct StopRequested {};

// The frame sizes the analyzer starts with, most likely first, ending with 0 x 0.
inline QList<QSizeF> defaultFrameSizes()
{
    return {{1280, 720}, {640, 480}, {320, 240}, {768, 576},  {480, 360},  {512, 384}, {352, 288},
            {720, 480},  {1920, 1080}, {1440, 1080}, {720, 486}, {176, 144}, {160, 120}, {0, 0}};
}

class Host : public ParserHost {
public:
    enum class Previews { Decoded, Safe, Given, Nil };
    using SafePreview = std::function<std::optional<QImage>(const QString& movie, const QString& folder)>;

    explicit Host(QString broken = {}, QString goodPath = {}) : brokenPath(std::move(broken)), good(std::move(goodPath)) {}

    // ---- What the parser is given
    QString brokenPath;                                  // the damaged file, when no bytes are set
    std::shared_ptr<const movie::ByteSource> bytes;      // the damaged bytes in memory
    QString good;                                        // good file; null when none
    QString folder;                                      // repair subfolder; null: nowhere to write
    QList<QSizeF> frameSizes = defaultFrameSizes();
    int iterator = 0;                                    // index of the next frame size
    bool fixedFrameSizes = false;                        // sizes the parser adds or promotes are ignored
    Previews previews = Previews::Decoded;
    QImage givenPreview;                                 // for Previews::Given
    SafePreview safePreview;                             // for Previews::Safe
    bool childrenAllowed = true;
    int stopAtReport = -1;                               // >= 0: the report of that number throws

    // ---- What the parser reported
    QStringList events;  // hints ("kind:hint" or "hint"), "brand:name", "finding:name"
    QList<PCMInfo> pcmInfos;
    QStringList previewsAsked;  // movie paths
    QStringList tasksRun;       // descriptions
    QList<int> timeouts;        // each task's time limit, ms
    int progressReports = 0;

    // A repair folder of the host's own, removed with it.
    void useTemporaryFolder()
    {
        temporaryFolder_ = std::make_unique<QTemporaryDir>();
        folder = temporaryFolder_->path();
    }

    // The reports of one sort, in order: hints (with their kind), brands, findings.
    QStringList hints() const
    {
        QStringList out;
        for (const QString& e : events)
            if (!e.startsWith(kBrand) && !e.startsWith(kFinding))
                out << e;
        return out;
    }
    QStringList brands() const { return reportsOf(kBrand); }
    QStringList findings() const { return reportsOf(kFinding); }

    // Memory as the damaged file, copied.
    void setBrokenBytes(const QByteArray& b)
    {
        bytes = movie::ByteSource::fromMemory(std::vector<std::uint8_t>(b.begin(), b.end()));
    }

    QString brokenFile() override { return brokenPath; }
    std::shared_ptr<const movie::ByteSource> brokenFileSource() override
    {
        return bytes ? bytes : ParserHost::brokenFileSource();
    }
    QString goodFile() override { return good; }
    QString repairFolder() override { return folder; }

    QSizeF nextFrameSize() override
    {
        if (iterator < 0 || iterator >= frameSizes.size())
            return QSizeF(0, 0);
        return frameSizes.at(iterator++);
    }
    float sizeProgress() override { return float(iterator) / 13.0f * 100.0f; }
    void addFrameSize(QSizeF size) override
    {
        if (fixedFrameSizes)
            return;
        frameSizes.removeAll(size);
        frameSizes.insert(std::clamp<qsizetype>(iterator - 1, 0, frameSizes.size()), size);
    }
    void promoteCurrentSizeToDefault() override
    {
        if (!fixedFrameSizes && iterator >= 1 && iterator - 1 < frameSizes.size())
            frameSizes.move(iterator - 1, 0);
    }

    void reportProgress(double) override
    {
        if (progressReports++ == stopAtReport)
            throw StopRequested{};
    }

    void addHintToFindings(const QString& hint, const QString& kind) override
    {
        events << (kind.isEmpty() ? hint : kind + QLatin1Char(':') + hint);
    }
    void addFinding(const QString& name, const QString&, float) override { events << kFinding + name; }
    void addBrandToFindings(const QString& brand) override { events << kBrand + brand; }
    void addPCMInfo(const PCMInfo& info) override { pcmInfos << info; }
    bool hasHint(const QString& hint) override
    {
        for (const QString& e : events)
            if (e == hint || e.endsWith(QLatin1Char(':') + hint))
                return true;
        return false;
    }

    std::optional<QImage> getPreviewSafely(const QString& movie) override
    {
        previewsAsked << movie;
        switch (previews) {
        case Previews::Nil:
            return std::nullopt;
        case Previews::Given:
            return givenPreview;
        case Previews::Safe:
            return safePreview(movie, folder);
        case Previews::Decoded:
            break;
        }
        // The first picture, decoded in a process of its own as the safe opener does.
        const QString picture = QDir(folder).filePath(QStringLiteral("preview-test.png"));
        QFile::remove(picture);
        int status = -1;
        const auto out = Subprocess::captureOutput(
            QStringLiteral("ffmpeg"),
            {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("quiet"), QStringLiteral("-y"),
             QStringLiteral("-i"), movie, QStringLiteral("-frames:v"), QStringLiteral("1"), picture},
            60000, &status);
        QImage image;
        if (!out || status != 0 || !image.load(picture))
            return std::nullopt;
        return image;
    }

    SubprocessPtr runTask(const SubprocessSpec& launch, const QString& description, int timeoutMs,
                          const std::function<void()>& everySecond, QString* error) override
    {
        tasksRun << description;
        timeouts << timeoutMs;
        if (!childrenAllowed) {
            if (error)
                *error = QStringLiteral("no child processes here");
            return nullptr;
        }
        return Subprocess::run(launch, nullptr, description, this, timeoutMs, error, everySecond);
    }

private:
    static inline const QString kBrand = QStringLiteral("brand:");
    static inline const QString kFinding = QStringLiteral("finding:");

    QStringList reportsOf(const QString& prefix) const
    {
        QStringList out;
        for (const QString& e : events)
            if (e.startsWith(prefix))
                out << e.mid(prefix.size());
        return out;
    }

    std::unique_ptr<QTemporaryDir> temporaryFolder_;
};

}  // namespace parsertest
