/*
 * Passes a parser's calls on to an Analyzer and keeps a log of its own, so that a test can ask
 * afterwards what the parser announced. Hints go to both the log and the analyzer, brands stop at
 * the log, and progress is dropped. The free functions cast the ParserHost back to RecordingHost
 * without a check, so they may only be given a host that makeHost built.
 */
#pragma once
// An analyzer as a parser sees it, with every hint and brand written down: the host
// of the scans that still run against a whole analyzer (HEVC, DV, audio only).
#include "Analyzer.h"

#include <QStringList>
#include <memory>

namespace h264test {

class RecordingHost : public ParserHost {
public:
    explicit RecordingHost(Analyzer* analyzer) : a_(analyzer) {}
    QString brokenFile() override { return a_->brokenFile(); }
    QString goodFile() override { return a_->goodFile(); }
    QString repairFolder() override { return a_->repairFolder(); }
    QSizeF nextFrameSize() override { return a_->nextFrameSize(); }
    float sizeProgress() override { return a_->sizeProgress(); }
    void addFrameSize(QSizeF size) override { a_->addFrameSize(size); }
    void promoteCurrentSizeToDefault() override { a_->promoteCurrentSizeToDefault(); }
    void reportProgress(double) override {}
    void addHintToFindings(const QString& hint, const QString& kind) override
    {
        // With an empty kind the bare hint is logged; otherwise the entry is kind, colon, hint,
        // the form tests must compare with.
        events_ << (kind.isEmpty() ? hint : kind + QLatin1Char(':') + hint);
        a_->addHintToFindings(hint, kind);
    }
    void addFinding(const QString& name, const QString& templ, float relevance) override
    {
        a_->addFinding(name, templ, relevance);
    }
    void addBrandToFindings(const QString& brand) override { events_ << QStringLiteral("brand:") + brand; }
    void addPCMInfo(const PCMInfo& info) override { a_->addPCMInfo(info); }
    bool hasHint(const QString& hint) override { return a_->hasHint(hint); }
    std::optional<QImage> getPreviewSafely(const QString& movie) override
    {
        // When the flag is set the analyzer isn't asked at all, so no preview work runs.
        return nilPreview_ ? std::nullopt : a_->getPreviewSafely(movie);
    }
    SubprocessPtr runTask(const SubprocessSpec& launch, const QString& description, int timeoutMs,
                          const std::function<void()>& everySecond, QString* error) override
    {
        return a_->runTask(launch, description, timeoutMs, everySecond, error);
    }
    QStringList events_;
    bool nilPreview_ = false;  // as when the safe opener crashed or timed out

private:
    // Not owned: the analyzer has to outlive this host.
    Analyzer* a_;
};

inline std::unique_ptr<ParserHost> makeHost(Analyzer* analyzer)
{
    return std::make_unique<RecordingHost>(analyzer);
}

inline QStringList events(ParserHost* host)
{
    return static_cast<RecordingHost*>(host)->events_;
}

inline void giveNilPreviews(ParserHost* host)
{
    static_cast<RecordingHost*>(host)->nilPreview_ = true;
}

}  // namespace h264test
