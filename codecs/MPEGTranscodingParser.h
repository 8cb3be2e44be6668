#pragma once
// The members that prove their media through the outside converter (ffmpeg): a
// stretch of the damaged file that forms a whole stream is copied into the repair
// subfolder and converted into "sample.mov", from which the picture is taken.
#include "codecs/CodecParser.h"

class MPEGTranscodingParser : public CodecParser {
public:
    using CodecParser::CodecParser;

    QVariantMap scan(float location) override;
    // The converter is given a stretch of the stream, not its units: the window's
    // share is not known, and the movie it leaves must be of the parser that labels.
    std::optional<std::vector<Region>> unitsFound() override { return std::nullopt; }

    // The converter: the "FFmpegPath" setting when it names a program, else ffmpeg on
    // PATH; empty when neither is there.
    static QString converterProgram();
    // How long a conversion may take before the converter is ended.
    static constexpr int kConverterTimeLimitMs = 60000;

protected:
    // Writes the `length` bytes at `offset` of the damaged file into `copyName` of the
    // repair subfolder and converts them into "sample.mov" with the video and sound
    // codecs given. False when the copy could not be written or no conversion ran.
    bool convert(SampleRun& run, const QString& copyName, quint64 offset, quint64 length, const QString& videoCodec,
                 const QString& audioCodec);
    virtual int converterTimeLimitMs() const { return kConverterTimeLimitMs; }

private:
    QString inRepairFolder(const QString& name) const;
};
