/*
 * Finds ProRes frames in a window of raw data and adds them to a sample run, each cut out by the
 * size and signature at its start. A scan first drops the name left by an earlier one, then the
 * base class takes over; chooseDescription settles the sample description and the good file's
 * code, and addFrames relies on both as it walks the window. The first accepted frame fixes
 * format_, from which the media label and the codec name are taken.
 */
#include "codecs/ProRes422Parser.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr quint32 kSignature = frames::prores::kSignature;
constexpr quint64 kReach = 100004;          // no frame is sought closer to the window end
constexpr quint64 kProgressStep = 100000;
constexpr int kFrameLimit = 15;
constexpr quint32 kSmallestFrame = frames::prores::kSmallestFrame;

}  // namespace

ProRes422Parser::ProRes422Parser(ParserHost* analyzer)
    : CodecParser(analyzer, settings())
{
}

const CodecSettings& ProRes422Parser::settings()
{
    static const CodecSettings s{10000000,
                                 1920,
                                 1080,
                                 movie::fourcc("apch"),
                                 QStringLiteral("Media: ProRes 422"),
                                 QStringLiteral("ProRes 422"),
                                 movie::fourcc("jpeg"),
                                 movie::fourcc("apch"),
                                 QStringLiteral("ProRes 422 repair engine - version 0.7")};
    return s;
}

// The order of the tests matters: XQ is known from the good file alone, so it is asked for before
// the chroma flags, which would call the same frame plain 4444. With a good file of 'apch', flags
// whose top two bits are set (0xC0) still give 4444.
QString ProRes422Parser::formatName(movie::FourCC goodCodec, quint8 frameFlags)
{
    if (goodCodec == movie::fourcc("ap4x"))
        return QStringLiteral("ProRes 4444 XQ");
    // Frames of full chroma are 4444 whatever the good file says: the movie structure
    // a disk's slice holds may be another recording's.
    if (goodCodec == movie::fourcc("ap4h") || frames::prores::fullChroma(frameFlags))
        return QStringLiteral("ProRes 4444");
    return QStringLiteral("ProRes 422");
}

QVariantMap ProRes422Parser::scan(float location)
{
    // addFrames sets the name only while it is empty, so one left from an earlier scan would label
    // this one too.
    format_.clear();
    return CodecParser::scan(location);
}

void ProRes422Parser::chooseDescription(movie::SampleDescription& description)
{
    // Any good file's first video description, else the reference movie's.
    movie::SampleDescription chosen = goodFileDescription();
    const movie::FourCC type = chosen.empty() ? 0 : chosen.codecType();
    static const movie::FourCC kProRes[] = {movie::fourcc("apco"), movie::fourcc("apcs"), movie::fourcc("apcn"),
                                            movie::fourcc("apch"), movie::fourcc("ap4h"), movie::fourcc("ap4x")};
    // A good file of another codec leaves 0 here, though its description is still used below; the
    // name then rests on the frame's chroma flags.
    goodCodec_ = std::find(std::begin(kProRes), std::end(kProRes), type) != std::end(kProRes) ? type : 0;
    if (chosen.empty())
        chosen = referenceDescription(QStringLiteral("refProRes1080"));
    // With neither a good file nor a reference movie, the description passed in stays as it was.
    if (!chosen.empty())
        description = chosen;
}

void ProRes422Parser::addFrames(SampleRun& run)
{
    quint64& position = run.position;
    while (!refreshProgress(run) && position + kReach < run.end && run.count < kFrameLimit) {
        if (word(position + 4) != kSignature) {
            // Resynchronise byte by byte; what is skipped may be sound.
            const quint64 gapStart = position;
            bool found = false;
            for (;;) {
                ++position;
                if (word(position + 4) == kSignature) {
                    found = true;
                    break;
                }
                // The end is tested only at multiples of 100000, so the search may pass the outer
                // loop's limit by up to 99999 bytes. That limit lies 100004 bytes before the end,
                // so the last signature word still begins inside the window.
                if (position % kProgressStep == 0 && (refreshProgress(run) || position + kReach >= run.end))
                    break;
            }
            // Only a gap that ends at a signature and follows an added frame is checked for sound,
            // not what precedes the first frame.
            if (found && run.count > 0)
                checkSoundBetween(run, gapStart, position - gapStart, 4000);
        }
        if (word(position + 4) != kSignature) {
            ++position;
            continue;
        }
        const quint32 length = frameLength(word(position));
        const quint32 dimensions = word(position + 16);
        // A chance signature is dropped here. The search moves on by one byte, not by the claimed
        // length, so a real frame beginning within that length is still found.
        if (!validDimensions(dimensions) || length < kSmallestFrame || length > quint64(run.buffer.capacity())) {
            ++position;
            continue;
        }
        if (format_.isEmpty())
            format_ = formatName(goodCodec_, quint8(word(position + 20) >> 24));
        trace("Video %d at Addr %lld -- Length %d\n", run.count, qint64(position), int(length));
        // The dimension word 0x07800438 gives a width of 1920 and a height of 1080.
        run.description = withFrame(run.description, int(dimensions >> 16), int(dimensions & 0xFFFF), length);
        addFrame(run, position, length);
        position += length;
    }
}
