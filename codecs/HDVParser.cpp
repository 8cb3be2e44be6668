/*
 * Walks an MPEG-2 stream from sequence header to sequence header and adds the pictures between
 * them as samples. The first header with a known frame size fixes the format, the transport layout
 * and the sample description for the whole run. From then on each header closes the group before
 * it, whose picture bounds were gathered in two arrays, and opens the next one. Pictures in a
 * transport stream are put together from their packets, others are taken straight from the file.
 * The scan then turns the format found into the report's label.
 */
#include "codecs/HDVParser.h"

#include "platform/foundation/RecordKeys.h"

#include <array>
#include <cstring>

namespace {

constexpr quint32 kSequenceHeader = 0x000001B3;
constexpr quint32 kExtension = 0x000001B5;
constexpr quint32 kKLVDesignator = 0x060E2B34;
constexpr int kGroupLimit = 4;
constexpr int kPicturesPerGroup = 100;
constexpr quint64 kFirstPictureReach = 200;  // the intra picture lies within it
constexpr int kZeroWordsOfSound = 50;

enum class RateClass { HDV, XDCAMHD, XDCAMHD422, Other };

RateClass rateClass(quint32 v)
{
    // These exact rates come first because 62500 and 87500 are also multiples of 500 and would
    // otherwise pass as 4:2:2 below.
    if (v == 62500 || v == 45750)
        return RateClass::HDV;
    if (v == 87500)
        return RateClass::XDCAMHD;
    // The rate field holds 18 bits in units of 400 bit/s, so higher rates wrap at 262144. For 140
    // Mbit/s, 350000 is stored as 87856; adding 262144 restores a multiple of 500. The second sum
    // covers two wraps.
    if (v > 0 && (v % 500 == 0 || (v + 262144) % 500 == 0 || (v + 524288) % 500 == 0))
        return RateClass::XDCAMHD422;
    return RateClass::Other;
}

// One row of the code table: the codes for frame rate codes 1-2, 3, 4-5, 6, 7-8.
struct CodeRow {
    RateClass rateClass;
    int width;
    int progressive;
    std::array<const char*, 5> codes;
};

constexpr CodeRow kCodes[] = {
    {RateClass::HDV, 1440, 1, {"hdv6", "hdv7", "hdv8", nullptr, nullptr}},
    {RateClass::HDV, 1440, 0, {nullptr, "hdv3", "hdv2", nullptr, nullptr}},
    {RateClass::HDV, 1280, 1, {"hdv4", "hdv5", "hdv1", "hdva", "hdv9"}},
    {RateClass::XDCAMHD, 1920, 1, {"xdvd", "xdve", "xdvf", nullptr, nullptr}},
    {RateClass::XDCAMHD, 1920, 0, {nullptr, "xdvc", "xdvb", nullptr, nullptr}},
    {RateClass::XDCAMHD, 1440, 1, {"xdv6", "xdv7", "xdv8", nullptr, nullptr}},
    {RateClass::XDCAMHD, 1440, 0, {nullptr, "xdv3", "xdv2", nullptr, nullptr}},
    {RateClass::XDCAMHD, 1280, 1, {"xdv4", "xdv5", "xdv1", "xdva", "xdv9"}},
    {RateClass::XDCAMHD422, 1920, 1, {"xd5d", "xd5e", "xd5f", nullptr, nullptr}},
    {RateClass::XDCAMHD422, 1920, 0, {nullptr, "xd5c", "xd5b", nullptr, nullptr}},
    {RateClass::XDCAMHD422, 1280, 1, {nullptr, nullptr, nullptr, "xd5a", "xd59"}},
};

// The column of a frame rate code: 1-2, 3, 4-5, 6, 7-8; -1 for the others.
int rateColumn(int code)
{
    // The mask in the next line keeps the index within these 16 entries and drops the upper half
    // of the byte, which is not part of the frame rate code.
    static constexpr int columns[16] = {-1, 0, 0, 1, 2, 2, 3, 4, 4, -1, -1, -1, -1, -1, -1, -1};
    return columns[code & 0xF];
}

}  // namespace

HDVParser::HDVParser(ParserHost* analyzer)
    : CodecParser(analyzer, settings())
{
}

const CodecSettings& HDVParser::settings()
{
    // The label and the missing codec's name are the format found (descr_).
    static const CodecSettings s{10000000,
                                 1440,
                                 1080,
                                 movie::fourcc("hdv4"),
                                 {},
                                 {},
                                 movie::fourcc("jpeg"),
                                 0,
                                 QStringLiteral("HDV repair engine - version 0.7")};
    return s;
}

// The size word is the header's last byte, B3, then 12 bits each of width and height: 0xB35002D0
// is 1280 x 720. A result of width 0 makes addFrames pass the header over; an empty code merely
// means that no variant is reported.
HDVParser::Format HDVParser::formatOf(quint32 sizeWord, quint32 rateWord, int progressive)
{
    Format f;
    switch (sizeWord) {
    case 0xB3780438:
        f = {1920, QStringLiteral("XDCAM"), QStringLiteral("refHDV1920x1080"), {}, false};
        break;
    case 0xB35A0438:
        f = {1440, QStringLiteral("HDV"), QStringLiteral("refHDV1440x1080p24"), {}, false};
        break;
    case 0xB35002D0:
        f = {1280, QStringLiteral("HDV"), QStringLiteral("refHDV720p24"), {}, false};
        break;
    case 0xB32D0260:
    case 0xB32D0200: {
        // D10's intra-only 4:2:2 pictures of 608 or 512 lines (the 576 or 480 of the
        // picture and the vertical interval above it), 30 to 50 Mbit/s, each a group of
        // its own; no reference movie of theirs: the preview needs the good file.
        const quint32 bitRate = (rateWord & 0xFFFFC0) >> 6;
        // f still has width 0 here, so a header of this size at another rate is rejected.
        if (bitRate != 75000 && bitRate != 100000 && bitRate != 125000)
            return f;
        return {720, QStringLiteral("D10"), {}, {}, false};
    }
    default:
        return f;
    }
    const quint32 bitRate = (rateWord & 0xFFFFC0) >> 6;
    const RateClass rc = rateClass(bitRate);
    // The width is already set, so a known frame size at an unlisted rate is still accepted, with
    // the default name and no code.
    if (rc == RateClass::Other)
        return f;
    f.descr = rc == RateClass::HDV ? QStringLiteral("HDV") : QStringLiteral("XDCAM");
    f.nanoFlash = rc == RateClass::XDCAMHD422 && bitRate != 125000;
    const int column = rateColumn(int(rateWord >> 24));
    // For 1280 x 720 with rate word 0x352CAD80, the rate is 45750 (HDV) and the frame rate code 5,
    // column 2; with the progressive flag set this gives hdv1. A flag of -1 matches no row.
    for (const CodeRow& row : kCodes)
        if (row.rateClass == rc && row.width == f.width && row.progressive == progressive && column >= 0
            && row.codes[std::size_t(column)])
            f.code = QString::fromLatin1(row.codes[std::size_t(column)]);
    return f;
}

QString HDVParser::reportedCode(const QString& code, int lastPicture)
{
    // A group whose last picture has index 9, ten pictures in all, still counts as short: the
    // index starts at 0 with the key frame.
    if (lastPicture < 10 && code == QLatin1String("hdva"))
        return QStringLiteral("hdv5");
    if (lastPicture < 10 && code == QLatin1String("hdv9"))
        return QStringLiteral("hdv1");
    return code;
}

int HDVParser::progressiveFlag(quint64 s)
{
    int flag = -1;
    for (quint64 k = 10; k < 300; ++k)
        if (word(s + k) == kExtension) {
            const quint32 next = word(s + k + 4);
            // Other extensions share the start code; the one whose first four bits are 1 is the
            // sequence extension. Its flag follows those four bits and eight more, which puts it
            // at bit 19. The search runs on, so the last one found counts.
            if ((next >> 28) == 1)
                flag = int((next >> 19) & 1);
        }
    return flag;
}

std::optional<HDVParser::Transport> HDVParser::transportAround(quint64 s)
{
    // The packet holding s begins at most 187 bytes before it; three sync bytes a
    // packet apart tell the layout.
    for (quint64 back = 0; back < kTransportPacket && back <= s; ++back) {
        const quint64 k = s - back;
        if (word(k) >> 24 == 0x47 && word(k + kTransportPacket) >> 24 == 0x47 && word(k + 2 * kTransportPacket) >> 24 == 0x47)
            return Transport{k % kTransportPacket, quint16((word(k) >> 8) & 0x1FFF)};
    }
    return std::nullopt;
}

void HDVParser::addPicture(SampleRun& run, quint64 from, quint64 to, bool sync)
{
    const quint64 length = to - from;
    if (!transport_) {
        addFrame(run, from, quint32(length), sync);
        return;
    }
    uchar packet[kTransportPacket];
    quint64 used = 0;
    // Steps back to the start of the packet that holds from. With phase 4 and from 1000, 996 % 188
    // is 56, so q is 944, which is again 4 modulo 188.
    for (quint64 q = from - (from - transport_->phase) % kTransportPacket; q < to; q += kTransportPacket) {
        readBufferInFile(run.fd, q, packet, kTransportPacket);
        // Lost packets and the sound's and tables' packets are left out.
        if (packet[0] != 0x47 || (((packet[1] & 0x1F) << 8) | packet[2]) != transport_->pid || !(packet[3] & 0x10))
            continue;
        int payload = 4;
        if (packet[3] & 0x20)
            payload += 1 + packet[4];
        // A packet that begins a PES packet carries its header first.
        if ((packet[1] & 0x40) && payload + 9 <= kTransportPacket && packet[payload] == 0 && packet[payload + 1] == 0
            && packet[payload + 2] == 1 && (packet[payload + 3] & 0xF0) == 0xE0)
            payload += 9 + packet[payload + 8];
        // An adaptation field may claim more than the packet holds; the clamp then leaves an empty
        // range instead of one reaching into the next packet. The bounds from and to trim the
        // first and last packets, which neighbouring pictures may share.
        const quint64 lo = std::max(q + quint64(std::min(payload, kTransportPacket)), from);
        const quint64 hi = std::min(q + kTransportPacket, to);
        if (lo >= hi)
            continue;
        // Payloads are packed one behind the other, so used ends as the sample's true length,
        // smaller than the span it takes up in the file.
        std::memcpy(run.buffer.room(qsizetype(used + (hi - lo))) + used, packet + (lo - q), hi - lo);
        used += hi - lo;
    }
    addBuffered(run, from, quint32(used), sync);
}

QVariantMap HDVParser::scan(float location)
{
    descr_ = QString();
    startPercentage_ = location;
    adjustScanToLength(settings_.scanLength);
    const QString movie = createMovieWithFrame(frameToTry());
    if (movie.isEmpty())
        return noMediaFound();
    std::optional<QImage> picture = myAnalyzer_->getPreviewSafely(movie);
    const QString label = QStringLiteral("Media: ") + descr_;
    // A picture that could not be had counts as one of no width.
    if (!picture || picture->width() == 0)
        return mediaFound(label);
    if (!myGoodFile_.isEmpty())
        picture->setText(QStringLiteral("Name"), QStringLiteral("withHint"));
    if (!decoderInstalled(settings_.codecCheck))
        return mediaFoundButNotCodec(label, descr_);
    return mediaFoundWithPreview(label, picture);
}

void HDVParser::addFrames(SampleRun& run)
{
    quint64& position = run.position;
    bool started = false;
    int groups = 0;
    QString code;
    bool nanoFlash = false;
    std::array<quint64, kPicturesPerGroup> start{}, end{};
    int n = 0;

    // A group is added only when the next header closes it. The fifth header closes the fourth
    // group and raises the count to 5, which ends the loop, so at most four groups are added.
    while (!refreshProgress(run) && position + 4 < run.end && groups <= kGroupLimit) {
        if (word(position) != kSequenceHeader) {
            ++position;
            continue;
        }
        if (!started) {
            const Format f = formatOf(word(position + 3), word(position + 7), progressiveFlag(position));
            if (f.width == 0) {
                ++position;  // a frame size no family records: not the stream sought
                continue;
            }
            descr_ = f.descr;
            transport_ = transportAround(position);
            code = f.code;
            nanoFlash = f.nanoFlash;
            // The good file's own description goes before the reference movie. If neither gives
            // one, the run keeps the description it came with.
            movie::SampleDescription chosen = goodFileDescription();
            if (chosen.empty())
                chosen = referenceDescription(f.reference);
            if (!chosen.empty())
                run.description = chosen;
            started = true;
        } else {
            // The next sequence header closes the group collected so far.
            if (n >= 1 || code.startsWith(QLatin1String("xd5"))) {
                code = reportedCode(code, n);
                if (code.startsWith(QLatin1String("xd5"))) {
                    specificFlags_ = 1;
                    run.description = withCodecType(
                        run.description, movie::fourcc(code.startsWith(QLatin1String("xd5d")) ? "xd5e" : "xd5f"));
                }
                if (!code.isEmpty())
                    myAnalyzer_->addHintToFindings(code, VideoFourccItemKey);
                if (nanoFlash)
                    myAnalyzer_->addHintToFindings(QStringLiteral("nanoFlash"));
            }
            // Slot 0 runs from the sequence header itself, so the key frame's sample carries the
            // headers needed to decode it. Slots beyond n may hold bounds of an earlier group and
            // must not be read.
            for (int i = 0; i <= n; ++i) {
                const quint64 length = end[std::size_t(i)] - start[std::size_t(i)];
                if (length == 0 || length > quint64(run.buffer.capacity()))
                    continue;  // never ended, or longer than any picture the buffer holds
                addPicture(run, start[std::size_t(i)], end[std::size_t(i)], i == 0);
            }
        }

        // A group begins at this sequence header.
        const quint64 s = position;
        ++groups;
        trace("Keyframe #%d at Addr %lld\n", groups, qint64(s));
        refreshProgress(run);
        // Equal start and end mark a picture whose end is not known yet; the search below relies
        // on this.
        start[0] = end[0] = s;
        n = 0;
        int zeroRun = 0;
        bool inPicture = true;
        // The key frame's own start code lies in the bytes skipped. Were it seen below, it would
        // be taken for a second picture and split the first sample after its headers.
        position = s + kFirstPictureReach;
        while (position + 4 < run.end) {
            ++position;
            const quint32 w = word(position);
            zeroRun = w == 0 ? zeroRun + 1 : 0;
            if (zeroRun > kZeroWordsOfSound && inPicture) {
                trace("Audio area at Addr %lld\n", qint64(position - 51));
                // Words are read at every byte, so the run needs 51 zero words in a row. If the
                // first stands at 1000, the count passes the limit at 1050 and the picture ends at
                // 1000.
                end[std::size_t(n)] = position - kZeroWordsOfSound;
                inPicture = false;
            }
            // In MXF a picture ends where the next KLV packet's key begins.
            if (w == kKLVDesignator && inPicture && klvHeader([this](quint64 a) { return word(a); }, position)) {
                end[std::size_t(n)] = position;
                inPicture = false;
            }
            if (w == kSequenceHeader) {
                // What lies between the last known picture end and this header is examined for
                // sound. Position stays on the header, where the outer loop takes it up to close
                // the group.
                checkSoundBetween(run, end[std::size_t(n)], position - end[std::size_t(n)], 4000);
                break;
            }
            if (isPictureStart(w, word(position + 8), word(position + 9))) {
                // An end already set by sound or a KLV packet is kept, so those bytes stay out of
                // the sample.
                if (end[std::size_t(n)] == start[std::size_t(n)])
                    end[std::size_t(n)] = position;
                // A group of more pictures than held ends at its hundredth.
                if (n + 1 >= kPicturesPerGroup) {
                    // Later picture starts leave the arrays alone from here on, since the last
                    // slot's end is already set, and the walk goes on only to reach the next
                    // sequence header.
                    inPicture = false;
                    continue;
                }
                inPicture = true;
                ++n;
                start[std::size_t(n)] = end[std::size_t(n)] = position;
                trace("Video #%d at Addr %lld\n", n, qint64(position));
                refreshProgress(run);
            }
        }
    }
}
