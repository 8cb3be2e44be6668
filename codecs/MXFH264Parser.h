#pragma once
// H.264 in MXF, frame-wrapped as FFmpeg's muxer writes it: each access unit, with
// start codes, the value of a picture element, with sound, system items and fill
// in packets of their own between. (Clip-wrapped essence, the whole stream one
// packet's value, is not walked.) The packets are walked from key to key;
// a window holds the stream when a chain of its pictures' units does, key frame
// or not. The preview is made of the nearest IDR picture, described by its own
// parameter sets or else by the good file's.
#include "codecs/CodecParser.h"
#include "parsers/AnnexBUnits.h"

class MXFH264Parser : public CodecParser {
public:
    explicit MXFH264Parser(ParserHost* analyzer);
    static int optimalChunkSize() { return 31457280; }
    static const CodecSettings& settings();

    QVariantMap scan(float location) override;

    // The longest chain of H.264 units the last walk of the window made out.
    const NalChain& chain() const { return chain_; }
    // Key frames a walk takes from its window.
    static constexpr int kMaxKeyFrames = 4;

protected:
    void chooseDescription(movie::SampleDescription& description) override;
    void addFrames(SampleRun& run) override;

private:
    // Walks the packets of [from, to); in the window its chains are kept and its
    // pictures noted, past it only a key frame is looked for.
    void walkPackets(SampleRun& run, quint64 from, quint64 to, bool window);
    // The first packet key at or after `from`, before `to`, with a valid header.
    std::optional<quint64> nextKey(quint64 from, quint64 to);
    // The H.264 access unit that is the value [at, at + length); none for
    // another codec's picture, AVC-Intra's among them (its own parser's).
    std::optional<annexB::AccessUnit> accessUnitAt(const SampleRun& run, quint64 at, quint64 length);
    void takeKeyFrame(SampleRun& run, quint64 at, const annexB::AccessUnit& unit);

    movie::SampleDescription goodDescription_;  // the good file's 'avc1', when it has one
    NalChain chain_;
    int keyFrames_ = 0;
    quint64 firstKeyFrame_ = 0;
    QByteArray value_;  // the picture read
};
