#pragma once
// Our own QuickTime / ISO base media file reader and writer.
//
// Reading: Movie::open parses the movie header ('moov') of a QuickTime or MP4-family
// file without resolving data references. The header may lie before or after the
// media data; 64-bit box sizes, size 0 (to the end of the file) and 32/64-bit chunk
// offsets are understood. Any file the reader cannot make sense of gives an Error, never
// a crash, an unbounded allocation or a hang: nesting depth is bounded, and every table is
// capped by the bytes that hold it.
//
// Writing: MovieWriter creates a movie file with video (and sound) tracks whose samples
// are appended to the file or left in another file (a reference movie).
//
// Conventions:
// - Four-character codes are big-endian 32-bit values: fourcc("avc1") == 0x61766331.
// - Sample numbers count from 1, as the movie toolbox counts them.
// - Sample descriptions are kept as their raw bytes in file order (big-endian), starting
//   with their 4-byte size, as they stand in the 'stsd' box.
// - Times are in the time scale named by the function (movie or media time scale).
// - Paths are native file names (UTF-8 on this system).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace movie {

using FourCC = std::uint32_t;

constexpr FourCC fourcc(const char (&s)[5])
{
    return (FourCC(std::uint8_t(s[0])) << 24) | (FourCC(std::uint8_t(s[1])) << 16)
        | (FourCC(std::uint8_t(s[2])) << 8) | FourCC(std::uint8_t(s[3]));
}
// The four characters of a code, as they stand (no escaping).
std::string fourccText(FourCC code);

enum class ErrorCode {
    None = 0,
    CannotOpenFile,    // the file could not be opened or read
    NotAMovie,         // no movie header ('moov') in the file
    Malformed,         // a box or table that cannot be right (sizes, counts, nesting)
    TooLarge,          // a header or table larger than the limits of the reader
    Unsupported,       // e.g. a compressed movie header ('cmov')
    InvalidArgument,   // a call that makes no sense (bad track, zero time scale, ...)
    EmptyMedia,        // inserting a media that holds no sample
    WriteFailed,       // the movie file could not be written
};

struct Error {
    ErrorCode code = ErrorCode::None;
    std::string message;
    explicit operator bool() const { return code != ErrorCode::None; }
};

// ---------------------------------------------------------------------------------------
// Bytes to read from: a file (by path or descriptor), a window of a file, or memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly n bytes at offset into out; false when the range passes the end or the
    // read fails.
    virtual bool read(std::uint64_t offset, void* out, std::size_t n) const = 0;

    // Opens the file read-only. Null (and error set) when it cannot be opened.
    static std::shared_ptr<ByteSource> openFile(const std::string& path, Error* error = nullptr);
    // Reads through fd with pread; the descriptor is closed by the source only when owned.
    static std::shared_ptr<ByteSource> fromDescriptor(int fd, bool takeOwnership,
                                                      Error* error = nullptr);
    // The bytes of base from offset on, at most length of them: offset 0 of the window is
    // offset `offset` of base. Nothing is copied.
    static std::shared_ptr<ByteSource> window(std::shared_ptr<ByteSource> base,
                                              std::uint64_t offset,
                                              std::uint64_t length = UINT64_MAX);
    static std::shared_ptr<ByteSource> fromMemory(std::vector<std::uint8_t> bytes);
};

// ---------------------------------------------------------------------------------------
// One sample description, as raw bytes with typed accessors. Accessors of fields that the
// bytes do not hold answer 0 / empty. Video and sound descriptions share the first 16
// bytes (size, codec type, 6 reserved bytes, data reference index).
class SampleDescription {
public:
    SampleDescription() = default;
    explicit SampleDescription(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    bool empty() const { return bytes_.size() < 16; }
    std::uint32_t size() const;          // the size field (offset 0)
    FourCC codecType() const;            // offset 4
    std::uint16_t dataReferenceIndex() const;  // offset 14

    // Video fields (offsets of an image description).
    std::uint16_t version() const;       // 16
    std::uint16_t revisionLevel() const; // 18
    FourCC vendor() const;               // 20
    std::uint32_t temporalQuality() const;  // 24
    std::uint32_t spatialQuality() const;   // 28
    std::uint16_t width() const;         // 32
    std::uint16_t height() const;        // 34
    double horizontalResolution() const; // 36, 16.16 fixed
    double verticalResolution() const;   // 40
    std::uint32_t dataSize() const;      // 44
    std::uint16_t frameCount() const;    // 48
    // The compressor name at 50 (a text of at most 31 characters after its length byte).
    // A length byte above 31 means the field holds unprefixed text: the text is then
    // bytes 51..81 up to the first zero.
    std::string compressorName() const;
    std::uint16_t depth() const;         // 82
    std::int16_t colorTableId() const;   // 84

    // Sound fields (a sound description, versions 0, 1 and 2).
    std::uint16_t soundVersion() const;  // 16
    std::uint32_t channelCount() const;  // 24, or the v2 field
    std::uint32_t sampleSizeBits() const;  // 26, or the v2 field
    double sampleRate() const;           // 32 (16.16), or the v2 64-bit float
    std::uint32_t formatSpecificFlags() const;  // v2 'lpcm' flags, else 0

    // Boxes that follow the fixed fields ('avcC', 'esds', 'wave', 'colr', ...): the
    // payload (without its 8-byte header) of the first box of that type, searched also
    // inside a 'wave' box. Nullopt when absent.
    std::optional<std::vector<std::uint8_t>> extension(FourCC type) const;

    // A video description with the usual fields: version 0, vendor 0, quality 512 (0 for
    // both), 72 dpi, frame count 1, colour table -1, data reference index 1, followed by
    // the given extension boxes (each a complete box with its header).
    static SampleDescription video(FourCC codec, std::uint16_t width, std::uint16_t height,
                                   std::uint16_t depth = 24, const std::string& compressorName = {},
                                   const std::vector<std::uint8_t>& extensions = {});
    // A version 0 sound description. Its rate field holds at most 65535 Hz: a higher rate
    // gives a version 2 'lpcm' description of signed integers (little endian for 'sowt').
    static SampleDescription sound(FourCC codec, std::uint16_t channels, std::uint16_t bits,
                                   double sampleRate,
                                   const std::vector<std::uint8_t>& extensions = {});

private:
    std::vector<std::uint8_t> bytes_;
};

// A box made of a type and payload: the bytes of a complete box (8-byte header).
std::vector<std::uint8_t> makeBox(FourCC type, const std::vector<std::uint8_t>& payload);

// ---------------------------------------------------------------------------------------
// Where a media's sample data is: in the movie file itself or in another file.
struct DataReference {
    FourCC type = 0;            // 'alis', 'url ', 'rsrc', ...; 0 when there is none
    bool selfContained = true;  // flag 1: the data is in the movie file
    std::string path;           // the referenced file (absolute), when known
    std::vector<std::uint8_t> bytes;  // the whole entry (size, type, flags, data), as in the box

    // An entry naming the file at absolutePath: an 'alis' record whose relative levels are
    // computed against referringFile (the movie that will hold it), when given.
    static DataReference toFile(const std::string& absolutePath,
                                const std::string& referringFile = {});
};

// Samples that follow each other within one chunk with the same size, decode duration,
// description and sync flag.
struct SampleRun {
    std::uint32_t firstSample = 0;  // number of its first sample (from 1)
    std::uint32_t count = 0;
    std::uint64_t offset = 0;       // file offset of the first sample
    std::uint32_t sampleSize = 0;   // bytes of each sample
    std::uint32_t duration = 0;     // decode duration of each sample (media time scale)
    std::uint32_t descriptionIndex = 0;  // from 1
    bool sync = true;
};

// A media's sample table ('stbl'). Sample numbers are 1 ... sampleCount(); a number out of
// range answers nullopt.
class SampleTable {
public:
    std::uint32_t sampleCount() const { return sampleCount_; }
    std::uint32_t chunkCount() const { return std::uint32_t(chunkOffsets_.size()); }
    bool allSync() const { return !hasSyncTable_; }

    std::optional<std::uint32_t> decodeDuration(std::uint32_t sample) const;
    std::optional<std::uint64_t> decodeTime(std::uint32_t sample) const;
    std::optional<std::uint32_t> sampleSize(std::uint32_t sample) const;
    std::optional<std::uint64_t> sampleOffset(std::uint32_t sample) const;
    std::optional<std::uint32_t> descriptionIndex(std::uint32_t sample) const;
    std::optional<bool> isSync(std::uint32_t sample) const;
    // The sample at a decode time (the last one when time is past the end).
    std::optional<std::uint32_t> sampleAtTime(std::uint64_t mediaTime) const;
    // The run that holds the sample, from that sample on.
    std::optional<SampleRun> runAt(std::uint32_t sample) const;
    // All runs in sample order, at most maxRuns of them.
    std::vector<SampleRun> runs(std::size_t maxRuns = SIZE_MAX) const;
    // Sync sample numbers (empty when every sample is a sync sample).
    const std::vector<std::uint32_t>& syncSamples() const { return syncSamples_; }
    std::uint64_t totalDuration() const { return totalDuration_; }

private:
    friend class MovieParser;
    struct TimeEntry { std::uint32_t count, duration; std::uint64_t firstSample, startTime; };
    struct ChunkRun { std::uint32_t firstChunk, samplesPerChunk, descriptionIndex;
                      std::uint64_t firstSample; };
    std::uint32_t chunkOfSample(std::uint32_t sample, std::uint32_t* firstInChunk) const;

    std::uint32_t sampleCount_ = 0;
    std::uint32_t constantSize_ = 0;          // 0: sizeEnds_ holds the sizes
    std::vector<std::uint64_t> sizeEnds_;     // [n]: bytes of samples 1..n; [0] = 0
    std::vector<TimeEntry> times_;
    std::vector<ChunkRun> chunkRuns_;
    std::vector<std::uint64_t> chunkOffsets_;
    std::vector<std::uint32_t> syncSamples_;  // sorted
    bool hasSyncTable_ = false;
    std::uint64_t totalDuration_ = 0;
};

enum class Characteristic { Visual, Audible };

struct Edit {
    std::uint64_t duration = 0;   // movie time scale
    std::int64_t mediaTime = 0;   // media time scale; -1 for an empty edit
    double rate = 1.0;
};

// One track with its media.
class Track {
public:
    std::uint32_t id() const { return id_; }
    FourCC mediaType() const { return mediaType_; }    // the media handler's subtype: 'vide', 'soun', ...
    bool hasCharacteristic(Characteristic c) const;    // visual: vide, tmcd, text, sbtl, subt, clcp; audible: soun
    bool enabled() const { return enabled_; }
    double width() const { return width_; }            // track header, pixels
    double height() const { return height_; }
    std::uint64_t duration() const { return duration_; }          // movie time scale
    std::uint32_t mediaTimeScale() const { return mediaTimeScale_; }
    std::uint64_t mediaDuration() const { return mediaDuration_; } // media time scale
    const std::vector<Edit>& edits() const { return edits_; }      // empty: one edit of the whole media

    const SampleTable& samples() const { return samples_; }
    // Descriptions of the 'stsd' box, in order (index 1 is the first).
    const std::vector<SampleDescription>& sampleDescriptions() const { return descriptions_; }
    // The first sample description; an empty one when the box holds none.
    SampleDescription firstSampleDescription() const;
    // The raw 'stsd' box (with its header) as it stands in the file, and its file offset.
    const std::vector<std::uint8_t>& stsdBox() const { return stsdBox_; }
    std::uint64_t stsdOffset() const { return stsdOffset_; }
    // Data references of the media ('dref' entries), index 1 is the first.
    const std::vector<DataReference>& dataReferences() const { return dataReferences_; }

    // The platform's format summary: "H.264, 1920 x 1080, Millions",
    // "16-bit Integer (Little Endian), Stereo, 48.000 kHz", "AAC, Stereo (L R), 48.000 kHz",
    // "Timecode", "Text". Empty when the media has no description.
    std::string formatSummary() const;

private:
    friend class MovieParser;
    friend class Movie;
    std::uint32_t id_ = 0;
    FourCC mediaType_ = 0;
    bool enabled_ = true;
    double width_ = 0, height_ = 0;
    std::uint64_t duration_ = 0;
    std::uint32_t mediaTimeScale_ = 0;
    std::uint64_t mediaDuration_ = 0;
    std::vector<Edit> edits_;
    SampleTable samples_;
    std::vector<SampleDescription> descriptions_;
    std::vector<std::uint8_t> stsdBox_;
    std::uint64_t stsdOffset_ = 0;
    std::vector<DataReference> dataReferences_;
    std::size_t boxIndex_ = 0;  // its 'trak' among the header's boxes
};

// ---------------------------------------------------------------------------------------
// An opened movie. Opening never resolves data references; readSample does, on demand.
class Movie {
public:
    ~Movie();
    Movie(const Movie&) = delete;
    Movie& operator=(const Movie&) = delete;

    static std::unique_ptr<Movie> open(const std::string& path, Error* error = nullptr);
    static std::unique_ptr<Movie> open(std::shared_ptr<ByteSource> source, Error* error = nullptr);

    std::uint32_t timeScale() const;
    std::uint64_t duration() const;     // movie time scale
    FourCC majorBrand() const;          // from 'ftyp'; 'qt  ' or 0 for a QuickTime movie
    std::uint64_t headerOffset() const; // file offset of the 'moov' box
    std::uint64_t headerSize() const;

    std::size_t trackCount() const;
    Track& track(std::size_t index);    // 0 ... trackCount() - 1, in file order
    const Track& track(std::size_t index) const;
    // The n-th track (from 1) of a media type, or with a characteristic; null when none.
    Track* indTrackType(std::size_t n, FourCC mediaType);
    Track* indTrackCharacteristic(std::size_t n, Characteristic c);

    // Reads one sample's bytes, from this movie's bytes or, for an external data
    // reference, from the referenced file (opened on first use).
    bool readSample(const Track& track, std::uint32_t sample, std::vector<std::uint8_t>& out,
                    Error* error = nullptr);

    // ---- editing the opened movie (for headers written elsewhere) ----
    // Removes the track time [start, start + duration) (movie time scale) from its edits.
    bool deleteTrackSegment(Track& track, std::uint64_t start, std::uint64_t duration,
                            Error* error = nullptr);
    // Replaces description 1 (or adds it when the media has none).
    bool setFirstSampleDescription(Track& track, const SampleDescription& description,
                                   Error* error = nullptr);
    // Points every data reference of the track's media at ref (the samples keep their
    // offsets, which then count in the referenced file).
    bool setDataReference(Track& track, const DataReference& ref, Error* error = nullptr);
    // The movie header ('moov' box) with the edits above, ready to be written as a
    // reference movie of its own.
    std::vector<std::uint8_t> movieHeader() const;

private:
    friend class MovieParser;
    struct Impl;
    Movie();
    std::unique_ptr<Impl> d;
};

// The display name of a codec code from our table ("H.264", "Apple ProRes 422",
// "DV - PAL", "AAC", ...); empty when the code is unknown.
std::string codecDisplayName(FourCC codec);
// The colour words of a video depth: 24 "Millions", 32 "Millions of Colors+",
// 16 "Thousands", 8 "256 Colors", 40 "256 Grays", ...; empty for others.
std::string depthWords(std::uint16_t depth);

// ---------------------------------------------------------------------------------------
class MovieWriter;

// A track and its media being written. Samples go to the movie file (appended where the
// writer is), or stay in the file named by the media's data reference.
class TrackWriter {
public:
    FourCC mediaType() const { return mediaType_; }
    std::uint32_t mediaTimeScale() const { return mediaTimeScale_; }
    std::uint32_t sampleCount() const { return std::uint32_t(sizes_.size()); }
    std::uint64_t mediaDuration() const { return mediaDuration_; }

    // Appends `count` samples of size / count bytes each (count > 1 for sound), each of
    // decodeDuration. description: the description of these samples; null for the one in
    // use (description 1). A description not yet in the media is added to it.
    bool addSample(const void* data, std::size_t size, std::uint32_t decodeDuration,
                   const SampleDescription* description = nullptr, std::uint32_t count = 1,
                   bool sync = true, Error* error = nullptr);
    // The same for data that stays in the referenced file at offset (needs
    // setDataReference first).
    bool addSampleReference(std::uint64_t offset, std::uint32_t size, std::uint32_t decodeDuration,
                            const SampleDescription* description = nullptr,
                            std::uint32_t count = 1, bool sync = true, Error* error = nullptr);
    // Sets description 1; it applies to the samples already added with it.
    void setSampleDescription(const SampleDescription& description);
    SampleDescription sampleDescription(std::size_t index = 1) const;
    // The media's samples live in another file: its data reference entry.
    void setDataReference(const DataReference& ref);
    // Presentation minus decode time of each sample (media time scale), in sample order;
    // samples past the list have none. Written as 'ctts' when any offset is not zero.
    void setCompositionOffsets(std::vector<std::uint32_t> offsets) { compositionOffsets_ = std::move(offsets); }
    // The track's display size in pixels (a video track's frame size).
    void setDimensions(double width, double height) { width_ = width; height_ = height; }
    double width() const { return width_; }
    double height() const { return height_; }

    // Inserts the media time [mediaStart, mediaStart + mediaDuration) at trackStart
    // (movie time scale) at the given rate. Fails (EmptyMedia) when no sample was added,
    // and for a range outside the media.
    bool insertMedia(std::uint64_t trackStart = 0, std::uint64_t mediaStart = 0,
                     std::optional<std::uint64_t> mediaDuration = std::nullopt,
                     double rate = 1.0, Error* error = nullptr);

private:
    friend class MovieWriter;
    TrackWriter() = default;
    bool addSamples(std::uint64_t offset, std::size_t size, std::uint32_t duration,
                    const SampleDescription* description, std::uint32_t count, bool sync,
                    Error* error);
    MovieWriter* writer_ = nullptr;
    std::uint32_t id_ = 0;
    FourCC mediaType_ = 0;
    std::uint32_t mediaTimeScale_ = 0;
    double width_ = 0, height_ = 0, volume_ = 0;
    std::vector<SampleDescription> descriptions_;
    std::optional<DataReference> dataReference_;
    std::vector<std::uint32_t> sizes_;
    std::vector<std::uint32_t> durations_;
    std::vector<std::uint32_t> descriptionIndexes_;
    std::vector<std::uint64_t> offsets_;
    std::vector<bool> sync_;
    std::vector<std::uint32_t> compositionOffsets_;
    std::uint64_t mediaDuration_ = 0;
    std::vector<Edit> edits_;
};

class MovieWriter {
public:
    ~MovieWriter();  // closes the file; without finish() it holds no movie header
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // Creates (or replaces) the movie file at path. Null with error set on failure.
    static std::unique_ptr<MovieWriter> create(const std::string& path, Error* error = nullptr);

    void setTimeScale(std::uint32_t timeScale);   // default 600
    std::uint32_t timeScale() const { return timeScale_; }

    // A new track and its media: mediaType 'vide' (width and height in pixels) or 'soun'
    // (volume 1.0 is full), with the media's time scale. The writer owns it.
    TrackWriter* newTrack(FourCC mediaType, std::uint32_t mediaTimeScale, double width,
                          double height, double volume = 0);

    // Writes the movie header ('moov') at the end of the file and closes it. Tracks whose
    // media was not inserted are left out.
    bool finish(Error* error = nullptr);
    // The movie header as finish() would write it.
    std::vector<std::uint8_t> movieHeader() const;

private:
    friend class TrackWriter;
    MovieWriter() = default;
    bool append(const void* data, std::size_t size, std::uint64_t* offset, Error* error);
    std::string path_;
    int fd_ = -1;
    std::uint64_t end_ = 0;         // where the next sample data goes
    std::uint64_t mdatStart_ = 0;   // offset of the 'mdat' header
    std::uint32_t timeScale_ = 600;
    std::vector<std::unique_ptr<TrackWriter>> tracks_;
    bool finished_ = false;
};

}  // namespace movie
