#pragma once
// CineForm RAW: a frame runs from one tagged header to the next; the header's tags
// give the picture's width and height.
#include "codecs/CodecParser.h"

class CineformHDParser : public CodecParser {
public:
    explicit CineformHDParser(ParserHost* analyzer);
    static int optimalChunkSize() { return 83886080; }
    static const CodecSettings& settings();

    static bool isTaggedHeader(quint32 word, quint32 nextWord)
    {
        return word == 0x00010009 && (nextWord == 0x00020004 || nextWord == 0x00020003);
    }
    // The picture size the tags after a header at `header` give (`at` reads the word
    // at an address): the first width tag within 200 bytes, the height tag right
    // after it; a height of 576 doubles both. A dimension not found is 0.
    static QSize dimensions(const std::function<quint32(quint64)>& at, quint64 header);
    // Headers closer than this carry no frame between them, unless the first header's
    // channel table accounts for the bytes up to the second.
    static constexpr quint64 kShortestFrame = 300000;
    // The bytes of the channels that the table after a header at `header` lists: the
    // header word's count (3 or 4) of sizes, each above zero; 0 without such a table.
    static quint64 channelsLength(const std::function<quint32(quint64)>& at, quint64 header);
    // Is a run of `length` bytes from a header a whole frame? At least 300000 bytes,
    // or the header's channels and a frame header of at most 4096 bytes before them.
    static bool isFrame(quint64 length, quint64 channels)
    {
        return length >= kShortestFrame || (channels > 0 && channels <= length && length - channels <= 4096);
    }

protected:
    void chooseDescription(movie::SampleDescription& description) override;
    void addFrames(SampleRun& run) override;
};
