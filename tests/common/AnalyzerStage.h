#pragma once
// Puts an analyzer in the state that the earlier stages of a diagnostic would have
// left it in, so that a test or a benchmark can run one stage on its own. The
// analysis never uses it: its state changes only through its stages.
#include "engine/Analyzer.h"

class AnalyzerStage {
public:
    explicit AnalyzerStage(Analyzer& analyzer) : a_(analyzer) {}

    // As inside a thread entry: a stop requested now takes effect at the next report.
    AnalyzerStage& running()
    {
        a_.signal_ = 0;
        return *this;
    }
    // What the file inspection found.
    AnalyzerStage& fileSize(quint64 bytes)
    {
        a_.fileSize_ = bytes;
        return *this;
    }
    AnalyzerStage& opensInQT(bool opens)
    {
        a_.opensInQT_ = opens;
        return *this;
    }
    // What the movie inspection read from the file's own structure.
    AnalyzerStage& guessSize(QSizeF size)
    {
        a_.guessSize_ = size;
        return *this;
    }
    AnalyzerStage& vTrack(bool declared)
    {
        a_.vTrack_ = declared;
        return *this;
    }
    // What the media test found, and where it stands.
    AnalyzerStage& mediaFound(bool found)
    {
        a_.mediaFound_ = found;
        return *this;
    }
    AnalyzerStage& hasPreview(bool preview)
    {
        a_.hasPreview_ = preview;
        return *this;
    }
    AnalyzerStage& mediaFoundEverywhere(bool everywhere)
    {
        a_.mediaFoundEverywhere_ = everywhere;
        return *this;
    }
    AnalyzerStage& canPreview(bool can)
    {
        a_.canPreview_ = can;
        return *this;
    }
    AnalyzerStage& location(float percent)
    {
        a_.location_ = percent;
        return *this;
    }
    AnalyzerStage& videoParsers(const QStringList& names)
    {
        a_.videoParsers_ = names;
        return *this;
    }
    // The frame-size service starts again from the most likely size.
    AnalyzerStage& firstFrameSize()
    {
        a_.iterator_ = 0;
        return *this;
    }
    // The sizes to try, the next one handed out being sizes[next].
    AnalyzerStage& frameSizes(const QList<QSizeF>& sizes, int next = 0)
    {
        a_.frameSizes_ = sizes;
        a_.iterator_ = next;
        return *this;
    }
    AnalyzerStage& sampleSize(int bytes)
    {
        a_.sampleSize_ = bytes;
        return *this;
    }
    // What the data-integrity test found.
    AnalyzerStage& zipSlices(const QVariantList& rows)
    {
        QMutexLocker lock(&a_.dataLock_);
        a_.zipSlices_ = rows;
        return *this;
    }
    AnalyzerStage& notAMovieFile(bool verdict)
    {
        a_.notAMovieFile_ = verdict;
        return *this;
    }
    AnalyzerStage& canContainAMovie(bool verdict)
    {
        a_.canContainAMovie_ = verdict;
        return *this;
    }

private:
    Analyzer& a_;
};
