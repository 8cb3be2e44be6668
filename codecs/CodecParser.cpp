#include "CodecParser.h"

#include "Decoders.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QtEndian>
#include <cstdarg>
#include <cstdio>

#include <sys/stat.h>

CodecParser::CodecParser(ParserHost* analyzer, const CodecSettings& settings)
    : VideoParser(analyzer)
    , settings_(settings)
{
}

// ---------------------------------------------------------------- one-size scan

FrameRect CodecParser::frameToTry()
{
    return FrameRect{0, 0, qint16(settings_.frameHeight), qint16(settings_.frameWidth)};
}

QVariantMap CodecParser::scan(float location)
{
    startPercentage_ = location;
    adjustScanToLength(settings_.scanLength);
    const QString movie = createMovieWithFrame(frameToTry());
    if (movie.isEmpty())
        return noMediaFound();
    return reportMovie(movie);
}

QVariantMap CodecParser::reportMovie(const QString& movie)
{
    const std::optional<QImage> picture = myAnalyzer_->getPreviewSafely(movie);
    if (settings_.codecCheck != 0 && !decoderInstalled(settings_.codecCheck))
        return mediaFoundButNotCodec(settings_.label, settings_.missingCodec);
    return mediaFoundWithPreview(settings_.label, picture);
}

bool CodecParser::decoderInstalled(movie::FourCC codec)
{
    const std::optional<movie::DecoderComponent> decoder = movie::findImporterComponent(codec);
    return decoder && decoder->video;
}

// ---------------------------------------------------------------- sample adder

void CodecParser::chooseDescription(movie::SampleDescription&)
{
}

void CodecParser::QTVideo_AddVideoSamplesToMedia(movie::TrackWriter& media, const FrameRect& frame)
{
    runSampleAdder(&media, frame);
}

void CodecParser::runSampleAdder(movie::TrackWriter* media, const FrameRect& frame, CompressedFrame* reuse)
{
    added_.clear();
    SampleRun run;
    run.fd = brokenFileDescriptor();
    if (run.fd < 0)
        return;
    CompressedFrame own;
    CompressedFrame& record = reuse ? *reuse : own;
    if (record.data.isEmpty())
        record = QTVideo_CompressFrame(frame, settings_.compressorCode);
    run.description = settings_.codecTypeWritten != 0 ? withCodecType(record.description, settings_.codecTypeWritten)
                                                      : record.description;
    chooseDescription(run.description);
    std::swap(run.buffer, record.data);
    run.media = media;

    run.fileSize = reader().size();
    if (!settings_.banner.isEmpty())
        trace("%s\n", qPrintable(settings_.banner));
    trace("-- Repairing file %s, length %lld\n", qPrintable(QFileInfo(myAnalyzer_->brokenFile()).fileName()),
          qint64(run.fileSize));
    trace("%s\n", qPrintable(QDateTime::currentDateTime().toString()));
    run.start = quint64(double(run.fileSize) * double(startPercentage_) / 100.0);
    run.end = std::min(run.fileSize, quint64(double(run.fileSize) * double(percentage_) / 100.0));
    run.position = run.start;
    if (run.start < run.end)
        addFrames(run);
    trace("Repair complete...\n");
    trace("Unlock...\n");
    trace("Restore GWorld...\n");
    trace("Dealloc...\n");
    trace("Dealloc done...\n");
    std::swap(record.data, run.buffer);
}

quint32 CodecParser::word(quint64 address)
{
    // The searches read a word per byte: the reader serves its cache inline.
    return reader().word(address);
}

bool CodecParser::addFrame(SampleRun& run, quint64 offset, quint32 length, bool sync, DataSizeField dataSize)
{
    if (length == 0 || length > quint64(run.buffer.capacity()))
        return false;
    readBufferInFile(run.fd, offset, run.buffer.room(length), int(length));
    return addBuffered(run, offset, length, sync, dataSize);
}

bool CodecParser::addBuffered(SampleRun& run, quint64 offset, quint32 length, bool sync, DataSizeField dataSize)
{
    if (length == 0 || length > quint64(run.buffer.capacity()))
        return false;
    if (dataSize != DataSizeField::Kept)
        run.description = withFrame(run.description, run.description.width(), run.description.height(),
                                    dataSize == DataSizeField::Length ? length : 0);
    ++run.count;
    added_.push_back(AddedFrame{offset, length, run.description, sync});
    if (run.media) {
        movie::Error error;
        // A failed add is only traced: the next frame may still be added.
        if (!run.media->addSample(run.buffer.room(length), length, 3003, &run.description, 1, sync, &error))
            trace("Error AddMediaSample %d\n", int(error.code));
    }
    return true;
}

void CodecParser::checkSoundBetween(SampleRun& run, quint64 address, quint64 length, int minBlockSize)
{
    // A gap is at most a window long; longer ones are no sound between two frames.
    if (length == 0 || length > quint64(std::numeric_limits<int>::max()))
        return;
    showPCMInfo(confirmPCMinFile(run.fd, address, int(length), minBlockSize));
}

bool CodecParser::refreshProgress(const SampleRun&)
{
    // The trace sink is the only receiver of this progress, and it is never set.
    return false;
}

void CodecParser::trace(const char* format, ...)
{
    if (!traceSink_)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    traceSink_(QString::fromUtf8(line));
}

// ---------------------------------------------------------------- descriptions

namespace {

movie::SampleDescription patched(const movie::SampleDescription& d, std::size_t at, quint32 value, int bytes)
{
    std::vector<std::uint8_t> b = d.bytes();
    if (b.size() < at + std::size_t(bytes))
        return d;
    for (int k = 0; k < bytes; ++k)
        b[at + std::size_t(k)] = std::uint8_t(value >> (8 * (bytes - 1 - k)));
    return movie::SampleDescription(std::move(b));
}

}  // namespace

movie::SampleDescription CodecParser::withFrame(const movie::SampleDescription& d, int width, int height,
                                                quint32 dataSize)
{
    return patched(patched(patched(d, 32, quint32(width), 2), 34, quint32(height), 2), 44, dataSize, 4);
}

movie::SampleDescription CodecParser::goodFileDescription() const
{
    if (myGoodFile_.isEmpty())
        return {};
    const auto good = movie::Movie::open(QFile::encodeName(myGoodFile_).toStdString());
    const movie::Track* video = good ? good->indTrackType(1, movie::fourcc("vide")) : nullptr;
    return video ? video->firstSampleDescription() : movie::SampleDescription();
}

movie::SampleDescription CodecParser::referenceDescription(const QString& name)
{
    // The resources do not change while the program runs.
    static QMutex lock;
    static QHash<QString, movie::SampleDescription> known;
    QMutexLocker locked(&lock);
    const auto it = known.constFind(name);
    if (it != known.constEnd())
        return *it;
    return *known.insert(name, getSampleDescriptionFrom(name));
}

movie::SampleDescription CodecParser::withCodecType(const movie::SampleDescription& d, movie::FourCC type)
{
    return patched(d, 4, type, 4);
}
