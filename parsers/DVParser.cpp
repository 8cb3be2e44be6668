// The DV PAL and DV NTSC frame walk and the preview movie of the frames it finds.
#include "parsers/DVParser.h"


namespace {

constexpr int kPCMMinBlock = 4000;
constexpr std::uint32_t kFrameDuration = 3003;  // in the preview media's 90000 units

}  // namespace

// A PAL frame is 12 DIF sequences of 12000 bytes, so the second header checked, at 132000, opens
// the last one. The B in 1FB7 is that sequence's number, 11 counted from 0.
const DVParser::Format DVPALParser::kFormat{144000,
                                            720,
                                            576,
                                            movie::fourcc("dvcp"),
                                            132000,
                                            0xFFFFFF00,
                                            0x1FB70000,
                                            QStringLiteral("Media: DV PAL"),
                                            false,
                                            false};

// An NTSC frame has 10 sequences and the last opens at 108000. This mask leaves out the sequence
// number, the upper half of the second byte.
const DVParser::Format DVNTSCParser::kFormat{120000,
                                             720,
                                             480,
                                             movie::fourcc("dvc "),
                                             108000,
                                             0xFF0FFF00,
                                             0x1F070000,
                                             QStringLiteral("Media: DV NTSC"),
                                             true,
                                             true};

DVPALParser::DVPALParser(ParserHost* analyzer) : DVParser(analyzer, kFormat) {}

DVNTSCParser::DVNTSCParser(ParserHost* analyzer) : DVParser(analyzer, kFormat) {}

movie::SampleDescription withDataSize(const movie::SampleDescription& description, quint32 size)
{
    std::vector<std::uint8_t> bytes = description.bytes();
    if (bytes.size() < 48)
        return description;
    // Bytes 44 to 47 of a video sample description hold the data size, big-endian: 144000 is
    // written as 00 02 32 80. A shorter description has no room for the field and is returned
    // unchanged.
    for (int k = 0; k < 4; ++k)
        bytes[44 + size_t(k)] = std::uint8_t(size >> (24 - 8 * k));
    return movie::SampleDescription(std::move(bytes));
}

QVariantMap previewResult(VideoParser& parser, const QString& label, const QString& movie)
{
    const std::optional<QImage> image = parser.myAnalyzer_->getPreviewSafely(movie);
    // The frames were found even if no picture can be made of them, so the label is still
    // reported, without a preview.
    if (!image || image->isNull() || image->width() == 0)
        return parser.mediaFound(label);
    return parser.mediaFoundWithPreview(label, image);
}

// ---------------------------------------------------------------- bit-level rules

bool DVParser::startsFrame(quint32 w0, quint32 w1)
{
    // The first byte of w1 is left out of the comparison; the other three must be all 78 or all
    // 79.
    const quint32 ids = w1 & 0x00FFFFFF;
    return (w0 & 0xFFFFFF00) == 0x1F070000 && (ids == 0x787878 || ids == 0x797979);
}

bool DVParser::isDV25(quint32 w1, quint32 sourcePack)
{
    // Consumer frames are taken by their header blocks alone, as they always were.
    if ((w1 & 0xFF) == 0x78)
        return true;
    // Headers with 79 bytes are shared with the faster DVCPRO formats. The pack must begin with
    // 60, and the low five bits of its fourth byte, the signal type, must be 0; DVCPRO50, with
    // type 4, is refused here.
    return (sourcePack & 0xFF00001F) == 0x60000000;
}

bool DVParser::secondHeaderPasses(const Format& format, quint32 w0, quint32 second)
{
    // Bit 7 of the header's fourth byte is the 50 Hz flag. It keeps PAL frames out of the NTSC
    // walk: a header ending in BF is refused, one ending in 3F goes on to the second check.
    if (format.needs525Lines && (w0 & 0x80))
        return false;
    return (second & format.secondHeaderMask) == format.secondHeaderValue;
}

// ---------------------------------------------------------------- scan

QVariantMap DVParser::scan(float location)
{
    startPercentage_ = location;
    adjustScanToLength(kScanLength);
    const FrameRect frame{0, 0, format_.height, format_.width};
    const QString movie = createMovieWithFrame(frame);
    if (movie.isEmpty())
        return noMediaFound();
    mediaFound_ = true;
    return previewResult(*this, format_.label, movie);
}

QVariantMap DVNTSCParser::scan(float location)
{
    // Only the description it leaves is of use, and this parser makes its own.
    (void)validateHintFile(QStringLiteral("dvc "));
    return DVParser::scan(location);
}

void DVParser::offerGap(int fd, quint64 from, quint64 to)
{
    if (to <= from)
        return;  // frames back to back: nothing between them
    // The cap keeps the conversion to int below from overflowing on a very long gap.
    const quint64 length = std::min<quint64>(to - from, quint64(INT32_MAX));
    showPCMInfo(confirmPCMinFile(fd, from, int(length), kPCMMinBlock));
}

// Answers the number of frames accepted. Each candidate passes the cheap header tests first, then
// the length and second header tests; any failure moves on by a single byte, since a frame may
// start at any offset.
int DVParser::walk(quint64 start, quint64 end, const std::function<void(quint64 pos)>& accept)
{
    const int fd = brokenFileDescriptor();
    if (fd < 0)
        return 0;
    const quint64 length = quint64(format_.frameLength);
    quint64 pos = start, lastEnd = start;
    int count = 0;
    while (end > pos + 4) {
        quint32 w0 = 0, w1 = 0;
        readLongInFile(fd, pos, &w0);
        readLongInFile(fd, pos + 4, &w1);
        if (!startsFrame(w0, w1)) {
            pos += 1;
            continue;
        }
        quint32 sourcePack = 0;
        readLongInFile(fd, pos + kSourcePackOffset, &sourcePack);
        if (!isDV25(w1, sourcePack)) {
            pos += 1;
            continue;
        }
        // For NTSC a gap ends at any plausible frame start, even one that the tests below refuse,
        // and the next gap is counted from there. Bytes before the first accepted frame are never
        // offered, as count is still 0.
        if (format_.pcmAtEveryStart) {
            if (count > 0)
                offerGap(fd, lastEnd, pos);
            lastEnd = pos;
        }
        // More than 4 bytes must follow the frame inside the window: a PAL frame at 0 needs an end
        // of at least 144005. Scanning goes on instead of stopping, so later starts can still
        // close a gap in the NTSC walk.
        if (!(end > pos + length + 4)) {
            pos += 1;
            continue;
        }
        quint32 second = 0;
        readLongInFile(fd, pos + quint64(format_.secondHeaderOffset), &second);
        if (!secondHeaderPasses(format_, w0, second)) {
            pos += 1;
            continue;
        }
        // For PAL only a frame that passed every test ends a gap, so a refused start stays part of
        // the stretch checked for sound.
        if (!format_.pcmAtEveryStart) {
            if (count > 0)
                offerGap(fd, lastEnd, pos);
            lastEnd = pos;
        }
        if (isEmbeddedAudioSilent(fd, pos, format_.frameLength)) {
            myAnalyzer_->addHintToFindings(QStringLiteral("SilentEmbedded"));
            specificFlags_ = 1;
        }
        if (accept)
            accept(pos);
        // The next frame is looked for right behind this one. If it is there, lastEnd equals pos
        // and offerGap() returns at once.
        pos += length;
        lastEnd = pos;
        count += 1;
    }
    return count;
}

void DVParser::QTVideo_AddVideoSamplesToMedia(movie::TrackWriter& media, const FrameRect& frame)
{
    const int fd = brokenFileDescriptor();
    if (fd < 0)
        return;
    CompressedFrame record = QTVideo_CompressFrame(frame, format_.codecType);
    const quint64 size = reader().size();
    const quint64 start = quint64(double(startPercentage_) / 100.0 * double(size));
    const quint64 end = std::min(size, quint64(double(percentage_) / 100.0 * double(size)));
    // The description made for the compressed frame gets the fixed DV frame length as its data
    // size, matching the samples added below.
    const movie::SampleDescription description = withDataSize(record.description, quint32(format_.frameLength));
    // The frame length is fixed and the data buffer far larger; a frame that did not
    // fit would be skipped, never cut.
    const bool fits = record.data.capacity() >= format_.frameLength;
    startNotingUnits();
    // Each frame is read whole into the same buffer, replacing the one before, and added as one
    // sample. A frame is noted even when it does not fit.
    walk(start, end, [&](quint64 pos) {
        noteUnit(pos, quint64(format_.frameLength));
        if (!fits)
            return;
        readBufferInFile(fd, pos, record.data.room(format_.frameLength), format_.frameLength);
        media.addSample(record.data.constData(), size_t(format_.frameLength), kFrameDuration,
                        description.empty() ? nullptr : &description, 1, true);
    });
}
