/*
 * Judges a window by its MPEG start codes and has the stretch that passes converted into a movie.
 * addFrames() steps through the window byte by byte and hands each start code to the Judge, which
 * scores only once it has found a pack header followed by a system header. When the score passes
 * the threshold, the bytes from that pack header on go to convert(); otherwise nothing is written.
 */
#include "codecs/MPEGParser.h"

namespace {

constexpr quint64 kReach = 100004;  // no start code is judged closer to the window end
constexpr int kProbe = 2000;        // bytes read behind a start code
constexpr int kPlaceholder = 2000;

}  // namespace

MPEGParser::MPEGParser(ParserHost* analyzer)
    : MPEGTranscodingParser(analyzer, settings())
{
}

const CodecSettings& MPEGParser::settings()
{
    static const CodecSettings s{1000000,
                                 1920,
                                 1080,
                                 0,
                                 QStringLiteral("Media: MPEG-"),
                                 {},
                                 movie::fourcc("jpeg"),
                                 0,
                                 QStringLiteral("MPEG repair engine - version 0.7")};
    return s;
}

void MPEGParser::Judge::see(quint32 code, quint64 position, quint32 next, const std::function<bool()>& dense)
{
    const int last = int(code & 0xFF);
    // The system header must be the very next start code after the pack header; another code
    // between them clears the state.
    if (last == 0xBA && packState == 0) {
        packState = 1;
        candidate = position;
    } else if (packState == 1 && last == 0xBB && !firstPack) {
        firstPack = candidate;
    } else {
        packState = 0;
    }
    // Codes before the first pack are neither counted nor scored.
    if (!firstPack)
        return;
    ++counts[std::size_t(last)];
    // These codes lower the score without asking for dense(), which saves a read of the file.
    if ((next >> 24) == 0x08 || code == 0x000001B6)
        --score;
    else if (dense())
        ++score;
}

void MPEGParser::addFrames(SampleRun& run)
{
    quint64& position = run.position;
    Judge judge;
    QByteArray probe(kProbe, 0);
    // The score moves by one per code, so at least 100 scoring codes are needed.
    while (position + kReach < run.end && !judge.judged()) {
        const quint32 w = word(position);
        if (isStartCode(w))
            judge.see(w, position, word(position + 4), [&] {
                readBufferInFile(run.fd, position, probe.data(), kProbe);
                return std::count_if(probe.cbegin(), probe.cend(), [](char b) { return b == 0 || b == char(0xFF); })
                       <= kProbe / 10;
            });
        ++position;
    }
    if (!judge.judged())
        return;
    const auto& c = judge.counts;
    trace("Token BA=%d BB=%d E0=%d B3=%d B5=%d B8=%d BABB=%lld\n", c[0xBA], c[0xBB], c[0xE0], c[0xB3], c[0xB5],
          c[0xB8], qint64(*judge.firstPack));
    // position is already one past the beginning of the deciding start code, so the copy ends with
    // that code's first byte.
    convert(run, QStringLiteral("sample.mpg"), *judge.firstPack, position - *judge.firstPack, QStringLiteral("mpeg4"),
            QStringLiteral("aac"));
    // The preview movie is written all the same: it holds one placeholder sample.
    if (run.media) {
        movie::Error error;
        if (!run.media->addSample(run.buffer.room(kPlaceholder), kPlaceholder, 3003, &run.description, 1, true, &error))
            trace("Error AddMediaSample %d\n", int(error.code));
    }
}
