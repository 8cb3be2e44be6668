#pragma once
// MPEG-2 video of the HDV and XDCAM families: a sequence header names the frame
// size, frame rate and bit rate, and with its sequence extension the exact variant
// (its four-character code, reported as a hint). Whole groups of pictures are added,
// one picture per sample, the first of each group the only key frame.
// D10's intra-only pictures, each a group of its own, are walked too; in MXF a
// picture ends where the next KLV packet begins.
#include "codecs/CodecParser.h"

class HDVParser : public CodecParser {
public:
    explicit HDVParser(ParserHost* analyzer);
    static int optimalChunkSize() { return 41943040; }
    static const CodecSettings& settings();

    QVariantMap scan(float location) override;

    // What a sequence header says of the recording.
    struct Format {
        int width = 0;            // 0: a frame size none of the families records
        QString descr;            // "HDV", "XDCAM" or "D10"
        QString reference;        // the reference movie of that frame size
        QString code;             // the variant's four-character code; empty when none fits
        bool nanoFlash = false;   // an HD422 bit rate other than 50 Mbit/s
    };
    // sizeWord: the word at 3 bytes into the header; rateWord: the word at 7;
    // progressive: the sequence extension's flag, -1 without one.
    static Format formatOf(quint32 sizeWord, quint32 rateWord, int progressive);
    // The code of the last group as reported: a 720-line 50 or 60 frames-per-second
    // code with fewer than ten pictures in the group is the 25 or 30 one.
    static QString reportedCode(const QString& code, int lastPicture);
    static constexpr int kTransportPacket = 188;
    // A picture start at p is followed by its picture coding extension.
    static bool isPictureStart(quint32 wordAtP, quint32 wordAtP8, quint32 wordAtP9)
    {
        return wordAtP == 0x00000100 && (wordAtP8 == 0x000001B5 || wordAtP9 == 0x000001B5);
    }

    QString descr_;  // the format found; null until a listed sequence header is seen

protected:
    void addFrames(SampleRun& run) override;

private:
    // The sequence extension's progressive flag for the header at s, -1 without one.
    int progressiveFlag(quint64 s);
    // Recorders that write transport streams (.m2t) carry the pictures in 188-byte
    // packets: where the packets begin (offset modulo 188) and the video's packet id.
    struct Transport {
        quint64 phase = 0;
        quint16 pid = 0;
    };
    std::optional<Transport> transportAround(quint64 s);
    // Adds the picture [from, to) of the file; out of transport packets, only the
    // video's payload.
    void addPicture(SampleRun& run, quint64 from, quint64 to, bool sync);
    std::optional<Transport> transport_;
};
