#pragma once
// The base of every media parser: the cached reading of the damaged file, the
// masked pattern search, the scan window, the good file as a hint and the parse
// results. A parser is created for one scan and released after it.
#include "parsers/ByteReader.h"
#include "parsers/NalStream.h"
#include "parsers/ParseResult.h"
#include "parsers/ParserHost.h"
#include "parsers/PreviewMovie.h"
#include "platform/foundation/RecordKeys.h"

#include <QByteArray>
#include <QImage>
#include <QSizeF>
#include <QString>
#include <QVariantMap>
#include <array>
#include <map>
#include <utility>
#include <memory>
#include <optional>

// Where the picture of a result lies (percent of the file), when its key frame lies
// outside the window scanned; the file map notes it beside the location tested.
KESTROVA_KEY(ParsedLocation)

class VideoParser {
public:
    static constexpr int kCacheSize = ByteReader::kCacheSize;
    static constexpr quint64 kNothingCached = ByteReader::kNothingCached;

    explicit VideoParser(ParserHost* analyzer);  // initWithAnalyzer:
    virtual ~VideoParser();
    VideoParser(const VideoParser&) = delete;
    VideoParser& operator=(const VideoParser&) = delete;

    // Bytes that make a representative sample of this kind of media.
    static int optimalChunkSize() { return 20971520; }

    void setShortLength(bool shortLength) { shortLength_ = shortLength; }
    void adjustScanToLength(int length);
    // The scan window in bytes, [first, second), as adjustScanToLength set it.
    std::pair<quint64, quint64> scanWindow();
    // Notes in a result with a picture where its key frame lies, when outside the window.
    void notePictureOffset(QVariantMap& result, quint64 offset);
    bool validateHintFile(const QString& codecList);
    // Whether the good file is the damaged file's own movie structure (the file
    // itself, or the reference movie made from it in the repair subfolder) rather
    // than one the user gave: on a disk's slice, that may be another recording's.
    bool goodFileIsOwnStructure() const;

    // A parse result; empty (nil) from the base.
    virtual QVariantMap scan(float location);
    virtual QVariantMap scanTestAllSizes(float location, bool testAllSizes);
    virtual float timeUnits() { return 1; }

    // ---- Where the media found lies
    // The runs of the file that the units of the last scan cover (its frames and the
    // sound between them), in file order; none when the parser notes no units.
    virtual std::optional<std::vector<Region>> unitsFound();
    // The share, 0 to 1, of the bytes next to `location` (its first MiB within the scan
    // window and the walk, or the last before it where the window was moved back from
    // the file's end) that those runs cover; none for a parser that notes no units. A
    // window holding two media is labelled by the parser whose units cover more of it.
    std::optional<double> shareOfLocation(float location);
    static constexpr quint64 kLocationBytes = 1u << 20;
    // Runs this far apart or nearer count as one: the sound a recorder writes between
    // them lies inside it.
    static constexpr quint64 kSoundBetweenUnits = 512u << 10;

    QVariantMap noMediaFound();
    QVariantMap mediaFound(const QString& label);
    QVariantMap mediaFoundButNotCodec(const QString& label, const QString& codec);
    // A null optional is a nil image: the result then holds status and label only.
    QVariantMap mediaFoundWithPreview(const QString& label, const std::optional<QImage>& image);

    // The preview movie "RepairedVideo.mov" in the repair subfolder, with one video
    // track whose samples the sample adder gives; null when the track cannot be
    // built (no sample added, or the file cannot be written).
    QString createMovieWithFrame(const FrameRect& frame);
    // Builds the track and its media; 0 on success.
    int QTVideo_CreateMyVideoTrackInMovie(movie::MovieWriter& movie, const FrameRect& frame);
    // The sample adder: every parser that rebuilds a preview overrides it.
    virtual void QTVideo_AddVideoSamplesToMedia(movie::TrackWriter& media, const FrameRect& frame);
    // The first video sample description of the reference movie `name`.mov; empty
    // when it cannot be had.
    static movie::SampleDescription getSampleDescriptionFrom(const QString& name);

    // The damaged bytes behind the read cache: the host's source, opened with the
    // parser and kept for the scan (a reader of no bytes when there is none).
    ByteReader& reader() { return reader_; }

    // The reading operations of every parser, through reader(). The handle of the
    // damaged file they take (brokenFileDescriptor()) only says which bytes: it is
    // no system descriptor. Bytes past the end of the file read as 0.
    // readLongInFile:address:bytes:
    void readLongInFile(int fd, quint64 address, quint32* value)
    {
        (void)fd;
        *value = reader().word(address);
    }
    // readBufferInFile:address:bytes:length:
    void readBufferInFile(int fd, quint64 address, void* bytes, int length)
    {
        (void)fd;
        reader().read(address, bytes, length);
    }
    // findPattern:withMask:inFile:atAddr:length:firstMatch:
    bool findPattern(quint32 pattern, quint32 mask, int fd, quint64 address, int length, quint64* firstMatch)
    {
        (void)fd;
        return reader().findPattern(pattern, mask, address, length, firstMatch);
    }
    // The handle of the damaged file for the operations above; -1 when it cannot be
    // opened.
    int brokenFileDescriptor() { return reader().isOpen() ? 0 : -1; }

    // ---- State shared with every subclass
    int iterator_ = 0;
    quint32 compressor_ = 0;
    int wwidth_ = 0;
    int hheight_ = 0;
    QByteArray vImageDesc_;  // video sample description for the preview; null when none
    ParserHost* myAnalyzer_;
    bool mediaFound_ = false;
    quint64 brokenFileSize_ = 0;
    QString myGoodFile_;
    QString myRepairFolder_;
    QSizeF vFrameSize_{0, 0};
    void* myController_ = nullptr;  // trace sink: never set, so traces are dropped
    float percentage_ = 0;
    float startPercentage_ = 0;
    bool isSecondPass_ = false;
    bool shortLength_ = false;
    bool sizeHint_ = false;
    int specificFlags_ = 0;

    // Each capability below owns the region between its markers (declarations and
    // fields); its operations live in the .cpp file named in the marker.

    // ==== AAC bitstream validation: AACParser.cpp ====
    // MSB-first bit reader state over a buffer the caller keeps alive; the reading
    // itself is in Bitstream.h. Bits past pkend read as 0.
    struct BITSTREAM {
        const unsigned char* pkstart = nullptr;
        const unsigned char* pkptr = nullptr;  // next byte to load into the cache
        const unsigned char* pkend = nullptr;
        quint32 cache = 0;  // left-aligned: the next bit is the most significant
        qint32 cacheBitsLeft = 0;
    };
    BITSTREAM mBitstream_;
    void SetBitstreamBuffer(const unsigned char* buffer, int bytes);
    void SkipBits(unsigned n);
    quint32 ReadBits(unsigned n);
    // An escape-coded length: n-bit values added up while they are all ones.
    quint32 ReadBbits(unsigned n);
    void SkipMoreBits(unsigned n);
    // Whether the bytes at address start an AAC raw data block (or an ADIF header);
    // audio::confirmAAC over the damaged file.
    bool confirmAACinFile(int fd, quint64 address, bool tolerant);
    // ==== end AAC bitstream validation ====

    // ==== PCM detection: PCMParser.cpp ====
    // Both passes over the bytes between two frames; the better one is returned and,
    // when significant, recorded with the analyzer (confirmPCMinFile:address:length:minBlockSize:).
    PCMInfo confirmPCMinFile(int fd, quint64 address, int length, int minBlockSize);
    // One pass: subtype 0 looks for 16-bit PCM, 1 for 24-bit (confirmPCMinFile:address:length:subtype:).
    PCMInfo confirmPCMinFileSubtype(int fd, quint64 address, int length, int subtype);
    // Whether the audio blocks of the DV DIF sequences in the region are nearly silent.
    bool isEmbeddedAudioSilent(int fd, quint64 address, int length);
    void showPCMInfo(const PCMInfo& info);
    // ==== end PCM detection ====

protected:
    // The units a sample walk adds, noted for unitsFound(): a walk starts afresh, then
    // notes each unit it takes.
    void startNotingUnits();
    void noteUnit(quint64 offset, quint64 length);
    // Where a walk that stops at a frame limit stopped.
    void noteWalkEnd(quint64 offset);

private:
    // bestPCM's answers by address and length: a size search walks the same window,
    // and checks the same gaps, at each frame size it tries.
    std::map<std::pair<quint64, int>, PCMInfo> pcmChecked_;
    std::optional<std::vector<Region>> unitsNoted_;
    std::optional<quint64> walkedTo_;
    // Entries in the order status, label, image or codec, size, flag; a nil one ends it.
    QVariantMap result(int status, const QString& label, const QString& extraKey, const QVariant& extra) const;
    ByteReader reader_;
};

// The parser table: one entry per parser class, in the order in which the media
// test tries them. Each parser joins it with one line in the table's BuiltInParsers.cpp.
namespace parserRegistry {
using Factory = std::unique_ptr<VideoParser> (*)(ParserHost*);
struct Entry {
    QString name;  // the class is the name followed by "Parser"
    Factory create = nullptr;
    int optimalChunkSize = 0;
    float timeUnits = 1;
};
// Adds a class under `name` at the end of the table, or replaces the entry of that
// name where it stands.
void add(const Entry& entry);
// Takes a name out of the table (for classes a test registers for a while).
void remove(const QString& name);
// Null when no class of that name exists.
std::unique_ptr<VideoParser> create(const QString& name, ParserHost* analyzer);
std::optional<Entry> find(const QString& name);
// The table, and its names, in order.
QList<Entry> entries();
QStringList names();
// The host of a parser made for no file: it answers nothing and refuses
// everything. The table asks a class its time units through one.
ParserHost& nilHost();

template <class Parser>
void add(const QString& name)
{
    const Factory create = [](ParserHost* host) -> std::unique_ptr<VideoParser> {
        return std::make_unique<Parser>(host);
    };
    add(Entry{name, create, Parser::optimalChunkSize(), create(&nilHost())->timeUnits()});
}
}  // namespace parserRegistry
