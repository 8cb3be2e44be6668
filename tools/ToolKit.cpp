/*
 * Finds four-byte signatures in a file and describes the media containers and movie headers at
 * those places, with small helpers for opening, reading and writing files in command line tools.
 * SignatureScanner::scan reports each match as a position and a signature index, which for the
 * list from containerSignatures also indexes the kind names. Box headers are read by boxAt, which
 * leaves it to its callers to compare a size with the end of the file. The positions given to
 * listContainers and movieHeaders are those of the signature, so a box begins four bytes earlier.
 */
#include "tools/ToolKit.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace toolkit {

// On failure the reason goes to standard error, -1 is returned and *size is left as it was. On
// success the caller owns the descriptor and has to close it.
int openForReading(const char* path, uint64_t* size)
{
    const int fd = fsutil::openRegular(path);
    if (fd < 0) {
        if (errno == EINVAL)
            std::fprintf(stderr, "not a regular file\n");
        else
            std::fprintf(stderr, "cannot open the file: %s\n", std::strerror(errno));
        return -1;
    }
    struct stat st {};
    ::fstat(fd, &st);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    *size = uint64_t(st.st_size);
    return fd;
}

// `arguments` counts what must follow the program name: with 2, argc has to be at least 3. The
// file is taken from argv[1]. *status becomes 2 for a wrong call, 1 for a file that cannot be
// opened and 0 otherwise, ready to be used as an exit status.
int openFileArgument(int argc, char** argv, int arguments, const char* usage, uint64_t* size, int* status)
{
    if (argc <= arguments) {
        std::fprintf(stderr, "usage: %s\n", usage);
        *status = 2;
        return -1;
    }
    const int fd = openForReading(argv[1], size);
    *status = fd < 0 ? 1 : 0;
    return fd;
}

// Reads with pread, so the descriptor's own position does not move. A short count means the end of
// the file or a read error, and the caller cannot tell which: 64 bytes asked for 10 bytes before
// the end give 10.
size_t readAt(int fd, void* buffer, size_t n, uint64_t offset)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done, n - done, off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += size_t(got);
    }
    return done;
}

int createFresh(const std::string& path, mode_t mode)
{
    // The mask drops all rights of group and others, and execution: 0644 becomes 0600.
    return fsutil::createFresh(path.c_str(), mode & 0600);
}

bool writeTextFile(const std::string& path, const std::string& text)
{
    const int fd = createFresh(path);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, text.data(), text.size());
    // The close stands first so that the descriptor is released even after a failed write. Its
    // result counts too, since some write errors are only reported on closing.
    return ::close(fd) == 0 && ok;
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    // An empty folder gives the bare name; adding a slash would turn it into a path from the root.
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// Accepts decimal digits only, without sign, space or prefix. *value is written only on success.
bool parseUnsigned(const char* text, uint64_t* value)
{
    if (!text || !*text)
        return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const uint64_t digit = uint64_t(*p - '0');
        // Tests for overflow before it happens. With v = 1844674407370955161 a further 5 gives
        // exactly UINT64_MAX, while for a 6 the limit is 1844674407370955160 and the number is
        // refused.
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// Reads a big-endian size and a four-letter type. `valid` says only that the size can hold its own
// header; the box may still run past the end of the file. With fewer than 8 bytes left the result
// keeps its defaults.
BoxHeader boxAt(int fd, uint64_t start, uint64_t fileSize)
{
    BoxHeader box;
    unsigned char h[16];
    const size_t got = start < fileSize ? readAt(fd, h, sizeof h, start) : 0;
    if (got < 8)
        return box;
    std::memcpy(box.type, h + 4, 4);
    const uint32_t size32 = be32(h);
    // A size of 1 announces a 64-bit size after the type, which makes the header 16 bytes long; a
    // smaller size would end the box inside its own header.
    if (size32 == 1) {
        if (got < 16)
            return box;
        box.header = 16;
        box.size = be64(h + 8);
        box.valid = box.size >= 16;
    } else if (size32 == 0) {
        // A size of 0 means that the box reaches to the end of the file.
        box.size = fileSize - start;
        box.valid = true;
    } else {
        box.size = size32;
        box.valid = size32 >= 8;
    }
    return box;
}

unsigned workerCount()
{
    // The cores this process may run on, which a container or taskset limits.
    cpu_set_t set;
    // The call fails where the kernel knows more processors than cpu_set_t has room for; the count
    // below is then used instead.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    // The library may answer 0 when it does not know, so callers get at least one worker.
    return n == 0 ? 1 : n;
}

// Copies exactly four bytes without looking for a terminator, so a signature may contain zero
// bytes.
Signature signature(const char* fourBytes)
{
    Signature s;
    std::memcpy(s.data(), fourBytes, 4);
    return s;
}

// ---------------------------------------------------------------- scanning

SignatureScanner::SignatureScanner(std::vector<Signature> signatures, size_t chunk)
    : signatures_(std::move(signatures)), chunk_(chunk == 0 ? 1 : chunk)
{
}

namespace {

using MatchAt = std::function<void(size_t position, int signature)>;

// Checks a candidate position against every signature whose bit is set.
inline void confirm(const unsigned char* data, size_t pos, const std::vector<Signature>& signatures, unsigned bits,
                    const MatchAt& matchAt)
{
    // The vector searches compare only the first and last byte, and the loop at the end of a block
    // compares nothing beforehand, so all four bytes are checked here. The index k is what the
    // caller is told.
    for (size_t k = 0; k < signatures.size(); ++k)
        if ((bits >> k & 1) && std::memcmp(data + pos, signatures[k].data(), 4) == 0)
            matchAt(pos, int(k));
}

#if defined(__x86_64__)
// One signature: its first and last byte compared at 32 positions at a time.
__attribute__((target("avx2"))) size_t searchOneAvx2(const unsigned char* data, size_t length,
                                                     const std::vector<Signature>& signatures, const MatchAt& matchAt)
{
    const __m256i first = _mm256_set1_epi8(char(signatures[0][0]));
    const __m256i last = _mm256_set1_epi8(char(signatures[0][3]));
    size_t pos = 0;
    // The second load reads up to data[pos + 34], hence the 35. The position returned is the first
    // one not checked; searchBlock goes on from there.
    for (; pos + 35 <= length; pos += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos + 3));
        // Bit i is set when byte pos + i equals the first byte of the signature and byte pos + i +
        // 3 the last.
        unsigned lanes = unsigned(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(d, last))));
        // Clearing the lowest set bit each time visits the candidates in rising order.
        for (; lanes; lanes &= lanes - 1)
            confirm(data, pos + unsigned(__builtin_ctz(lanes)), signatures, 1, matchAt);
    }
    return pos;
}

// Up to eight signatures at once: the low and high nibble of the first and of
// the last byte each look up a mask of the signatures they fit (one bit per
// signature), so the cost does not grow with the number of signatures.
__attribute__((target("avx2"))) size_t searchManyAvx2(const unsigned char* data, size_t length,
                                                      const std::vector<Signature>& signatures, const MatchAt& matchAt)
{
    alignas(32) unsigned char tables[4][32] = {};
    for (size_t k = 0; k < signatures.size(); ++k) {
        // A mask is one byte wide, so there is room for eight signatures; searchBlock sends longer
        // lists to searchPortable.
        const unsigned char bit = static_cast<unsigned char>(1u << k);
        // Each table is stored twice because the AVX2 shuffle looks up each 16-byte half of the
        // register separately.
        for (int lane = 0; lane < 32; lane += 16) {
            // For "RIFF" as signature 3 the bit is 8. 'R' is 0x52, so it goes into entry 2 of
            // table 0 and entry 5 of table 1; 'F' is 0x46, so it goes into entry 6 of table 2 and
            // entry 4 of table 3.
            tables[0][lane + (signatures[k][0] & 15)] |= bit;
            tables[1][lane + (signatures[k][0] >> 4)] |= bit;
            tables[2][lane + (signatures[k][3] & 15)] |= bit;
            tables[3][lane + (signatures[k][3] >> 4)] |= bit;
        }
    }
    __m256i t[4];
    for (int i = 0; i < 4; ++i)
        t[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(tables[i]));
    const __m256i nibble = _mm256_set1_epi8(15);
    // A signature's bit survives only if both nibbles fit. The shift works on 16-bit units and
    // drags in bits of the neighbouring byte, which the mask removes; the mask also keeps the
    // shuffle index below 16.
    auto fits = [&](__m256i bytes, __m256i low, __m256i high) __attribute__((target("avx2"))) {
        return _mm256_and_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(bytes, nibble)),
                                _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble)));
    };
    size_t pos = 0;
    for (; pos + 35 <= length; pos += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos + 3));
        const __m256i both = _mm256_and_si256(fits(a, t[0], t[1]), fits(d, t[2], t[3]));
        // The comparison marks positions that fit no signature, so its inverse marks the
        // candidates.
        unsigned lanes = ~unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(both, _mm256_setzero_si256())));
        if (!lanes)
            continue;
        alignas(32) unsigned char bits[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(bits), both);
        for (; lanes; lanes &= lanes - 1) {
            const unsigned lane = unsigned(__builtin_ctz(lanes));
            confirm(data, pos + lane, signatures, bits[lane], matchAt);
        }
    }
    return pos;
}
#endif

// Any machine: sixteen positions at a time with the compiler's vectors.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

size_t searchPortable(const unsigned char* data, size_t length, const std::vector<Signature>& signatures,
                      const MatchAt& matchAt)
{
    auto splat = [](unsigned char c) {
        Bytes16 v;
        for (int i = 0; i < 16; ++i)
            v[i] = c;
        return v;
    };
    std::vector<Bytes16> firsts, lasts;
    for (const Signature& s : signatures) {
        firsts.push_back(splat(s[0]));
        lasts.push_back(splat(s[3]));
    }
    size_t pos = 0;
    // Sixteen positions plus the three bytes up to the last signature byte make 19.
    for (; pos + 19 <= length; pos += 16) {
        Bytes16 head, tail, hit = splat(0);
        std::memcpy(&head, data + pos, 16);
        std::memcpy(&tail, data + pos + 3, 16);
        // Only the fact that some signature fits is kept, not which one, so confirm is later given
        // all bits.
        for (size_t k = 0; k < signatures.size(); ++k)
            hit |= (Bytes16)((head == firsts[k]) & (tail == lasts[k]));
        // Looking at the vector as two 64-bit numbers skips the sixteen-lane loop where nothing
        // fits, the usual case.
        uint64_t halves[2];
        std::memcpy(halves, &hit, sizeof halves);
        if ((halves[0] | halves[1]) == 0)
            continue;
        for (int lane = 0; lane < 16; ++lane)
            if (hit[lane])
                confirm(data, pos + size_t(lane), signatures, ~0u, matchAt);
    }
    return pos;
}

bool hasAvx2()
{
#if defined(__x86_64__)
    // Decided once per process. The environment variable turns AVX2 off whatever its value, and
    // setting it after the first call has no effect.
    static const bool avx2 = __builtin_cpu_supports("avx2") && !std::getenv("KESTROVA_TOOLS_NO_AVX2");
    return avx2;
#else
    return false;
#endif
}

}  // namespace

// Reports matches in one block in rising order, `base` being the file position of data[0].
void SignatureScanner::searchBlock(const unsigned char* data, size_t length, uint64_t base,
                                   const std::function<void(uint64_t, int)>& onMatch) const
{
    if (length < 4 || signatures_.empty())
        return;
    const MatchAt matchAt = [&](size_t pos, int k) { onMatch(base + pos, k); };
    size_t pos = 0;
#if defined(__x86_64__)
    // One signature has its own search, two to eight share the table search, and longer lists or
    // machines without AVX2 take the portable one.
    if (hasAvx2() && signatures_.size() == 1)
        pos = searchOneAvx2(data, length, signatures_, matchAt);
    else if (hasAvx2() && signatures_.size() <= 8)
        pos = searchManyAvx2(data, length, signatures_, matchAt);
    else
#endif
        pos = searchPortable(data, length, signatures_, matchAt);
    // Checks the positions the vector loop left over. With 40 bytes an AVX2 search stops at 32,
    // and this loop checks 32 to 36.
    for (; pos + 4 <= length; ++pos)
        confirm(data, pos, signatures_, ~0u, matchAt);
}

// A second thread reads the file into three buffers in turn while the calling thread searches them
// in the same order, so both callbacks run on the calling thread and matches arrive in file order.
// Reading starts at the descriptor's current position, which counts as 0. False means a read
// error; matches before it have still been reported.
bool SignatureScanner::scan(int fd, const std::function<void(uint64_t, int)>& onMatch,
                            const std::function<void(uint64_t)>& onProgress)
{
    // Each buffer keeps room in front for the last three bytes of the one
    // before, so that a signature cut by a buffer boundary is still whole.
    constexpr size_t kFront = 16;
    // Three bytes are one fewer than a signature, so the carried part alone never holds a whole
    // one and no match is reported twice.
    constexpr size_t kCarry = 3;
    constexpr int kBuffers = 3;
    struct Slot {
        std::unique_ptr<unsigned char[]> bytes;
        size_t length = 0;
        // Says whose turn it is: the reader may write the slot while this is false, the searching
        // thread may use it while it is true. It changes only under the lock.
        bool full = false;
    };
    const size_t chunk = chunk_;
    Slot slots[kBuffers];
    for (Slot& slot : slots)
        slot.bytes.reset(new unsigned char[kFront + chunk]);
    std::mutex lock;
    std::condition_variable changed;
    bool readFailed = false, atEnd = false, quit = false;

    std::thread reader([&] {
        for (int i = 0;; i = (i + 1) % kBuffers) {
            {
                std::unique_lock<std::mutex> l(lock);
                changed.wait(l, [&] { return !slots[i].full || quit; });
                if (quit)
                    return;
            }
            size_t got = 0;
            bool failed = false;
            // Short reads are joined until the chunk is full, because a slot shorter than the
            // chunk is taken as the last one. A file that is an exact multiple of the chunk
            // therefore ends with an empty slot.
            while (got < chunk) {
                const ssize_t n = ::read(fd, slots[i].bytes.get() + kFront + got, chunk - got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    failed = true;
                if (n <= 0)
                    break;
                got += size_t(n);
            }
            std::lock_guard<std::mutex> l(lock);
            slots[i].length = got;
            slots[i].full = true;
            if (got < chunk) {
                atEnd = true;
                readFailed = failed;
                changed.notify_all();
                return;
            }
            changed.notify_all();
        }
    });

    unsigned char carry[kCarry];
    size_t carried = 0;
    uint64_t scanned = 0;
    for (int i = 0;; i = (i + 1) % kBuffers) {
        Slot& slot = slots[i];
        {
            std::unique_lock<std::mutex> l(lock);
            changed.wait(l, [&] { return slot.full; });
        }
        // Puts the carried bytes directly before the newly read ones, in the room kept in front.
        unsigned char* start = slot.bytes.get() + kFront - carried;
        std::memcpy(start, carry, carried);
        const size_t length = carried + slot.length;
        // With a chunk of 1000 the second buffer is searched from position 997, so a signature at
        // 998 is found at offset 1 of the block.
        searchBlock(start, length, scanned - carried, onMatch);
        // The carry is taken from the joined block, so it also builds up with tiny chunks: with a
        // chunk of 1 the fourth round sees four bytes.
        carried = std::min(kCarry, length);
        std::memcpy(carry, start + length - carried, carried);
        scanned += slot.length;
        // Has to be read before the slot is handed back, as the reader may then overwrite the
        // length.
        const bool last = slot.length < chunk;
        {
            std::lock_guard<std::mutex> l(lock);
            slot.full = false;
            changed.notify_all();
        }
        if (onProgress)
            onProgress(scanned);
        if (last)
            break;
    }
    {
        std::lock_guard<std::mutex> l(lock);
        quit = true;
        changed.notify_all();
    }
    // Once the reader has ended, readFailed and atEnd can be read without the lock.
    reader.join();
    return !readFailed && atEnd;
}

// ---------------------------------------------------------------- containers

namespace {

// Must stay in the same order as kContainerKindNames, since one index serves both tables.
const char* const kContainerSignatures[ContainerKindCount] = {"ftyp", "moov", "mdat", "RIFF", "\x1A\x45\xDF\xA3",
                                                              "FLV\x01", "\x30\x26\xB2\x75"};
const char* const kContainerKindNames[ContainerKindCount] = {"ftyp boxes", "moov boxes", "mdat boxes", "RIFF files",
                                                             "EBML headers", "FLV headers", "ASF headers"};
// Begins with the four bytes of the ASF signature; describeContainer compares all sixteen to drop
// chance matches.
const unsigned char kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                      0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

}  // namespace

std::vector<Signature> containerSignatures()
{
    std::vector<Signature> signatures;
    for (const char* s : kContainerSignatures)
        signatures.push_back(signature(s));
    return signatures;
}

const char* containerKindName(int kind)
{
    return kind >= 0 && kind < ContainerKindCount ? kContainerKindNames[kind] : "";
}

std::string printable(const unsigned char* bytes, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += bytes[i] >= 0x20 && bytes[i] < 0x7f ? char(bytes[i]) : '.';
    return out;
}

// The pattern may use none, one or both values, each as %llu. Text beyond 159 characters is cut
// off.
std::string formatLine(const char* pattern, unsigned long long a, unsigned long long b)
{
    char line[160];
    std::snprintf(line, sizeof line, pattern, a, b);
    return line;
}

std::string describeBox(const BoxHeader& box, uint64_t start, uint64_t fileSize)
{
    std::string line = std::string(box.type) + formatLine(" box at %llu, size %llu", start, box.size);
    // Subtracting avoids the overflow that start + size could have with a 64-bit size. It needs a
    // start within the file, which holds for a valid box from boxAt.
    if (box.size > fileSize - start)
        line += ", past the end of the file";
    return line;
}

// `at` is the position of the signature. An empty answer means that the bytes around it do not
// bear the kind out, and ContainerListing::add then leaves the place out.
std::string describeContainer(int fd, int kind, uint64_t at, uint64_t fileSize)
{
    unsigned char b[64] = {};
    const size_t got = readAt(fd, b, sizeof b, at);
    switch (kind) {
    case Ftyp:
    case Moov:
    case Mdat: {
        if (at < 4)
            return {};
        const BoxHeader box = boxAt(fd, at - 4, fileSize);
        return box.valid ? describeBox(box, at - 4, fileSize) : std::string();
    }
    case Riff:
        // The size is little-endian: bytes 24 08 00 00 (hexadecimal) give 2084. The top byte is
        // widened before the shift so that it cannot land in the sign bit of an int. Twelve bytes
        // are needed because the form follows the size.
        return got >= 12 ? formatLine("RIFF file at %llu, size %llu, form ", at,
                                      b[4] | b[5] << 8 | b[6] << 16 | (unsigned long long)b[7] << 24) +
                               printable(b + 8, 4)
                         : std::string();
    case Ebml: {
        std::string line = formatLine("EBML header at %llu", at);
        // The document type is searched for as text in the first 64 bytes instead of being parsed;
        // a header without a known one is still listed.
        const std::string text = printable(b, got);
        for (const char* doc : {"matroska", "webm"})
            if (text.find(doc) != std::string::npos)
                return line + ", document type " + doc;
        return line;
    }
    case Flv:
        // The header of an FLV file is nine bytes long and says so.
        return got >= 9 && be32(b + 5) == 9 ? formatLine("FLV header at %llu, flags %llu", at, b[4]) : std::string();
    case Asf:
        return got >= 16 && std::memcmp(b, kAsfHeader, 16) == 0 ? formatLine("ASF header at %llu", at) : std::string();
    default:
        return {};
    }
}

void ContainerListing::add(int fd, int kind, uint64_t at, uint64_t fileSize)
{
    // Each examination reads from the file, so their number is limited; further places are only
    // counted.
    if (examined_ >= kExamined) {
        ++unexamined;
        return;
    }
    ++examined_;
    const std::string line = describeContainer(fd, kind, at, fileSize);
    // Only places that were borne out raise `found`, which goes on counting after the listed lines
    // have reached their limit.
    if (!line.empty() && ++found <= kListed)
        lines += line + "\n";
}

// To be called once, after the last add, as it appends the closing lines each time.
void ContainerListing::finish()
{
    if (found > kListed)
        lines += formatLine("... %llu more\n", found - kListed);
    if (unexamined > 0)
        lines += formatLine("... and %llu signatures not examined\n", unexamined);
}

ContainerListing listContainers(int fd, int kind, const std::vector<uint64_t>& places, uint64_t fileSize)
{
    ContainerListing listing;
    for (uint64_t at : places)
        listing.add(fd, kind, at, fileSize);
    listing.finish();
    return listing;
}

BoxChain boxChain(int fd, uint64_t fileSize)
{
    BoxChain chain;
    // A reference, so the result holds the place where the walk stopped, however the loop ends.
    uint64_t& at = chain.end;
    for (int boxes = 0; at + 8 <= fileSize && boxes < 1000; ++boxes) {
        const BoxHeader box = boxAt(fd, at, fileSize);
        // printable puts a dot for an unprintable byte, so such a type differs from its printed
        // form and ends the chain before its size is followed.
        if (!box.valid || printable(reinterpret_cast<const unsigned char*>(box.type), 4) != box.type)
            break;
        chain.lines += describeBox(box, at, fileSize) + "\n";
        // A box cut off by the end of the file is still listed, and the chain then ends at the
        // file size.
        if (box.size > fileSize - at) {
            at = fileSize;
            break;
        }
        at += box.size;
    }
    return chain;
}

// ---------------------------------------------------------------- movie headers

namespace {

struct MovieContents {
    bool hasHeader = false;  // an "mvhd" box long enough for its version
    unsigned tracks = 0;
};

// Walks the direct children of the movie box without entering them. A child that is broken or
// passes the end stops the walk, and what was counted before it is kept.
MovieContents examineMovie(int fd, uint64_t start, const BoxHeader& moov, uint64_t fileSize)
{
    MovieContents movie;
    // A 64-bit size can be anything: start + size must not wrap around.
    const uint64_t end = moov.size > fileSize - start ? fileSize : start + moov.size;
    uint64_t at = start + moov.header;
    for (int children = 0; at + 8 <= end && children < 10000; ++children) {
        const BoxHeader child = boxAt(fd, at, fileSize);
        if (!child.valid || child.size > end - at)
            break;
        if (std::memcmp(child.type, "mvhd", 4) == 0) {
            // Neither version tested below, so a failed read does not count as a header.
            unsigned char version = 0xff;
            readAt(fd, &version, 1, at + child.header);
            // Version 1 stores two times and the duration in 64 instead of 32 bits, 12 bytes more:
            // 120 instead of 108.
            movie.hasHeader |= (version == 0 && child.size >= 108) || (version == 1 && child.size >= 120);
        } else if (std::memcmp(child.type, "trak", 4) == 0) {
            ++movie.tracks;
        }
        at += child.size;
    }
    return movie;
}

}  // namespace

// Keeps the places whose box has a usable "mvhd" child, which drops the letters "moov" met by
// chance in other data. The size is reported as the box states it, and the last field tells
// whether it runs past the end of the file.
std::vector<MovieHeader> movieHeaders(int fd, const std::vector<uint64_t>& moovPlaces, uint64_t fileSize)
{
    std::vector<MovieHeader> found;
    for (uint64_t typeAt : moovPlaces) {
        if (typeAt < 4)
            continue;
        const uint64_t start = typeAt - 4;
        const BoxHeader moov = boxAt(fd, start, fileSize);
        if (!moov.valid)
            continue;
        const MovieContents movie = examineMovie(fd, start, moov, fileSize);
        if (!movie.hasHeader)
            continue;
        found.push_back({start, moov.size, movie.tracks, moov.size > fileSize - start});
    }
    return found;
}

}  // namespace toolkit
