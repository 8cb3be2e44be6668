#pragma once
// The frame every parser of the codec family shares: the one-size scan and the
// sample adder's skeleton around a member's frame rules. A member is one class
// with its settings (CodecSettings) and its rules (addFrames), registered in
// the parser table (table/BuiltInParsers.cpp) at its place in the media test's order.
#include "parsers/VideoParser.h"

#include <QString>
#include <functional>
#include <optional>
#include <vector>

struct CodecSettings {
    int scanLength = 0;              // bytes sampled (adjustScanToLength:)
    int frameWidth = 0;              // the frame tried
    int frameHeight = 0;
    movie::FourCC codecCheck = 0;    // the decoder asked for; 0 for none
    QString label;                   // "Media: ..."
    QString missingCodec;            // named when the decoder is missing
    movie::FourCC compressorCode = 0;
    movie::FourCC codecTypeWritten = 0;  // into the fallback description; 0 keeps it
    QString banner;                  // the trace's first line
};

class CodecParser : public VideoParser {
public:
    CodecParser(ParserHost* analyzer, const CodecSettings& settings);

    QVariantMap scan(float location) override;
    void QTVideo_AddVideoSamplesToMedia(movie::TrackWriter& media, const FrameRect& frame) override;

    // The sample adder over the window that startPercentage_ and percentage_ give;
    // without a media, the frames are only noted (tests, fuzzing, measurements).
    // `reuse`: a compressed-frame record the caller keeps from one run to the next,
    // made here on first use, instead of one made for this run (its buffer is lent
    // to the run).
    void runSampleAdder(movie::TrackWriter* media, const FrameRect& frame, CompressedFrame* reuse = nullptr);

    struct AddedFrame {
        quint64 offset = 0;
        quint32 length = 0;
        movie::SampleDescription description;  // the one the sample was added with
        bool sync = true;
    };
    // The frames of the last sample adder run, in order.
    const std::vector<AddedFrame>& addedFrames() const { return added_; }
    // Receiver of the trace lines; none (the default) drops them unformatted.
    std::function<void(const QString&)> traceSink_;

    // The description with other frame fields (width, height, data size at 32, 34, 44).
    static movie::SampleDescription withFrame(const movie::SampleDescription& d, int width, int height,
                                              quint32 dataSize);
    static movie::SampleDescription withCodecType(const movie::SampleDescription& d, movie::FourCC type);
    // The header of a KLV packet at `key` (`at` reads the word at an address): a valid
    // SMPTE universal label and a BER length of at most 64 MiB; none otherwise.
    struct KLVHeader {
        quint32 headerLength = 0;  // key and length
        quint64 valueLength = 0;
        bool picture = false;      // a picture element of the essence
    };
    static std::optional<KLVHeader> klvHeader(const std::function<quint32(quint64)>& at, quint64 key);
    static constexpr quint64 kLongestKLVValue = 64u << 20;
    // The first video description of the good file; empty without one that opens.
    movie::SampleDescription goodFileDescription() const;
    // The first video description of the reference movie `name`, read once per process.
    static movie::SampleDescription referenceDescription(const QString& name);

protected:
    // One run of the sample adder: the window, the buffer frames are read into and
    // the description in use.
    struct SampleRun {
        int fd = -1;
        quint64 fileSize = 0;
        quint64 start = 0, end = 0;  // the window, in bytes
        quint64 position = 0;
        int count = 0;               // frames added
        FrameBuffer buffer;          // of a capacity never under 3,000,000 bytes
        movie::SampleDescription description;
        movie::TrackWriter* media = nullptr;
    };

    // The frame tried by the one-size scan.
    virtual FrameRect frameToTry();
    // The description the samples start from, in place of the fallback or not.
    virtual void chooseDescription(movie::SampleDescription& description);
    // The member's frame rules: cut frames out of [run.position, run.end) and add them.
    virtual void addFrames(SampleRun& run) = 0;
    // The answer once a movie was written: the picture, then the codec check.
    virtual QVariantMap reportMovie(const QString& movie);
    // What that answer names and checks: the settings' label, missing codec's name and
    // code, unless the frames or the good file said more.
    virtual QString mediaLabel() const { return settings_.label; }
    virtual QString missingCodecName() const { return settings_.missingCodec; }
    virtual movie::FourCC codecToCheck() const { return settings_.codecCheck; }
    virtual bool decoderInstalled(movie::FourCC codec);

    // ---- for the frame rules
    // The big-endian word at address, through the read cache.
    quint32 word(quint64 address);
    // Where the pictures go on when a KLV packet of MXF's wrapping begins at `at`: past
    // the packets of other kinds (fill, system items, sound) and past the key and length
    // of the next picture element. `at` itself when no chain of valid packet headers
    // leads there before `end`.
    quint64 afterKLVHeader(quint64 at, quint64 end);
    // What a sample's description holds in its data size field.
    enum class DataSizeField { Length, Zero, Kept };
    // Reads length bytes at offset into the buffer and adds them as one sample with
    // the run's description (its data size field as `dataSize` says). A frame the
    // buffer cannot hold, or of no bytes, is not added: false. `sync`: the sample is
    // a key frame.
    bool addFrame(SampleRun& run, quint64 offset, quint32 length, bool sync = true,
                  DataSizeField dataSize = DataSizeField::Length);
    // Adds the first length bytes of the run's buffer, taken from the frame at offset.
    bool addBuffered(SampleRun& run, quint64 offset, quint32 length, bool sync = true,
                     DataSizeField dataSize = DataSizeField::Length);
    // The bytes between two frames offered to the PCM detection.
    void checkSoundBetween(SampleRun& run, quint64 address, quint64 length, int minBlockSize);
    // Progress through the window for the trace sink; answers its abort flag, which
    // nothing sets.
    bool refreshProgress(const SampleRun& run);
    void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const CodecSettings& settings_;

private:
    std::vector<AddedFrame> added_;
};
