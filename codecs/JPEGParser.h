#pragma once
// Motion JPEG: a frame runs from one start of image to the next; the container it
// came from is told by the bytes around it, and the bytes after its end of image
// are offered to the PCM detection.
#include "codecs/CodecParser.h"

class JPEGParser : public CodecParser {
public:
    explicit JPEGParser(ParserHost* analyzer);
    static int optimalChunkSize() { return 10485760; }
    static const CodecSettings& settings();

    QVariantMap scan(float location) override;

    static bool isStartOfImage(quint32 word) { return (word & 0xFFFFFF00) == 0xFFD8FF00; }
    static bool isEndOfImage(quint32 word) { return (word & 0xFFFF0000) == 0xFFD90000; }
    struct FrameHeader {
        bool ok = false;       // a baseline frame header with a usable size
        bool restart = false;  // a restart interval was defined before it
        int width = 0, height = 0;
    };
    // The baseline frame header within the first 1000 bytes of frame (fewer when
    // frame is shorter).
    static FrameHeader frameHeader(const uchar* frame, int length);
    // Where the entropy-coded data of the image whose start of image is at `start`
    // begins: its marker segments walked by their lengths up to the end of the
    // start-of-scan header, all before `limit`. 0 when a marker there is none that
    // heads a segment of an image's header, or the walk does not reach a scan.
    static quint64 scanDataStart(const std::function<quint32(quint64)>& at, quint64 start, quint64 limit);
    // The container hint of a frame starting at frameStart (at least 8): "J-DB",
    // "J-E0-AVI", "J-E0-MOV", "J-E0-JFIF", or empty. `at` gives the word at an offset.
    static QString containerHint(const std::function<quint32(quint64)>& at, quint64 frameStart);

protected:
    FrameRect frameToTry() override;
    void chooseDescription(movie::SampleDescription& description) override;
    void addFrames(SampleRun& run) override;

private:
    bool goodSize_ = false;
};
