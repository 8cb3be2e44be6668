// The DVCPRO HD and DVCPRO50 walk, its second pass with the flavour learnt in the
// first, and the preview movie.
#include "parsers/DVCProHDParser.h"

#include "parsers/DVParser.h"
#include "platform/movie/Decoders.h"

#include <QFile>

namespace {

constexpr int kPCMMinBlock = 4000;
constexpr std::uint32_t kFrameDuration = 3003;
constexpr quint64 kFarHeader = 208000;  // where a second header block would not be in a frame

// Where createdAs differs from code (dvhq and dvh5), the description is made under the first and
// the finished movie is patched to the second. The 720p masks leave out bit 7 of the header's
// fourth byte, the 50 Hz flag. The other rows compare it: 3F at the end has it clear, BF has it
// set.
const DVCProHDParser::Flavour kFlavours[] = {
    {movie::fourcc("dvhp"), 1280, 720, 240000, 0xFFF8FF7F, 0x1F00003F, "DVCPRO HD 720p60", movie::fourcc("dvhp")},
    {movie::fourcc("dvhq"), 960, 720, 288000, 0xFFF8FF7F, 0x1F00003F, "DVCPRO HD 720p50", movie::fourcc("dvhp")},
    {movie::fourcc("dvh6"), 1920, 1080, 480000, 0xFFFFFFFF, 0x1F07003F, "DVCPRO HD 1080i60", movie::fourcc("dvh6")},
    {movie::fourcc("dvh5"), 1920, 1080, 576000, 0xFFFFFFFF, 0x1F0700BF, "DVCPRO HD 1080i50", movie::fourcc("dvh6")},
    {movie::fourcc("dv5n"), 720, 480, 240000, 0xFFFFFFFF, 0x1F07003F, "DVCPRO50 NTSC", movie::fourcc("dv5n")},
    {movie::fourcc("dv5p"), 720, 576, 288000, 0xFFFFFFFF, 0x1F0700BF, "DVCPRO50 PAL", movie::fourcc("dv5p")},
};

// The two DVCPRO50 codes are the exceptions; scan() does not ask for the 'dvhp' importer for them.
bool isDVCProHD(movie::FourCC code)
{
    return code != movie::fourcc("dv5n") && code != movie::fourcc("dv5p");
}

QByteArray codeName(movie::FourCC code)
{
    return QByteArray::fromStdString(movie::fourccText(code));
}

}  // namespace

const DVCProHDParser::Flavour* DVCProHDParser::flavourOf(movie::FourCC code)
{
    if (code == 0)
        code = movie::fourcc("dvhp");
    for (const Flavour& f : kFlavours)
        if (f.code == code)
            return &f;
    return nullptr;
}

movie::FourCC DVCProHDParser::flavourFor(quint8 signalTypeByte, quint32 headerWord)
{
    // Adding the flag gives each 50 Hz flavour the number after its 60 Hz partner. A header 1F 07
    // 00 BF has the flag set, so signal type 20 gives 21, 'dvh5'; with 1F 07 00 3F it stays 20,
    // 'dvh6'.
    const int sum = (signalTypeByte & 0x1F) + int((headerWord >> 7) & 1);
    switch (sum) {
    case 4: return movie::fourcc("dv5n");
    case 5: return movie::fourcc("dv5p");
    case 20: return movie::fourcc("dvh6");
    case 21: return movie::fourcc("dvh5");
    case 24: return movie::fourcc("dvhp");
    case 25: return movie::fourcc("dvhq");
    default: return 0;
    }
}

quint32 DVCProHDParser::word(quint64 address)
{
    quint32 w = 0;
    readLongInFile(brokenFileDescriptor(), address, &w);
    return w;
}

// ---------------------------------------------------------------- scan

QVariantMap DVCProHDParser::scan(float location)
{
    startPercentage_ = location;
    adjustScanToLength(kScanLength);
    // A code that is already set is kept, which is how the second pass runs with the flavour the
    // first one met.
    if (compressor_ == 0)
        compressor_ = movie::fourcc("dvhp");
    const Flavour* flavour = flavourOf(compressor_);
    if (!flavour)
        return noMediaFound();
    const QString label = QStringLiteral("Media: ") + QLatin1String(flavour->name);
    const QString movie = createMovieWithFrame(FrameRect{0, 0, flavour->height, flavour->width});
    if (!movie.isEmpty()) {
        mediaFound_ = true;
        if (isDVCProHD(flavour->code) && !movie::findImporterComponent(movie::fourcc("dvhp")))
            return mediaFoundButNotCodec(label, QStringLiteral("DVCPro HD"));
        if (flavour->createdAs != flavour->code)
            patchCodecType(movie, flavour->createdAs, flavour->code);
        // The patch comes before the preview, so the picture is asked for from a movie that
        // already names the final flavour.
        return previewResult(*this, label, movie);
    }
    // walk() leaves another flavour's code in compressor_ when it meets one. The flag is set
    // before the recursion, so there is one more pass at the most, even if that pass meets yet
    // another flavour.
    if (compressor_ != movie::fourcc("dvhp") && !isSecondPass_) {
        isSecondPass_ = true;
        return scan(location);
    }
    return noMediaFound();
}

bool DVCProHDParser::patchCodecType(const QString& movie, movie::FourCC createdAs, movie::FourCC code)
{
    QFile f(movie);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    const QByteArray bytes = f.readAll();
    if (bytes.size() < 9)
        return false;
    const qsizetype from = bytes.size() - 5;
    // The later of the two matches wins, and a missing name gives -1, so it loses to any match. A
    // match may start no later than five bytes before the end: in a file of 9 bytes, at offset 4
    // or before.
    const qsizetype at = std::max(bytes.lastIndexOf(codeName(createdAs), from), bytes.lastIndexOf("jpeg", from));
    if (at < 0)
        return false;
    // Both names are four bytes long, so the overwrite moves nothing else in the movie.
    return f.seek(at) && f.write(codeName(code)) == 4;
}

// ---------------------------------------------------------------- walk

bool DVCProHDParser::walk(quint64 start, quint64 end, quint64 fileSize,
                          const std::function<void(quint64 pos)>& accept)
{
    const int fd = brokenFileDescriptor();
    const Flavour* flavour = flavourOf(compressor_);
    if (fd < 0 || !flavour)
        return true;
    const quint64 length = quint64(flavour->frameLength);
    quint64 pos = start;
    bool started = false;
    quint32 w2 = 0;
    while (end > pos + 4) {
        const quint64 from = pos;
        const quint32 w1 = word(pos + 4);
        // Within 208008 bytes of the file's end w2 is not loaded again and keeps the value that
        // the previous step left in it.
        if (pos + kFarHeader + 8 < fileSize)
            w2 = word(pos + kFarHeader + 4);
        // DIF sequences are 12000 bytes long and open with a header block. 208000 is 17 of them
        // and 4000 bytes more, so inside a frame that starts at pos no header is due there.
        if (isFiller(w1) && !isFiller(w2)) {
            // A frame header. The bytes before the first one met are not to be judged.
            if (!started) {
                started = true;
                continue;
            }
            const movie::FourCC found = flavourFor(quint8(word(pos + 451) >> 24), word(pos));
            if (found == 0) {
                pos += 1;
                continue;
            }
            if (found != flavour->code) {
                // The walk ends at the first frame of another flavour, because frame length and
                // header mask would be wrong for the rest.
                compressor_ = found;
                return false;
            }
            // The last DIF sequence starts 12000 bytes before the frame's end: for a frame of
            // 240000 bytes, at pos + 228000. A frame that is cut short or overwritten there fails,
            // and the search goes on one byte further.
            w2 = word(pos + length - 12000);
            if (!lastSequenceHeaderPasses(w2)) {
                pos += 1;
                continue;
            }
            if (!isEmbeddedAudioSilent(fd, pos, flavour->frameLength / 2))
                myAnalyzer_->addHintToFindings(QStringLiteral("AudioEmbedded"));
            if (accept)
                accept(pos);
            pos += length;
            continue;
        }
        // The far position looks like a header, so the walk jumps to it and the next turn judges
        // it as a possible frame start.
        if (isFiller(w2)) {
            pos += kFarHeader;
        } else {
            bool stopped = false;
            // Going byte by byte, this looks for a header of the current flavour whose frame also
            // has filler bytes 4 bytes into its last sequence (length - 11996). A candidate
            // failing the second test sends the search on from the next byte.
            do {
                quint32 h = 0, w = 0;
                do {
                    pos += 1;
                    h = word(pos) & flavour->headerMask;
                    w = word(pos + 4);
                    // A whole frame and 8 bytes must still fit before end. Once they do not, the
                    // walk is over and the stretch passed since from is not offered as sound.
                    if (end < pos + length + 8) {
                        stopped = true;
                        break;
                    }
                } while (!(isFiller(w) && h == flavour->headerValue));
                if (stopped)
                    break;
                w2 = word(pos + length - 11996);
            } while (!isFiller(w2));
            if (stopped)
                break;
        }
        // What was passed over, by the jump or by the search, is checked for PCM. The length is
        // capped because the check takes an int.
        showPCMInfo(confirmPCMinFile(fd, from, int(std::min<quint64>(pos - from, INT32_MAX)), kPCMMinBlock));
        started = true;
    }
    return true;
}

void DVCProHDParser::QTVideo_AddVideoSamplesToMedia(movie::TrackWriter& media, const FrameRect& frame)
{
    // Held before the walk, since walk() may change compressor_ while this pass must keep its own
    // frame length. The row is static, so the pointer stays valid.
    const Flavour* flavour = flavourOf(compressor_);
    const int fd = brokenFileDescriptor();
    if (fd < 0 || !flavour)
        return;
    CompressedFrame record = QTVideo_CompressFrame(frame, flavour->createdAs);
    const quint64 size = reader().size();
    const quint64 start = quint64(double(startPercentage_) / 100.0 * double(size));
    const quint64 end = std::min(size, quint64(double(percentage_) / 100.0 * double(size)));
    const int length = flavour->frameLength;
    const movie::SampleDescription description = withDataSize(record.description, quint32(length));
    const bool fits = record.data.capacity() >= length;
    startNotingUnits();
    walk(start, end, size, [&](quint64 pos) {
        noteUnit(pos, quint64(length));
        // Frames are noted even when the buffer cannot hold them; only their samples are left out.
        if (!fits)
            return;
        readBufferInFile(fd, pos, record.data.room(length), length);
        media.addSample(record.data.constData(), size_t(length), kFrameDuration,
                        description.empty() ? nullptr : &description, 1, true);
    });
}
