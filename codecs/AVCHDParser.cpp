#include "codecs/AVCHDParser.h"

namespace {

constexpr quint8 kSyncByte = 0x47;
constexpr quint64 kProgressStep = 1000000;

}  // namespace

AVCHDParser::AVCHDParser(ParserHost* analyzer)
    : MPEGTranscodingParser(analyzer, settings())
{
}

const CodecSettings& AVCHDParser::settings()
{
    // No banner: this member traces nothing of its own.
    static const CodecSettings s{4000000,
                                 2048,
                                 1152,
                                 0,
                                 QStringLiteral("Media: AVCHD"),
                                 {},
                                 movie::fourcc("jpeg"),
                                 0,
                                 {}};
    return s;
}

void AVCHDParser::addFrames(SampleRun& run)
{
    packetRun_.reset();
    quint64& position = run.position;
    int packets = 0;
    bool abort = refreshProgress(run);
    while (!abort && packets < kRun) {
        ++position;
        if (position % kProgressStep == 0)
            abort = refreshProgress(run);
        if (position + 200 >= run.end)
            break;
        if (word(position) >> 24 != kSyncByte)
            continue;
        if (word(position + kPacket) >> 24 == kSyncByte) {
            ++packets;
            position += kPacket - 1;  // the next pass lands on the next packet's sync byte
        } else {
            packets = 0;
        }
    }
    if (packets < kRun)
        return;
    // The copy begins with a whole packet, its time stamp included: the converter
    // reads 192-byte packets from the first byte on. (A run whose first time stamp
    // lies before the file's start begins with the next packet.)
    const quint64 firstSync = position + 1 - quint64(packets) * kPacket;
    quint64 start = firstSync - 4;
    quint64 length = quint64(packets) * kPacket;
    if (firstSync < 4) {
        start = firstSync + kPacket - 4;
        length -= kPacket;
    }
    packetRun_ = std::pair{start, length};
    convert(run, QStringLiteral("sample.mts"), start, length, QStringLiteral("copy"), QStringLiteral("copy"));
}
