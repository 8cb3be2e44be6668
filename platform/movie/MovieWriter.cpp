// The movie writer: 'ftyp', a 'wide' placeholder and 'mdat' with the appended sample data,
// then the movie header at the end. The placeholder lets the media data grow past 4 GiB
// (it becomes the 64-bit size of 'mdat').
#include "platform/foundation/FileSystemPosix.h"
#include "platform/movie/Bytes.h"
#include "platform/movie/Movie.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace movie {

using namespace bytes;

namespace {

// Four bytes each for size, type, main brand, version and one compatible brand make 20. The 'wide'
// box then starts at 20 and the 'mdat' header at 28, so sample data begins at 36. create() lays
// these boxes out in the same order, so a change there has to change these numbers too.
constexpr std::uint64_t kFtypSize = 20;
constexpr std::uint64_t kWideOffset = kFtypSize;
constexpr std::uint64_t kMdatOffset = kWideOffset + 8;

// Writes at an absolute offset without using the file position, which is what lets finish() go
// back and overwrite the 'mdat' header. A short write moves on by the bytes that were taken, and
// an interrupted call is retried. A return of 0 counts as failure, so the loop cannot spin without
// progress.
bool writeAll(int fd, const void* data, std::size_t size, std::uint64_t offset)
{
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
    return true;
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing. When no slash is
// left, p becomes size + 1, which ends the loop.
std::vector<std::string> pathParts(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t p = 0;
    while (p <= path.size()) {
        std::size_t q = path.find('/', p);
        if (q == std::string::npos)
            q = path.size();
        if (q > p)
            parts.push_back(path.substr(p, q - p));
        p = q + 1;
    }
    return parts;
}

// The stored size counts the 8 bytes of size and type as well as the payload. Since the size comes
// first, a box can only be written once its content is complete; nested boxes are therefore built
// from the inside out.
void box(Writer& w, FourCC type, const std::vector<std::uint8_t>& payload)
{
    w.u32(std::uint32_t(payload.size() + 8));
    w.u32(type);
    w.raw(payload);
}

// A table box: version and flags 0, the entry count, then the entries.
void table(Writer& parent, FourCC type, std::size_t count, const Writer& entries)
{
    Writer p;
    p.u32(0);
    p.u32(std::uint32_t(count));
    p.raw(entries.out);
    box(parent, type, p.out);
}

// Converts a time between scales, rounding to the nearest unit: 1001 at 30000 becomes 20 at 600
// (20.02 before rounding). A source scale of 0 gives 0 instead of a division by zero.
std::uint64_t rescale(std::uint64_t v, std::uint32_t from, std::uint32_t to)
{
    if (from == 0)
        return 0;
    return std::uint64_t(std::llround(double(v) * to / from));
}

}  // namespace

// ---------------------------------------------------------------------------------------

DataReference DataReference::toFile(const std::string& absolutePath, const std::string& referringFile)
{
    std::vector<std::string> target = pathParts(absolutePath);
    std::string fileName = target.empty() ? std::string() : target.back();
    // Levels up from the referring movie's folder to the folder both share, and down from
    // there to the file, counted as alias records count them.
    std::uint16_t up = 0, down = 0;
    // With "/a/d/m.mov" referring to "/a/b/c.mov", the shared part is "a", so up is 2 - 1 + 1 = 2
    // and down is 3 - 1 = 2. The "common + 1" test keeps the target's file name out of the shared
    // part. If the referring path is empty or relative, both levels stay 0.
    if (!referringFile.empty() && referringFile.front() == '/' && !target.empty()) {
        std::vector<std::string> from = pathParts(referringFile);
        from.pop_back();
        std::size_t common = 0;
        while (common < from.size() && common + 1 < target.size() && from[common] == target[common])
            ++common;
        up = std::uint16_t(from.size() - common + 1);
        down = std::uint16_t(target.size() - common);
    }

    Writer rec;
    rec.u32(0);           // application type
    // The position is kept because the record's length is known only after the paths below have
    // been added.
    std::size_t sizeAt = rec.out.size();
    rec.u16(0);           // record size, set below
    rec.u16(2);           // version
    rec.u16(0);           // kind: file
    rec.pascal("", 28);   // volume name
    rec.u32(0);           // volume date
    rec.u16(0);           // file system
    rec.u16(0);           // disk type
    rec.u32(0);           // parent folder id
    rec.pascal(fileName, 64);
    rec.u32(0);           // file number
    rec.u32(0);           // file date
    rec.u32(0);           // file type
    rec.u32(0);           // creator
    rec.u16(up);
    rec.u16(down);
    rec.u32(0);           // volume attributes
    rec.u16(0);           // volume file system id
    rec.zeros(10);
    // The stored length leaves out the padding byte that keeps the next tag on an even offset: a
    // 5-byte value is stored with length 5 but takes 6 bytes.
    auto tag = [&](std::uint16_t type, const std::string& value) {
        rec.u16(type);
        rec.u16(std::uint16_t(value.size()));
        rec.raw(value.data(), value.size());
        if (value.size() & 1)
            rec.u8(0);
    };
    tag(2, absolutePath);   // absolute path
    tag(18, absolutePath);  // POSIX path
    // This type with a length of 0 closes the list of tags.
    rec.u16(0xFFFF);
    rec.u16(0);
    std::uint16_t recordSize = std::uint16_t(std::min<std::size_t>(rec.out.size(), 0xFFFF));
    rec.out[sizeAt] = std::uint8_t(recordSize >> 8);
    rec.out[sizeAt + 1] = std::uint8_t(recordSize);

    DataReference r;
    r.type = fourcc("alis");
    r.selfContained = false;
    r.path = absolutePath;
    Writer entry;
    // The entry is a complete 'dref' entry, which movieHeader() copies as it stands. The 12 extra
    // bytes are the size, the type and the flags.
    entry.u32(std::uint32_t(rec.out.size() + 12));
    entry.u32(r.type);
    entry.u32(0);  // flags: the data is elsewhere
    entry.raw(rec.out);
    r.bytes = std::move(entry.out);
    return r;
}

// ---------------------------------------------------------------------------------------

bool TrackWriter::addSamples(std::uint64_t offset, std::size_t size, std::uint32_t duration,
                             const SampleDescription* description, std::uint32_t count, bool sync,
                             Error* error)
{
    // Shared last step of addSample() and addSampleReference(). size is the total for all count
    // samples, while duration applies to each one. The checks come before any change, so a refused
    // call leaves the per-sample vectors equally long, and movieHeader() relies on that when it
    // reads them with one index.
    if (count == 0 || size == 0 || size % count != 0)
        return fail(error, ErrorCode::InvalidArgument, "sample size not a multiple of the sample count");
    // Sample sizes are stored as 32-bit values, here and in the 'stsz' table.
    if (size / count > 0xFFFFFFFFull)
        return fail(error, ErrorCode::InvalidArgument, "sample too large");
    std::uint32_t index = 1;
    if (description && !description->empty()) {
        // A description with the same bytes as an earlier one is reused, so passing it with each
        // call does not grow the list. Indexes count from 1 because they go into the 'stsc' table
        // unchanged. Without a description the samples get index 1, the first one, even if a later
        // one was used last.
        auto it = std::find_if(descriptions_.begin(), descriptions_.end(),
                               [&](const SampleDescription& d) { return d.bytes() == description->bytes(); });
        if (it == descriptions_.end()) {
            descriptions_.push_back(*description);
            it = descriptions_.end() - 1;
        }
        index = std::uint32_t(it - descriptions_.begin() + 1);
    } else if (descriptions_.empty()) {
        return fail(error, ErrorCode::InvalidArgument, "no sample description");
    }
    const std::uint32_t each = std::uint32_t(size / count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The samples lie back to back: 300 bytes at offset 36 with a count of 3 give offsets 36,
        // 136 and 236. movieHeader() can then join them into one chunk.
        offsets_.push_back(offset + std::uint64_t(i) * each);
        sizes_.push_back(each);
        durations_.push_back(duration);
        descriptionIndexes_.push_back(index);
        sync_.push_back(sync);
        mediaDuration_ += duration;
    }
    return true;
}

bool TrackWriter::addSample(const void* data, std::size_t size, std::uint32_t decodeDuration,
                            const SampleDescription* description, std::uint32_t count, bool sync, Error* error)
{
    // The header holds a single data reference per track, so once one is set, samples can no
    // longer be stored in this file.
    if (dataReference_)
        return fail(error, ErrorCode::InvalidArgument, "the media's data lives in another file");
    if (!data || size == 0)
        return fail(error, ErrorCode::InvalidArgument, "no sample data");
    std::uint64_t offset = 0;
    // Check the arguments before anything reaches the file.
    if (count == 0 || size % count != 0)
        return fail(error, ErrorCode::InvalidArgument, "sample size not a multiple of the sample count");
    if ((!description || description->empty()) && descriptions_.empty())
        return fail(error, ErrorCode::InvalidArgument, "no sample description");
    // The bytes are written first and the sample is recorded afterwards, so a failed write leaves
    // no table entry pointing at missing data. append() returns the offset at which the data
    // landed.
    if (!writer_->append(data, size, &offset, error))
        return false;
    return addSamples(offset, size, decodeDuration, description, count, sync, error);
}

// Records samples that already exist in the referenced file. The offset counts from the start of
// that file, and nothing is written here.
bool TrackWriter::addSampleReference(std::uint64_t offset, std::uint32_t size, std::uint32_t decodeDuration,
                                     const SampleDescription* description, std::uint32_t count, bool sync,
                                     Error* error)
{
    if (!dataReference_)
        return fail(error, ErrorCode::InvalidArgument, "no data reference for the media");
    return addSamples(offset, size, decodeDuration, description, count, sync, error);
}

// Replaces the first description in place. Samples already recorded with index 1 take on the new
// one, because they hold only the index.
void TrackWriter::setSampleDescription(const SampleDescription& description)
{
    if (descriptions_.empty())
        descriptions_.push_back(description);
    else
        descriptions_.front() = description;
}

// The index counts from 1, as in the sample tables. An index of 0 or one past the end gives a
// default-constructed description.
SampleDescription TrackWriter::sampleDescription(std::size_t index) const
{
    return index >= 1 && index <= descriptions_.size() ? descriptions_[index - 1] : SampleDescription();
}

void TrackWriter::setDataReference(const DataReference& ref)
{
    dataReference_ = ref;
}

// Adds a stretch of media at the end of the track. trackStart is in the movie's time scale, while
// mediaStart and mediaDuration are in the media's. A track that never gets an edit is left out of
// the movie header, so adding samples alone is not enough.
bool TrackWriter::insertMedia(std::uint64_t trackStart, std::uint64_t mediaStart,
                              std::optional<std::uint64_t> mediaDuration, double rate, Error* error)
{
    if (sizes_.empty())
        return fail(error, ErrorCode::EmptyMedia, "the media holds no sample");
    // Without a given duration, the rest of the media from mediaStart is used. The min() stops the
    // unsigned subtraction from wrapping when the start lies past the end; the duration is then 0
    // and the next test refuses it.
    std::uint64_t duration = mediaDuration.value_or(mediaDuration_ - std::min(mediaStart, mediaDuration_));
    // The order matters: the first test makes sure that the subtraction in the second cannot wrap.
    // Writing the rate test as !(rate > 0) also refuses NaN.
    if (mediaStart > mediaDuration_ || duration > mediaDuration_ - mediaStart || duration == 0 || !(rate > 0))
        return fail(error, ErrorCode::InvalidArgument, "media range outside the media");
    // Edits keep their media duration here (the movie time scale may still change);
    // empty edits (media time -1) are in movie time already.
    std::uint64_t trackEnd = 0;
    // Each edit is rounded on its own, just as movieHeader() does it, so both arrive at the same
    // track end for the same time scale. An edit of 30030 at media scale 30000 takes 601 units at
    // movie scale 600.
    for (const Edit& e : edits_)
        trackEnd += e.mediaTime < 0 ? e.duration : rescale(e.duration, mediaTimeScale_, writer_->timeScale_);
    if (trackStart < trackEnd)
        return fail(error, ErrorCode::InvalidArgument, "media can only be inserted at the track's end");
    // A gap becomes an empty edit: with the track ending at 601, a start at 700 adds one of 99
    // units.
    if (trackStart > trackEnd)
        edits_.push_back({trackStart - trackEnd, -1, 1.0});
    edits_.push_back({duration, std::int64_t(mediaStart), rate});
    return true;
}

// ---------------------------------------------------------------------------------------

MovieWriter::~MovieWriter()
{
    // Only closes the descriptor. A writer dropped before finish() leaves a file without a movie
    // header, and after finish() fd_ is -1, so nothing is closed twice.
    if (fd_ >= 0)
        ::close(fd_);
}

std::unique_ptr<MovieWriter> MovieWriter::create(const std::string& path, Error* error)
{
    // Made afresh: a link or a FIFO left at the name is replaced, never used.
    int fd = fsutil::createFresh(path.c_str());
    if (fd < 0) {
        fail(error, ErrorCode::WriteFailed, "cannot create " + path + ": " + std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<MovieWriter> w(new MovieWriter());
    w->path_ = path;
    // From here the writer owns the descriptor, so the early return below closes it through the
    // destructor.
    w->fd_ = fd;
    Writer head;
    head.u32(kFtypSize);
    head.u32(fourcc("ftyp"));
    head.u32(fourcc("qt  "));
    head.u32(0x20050300);
    head.u32(fourcc("qt  "));
    head.u32(8);
    head.u32(fourcc("wide"));
    // This describes an empty 'mdat' for now; finish() writes the real size once all the data is
    // in.
    head.u32(8);
    head.u32(fourcc("mdat"));
    if (!writeAll(fd, head.out.data(), head.out.size(), 0)) {
        fail(error, ErrorCode::WriteFailed, "cannot write " + path);
        return nullptr;
    }
    w->mdatStart_ = kMdatOffset;
    // The end of the 36 header bytes is where the first sample goes.
    w->end_ = head.out.size();
    return w;
}

// Zero is ignored, keeping the previous scale. Media edits are converted when the header is built,
// so they follow the scale in force at finish().
void MovieWriter::setTimeScale(std::uint32_t timeScale)
{
    if (timeScale > 0)
        timeScale_ = timeScale;
}

// The writer owns the track, and the returned pointer is valid as long as the writer lives. Adding
// more tracks does not move it, since the vector holds pointers. Returns null for a media time
// scale of 0 or after finish().
TrackWriter* MovieWriter::newTrack(FourCC mediaType, std::uint32_t mediaTimeScale, double width, double height,
                                   double volume)
{
    if (mediaTimeScale == 0 || finished_)
        return nullptr;
    std::unique_ptr<TrackWriter> t(new TrackWriter());
    t->writer_ = this;
    // Ids count from 1 in order of creation.
    t->id_ = std::uint32_t(tracks_.size() + 1);
    t->mediaType_ = mediaType;
    t->mediaTimeScale_ = mediaTimeScale;
    t->width_ = width;
    t->height_ = height;
    t->volume_ = volume;
    tracks_.push_back(std::move(t));
    return tracks_.back().get();
}

// Both end_ and *offset change only after the whole write has succeeded. After a failure the next
// append starts at the same place and overwrites whatever part had been written.
bool MovieWriter::append(const void* data, std::size_t size, std::uint64_t* offset, Error* error)
{
    if (fd_ < 0 || finished_)
        return fail(error, ErrorCode::WriteFailed, "the movie file is closed");
    if (!writeAll(fd_, data, size, end_))
        return fail(error, ErrorCode::WriteFailed, std::string("cannot write sample data: ") + std::strerror(errno));
    *offset = end_;
    end_ += size;
    return true;
}

// Builds the complete 'moov' box in memory from the recorded samples and edits, without touching
// the file. Each box gets its own Writer, which is wrapped into its parent when full.
std::vector<std::uint8_t> MovieWriter::movieHeader() const
{
    const std::uint32_t movieScale = timeScale_;
    std::vector<const TrackWriter*> tracks;
    // Tracks without an edit have no place on the movie's timeline and are skipped.
    for (const auto& t : tracks_)
        if (!t->edits_.empty())
            tracks.push_back(t.get());

    auto editDuration = [&](const TrackWriter& t, const Edit& e) {
        return e.mediaTime < 0 ? e.duration : rescale(e.duration, t.mediaTimeScale_, movieScale);
    };
    auto trackDuration = [&](const TrackWriter& t) {
        std::uint64_t d = 0;
        for (const Edit& e : t.edits_)
            d += editDuration(t, e);
        return d;
    };
    // The movie lasts as long as its longest track.
    std::uint64_t movieDuration = 0;
    for (auto t : tracks)
        movieDuration = std::max(movieDuration, trackDuration(*t));
    // The duration fields written here have 32 bits; a longer time is held at the maximum instead
    // of wrapping to a short one.
    auto clamp32 = [](std::uint64_t v) { return std::uint32_t(std::min<std::uint64_t>(v, 0xFFFFFFFFull)); };

    Writer moov;
    {
        Writer p;
        p.u32(0);
        p.u32(0);
        p.u32(0);
        p.u32(movieScale);
        p.u32(clamp32(movieDuration));
        p.u32(0x00010000);  // rate
        p.u16(0x0100);      // volume
        p.zeros(10);
        p.unityMatrix();
        p.zeros(24);        // preview, poster, selection, current time
        // The next free track id counts all tracks, even skipped ones, because ids were given out
        // to all of them: three tracks with one skipped still give 4.
        p.u32(std::uint32_t(tracks_.size() + 1));
        box(moov, fourcc("mvhd"), p.out);
    }
    for (const TrackWriter* t : tracks) {
        const bool sound = t->mediaType_ == fourcc("soun");
        Writer trak;
        {
            Writer p;
            p.u32(0x0000000F);  // enabled, in movie, preview and poster
            p.u32(0);
            p.u32(0);
            p.u32(t->id_);
            p.u32(0);
            p.u32(clamp32(trackDuration(*t)));
            p.zeros(8);
            p.u16(0);  // layer
            p.u16(0);  // alternate group
            // Fixed point with 8 fraction bits: a volume of 1.0 is stored as 256.
            p.u16(std::uint16_t(std::lround(t->volume_ * 256)));
            p.u16(0);
            p.unityMatrix();
            // Width and height have 16 fraction bits, so 640 is stored as 41943040.
            p.u32(std::uint32_t(std::lround(t->width_ * 65536)));
            p.u32(std::uint32_t(std::lround(t->height_ * 65536)));
            box(trak, fourcc("tkhd"), p.out);
        }
        {
            Writer entries;
            // An entry mixes two scales: its duration is in movie time and its start in media
            // time. The start of an empty edit, -1, is written as 0xFFFFFFFF, and a rate of 1.0 as
            // 65536.
            for (const Edit& e : t->edits_) {
                entries.u32(clamp32(editDuration(*t, e)));
                entries.u32(std::uint32_t(std::int32_t(e.mediaTime)));
                entries.u32(std::uint32_t(std::int32_t(std::lround(e.rate * 65536))));
            }
            Writer elst;
            table(elst, fourcc("elst"), t->edits_.size(), entries);
            box(trak, fourcc("edts"), elst.out);
        }
        Writer mdia;
        {
            Writer p;
            p.u32(0);
            p.u32(0);
            p.u32(0);
            p.u32(t->mediaTimeScale_);
            p.u32(clamp32(t->mediaDuration_));
            p.u16(0);  // language
            p.u16(0);  // quality
            box(mdia, fourcc("mdhd"), p.out);
        }
        // Builds the payload for both 'hdlr' boxes of a track, the one for the media and the one
        // for its data reference. The name's field is one byte longer than the name to hold the
        // length byte.
        auto handler = [](FourCC kind, FourCC subtype, const std::string& name) {
            Writer p;
            p.u32(0);
            p.u32(kind);
            p.u32(subtype);
            p.u32(0);
            p.u32(0);
            p.u32(0);
            p.pascal(name, name.size() + 1);
            return p.out;
        };
        box(mdia, fourcc("hdlr"),
            handler(fourcc("mhlr"), t->mediaType_, sound ? "SoundHandler" : "VideoHandler"));
        Writer minf;
        // Any media type other than 'soun' gets the video header.
        if (sound) {
            Writer p;
            p.u32(0);
            p.u32(0);  // balance, reserved
            box(minf, fourcc("smhd"), p.out);
        } else {
            Writer p;
            p.u32(0x00000001);
            p.u16(0x0040);  // dither copy
            p.u16(0x8000);
            p.u16(0x8000);
            p.u16(0x8000);
            box(minf, fourcc("vmhd"), p.out);
        }
        // The data handler's subtype has to match the type of the single 'dref' entry written
        // below; both fall back to 'alis' when the data is in this file.
        FourCC refType = t->dataReference_ ? t->dataReference_->type : fourcc("alis");
        box(minf, fourcc("hdlr"), handler(fourcc("dhlr"), refType, "DataHandler"));
        {
            Writer entry;
            if (t->dataReference_) {
                entry.raw(t->dataReference_->bytes);
            } else {
                entry.u32(12);
                entry.u32(fourcc("alis"));
                entry.u32(1);  // self-contained
            }
            Writer dref;
            table(dref, fourcc("dref"), 1, entry);
            box(minf, fourcc("dinf"), dref.out);
        }
        Writer stbl;
        {
            Writer entries;
            // The order is kept, since the description indexes in 'stsc' refer to positions in
            // this list.
            for (const auto& d : t->descriptions_)
                entries.raw(d.bytes());
            table(stbl, fourcc("stsd"), t->descriptions_.size(), entries);
        }
        const std::size_t n = t->sizes_.size();
        {
            Writer entries;
            std::uint32_t runs = 0;
            // Equal neighbouring durations are stored as one run: 100, 100, 50 become (2, 100) and
            // (1, 50). j starts at i, so each run holds at least one sample and the loop moves on.
            for (std::size_t i = 0; i < n;) {
                std::size_t j = i;
                while (j < n && t->durations_[j] == t->durations_[i])
                    ++j;
                entries.u32(std::uint32_t(j - i));
                entries.u32(t->durations_[i]);
                ++runs;
                i = j;
            }
            table(stbl, fourcc("stts"), runs, entries);
        }
        // The table is written only if some offset is not zero. Samples beyond the end of the
        // vector count as 0, so it may be shorter than the sample list.
        if (std::any_of(t->compositionOffsets_.begin(), t->compositionOffsets_.end(),
                        [](std::uint32_t o) { return o != 0; })) {
            auto offsetOf = [&](std::size_t i) {
                return i < t->compositionOffsets_.size() ? t->compositionOffsets_[i] : 0u;
            };
            Writer entries;
            std::uint32_t runs = 0;
            for (std::size_t i = 0; i < n;) {
                std::size_t j = i;
                while (j < n && offsetOf(j) == offsetOf(i))
                    ++j;
                entries.u32(std::uint32_t(j - i));
                entries.u32(offsetOf(i));
                ++runs;
                i = j;
            }
            table(stbl, fourcc("ctts"), runs, entries);
        }
        // A movie without an 'stss' table treats every sample as a sync sample, so the table is
        // needed only when at least one is not. Sample numbers count from 1.
        if (std::find(t->sync_.begin(), t->sync_.end(), false) != t->sync_.end()) {
            Writer entries;
            std::uint32_t count = 0;
            for (std::size_t i = 0; i < n; ++i)
                if (t->sync_[i]) {
                    entries.u32(std::uint32_t(i + 1));
                    ++count;
                }
            table(stbl, fourcc("stss"), count, entries);
        }
        // Chunks: samples that follow each other in the file with one description.
        struct Chunk { std::uint64_t offset; std::uint32_t count, description; };
        std::vector<Chunk> chunks;
        for (std::size_t i = 0; i < n; ++i) {
            // Reading i - 1 is valid because a chunk exists only once sample 0 has been handled.
            // Samples of 100 bytes at 36, 136 and 400 give a chunk of two at 36 and a chunk of one
            // at 400. Data appended for another track in between also starts a new chunk.
            if (!chunks.empty() && chunks.back().description == t->descriptionIndexes_[i]
                && t->offsets_[i - 1] + t->sizes_[i - 1] == t->offsets_[i]) {
                ++chunks.back().count;
            } else {
                chunks.push_back({t->offsets_[i], 1, t->descriptionIndexes_[i]});
            }
        }
        {
            Writer entries;
            std::uint32_t count = 0;
            for (std::size_t c = 0; c < chunks.size(); ++c) {
                // An entry holds until the next one, so a chunk like the one before it needs none.
                // Chunks of 2, 2 and 1 samples with description 1 give (1, 2, 1) and (3, 1, 1).
                if (c > 0 && chunks[c].count == chunks[c - 1].count
                    && chunks[c].description == chunks[c - 1].description)
                    continue;
                entries.u32(std::uint32_t(c + 1));
                entries.u32(chunks[c].count);
                entries.u32(chunks[c].description);
                ++count;
            }
            table(stbl, fourcc("stsc"), count, entries);
        }
        {
            // When all samples have one size, it is stored once and the list is left out. Testing
            // n first keeps an empty track from reading sizes_[0].
            bool constant = n > 0
                && std::all_of(t->sizes_.begin(), t->sizes_.end(), [&](std::uint32_t s) { return s == t->sizes_[0]; });
            Writer p;
            p.u32(0);
            p.u32(constant ? t->sizes_[0] : 0);
            p.u32(std::uint32_t(n));
            if (!constant)
                for (auto s : t->sizes_)
                    p.u32(s);
            box(stbl, fourcc("stsz"), p.out);
        }
        {
            // The table has one width for all entries, so a single chunk beyond 32 bits switches
            // the whole table to 64-bit offsets.
            bool wide = std::any_of(chunks.begin(), chunks.end(),
                                    [](const Chunk& c) { return c.offset > 0xFFFFFFFFull; });
            Writer entries;
            for (const Chunk& c : chunks) {
                if (wide)
                    entries.u64(c.offset);
                else
                    entries.u32(std::uint32_t(c.offset));
            }
            table(stbl, wide ? fourcc("co64") : fourcc("stco"), chunks.size(), entries);
        }
        box(minf, fourcc("stbl"), stbl.out);
        box(mdia, fourcc("minf"), minf.out);
        box(trak, fourcc("mdia"), mdia.out);
        box(moov, fourcc("trak"), trak.out);
    }
    Writer whole;
    box(whole, fourcc("moov"), moov.out);
    return std::move(whole.out);
}

// Completes the file and can be called only once. finished_ is set before any writing, so after a
// failure there is no second try, and append() and newTrack() refuse from then on.
bool MovieWriter::finish(Error* error)
{
    if (fd_ < 0 || finished_)
        return fail(error, ErrorCode::WriteFailed, "the movie file is closed");
    finished_ = true;
    // The media data box covers everything appended; past 4 GiB its header takes the
    // placeholder's 8 bytes for a 64-bit size.
    Writer mdat;
    // The size includes the box's own 8-byte header: 300 bytes of samples put end_ at 336 and give
    // 308.
    std::uint64_t mdatSize = end_ - mdatStart_;
    std::uint64_t at = mdatStart_;
    if (mdatSize <= 0xFFFFFFFFull) {
        mdat.u32(std::uint32_t(mdatSize));
        mdat.u32(fourcc("mdat"));
    } else {
        // The long header takes 16 bytes, from 20 to 36, replacing 'wide' and the short 'mdat'
        // header. The samples stay where they are, so the recorded offsets still hold. A 32-bit
        // size of 1 says that the 64-bit size follows the type, and that size counts from the new
        // start at 20.
        at = kWideOffset;
        mdat.u32(1);
        mdat.u32(fourcc("mdat"));
        mdat.u64(end_ - kWideOffset);
    }
    std::vector<std::uint8_t> header = movieHeader();
    // The movie header goes directly after the last sample byte, where the 'mdat' box ends.
    bool ok = writeAll(fd_, mdat.out.data(), mdat.out.size(), at)
        && writeAll(fd_, header.data(), header.size(), end_);
    // close() comes first in the expression so that it runs even after a failed write. Its own
    // failure counts too, since a write error may be reported only then.
    ok = (::close(fd_) == 0) && ok;
    fd_ = -1;
    if (!ok)
        return fail(error, ErrorCode::WriteFailed, "cannot write the movie header of " + path_);
    return true;
}

}  // namespace movie
