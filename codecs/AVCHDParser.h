#pragma once
// AVCHD: transport packets of 192 bytes (a 4-byte time stamp before each 188-byte
// packet). A run of 10,000 of them is copied into "sample.mts" and rewrapped,
// without re-encoding, into "sample.mov".
#include "codecs/MPEGTranscodingParser.h"

class AVCHDParser : public MPEGTranscodingParser {
public:
    explicit AVCHDParser(ParserHost* analyzer);
    static int optimalChunkSize() { return 31457280; }
    static const CodecSettings& settings();

    static constexpr int kPacket = 192;
    static constexpr int kRun = 10000;  // packets in a row that make a stream

    // Where the last sample adder run found its packets: start and length; none when
    // no run was long enough.
    std::optional<std::pair<quint64, quint64>> packetRun_;

protected:
    void addFrames(SampleRun& run) override;
};
