// The movie header reader: finds the 'moov' box among the file's top-level boxes, reads it
// whole (one read), and builds tracks and their sample tables from it. Every count is
// checked against the bytes that hold it before anything is allocated.
#include "platform/movie/Bytes.h"
#include "platform/movie/Movie.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

namespace movie {

using namespace bytes;

namespace {

constexpr std::uint64_t kMaxHeaderSize = 128ull << 20;   // a 'moov' larger than this is refused
// The size of a sample comes from the file's own tables, so readSample checks it against this
// limit before it resizes the output buffer.
constexpr std::uint64_t kMaxSampleSize = 256ull << 20;   // one sample read by readSample
// The children of 'moov' are read at depth 1, so a container whose children would stand at depth
// 13 makes the whole parse fail. This is what bounds the recursion of parseTree.
constexpr int kMaxDepth = 12;                            // nesting of container boxes
// Bounds the top-level scan. Without it a file filled with 8-byte boxes would keep findHeader busy
// for as long as the file is; with it, the scan of such a file ends after 8 MiB.
constexpr std::size_t kMaxTopLevelBoxes = 1 << 20;
constexpr std::size_t kScanBlock = 64 * 1024;
// All that reading one movie header may cost in memory: the header's bytes, its
// boxes and the tables built from them. A header of millions of tiny boxes
// costs far more than its bytes, and is refused once it reaches this.
constexpr std::uint64_t kMemoryBudget = 256ull << 20;

// Decides which boxes parseTree descends into. Other boxes stay leaves whose payload is kept byte
// for byte and written back unchanged by Node::serialize. A type added here must consist of child
// boxes from its first payload byte on: a table such as 'stsd' or 'dref' starts with version,
// flags and a count, and would be misread.
bool isContainer(FourCC t)
{
    switch (t) {
    case fourcc("moov"): case fourcc("trak"): case fourcc("mdia"): case fourcc("minf"):
    case fourcc("dinf"): case fourcc("stbl"): case fourcc("edts"):
        return true;
    default:
        return false;
    }
}

// Accepts the range from space to '~' in all four bytes, so codes padded with spaces such as 'qt
// ' pass. findHeader uses it to tell a box from arbitrary bytes.
bool printableType(FourCC t)
{
    for (int i = 0; i < 4; ++i) {
        unsigned c = (t >> (8 * i)) & 0xFF;
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

}  // namespace

// What is left of kMemoryBudget while one header is read.
struct Budget {
    std::uint64_t left = kMemoryBudget;
    // False (and nothing charged) when `bytes` would go past the budget.
    bool charge(std::uint64_t bytes)
    {
        // Compared before subtracting, so `left` cannot wrap below zero.
        if (bytes > left)
            return false;
        left -= bytes;
        return true;
    }
};

bool overBudget(Error* error)
{
    return fail(error, ErrorCode::TooLarge, "movie header needs more memory than allowed");
}

// One box of the movie header: a container with children, or a leaf with its payload.
struct Node {
    // A container uses `children` and a leaf uses `payload`; serialize looks at `container` to
    // pick one, so the flag must be right for nodes built by hand too. The offset stays 0 for a
    // node that was not read from the file.
    FourCC type = 0;
    std::uint64_t offset = 0;  // file offset of the box
    bool container = false;
    std::vector<std::uint8_t> payload;
    std::vector<Node> children;

    // Finds the first child of that type; later duplicates are not seen by callers. The pointer
    // aims into the `children` vector, so adding a child to the same node may invalidate it.
    Node* child(FourCC t)
    {
        for (auto& c : children)
            if (c.type == t)
                return &c;
        return nullptr;
    }
    const Node* child(FourCC t) const { return const_cast<Node*>(this)->child(t); }
    // Follows the first match at each level, e.g. {edts, elst} from a 'trak', and gives null as
    // soon as one step is missing.
    const Node* path(std::initializer_list<FourCC> types) const
    {
        const Node* n = this;
        for (FourCC t : types)
            if (!(n = n->child(t)))
                return nullptr;
        return n;
    }
    // Builds the body first because the size in front of it is known only then. Sizes are thus
    // computed afresh from the leaves upward, which lets the editing methods change payloads or
    // add children without adjusting any enclosing box.
    void serialize(Writer& w) const
    {
        Writer body;
        if (container)
            for (const auto& c : children)
                c.serialize(body);
        else
            body.out = payload;
        std::uint64_t size = body.out.size() + 8;
        // The size counts the 8-byte header. Past 32 bits the header takes its long form: a size
        // field of 1, the type, then a 64-bit size that counts 8 bytes more, for the 16-byte
        // header.
        if (size > 0xFFFFFFFFull) {
            w.u32(1);
            w.u32(type);
            w.u64(size + 8);
        } else {
            w.u32(std::uint32_t(size));
            w.u32(type);
        }
        w.raw(body.out);
    }
};

// Holds the movie twice: `moov` is the box tree that movieHeader writes out, `tracks` the decoded
// view that queries use. An edit has to change both, or the written header would disagree with the
// track. Each track finds its 'trak' by its index in moov.children, so boxes must not be inserted,
// removed or reordered directly under `moov`.
struct Movie::Impl {
    std::shared_ptr<ByteSource> source;
    std::string path;  // of the movie file, when opened by path
    std::uint32_t timeScale = 0;
    std::uint64_t duration = 0;
    FourCC majorBrand = 0;
    std::uint64_t headerOffset = 0, headerSize = 0;
    Node moov;
    std::vector<std::unique_ptr<Track>> tracks;
    // Files opened by readSample for external data references, keyed by the path after it was made
    // relative to the movie's directory. They stay open until the Movie is destroyed.
    std::map<std::string, std::shared_ptr<ByteSource>> external;
    // Guards `external`, which readSample fills on demand.
    std::mutex externalLock;
};

// A bounded view of a leaf payload: every read is checked, and a short payload sets `bad`.
class Fields {
public:
    explicit Fields(const std::vector<std::uint8_t>& b) : b_(b) {}
    // Subtracts instead of adding pos_ + n, so a huge n cannot wrap around and pass the test. The
    // first half also covers the state after a failed read, when pos_ lies one past the end.
    bool has(std::size_t n) const { return pos_ <= b_.size() && n <= b_.size() - pos_; }
    std::size_t remaining() const { return pos_ <= b_.size() ? b_.size() - pos_ : 0; }
    std::uint8_t u8() { return has(1) ? b_[pos_++] : (bad = true, 0); }
    std::uint16_t u16() { return take(2) ? be16(&b_[pos_ - 2]) : 0; }
    std::uint32_t u32() { return take(4) ? be32(&b_[pos_ - 4]) : 0; }
    std::uint64_t u64() { return take(8) ? be64(&b_[pos_ - 8]) : 0; }
    void skip(std::size_t n) { take(n); }
    bool bad = false;

private:
    // Failure is sticky: the position moves beyond the end, so later reads fail as well and give
    // 0. A parser can therefore read a whole row of fields and test `bad` once at the end.
    bool take(std::size_t n)
    {
        if (!has(n)) {
            bad = true;
            pos_ = b_.size() + 1;
            return false;
        }
        pos_ += n;
        return true;
    }
    // A reference, not a copy: the payload must outlive the Fields object and must not be resized
    // meanwhile.
    const std::vector<std::uint8_t>& b_;
    std::size_t pos_ = 0;
};

// The entry count of a table box (after its version and flags), when the box holds that
// many entries of entrySize bytes.
bool entryCount(Fields& f, std::size_t entrySize, std::uint32_t* count)
{
    // Steps over the version byte and the 3 flag bytes.
    f.skip(4);
    *count = f.u32();
    // Divides the bytes left rather than multiplying the count, which cannot overflow. For a table
    // of 8-byte entries with 20 bytes left, a count of 2 passes and 3 is refused. Callers may size
    // their tables by the count after this.
    return !f.bad && *count <= f.remaining() / entrySize;
}

// The time scale and duration of a movie or media header (versions 0 and 1).
bool readTimeScale(const std::vector<std::uint8_t>& payload, std::uint32_t* scale, std::uint64_t* duration)
{
    Fields f(payload);
    std::uint8_t version = f.u8();
    // Skips the flags and the creation and modification times, which take 8 bytes each in version
    // 1 and 4 each otherwise. The scale follows at payload byte 20 or 12, and the duration right
    // behind it.
    f.skip(3 + (version == 1 ? 16 : 8));
    *scale = f.u32();
    *duration = version == 1 ? f.u64() : f.u32();
    return !f.bad;
}

// The steps of Movie::open, grouped in one class because it is a friend of Movie, Track and
// SampleTable and fills their private fields. findHeader locates the box, parseTree turns its
// bytes into nodes, then parseMovie walks the 'trak' nodes and calls the other functions. One
// Budget runs through parseTree, parseMovie and the table parsers, so its charges add up over all
// tracks.
class MovieParser {
public:
    static bool parseTree(const std::vector<std::uint8_t>& bytes, std::size_t begin, std::size_t end,
                          std::uint64_t fileOffset, Node& parent, int depth, Budget& budget, Error* error);
    static bool parseMovie(Movie::Impl& m, Budget& budget, Error* error);
    static bool parseTrack(const Node& trak, Track& t, Budget& budget, Error* error);
    static bool parseSampleTable(const Node& stbl, SampleTable& s, Budget& budget, Error* error);
    static bool parseDescriptions(const Node& stsd, Track& t, Budget& budget, Error* error);
    static void parseDataReferences(const Node& dref, Track& t);
    static std::vector<Edit> parseEdits(const Node& elst);
    static bool findHeader(const ByteSource& src, std::uint64_t* offset, std::uint64_t* size,
                           FourCC* brand, Error* error);
};

// Reads the boxes in bytes[begin, end) into parent.children and calls itself for containers.
// fileOffset is the file position of bytes[0], so that a node's offset counts in the file. On
// failure the parent keeps the children read so far; Movie::open then drops the whole movie.
bool MovieParser::parseTree(const std::vector<std::uint8_t>& bytes, std::size_t begin, std::size_t end,
                            std::uint64_t fileOffset, Node& parent, int depth, Budget& budget, Error* error)
{
    if (depth > kMaxDepth)
        return fail(error, ErrorCode::Malformed, "boxes nested too deeply");
    std::size_t p = begin;
    // p does not pass `end`, so the difference cannot wrap. Fewer than 8 bytes hold no box header
    // and are ignored, such as a 4-byte zero that ends a list.
    while (end - p >= 8) {
        std::uint64_t size = be32(&bytes[p]);
        FourCC type = be32(&bytes[p + 4]);
        std::size_t header = 8;
        if (size == 1) {
            if (end - p < 16)
                return fail(error, ErrorCode::Malformed, "truncated box header");
            size = be64(&bytes[p + 8]);
            header = 16;
        } else if (size == 0) {
            size = end - p;  // to the end of the enclosing box
        }
        if (size < header || size > end - p) {
            // A 32-bit zero that ends a list (as some writers leave) is no box.
            if (be32(&bytes[p]) == 0 && type == 0 && end - p <= 8)
                break;
            return fail(error, ErrorCode::Malformed,
                        "box '" + fourccText(type) + "' has an impossible size");
        }
        if (type == fourcc("cmov"))
            return fail(error, ErrorCode::Unsupported, "compressed movie header");
        // Twice the node: a list of children may hold as much again in spare room.
        if (!budget.charge(2 * sizeof(Node) + (isContainer(type) ? 0 : size - header)))
            return overBudget(error);
        Node n;
        n.type = type;
        n.offset = fileOffset + p;
        n.container = isContainer(type);
        if (n.container) {
            // The child's own end becomes the limit of the nested call, so no box inside it can
            // reach past its parent.
            if (!parseTree(bytes, p + header, p + std::size_t(size), fileOffset, n, depth + 1, budget, error))
                return false;
        } else {
            n.payload.assign(bytes.begin() + std::ptrdiff_t(p + header),
                             bytes.begin() + std::ptrdiff_t(p + size));
        }
        parent.children.push_back(std::move(n));
        p += std::size_t(size);
    }
    return true;
}

// Hops from one top-level box header to the next without reading the boxes' contents, so a large
// 'mdat' in front of the header costs little. The first 'moov' ends the search; `offset` and
// `size` are set only then. A 'ftyp' counts for `brand` when it comes before the 'moov'.
bool MovieParser::findHeader(const ByteSource& src, std::uint64_t* offset, std::uint64_t* size,
                             FourCC* brand, Error* error)
{
    const std::uint64_t fileSize = src.size();
    std::vector<std::uint8_t> block;
    std::uint64_t blockStart = 0;
    // Header reads come from a block of the file read ahead, so that runs of small boxes
    // cost one read per block.
    auto header = [&](std::uint64_t at, std::uint8_t* out, std::size_t n) {
        // Reloads when the wanted range is not wholly inside the block, starting the new block at
        // `at` itself. Near the end of the file the block is shorter, and a range that passes the
        // end fails.
        if (at < blockStart || at + n > blockStart + block.size()) {
            std::size_t len = std::size_t(std::min<std::uint64_t>(kScanBlock, fileSize - at));
            if (len < n)
                return false;
            block.resize(len);
            if (!src.read(at, block.data(), len))
                return false;
            blockStart = at;
        }
        std::memcpy(out, block.data() + (at - blockStart), n);
        return true;
    };

    *brand = 0;
    std::uint64_t at = 0;
    // `at` stays within the file, since a box that runs past the end stops the scan before it is
    // added; the subtraction therefore cannot wrap.
    for (std::size_t count = 0; fileSize - at >= 8; ++count) {
        if (count >= kMaxTopLevelBoxes)
            return fail(error, ErrorCode::TooLarge, "too many top-level boxes");
        std::uint8_t h[16];
        if (!header(at, h, 8))
            return fail(error, ErrorCode::CannotOpenFile, "read failed");
        std::uint64_t boxSize = be32(h);
        FourCC type = be32(h + 4);
        std::uint64_t headerSize = 8;
        // Checked before the size is interpreted, so a file of another kind is normally reported
        // as NotAMovie at its first bytes rather than as a malformed box.
        if (!printableType(type))
            return fail(error, ErrorCode::NotAMovie, "no movie structure at offset " + std::to_string(at));
        if (boxSize == 1) {
            if (fileSize - at < 16 || !header(at + 8, h + 8, 8))
                return fail(error, ErrorCode::Malformed, "truncated box header");
            boxSize = be64(h + 8);
            headerSize = 16;
        } else if (boxSize == 0) {
            boxSize = fileSize - at;
        }
        // Also guarantees progress: a size of 2 to 7, or a 64-bit size below 16, would otherwise
        // move the scan into the middle of a header.
        if (boxSize < headerSize)
            return fail(error, ErrorCode::Malformed, "box '" + fourccText(type) + "' smaller than its header");
        // Judged by type below: a cut-off 'moov' is an error of its own, while any other cut-off
        // box ends the scan and leads to NotAMovie.
        bool pastEnd = boxSize > fileSize - at;
        if (type == fourcc("moov")) {
            if (pastEnd)
                return fail(error, ErrorCode::Malformed, "movie header runs past the end of the file");
            if (boxSize > kMaxHeaderSize)
                return fail(error, ErrorCode::TooLarge, "movie header too large");
            *offset = at;
            *size = boxSize;
            return true;
        }
        if (pastEnd)
            break;  // a cut-off last box: the file holds nothing after it
        // Only the 4 brand bytes behind the header are fetched, and the size test makes sure that
        // the box holds them. The brand is informative, so a failed read here is not an error.
        if (type == fourcc("ftyp") && boxSize >= headerSize + 4 && !*brand) {
            std::uint8_t b[4];
            if (header(at + headerSize, b, 4))
                *brand = be32(b);
        }
        at += boxSize;
    }
    return fail(error, ErrorCode::NotAMovie, "no movie header");
}

// A list that is too short for its count gives no edits instead of an error, and the track then
// counts as having one edit of the whole media.
std::vector<Edit> MovieParser::parseEdits(const Node& elst)
{
    Fields f(elst.payload);
    std::uint8_t version = f.u8();
    f.skip(3);
    std::uint32_t count = f.u32();
    // Version 1 has a 64-bit duration and media time and a 32-bit rate, 20 bytes; version 0 has
    // three 32-bit fields, 12 bytes.
    std::size_t entrySize = version == 1 ? 20 : 12;
    std::vector<Edit> edits;
    if (f.bad || count > f.remaining() / entrySize)
        return edits;
    for (std::uint32_t i = 0; i < count; ++i) {
        Edit e;
        if (version == 1) {
            e.duration = f.u64();
            e.mediaTime = std::int64_t(f.u64());
        } else {
            e.duration = f.u32();
            // The signed conversion matters: 0xFFFFFFFF must become -1, the mark of an empty edit,
            // and not a large media time.
            e.mediaTime = std::int32_t(f.u32());
        }
        // Signed 16.16 fixed point: 0x00010000 gives 1.0 and 0x00008000 gives 0.5.
        e.rate = std::int32_t(f.u32()) / 65536.0;
        edits.push_back(e);
    }
    return edits;
}

namespace {

std::string percentDecoded(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must be present and hexadecimal, otherwise the '%' is copied as an ordinary
        // character. So "a%20b" becomes "a b", while "100%" stays as it is. The test also keeps
        // std::stoi from throwing.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(std::uint8_t(s[i + 1]))
            && std::isxdigit(std::uint8_t(s[i + 2]))) {
            out.push_back(char(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The path an alias record names: its POSIX path (tag 18), else its HFS path (tag 2,
// "Volume:dir:file") turned into a path below the root.
std::string aliasPath(const std::vector<std::uint8_t>& e)
{
    // Entry: size, type, flags (12 bytes), then the record: 150 bytes of fixed fields
    // before the tagged data.
    constexpr std::size_t kTags = 12 + 150;
    std::string hfs, posix;
    std::size_t p = kTags;
    while (p + 4 <= e.size()) {
        std::int16_t tag = std::int16_t(be16(&e[p]));
        std::size_t len = be16(&e[p + 2]);
        p += 4;
        // Tag -1 ends the list. A length that passes the end of the entry ends it too, and the
        // paths found before it are still used.
        if (tag == -1 || p + len > e.size())
            break;
        std::string value(e.begin() + std::ptrdiff_t(p), e.begin() + std::ptrdiff_t(p + len));
        if (tag == 18)
            posix = value;
        else if (tag == 2)
            hfs = value;
        // Values are padded to an even length, and the length field does not count the pad byte: a
        // value of 5 bytes moves p by 6.
        p += len + (len & 1);
    }
    if (!posix.empty())
        return posix.front() == '/' ? posix : "/" + posix;
    if (hfs.empty())
        return {};
    if (hfs.front() == '/')
        return hfs;
    // Drops the volume name and turns the separators round: "Disk:Clips:a.mov" becomes
    // "/Clips/a.mov". Text without a colon is taken whole, below the root.
    auto colon = hfs.find(':');
    std::string rest = colon == std::string::npos ? hfs : hfs.substr(colon + 1);
    std::replace(rest.begin(), rest.end(), ':', '/');
    return "/" + rest;
}

}  // namespace

// Does not fail: a short box or an impossible entry ends the list, and the entries before it are
// kept. Nothing is opened here; the paths are only noted for readSample.
void MovieParser::parseDataReferences(const Node& dref, Track& t)
{
    const auto& b = dref.payload;
    if (b.size() < 8)
        return;
    std::uint32_t count = be32(&b[4]);
    std::size_t p = 8;
    // The count from the file is no more than an upper limit. The bytes left decide, since an
    // entry needs at least its 12 bytes of size, type, version and flags.
    for (std::uint32_t i = 0; i < count && b.size() - p >= 12; ++i) {
        std::uint32_t size = be32(&b[p]);
        if (size < 12 || size > b.size() - p)
            break;
        DataReference r;
        r.type = be32(&b[p + 4]);
        r.selfContained = (be32(&b[p + 8]) & 1) != 0;
        r.bytes.assign(b.begin() + std::ptrdiff_t(p), b.begin() + std::ptrdiff_t(p + size));
        if (!r.selfContained) {
            if (r.type == fourcc("alis")) {
                r.path = aliasPath(r.bytes);
            } else if (r.type == fourcc("url ")) {
                std::string url(r.bytes.begin() + 12, r.bytes.end());
                url = url.substr(0, url.find('\0'));
                if (url.rfind("file://", 0) == 0)
                    url = percentDecoded(url.substr(7));
                r.path = url;
            }
        }
        t.dataReferences_.push_back(std::move(r));
        p += size;
    }
}

// Splits the 'stsd' payload into raw descriptions in file order, so that index n of the sample
// table is element n - 1. Unlike data references, a bad entry fails the whole movie.
bool MovieParser::parseDescriptions(const Node& stsd, Track& t, Budget& budget, Error* error)
{
    const auto& b = stsd.payload;
    if (b.size() < 8)
        return fail(error, ErrorCode::Malformed, "short sample description box");
    std::uint32_t count = be32(&b[4]);
    // A description takes at least 8 bytes, its size and type. This bounds the count before the
    // budget is charged for a record of each.
    if (count > (b.size() - 8) / 8)
        return fail(error, ErrorCode::Malformed, "sample description count larger than its box");
    // The descriptions and the box are copied: twice its bytes, and a record each.
    if (!budget.charge(2 * b.size() + std::uint64_t(count) * sizeof(SampleDescription)))
        return overBudget(error);
    std::size_t p = 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (b.size() - p < 8)
            return fail(error, ErrorCode::Malformed, "truncated sample description");
        std::uint32_t size = be32(&b[p]);
        // The lower limit keeps the loop moving and the upper one keeps the copy inside the
        // payload. Descriptions of 8 to 15 bytes get through; their data reference index then
        // reads as 0.
        if (size < 8 || size > b.size() - p)
            return fail(error, ErrorCode::Malformed, "sample description size out of its box");
        t.descriptions_.emplace_back(
            std::vector<std::uint8_t>(b.begin() + std::ptrdiff_t(p), b.begin() + std::ptrdiff_t(p + size)));
        p += size;
    }
    Writer w;
    w.u32(std::uint32_t(b.size() + 8));
    w.u32(fourcc("stsd"));
    w.raw(b);
    t.stsdBox_ = std::move(w.out);
    t.stsdOffset_ = stsd.offset;
    return true;
}

// Fills the table in a fixed order: the sample count comes from the sizes, the durations and
// chunks are checked against that count, and the chunk runs need the number of chunk offsets. On
// success every sample has a size, a duration and a chunk, which the queries rely on when they
// index without further checks. Without a size box the count is 0.
bool MovieParser::parseSampleTable(const Node& stbl, SampleTable& s, Budget& budget, Error* error)
{
    // Sizes.
    if (const Node* stsz = stbl.child(fourcc("stsz"))) {
        Fields f(stsz->payload);
        f.skip(4);
        std::uint32_t constant = f.u32();
        std::uint32_t count = f.u32();
        if (f.bad)
            return fail(error, ErrorCode::Malformed, "short sample size box");
        s.sampleCount_ = count;
        s.constantSize_ = constant;
        // A constant size other than 0 applies to all samples, and the box then holds no table.
        // Otherwise running totals are stored: sizes 10, 20, 30 give 0, 10, 30, 60, so a sample's
        // size and the bytes before it in a chunk are each one subtraction.
        if (constant == 0) {
            if (count > f.remaining() / 4)
                return fail(error, ErrorCode::Malformed, "sample size table shorter than its count");
            if (!budget.charge((std::uint64_t(count) + 1) * sizeof(s.sizeEnds_[0])))
                return overBudget(error);
            s.sizeEnds_.resize(std::size_t(count) + 1);
            for (std::uint32_t i = 0; i < count; ++i)
                s.sizeEnds_[i + 1] = s.sizeEnds_[i] + f.u32();
        }
    } else if (const Node* stz2 = stbl.child(fourcc("stz2"))) {
        Fields f(stz2->payload);
        // Version, flags and 3 reserved bytes. The field width in bits is the next byte and the
        // count follows, so the table itself starts at payload byte 12.
        f.skip(7);
        unsigned field = f.u8();
        std::uint32_t count = f.u32();
        if (f.bad || (field != 4 && field != 8 && field != 16))
            return fail(error, ErrorCode::Malformed, "bad compact sample size box");
        // Compared in bits, because 4-bit sizes pack two to a byte: 3 samples need 12 bits and
        // thus 2 bytes.
        if (std::uint64_t(count) * field > std::uint64_t(f.remaining()) * 8)
            return fail(error, ErrorCode::Malformed, "compact sample size table shorter than its count");
        if (!budget.charge((std::uint64_t(count) + 1) * sizeof(s.sizeEnds_[0])))
            return overBudget(error);
        s.sampleCount_ = count;
        s.sizeEnds_.resize(std::size_t(count) + 1);
        const auto& b = stz2->payload;
        // With 4-bit fields the even index sits in the high half of its byte: for i = 2 and i = 3
        // both read byte 13, first its upper and then its lower four bits.
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t v;
            if (field == 16)
                v = be16(&b[12 + 2 * std::size_t(i)]);
            else if (field == 8)
                v = b[12 + i];
            else
                v = (i & 1) ? b[12 + i / 2] & 0x0F : b[12 + i / 2] >> 4;
            s.sizeEnds_[i + 1] = s.sizeEnds_[i] + v;
        }
    }

    // Decode durations.
    std::uint64_t timed = 0;
    if (const Node* stts = stbl.child(fourcc("stts"))) {
        Fields f(stts->payload);
        std::uint32_t entries = 0;
        if (!entryCount(f, 8, &entries))
            return fail(error, ErrorCode::Malformed, "time-to-sample table shorter than its count");
        // Doubled because times_ grows by push_back and may hold spare room.
        if (!budget.charge(std::uint64_t(entries) * 2 * sizeof(s.times_[0])))
            return overBudget(error);
        std::uint64_t time = 0;
        for (std::uint32_t i = 0; i < entries && timed < s.sampleCount_; ++i) {
            std::uint32_t count = f.u32();
            std::uint32_t duration = f.u32();
            // Left out so that an entry has at least one sample: sampleAtTime computes count - 1,
            // and firstSample has to rise from entry to entry.
            if (count == 0)
                continue;
            // Cuts an entry that promises more samples than exist. With 5 samples, the entries (3,
            // 100) and (9, 50) are stored as 3 samples from number 1 at time 0 and 2 samples from
            // number 4 at time 300, and the total duration is 400.
            count = std::uint32_t(std::min<std::uint64_t>(count, s.sampleCount_ - timed));
            s.times_.push_back({count, duration, timed + 1, time});
            timed += count;
            time += std::uint64_t(count) * duration;
        }
        s.totalDuration_ = time;
    }
    if (timed < s.sampleCount_)
        return fail(error, ErrorCode::Malformed, "samples without a decode duration");

    // Chunk offsets.
    const Node* stco = stbl.child(fourcc("stco"));
    const Node* co64 = stbl.child(fourcc("co64"));
    if (stco || co64) {
        // The 64-bit table wins when both are present.
        const Node* box = co64 ? co64 : stco;
        std::size_t width = co64 ? 8 : 4;
        Fields f(box->payload);
        std::uint32_t count = 0;
        if (!entryCount(f, width, &count))
            return fail(error, ErrorCode::Malformed, "chunk offset table shorter than its count");
        if (!budget.charge(std::uint64_t(count) * sizeof(s.chunkOffsets_[0])))
            return overBudget(error);
        s.chunkOffsets_.resize(count);
        for (auto& o : s.chunkOffsets_)
            o = co64 ? f.u64() : f.u32();
    }

    // Samples per chunk.
    std::uint64_t covered = 0;
    if (const Node* stsc = stbl.child(fourcc("stsc"))) {
        Fields f(stsc->payload);
        std::uint32_t entries = 0;
        if (!entryCount(f, 12, &entries))
            return fail(error, ErrorCode::Malformed, "sample-to-chunk table shorter than its count");
        if (!budget.charge(std::uint64_t(entries) * 2 * sizeof(SampleTable::ChunkRun)))
            return overBudget(error);
        const std::uint64_t chunks = s.chunkOffsets_.size();
        std::uint32_t previous = 0;
        std::vector<SampleTable::ChunkRun> runs;
        for (std::uint32_t i = 0; i < entries; ++i) {
            std::uint32_t first = f.u32(), perChunk = f.u32(), description = f.u32();
            // Starting from 0, this refuses chunk number 0 as well as repeated or falling numbers.
            // The run lengths computed below are differences of these numbers and would wrap
            // otherwise.
            if (first <= previous)
                return fail(error, ErrorCode::Malformed, "sample-to-chunk entries out of order");
            previous = first;
            // Runs that start behind the last chunk describe nothing and are dropped with whatever
            // follows them.
            if (first > chunks)
                break;
            runs.push_back({first, perChunk, description, 0});
        }
        // A run lasts until the next run's first chunk, the last one through the last chunk. With
        // 4 chunks and the runs (from 1, 10 each) and (from 3, 4 each), the first covers samples 1
        // to 20 and the second starts at sample 21 and reaches 28.
        for (std::size_t i = 0; i < runs.size(); ++i) {
            std::uint64_t end = i + 1 < runs.size() ? runs[i + 1].firstChunk : chunks + 1;
            runs[i].firstSample = covered + 1;
            covered += (end - runs[i].firstChunk) * runs[i].samplesPerChunk;
            // Runs past the last sample are cut off. A run of 0 samples per chunk can then remain
            // only in front of another run with the same firstSample, or in a table without
            // samples, so the division in chunkOfSample does not meet it.
            if (covered >= s.sampleCount_) {
                runs.resize(i + 1);
                break;
            }
        }
        s.chunkRuns_ = std::move(runs);
    }
    if (covered < s.sampleCount_)
        return fail(error, ErrorCode::Malformed, "samples outside every chunk");

    // Sync samples.
    if (const Node* stss = stbl.child(fourcc("stss"))) {
        Fields f(stss->payload);
        std::uint32_t count = 0;
        if (!entryCount(f, 4, &count))
            return fail(error, ErrorCode::Malformed, "sync sample table shorter than its count");
        if (!budget.charge(std::uint64_t(count) * sizeof(std::uint32_t)))
            return overBudget(error);
        // Set even when the table has no entries: such a media has no sync sample at all, whereas
        // one without the box has sync samples only.
        s.hasSyncTable_ = true;
        s.syncSamples_.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t n = f.u32();
            // Numbers outside the media are ignored rather than treated as an error.
            if (n >= 1 && n <= s.sampleCount_)
                s.syncSamples_.push_back(n);
        }
        // isSync and runAt search this list by bisection, and runAt looks for neighbours that
        // differ by exactly 1, so it must be sorted and free of duplicates.
        std::sort(s.syncSamples_.begin(), s.syncSamples_.end());
        s.syncSamples_.erase(std::unique(s.syncSamples_.begin(), s.syncSamples_.end()), s.syncSamples_.end());
    }
    return true;
}

// Needs 'tkhd', 'mdia' and 'mdhd'. A track without 'minf' or 'stbl' is accepted and simply has no
// samples. The track is filled in place, so after a failure it is half built and must be thrown
// away, as parseMovie does.
bool MovieParser::parseTrack(const Node& trak, Track& t, Budget& budget, Error* error)
{
    const Node* tkhd = trak.child(fourcc("tkhd"));
    if (!tkhd)
        return fail(error, ErrorCode::Malformed, "track without a header");
    {
        Fields f(tkhd->payload);
        std::uint8_t version = f.u8();
        std::uint32_t flags = (std::uint32_t(f.u8()) << 16) | (std::uint32_t(f.u8()) << 8) | f.u8();
        f.skip(version == 1 ? 16 : 8);
        t.id_ = f.u32();
        f.skip(4);
        t.duration_ = version == 1 ? f.u64() : f.u32();
        // Passes 8 reserved bytes, 8 bytes of layer, group, volume and padding, and the 36-byte
        // matrix. Width and height behind them are 16.16 fixed point: 0x07800000 gives 1920.
        f.skip(8 + 8 + 36);
        t.width_ = f.u32() / 65536.0;
        t.height_ = f.u32() / 65536.0;
        if (f.bad)
            return fail(error, ErrorCode::Malformed, "short track header");
        t.enabled_ = flags & 1;
    }
    if (const Node* elst = trak.path({fourcc("edts"), fourcc("elst")}))
        t.edits_ = parseEdits(*elst);

    const Node* mdia = trak.child(fourcc("mdia"));
    if (!mdia)
        return fail(error, ErrorCode::Malformed, "track without media");
    const Node* mdhd = mdia->child(fourcc("mdhd"));
    if (!mdhd)
        return fail(error, ErrorCode::Malformed, "media without a header");
    if (!readTimeScale(mdhd->payload, &t.mediaTimeScale_, &t.mediaDuration_))
        return fail(error, ErrorCode::Malformed, "short media header");
    // The subtype follows 4 bytes of version and flags and 4 bytes of component type. When the box
    // is absent or short, the media type stays 0.
    if (const Node* hdlr = mdia->child(fourcc("hdlr")); hdlr && hdlr->payload.size() >= 12)
        t.mediaType_ = be32(&hdlr->payload[8]);

    const Node* minf = mdia->child(fourcc("minf"));
    if (!minf)
        return true;
    if (const Node* dref = minf->path({fourcc("dinf"), fourcc("dref")}))
        parseDataReferences(*dref, t);
    const Node* stbl = minf->child(fourcc("stbl"));
    if (!stbl)
        return true;
    if (const Node* stsd = stbl->child(fourcc("stsd")))
        if (!parseDescriptions(*stsd, t, budget, error))
            return false;
    return parseSampleTable(*stbl, t.samples_, budget, error);
}

bool MovieParser::parseMovie(Movie::Impl& m, Budget& budget, Error* error)
{
    const Node* mvhd = m.moov.child(fourcc("mvhd"));
    if (!mvhd)
        return fail(error, ErrorCode::Malformed, "movie header without 'mvhd'");
    // A time scale of 0 is refused here because deleteTrackSegment divides by it.
    if (!readTimeScale(mvhd->payload, &m.timeScale, &m.duration) || m.timeScale == 0)
        return fail(error, ErrorCode::Malformed, "bad 'mvhd'");
    for (std::size_t i = 0; i < m.moov.children.size(); ++i) {
        const Node& n = m.moov.children[i];
        if (n.type != fourcc("trak"))
            continue;
        if (!budget.charge(sizeof(Track)))
            return overBudget(error);
        auto t = std::make_unique<Track>();
        if (!parseTrack(n, *t, budget, error))
            return false;
        // The index in moov.children, not the track number, since other boxes such as 'mvhd' stand
        // in the same list. The editing methods use it to reach the track's nodes.
        t->boxIndex_ = i;
        m.tracks.push_back(std::move(t));
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Sample table queries.

std::uint32_t SampleTable::chunkOfSample(std::uint32_t sample, std::uint32_t* firstInChunk) const
{
    // Needs a sample from 1 to sampleCount_. The first run starts at sample 1, so the search ends
    // behind at least one run and the step back is valid. Among runs with equal firstSample it
    // takes the last, the one that really holds samples.
    auto it = std::upper_bound(chunkRuns_.begin(), chunkRuns_.end(), std::uint64_t(sample),
                               [](std::uint64_t n, const ChunkRun& r) { return n < r.firstSample; });
    const ChunkRun& r = *(it - 1);
    // k is the number of whole chunks before the sample within its run. For a run from chunk 3 and
    // sample 21 with 4 samples per chunk, sample 26 gives k = 1, a first sample of 25 and the
    // result 3, an index into chunkOffsets_ counted from 0.
    std::uint64_t k = (sample - r.firstSample) / r.samplesPerChunk;
    *firstInChunk = std::uint32_t(r.firstSample + k * r.samplesPerChunk);
    return std::uint32_t(r.firstChunk - 1 + k);
}

std::optional<std::uint32_t> SampleTable::sampleSize(std::uint32_t n) const
{
    if (n < 1 || n > sampleCount_)
        return std::nullopt;
    return constantSize_ ? constantSize_ : std::uint32_t(sizeEnds_[n] - sizeEnds_[n - 1]);
}

std::optional<std::uint64_t> SampleTable::sampleOffset(std::uint32_t n) const
{
    if (n < 1 || n > sampleCount_)
        return std::nullopt;
    std::uint32_t first;
    std::uint32_t chunk = chunkOfSample(n, &first);
    // Samples lie one behind the other in a chunk, so the offset is the chunk's start plus the
    // sizes from the chunk's first sample up to, but not including, this one.
    std::uint64_t before = constantSize_ ? std::uint64_t(n - first) * constantSize_
                                         : sizeEnds_[n - 1] - sizeEnds_[first - 1];
    return chunkOffsets_[chunk] + before;
}

std::optional<std::uint32_t> SampleTable::descriptionIndex(std::uint32_t n) const
{
    if (n < 1 || n > sampleCount_)
        return std::nullopt;
    auto it = std::upper_bound(chunkRuns_.begin(), chunkRuns_.end(), std::uint64_t(n),
                               [](std::uint64_t v, const ChunkRun& r) { return v < r.firstSample; });
    return (it - 1)->descriptionIndex;
}

namespace {
template <class Entries>
auto timeEntryOf(const Entries& times, std::uint32_t n)
{
    // Gives the entry that holds sample n. It needs n within 1 to the sample count: the first
    // entry starts at sample 1, so the step back does not leave the list.
    return std::upper_bound(times.begin(), times.end(), std::uint64_t(n),
                            [](std::uint64_t v, const auto& e) { return v < e.firstSample; }) - 1;
}
}  // namespace

std::optional<std::uint32_t> SampleTable::decodeDuration(std::uint32_t n) const
{
    if (n < 1 || n > sampleCount_)
        return std::nullopt;
    return timeEntryOf(times_, n)->duration;
}

std::optional<std::uint64_t> SampleTable::decodeTime(std::uint32_t n) const
{
    if (n < 1 || n > sampleCount_)
        return std::nullopt;
    auto e = timeEntryOf(times_, n);
    // With entries starting at sample 1 (duration 100) and sample 4 (time 300, duration 50),
    // sample 5 decodes at 300 + 1 * 50 = 350.
    return e->startTime + (n - e->firstSample) * e->duration;
}

std::optional<std::uint32_t> SampleTable::sampleAtTime(std::uint64_t t) const
{
    if (sampleCount_ == 0)
        return std::nullopt;
    // The first entry starts at time 0, so some entry is at or before any t. Where entries of
    // duration 0 share a start time, the last of them is found.
    auto it = std::upper_bound(times_.begin(), times_.end(), t,
                               [](std::uint64_t v, const TimeEntry& e) { return v < e.startTime; }) - 1;
    // The guard avoids a division by zero for samples that take no time; the first sample of such
    // an entry is returned.
    std::uint64_t k = it->duration ? (t - it->startTime) / it->duration : 0;
    // Takes effect when t is past the end of the last entry, which then gives its last sample.
    k = std::min<std::uint64_t>(k, it->count - 1);
    return std::uint32_t(it->firstSample + k);
}

std::optional<bool> SampleTable::isSync(std::uint32_t n) const
{
    if (n < 1 || n > sampleCount_)
        return std::nullopt;
    return !hasSyncTable_ || std::binary_search(syncSamples_.begin(), syncSamples_.end(), n);
}

// Starts at n itself, even in the middle of a chunk, and takes the nearest of several ends: the
// chunk, the media, the time entry, a change of sync state and a change of size. `last` is the
// number of the run's last sample; it shrinks from step to step but stays at n or above. The
// description needs no test of its own, as it is the same throughout a chunk.
std::optional<SampleRun> SampleTable::runAt(std::uint32_t n) const
{
    if (n < 1 || n > sampleCount_)
        return std::nullopt;
    SampleRun r;
    r.firstSample = n;
    r.offset = *sampleOffset(n);
    r.sampleSize = *sampleSize(n);
    r.descriptionIndex = *descriptionIndex(n);
    r.sync = *isSync(n);
    auto te = timeEntryOf(times_, n);
    r.duration = te->duration;

    std::uint32_t first;
    std::uint32_t chunk = chunkOfSample(n, &first);
    auto cr = std::upper_bound(chunkRuns_.begin(), chunkRuns_.end(), std::uint64_t(n),
                               [](std::uint64_t v, const ChunkRun& c) { return v < c.firstSample; }) - 1;
    (void)chunk;
    // The last chunk may promise more samples than the media has, hence the limit by sampleCount_.
    std::uint64_t last = std::min<std::uint64_t>(std::uint64_t(first) + cr->samplesPerChunk - 1, sampleCount_);
    last = std::min<std::uint64_t>(last, te->firstSample + te->count - 1);
    if (hasSyncTable_) {
        // Points at n itself when n is a sync sample, otherwise at the next sync sample, if there
        // is one. With sync samples 1 and 24, a run from 22 in a chunk of samples 21 to 24 ends at
        // 23.
        auto s = std::lower_bound(syncSamples_.begin(), syncSamples_.end(), n);
        if (r.sync) {
            // Consecutive sync samples.
            std::uint64_t end = n;
            while (s + 1 != syncSamples_.end() && *(s + 1) == end + 1 && end < last) {
                ++s;
                ++end;
            }
            last = std::min(last, end);
        } else if (s != syncSamples_.end()) {
            last = std::min<std::uint64_t>(last, *s - 1);
        }
    }
    if (!constantSize_) {
        // Compares the size of sample end + 1 with that of the first and stops at the first
        // difference. It runs after the other limits so that it does not look at samples beyond
        // them.
        std::uint64_t end = n;
        while (end < last && sizeEnds_[end + 1] - sizeEnds_[end] == r.sampleSize)
            ++end;
        last = end;
    }
    r.count = std::uint32_t(last - n + 1);
    return r;
}

std::vector<SampleRun> SampleTable::runs(std::size_t maxRuns) const
{
    std::vector<SampleRun> out;
    // runAt counts at least the sample it was asked for, so the loop moves on each time. The
    // 64-bit n keeps the step past the largest 32-bit sample number from wrapping to a small one.
    for (std::uint64_t n = 1; n <= sampleCount_ && out.size() < maxRuns;) {
        out.push_back(*runAt(std::uint32_t(n)));
        n += out.back().count;
    }
    return out;
}

// ---------------------------------------------------------------------------------------

SampleDescription Track::firstSampleDescription() const
{
    return descriptions_.empty() ? SampleDescription() : descriptions_.front();
}

Movie::Movie() : d(std::make_unique<Impl>()) {}
Movie::~Movie() = default;

// The path is stored once the header has been read, as parsing does not need it. readSample uses
// it later to find files named relative to the movie.
std::unique_ptr<Movie> Movie::open(const std::string& path, Error* error)
{
    auto source = ByteSource::openFile(path, error);
    if (!source)
        return nullptr;
    auto m = open(source, error);
    if (m)
        m->d->path = path;
    return m;
}

// Works on any source. Without a path, relative data references are opened as they stand. A Movie
// is returned only when the whole header was understood.
std::unique_ptr<Movie> Movie::open(std::shared_ptr<ByteSource> source, Error* error)
{
    if (!source) {
        fail(error, ErrorCode::InvalidArgument, "no source");
        return nullptr;
    }
    std::unique_ptr<Movie> m(new Movie());
    Impl& d = *m->d;
    d.source = std::move(source);
    if (!MovieParser::findHeader(*d.source, &d.headerOffset, &d.headerSize, &d.majorBrand, error))
        return nullptr;
    Budget budget;
    // The header's bytes are charged here and its leaf payloads again in parseTree, since both
    // copies exist at once. A header of 100 MiB thus leaves 156 MiB for nodes, payloads and
    // tables.
    if (!budget.charge(d.headerSize)) {
        overBudget(error);
        return nullptr;
    }
    std::vector<std::uint8_t> bytes(d.headerSize);
    if (!d.source->read(d.headerOffset, bytes.data(), bytes.size())) {
        fail(error, ErrorCode::CannotOpenFile, "cannot read the movie header");
        return nullptr;
    }
    // A size field of 1 means that a 64-bit size follows, which makes the header 16 bytes.
    // findHeader has already made sure that the box is at least that long.
    std::size_t header = be32(bytes.data()) == 1 ? 16 : 8;
    d.moov.type = fourcc("moov");
    d.moov.offset = d.headerOffset;
    d.moov.container = true;
    if (!MovieParser::parseTree(bytes, header, bytes.size(), d.headerOffset, d.moov, 1, budget, error)
        || !MovieParser::parseMovie(d, budget, error))
        return nullptr;
    if (error)
        *error = Error{};
    return m;
}

std::uint32_t Movie::timeScale() const { return d->timeScale; }
std::uint64_t Movie::duration() const { return d->duration; }
FourCC Movie::majorBrand() const { return d->majorBrand; }
std::uint64_t Movie::headerOffset() const { return d->headerOffset; }
std::uint64_t Movie::headerSize() const { return d->headerSize; }
std::size_t Movie::trackCount() const { return d->tracks.size(); }
// Uses at(), so an index out of range throws std::out_of_range instead of reaching outside the
// list.
Track& Movie::track(std::size_t i) { return *d->tracks.at(i); }
const Track& Movie::track(std::size_t i) const { return *d->tracks.at(i); }

// Counts n down at matching tracks only. An n of 0 wraps to the largest value at the first match,
// so it finds nothing.
Track* Movie::indTrackType(std::size_t n, FourCC mediaType)
{
    for (auto& t : d->tracks)
        if (t->mediaType() == mediaType && --n == 0)
            return t.get();
    return nullptr;
}

Track* Movie::indTrackCharacteristic(std::size_t n, Characteristic c)
{
    for (auto& t : d->tracks)
        if (t->hasCharacteristic(c) && --n == 0)
            return t.get();
    return nullptr;
}

// Looks up where the sample lies, picks the source and reads it in one go. A failed check or a
// file that cannot be opened leaves `out` as it was; a failed read leaves it empty.
bool Movie::readSample(const Track& track, std::uint32_t sample, std::vector<std::uint8_t>& out, Error* error)
{
    const SampleTable& s = track.samples();
    auto offset = s.sampleOffset(sample);
    auto size = s.sampleSize(sample);
    if (!offset || !size)
        return fail(error, ErrorCode::InvalidArgument, "no such sample");
    if (*size > kMaxSampleSize)
        return fail(error, ErrorCode::TooLarge, "sample too large");

    std::shared_ptr<ByteSource> source = d->source;
    std::uint32_t descIndex = s.descriptionIndex(sample).value_or(1);
    // The way to the data is sample, description, data reference. An index that fits neither list
    // leaves the movie's own bytes as the source, as does a reference marked self-contained.
    std::uint32_t refIndex = 1;
    if (descIndex >= 1 && descIndex <= track.descriptions_.size())
        refIndex = track.descriptions_[descIndex - 1].dataReferenceIndex();
    if (refIndex >= 1 && refIndex <= track.dataReferences_.size()) {
        const DataReference& ref = track.dataReferences_[refIndex - 1];
        if (!ref.selfContained) {
            std::string path = ref.path;
            if (path.empty())
                return fail(error, ErrorCode::CannotOpenFile, "data reference names no file");
            // A relative path counts from the directory of the movie: "media/a.mov" named by
            // "/clips/ref.mov" becomes "/clips/media/a.mov".
            if (path.front() != '/' && !d->path.empty()) {
                auto slash = d->path.rfind('/');
                path = (slash == std::string::npos ? std::string() : d->path.substr(0, slash + 1)) + path;
            }
            // Held while the file is looked up and opened, so two callers do not open the same
            // file twice. The read itself happens after the lock is released; the shared pointer
            // taken here keeps the source in use.
            std::lock_guard<std::mutex> lock(d->externalLock);
            // The lookup creates an empty entry for a new path. If opening fails it stays empty,
            // and the next call tries again.
            auto& cached = d->external[path];
            if (!cached && !(cached = ByteSource::openFile(path, error)))
                return false;
            source = cached;
        }
    }
    out.resize(*size);
    if (!source->read(*offset, out.data(), out.size())) {
        out.clear();
        return fail(error, ErrorCode::Malformed, "sample lies outside its file");
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Editing the opened movie.

namespace {

// Patches the duration field of a 'mvhd' or 'tkhd' payload.
void setHeaderDuration(std::vector<std::uint8_t>& p, std::size_t v0Offset, std::size_t v1Offset,
                       std::uint64_t duration)
{
    if (p.empty())
        return;
    bool v1 = p[0] == 1;
    std::size_t at = v1 ? v1Offset : v0Offset;
    // A payload too short for the field is left unchanged, without an error.
    if (p.size() < at + (v1 ? 8 : 4))
        return;
    Writer w;
    // The version of the header stays as it was. A version 0 field has 32 bits, so a longer
    // duration is written as the largest value instead of being cut to its low bits.
    if (v1)
        w.u64(duration);
    else
        w.u32(std::uint32_t(std::min<std::uint64_t>(duration, 0xFFFFFFFFull)));
    std::copy(w.out.begin(), w.out.end(), p.begin() + std::ptrdiff_t(at));
}

Node leaf(FourCC type, std::vector<std::uint8_t> payload)
{
    Node n;
    n.type = type;
    n.payload = std::move(payload);
    return n;
}

// The result refers into parent.children, so adding another child to the same parent may
// invalidate it. Nested calls are fine, because each adds to the list of the node just returned.
// An existing child keeps its own `container` flag.
Node& ensureChild(Node& parent, FourCC type, bool container)
{
    if (Node* c = parent.child(type))
        return *c;
    Node n;
    n.type = type;
    n.container = container;
    parent.children.push_back(std::move(n));
    return parent.children.back();
}

}  // namespace

// Rewrites the edit list; the samples and their table stay untouched. What follows the removed
// part moves forward, so the track gets shorter. The track, its 'trak' node and the movie's
// duration are then brought into line.
bool Movie::deleteTrackSegment(Track& track, std::uint64_t start, std::uint64_t duration, Error* error)
{
    if (track.mediaTimeScale_ == 0)
        return fail(error, ErrorCode::InvalidArgument, "media without a time scale");
    // A track without an edit list plays its media from the start, so it is treated as one edit
    // over the track's duration at media time 0 and rate 1.
    std::vector<Edit> edits = track.edits_;
    if (edits.empty())
        edits.push_back({track.duration_, 0, 1.0});
    const std::uint64_t end = start + duration;
    std::vector<Edit> kept;
    std::uint64_t at = 0;
    // Media time of movie time `into` an edit.
    auto mediaAfter = [&](const Edit& e, std::uint64_t into) {
        // An empty edit has no media position to advance; its mark must survive in the part that
        // is kept.
        if (e.mediaTime < 0)
            return e.mediaTime;
        // Converts from the movie to the media time scale and applies the rate: 600 units at a
        // movie scale of 600 and a media scale of 30000 are 30000 units at rate 1, or 15000 at
        // rate 0.5.
        double media = double(into) * track.mediaTimeScale_ / d->timeScale * e.rate;
        return e.mediaTime + std::int64_t(media);
    };
    for (const Edit& e : edits) {
        std::uint64_t eStart = at, eEnd = at + e.duration;
        at = eEnd;
        // Edits wholly outside the range stay as they are, and so do those without a duration.
        if (eEnd <= start || eStart >= end || e.duration == 0) {
            kept.push_back(e);
            continue;
        }
        // An edit may leave a piece on both sides. Deleting 300 to 600 from one edit of 1200 keeps
        // a first piece of 300 from media time 0 and a second piece of 600; at a movie scale of
        // 600 and a media scale of 30000 the second starts at media time 30000.
        if (eStart < start)
            kept.push_back({start - eStart, e.mediaTime, e.rate});
        if (eEnd > end)
            kept.push_back({eEnd - end, mediaAfter(e, end - eStart), e.rate});
    }
    track.edits_ = kept;
    track.duration_ = 0;
    for (const Edit& e : kept)
        track.duration_ += e.duration;

    // The header follows: an edit list for the track, durations of the track and the movie.
    Node& trak = d->moov.children[track.boxIndex_];
    // The list is built in version 0 form, with 12 bytes an entry, whatever version the file had.
    Writer elst;
    elst.u32(0);
    elst.u32(std::uint32_t(kept.size()));
    for (const Edit& e : kept) {
        elst.u32(std::uint32_t(std::min<std::uint64_t>(e.duration, 0xFFFFFFFFull)));
        elst.u32(std::uint32_t(std::int32_t(e.mediaTime)));
        elst.u32(std::uint32_t(std::int32_t(e.rate * 65536.0)));
    }
    Node edts;
    edts.type = fourcc("edts");
    edts.container = true;
    edts.children.push_back(leaf(fourcc("elst"), std::move(elst.out)));
    // An existing 'edts' is replaced with its contents; a new one goes right behind the track
    // header when that comes first, else to the front.
    if (Node* old = trak.child(fourcc("edts"))) {
        *old = std::move(edts);
    } else {
        auto pos = trak.children.begin();
        if (!trak.children.empty() && trak.children.front().type == fourcc("tkhd"))
            ++pos;
        trak.children.insert(pos, std::move(edts));
    }
    // The duration stands at payload byte 20 in version 0 and at 28 in version 1, behind the
    // times, the track id and a reserved field.
    if (Node* tkhd = trak.child(fourcc("tkhd")))
        setHeaderDuration(tkhd->payload, 20, 28, track.duration_);
    // The movie lasts as long as its longest track, so all tracks are looked at again: the one
    // shortened here may have been the longest.
    d->duration = 0;
    for (const auto& t : d->tracks)
        d->duration = std::max(d->duration, t->duration_);
    // In 'mvhd' the duration follows the times and the time scale, at payload byte 16 or 24.
    if (Node* mvhd = d->moov.child(fourcc("mvhd")))
        setHeaderDuration(mvhd->payload, 16, 24, d->duration);
    return true;
}

// Changes the decoded list first and then builds the whole 'stsd' payload from it, so further
// descriptions keep their place and samples keep their indexes. Missing 'minf', 'stbl' and 'stsd'
// boxes are created. The track's stsdOffset_ is not touched and still refers to the opened file.
bool Movie::setFirstSampleDescription(Track& track, const SampleDescription& description, Error* error)
{
    // A reader steps through 'stsd' by the size field of each description. If it differed from the
    // number of bytes, the descriptions behind it would be read from the wrong place.
    if (description.empty() || description.size() != description.bytes().size())
        return fail(error, ErrorCode::InvalidArgument, "sample description size does not match its bytes");
    Node& trak = d->moov.children[track.boxIndex_];
    Node* mdia = trak.child(fourcc("mdia"));
    if (!mdia)
        return fail(error, ErrorCode::InvalidArgument, "track without media");
    Node& stbl = ensureChild(ensureChild(*mdia, fourcc("minf"), true), fourcc("stbl"), true);
    if (track.descriptions_.empty())
        track.descriptions_.push_back(description);
    else
        track.descriptions_.front() = description;
    Writer w;
    w.u32(0);
    w.u32(std::uint32_t(track.descriptions_.size()));
    for (const auto& sd : track.descriptions_)
        w.raw(sd.bytes());
    Node& stsd = ensureChild(stbl, fourcc("stsd"), false);
    stsd.payload = std::move(w.out);
    Writer box;
    // Brings stsdBox() into line with the new payload, header included.
    stsd.serialize(box);
    track.stsdBox_ = std::move(box.out);
    return true;
}

// Takes the entry's raw bytes from ref, at least the 12 bytes of size, type and flags, and writes
// them to 'dref'. The decoded list changes too, so readSample follows the new reference at once.
bool Movie::setDataReference(Track& track, const DataReference& ref, Error* error)
{
    if (ref.bytes.size() < 12)
        return fail(error, ErrorCode::InvalidArgument, "data reference without its entry");
    Node& trak = d->moov.children[track.boxIndex_];
    Node* mdia = trak.child(fourcc("mdia"));
    if (!mdia)
        return fail(error, ErrorCode::InvalidArgument, "track without media");
    // The number of entries is kept, with at least one, so the data reference indexes in the
    // sample descriptions remain valid: with 3 entries before, there are 3 equal ones after.
    std::size_t count = std::max<std::size_t>(1, track.dataReferences_.size());
    track.dataReferences_.assign(count, ref);
    Writer w;
    w.u32(0);
    w.u32(std::uint32_t(count));
    for (std::size_t i = 0; i < count; ++i)
        w.raw(ref.bytes);
    Node& dinf = ensureChild(ensureChild(*mdia, fourcc("minf"), true), fourcc("dinf"), true);
    ensureChild(dinf, fourcc("dref"), false).payload = std::move(w.out);
    return true;
}

// Boxes that were not edited come out with their payload as read, including types this reader does
// not interpret. Chunk offsets are not adjusted, so they still count in the file that holds the
// samples.
std::vector<std::uint8_t> Movie::movieHeader() const
{
    Writer w;
    d->moov.serialize(w);
    return std::move(w.out);
}

}  // namespace movie
