/*
 * Runs the scan and the sample adder that the codec parsers share, leaving the choice of frames to
 * each parser's addFrames. The sample adder turns two percentages into a byte window, prepares a
 * buffer and a starting description, and hands them over in one SampleRun. The frame rules read
 * words through the cache, may step over KLV packets, and pass each frame to addFrame or
 * addBuffered, which record it and write it to the media if there is one. Descriptions are edited
 * as raw bytes on copies.
 */
#include "codecs/CodecParser.h"

#include "platform/movie/Decoders.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QtEndian>
#include <cstdarg>
#include <cstdio>

#include <sys/stat.h>

// The settings are held by reference and must outlive the parser; the members shown pass a
// function's static object.
CodecParser::CodecParser(ParserHost* analyzer, const CodecSettings& settings)
    : VideoParser(analyzer)
    , settings_(settings)
{
}

// ---------------------------------------------------------------- one-size scan

FrameRect CodecParser::frameToTry()
{
    // The height comes before the width here.
    return FrameRect{0, 0, qint16(settings_.frameHeight), qint16(settings_.frameWidth)};
}

QVariantMap CodecParser::scan(float location)
{
    // The location is a percentage of the file; runSampleAdder later derives the start of its
    // window from it.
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
    // A code of 0 skips the check. Otherwise a missing decoder turns the answer into one that
    // names the codec, and the picture already fetched is not used.
    if (codecToCheck() != 0 && !decoderInstalled(codecToCheck()))
        return mediaFoundButNotCodec(mediaLabel(), missingCodecName());
    return mediaFoundWithPreview(mediaLabel(), picture);
}

bool CodecParser::decoderInstalled(movie::FourCC codec)
{
    // A component found for the code counts only if it handles video.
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
    // Cleared before the descriptor is checked, so a run that cannot start leaves an empty list
    // and not the frames of the run before.
    added_.clear();
    startNotingUnits();
    SampleRun run;
    run.fd = brokenFileDescriptor();
    if (run.fd < 0)
        return;
    CompressedFrame own;
    CompressedFrame& record = reuse ? *reuse : own;
    // Only an empty record is compressed. A caller that passes the same record again gets its
    // buffer back at the end of each run and so skips this step.
    if (record.data.isEmpty())
        record = QTVideo_CompressFrame(frame, settings_.compressorCode);
    run.description = settings_.codecTypeWritten != 0 ? withCodecType(record.description, settings_.codecTypeWritten)
                                                      : record.description;
    // Comes after the fallback is complete, so an override can replace it whole or leave it
    // untouched.
    chooseDescription(run.description);
    // The buffer belongs to the run until the swap at the end; in between, the record holds only
    // the run's empty one.
    std::swap(run.buffer, record.data);
    run.media = media;

    run.fileSize = reader().size();
    if (!settings_.banner.isEmpty())
        trace("%s\n", qPrintable(settings_.banner));
    trace("-- Repairing file %s, length %lld\n", qPrintable(QFileInfo(myAnalyzer_->brokenFile()).fileName()),
          qint64(run.fileSize));
    trace("%s\n", qPrintable(QDateTime::currentDateTime().toString()));
    // For a file of 1000000 bytes, percentages of 25 and 50 give the window from 250000 to 500000.
    // The end is capped at the file size, and a window with no bytes skips the frame rules.
    run.start = quint64(double(run.fileSize) * double(startPercentage_) / 100.0);
    run.end = std::min(run.fileSize, quint64(double(run.fileSize) * double(percentage_) / 100.0));
    run.position = run.start;
    if (run.start < run.end)
        addFrames(run);
    // The end of the walk is noted only if the frame rules moved the position.
    if (run.position > run.start)
        noteWalkEnd(run.position);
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

quint64 CodecParser::afterKLVHeader(quint64 at, quint64 end)
{
    // Between two pictures of MXF essence lie a few other packets at most: fill,
    // system items, sound elements; each is passed over whole.
    if (at >= end)
        return at;
    // next never passes end, because each length is compared with the bytes left before it is
    // added. The subtractions below therefore cannot wrap.
    quint64 next = at;
    for (int packets = 0; packets < 8; ++packets) {
        const std::optional<KLVHeader> h = klvHeader([this](quint64 a) { return word(a); }, next);
        if (!h || h->headerLength > end - next)
            return at;
        // Only the key and length of a picture must fit before end; its value may run past it,
        // unlike that of a packet passed over.
        if (h->picture)
            return next + h->headerLength;
        if (h->valueLength > end - next - h->headerLength)
            return at;
        next += h->headerLength + h->valueLength;
    }
    // Eight packets without a picture count as no chain, and the caller gets its own address back,
    // which it can test like any other.
    return at;
}

std::optional<CodecParser::KLVHeader> CodecParser::klvHeader(const std::function<quint32(quint64)>& at,
                                                             quint64 key)
{
    // A SMPTE universal label: its designator 06 0E 2B 34, a category byte of 1 to 4
    // (a dictionary entry, a group, a wrapper or a label), a registry byte and the
    // structure byte 01.
    const quint32 designator = at(key);
    const quint32 second = at(key + 4);
    const quint32 category = second >> 24, structure = (second >> 8) & 0xFF;
    if (designator != 0x060E2B34 || category < 1 || category > 4 || (second & 0x00FF0000) == 0 || structure != 1)
        return std::nullopt;
    // A picture element of the generic or the SDTI-CP container:
    // 06 0E 2B 34 01 02 01 vv 0D 01 03 01 15 (or 05) ...
    const quint32 third = at(key + 8), fourth = at(key + 12);
    KLVHeader h;
    // The mask leaves out the version byte, so any version of the label matches.
    h.picture = (second & 0xFFFFFF00) == 0x01020100 && third == 0x0D010301 &&
                ((fourth >> 24) == 0x15 || (fourth >> 24) == 0x05);
    // Its BER length: one byte below 0x80, else 0x81 to 0x88 and as many bytes.
    const quint32 first = at(key + 16) >> 24;
    if (first < 0x80) {
        h.headerLength = 17;
        h.valueLength = first;
        return h;
    }
    // The bytes 83 00 10 00 mean three length bytes, a value of 4096 and a header of 20. A first
    // byte of 80 announces no length bytes and is refused, as is one above 88.
    const int bytes = int(first & 0x7F);
    if (bytes < 1 || bytes > 8)
        return std::nullopt;
    quint64 length = 0;
    for (int k = 0; k < bytes; ++k)
        length = (length << 8) | (at(key + 17 + quint64(k)) >> 24);
    // No element beside a frame, nor a frame, is this long.
    if (length > kLongestKLVValue)
        return std::nullopt;
    h.headerLength = 17 + quint32(bytes);
    h.valueLength = length;
    return h;
}

bool CodecParser::addFrame(SampleRun& run, quint64 offset, quint32 length, bool sync, DataSizeField dataSize)
{
    // Checked before the read, since the buffer must have room for the bytes; addBuffered repeats
    // the test for callers that fill the buffer themselves.
    if (length == 0 || length > quint64(run.buffer.capacity()))
        return false;
    readBufferInFile(run.fd, offset, run.buffer.room(length), int(length));
    return addBuffered(run, offset, length, sync, dataSize);
}

bool CodecParser::addBuffered(SampleRun& run, quint64 offset, quint32 length, bool sync, DataSizeField dataSize)
{
    if (length == 0 || length > quint64(run.buffer.capacity()))
        return false;
    // The change stays in the run's description, so later frames start from it. Length writes this
    // frame's size, Zero writes 0.
    if (dataSize != DataSizeField::Kept)
        run.description = withFrame(run.description, run.description.width(), run.description.height(),
                                    dataSize == DataSizeField::Length ? length : 0);
    // Counting and recording come before the media is touched: a run without media still lists its
    // frames, and a frame whose add fails stays in the list.
    ++run.count;
    added_.push_back(AddedFrame{offset, length, run.description, sync});
    noteUnit(offset, length);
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
    // The cast to int is why longer gaps were turned away above.
    showPCMInfo(confirmPCMinFile(run.fd, address, int(length), minBlockSize));
}

bool CodecParser::refreshProgress(const SampleRun&)
{
    // The trace sink is the only receiver of this progress, and it is never set.
    return false;
}

void CodecParser::trace(const char* format, ...)
{
    // Returning here spares the searches the cost of formatting when nobody listens.
    if (!traceSink_)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    // Text beyond 511 characters is cut off, and the line still ends in a null byte.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    traceSink_(QString::fromUtf8(line));
}

// ---------------------------------------------------------------- descriptions

namespace {

movie::SampleDescription patched(const movie::SampleDescription& d, std::size_t at, quint32 value, int bytes)
{
    std::vector<std::uint8_t> b = d.bytes();
    // A description too short to hold the field comes back unchanged, so an empty one stays empty.
    if (b.size() < at + std::size_t(bytes))
        return d;
    // Writes the highest byte first: 1280 in two bytes becomes 05 00. Higher bits that do not fit
    // are dropped.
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
    // No good file, one that does not open and one without a video track all give an empty
    // description, so callers need a single test.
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
    // The lock is held while the resource is read, so two threads asking for the same name read it
    // once. An empty result is remembered too and not tried again.
    QMutexLocker locked(&lock);
    const auto it = known.constFind(name);
    if (it != known.constEnd())
        return *it;
    return *known.insert(name, getSampleDescriptionFrom(name));
}

movie::SampleDescription CodecParser::withCodecType(const movie::SampleDescription& d, movie::FourCC type)
{
    // The codec type is the four bytes at offset 4 of the description, behind its size.
    return patched(d, 4, type, 4);
}
