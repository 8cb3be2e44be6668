#pragma once
// What the bundle tools share: reading the damaged file (only ever for reading),
// big-endian fields, scratch files that never follow a link, and a scanner that
// streams a file once at disk speed looking for four-byte signatures.
#include "platform/foundation/FileSystemPosix.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace toolkit {

// Opens `path` read-only and answers its descriptor (and size), or -1 after
// printing why to standard error. A FIFO or a device is refused without
// blocking.
int openForReading(const char* path, uint64_t* size);

// The start of every tool: at least `arguments` arguments (the file first),
// then the file opened for reading. On failure prints why and answers -1 with
// the exit status in *status (2: wrong arguments, 1: the file cannot be read).
int openFileArgument(int argc, char** argv, int arguments, const char* usage, uint64_t* size, int* status);

// Reads up to n bytes at offset, retrying short reads; answers the count read
// (less than n only at the end of the file or on an error).
size_t readAt(int fd, void* buffer, size_t n, uint64_t offset);

// Writes all of `bytes`; false on an error.
using fsutil::writeAll;

// Creates `path` afresh for writing: an existing entry (a link included) is
// removed first, so nothing outside the folder is ever written through it.
// What the tools write is taken from the damaged file: mode 0600 at most, and
// no more than `mode` (the damaged file's own mode, for a copy of it).
int createFresh(const std::string& path, mode_t mode = 0600);
bool writeTextFile(const std::string& path, const std::string& text);

std::string joinPath(const std::string& folder, const std::string& name);

// A decimal argument without sign or trailing junk.
bool parseUnsigned(const char* text, uint64_t* value);

inline uint32_t be32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t be64(const unsigned char* p)
{
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}

// A QuickTime box header: a 32-bit size (0: the box runs to the end of the
// file, 1: a 64-bit size follows) and a four-character type.
struct BoxHeader {
    uint64_t size = 0;    // whole box, header included
    unsigned header = 8;  // 16 with a 64-bit size
    char type[5] = {};
    bool valid = false;   // a size that can hold the header
};
BoxHeader boxAt(int fd, uint64_t start, uint64_t fileSize);

// Threads worth starting: the cores this process may use (at least 1).
unsigned workerCount();

using Signature = std::array<unsigned char, 4>;
Signature signature(const char* fourBytes);

// Streams a file front to back in big reads (a reader thread fills the next
// buffer while the current one is searched) and reports every offset where
// one of the signatures starts, also across buffer boundaries.
class SignatureScanner {
public:
    static constexpr size_t kChunk = 2 << 20;  // measured: copies stay in cache

    // `chunk`: bytes per read (at least 1); only the fuzz target reads smaller
    // ones, to put many buffer boundaries into a small input.
    explicit SignatureScanner(std::vector<Signature> signatures, size_t chunk = kChunk);

    // onMatch(offset, index of the signature), in file order; onProgress(bytes
    // scanned so far) after each buffer. False when the file could not be read
    // to its end (what was scanned has been reported).
    bool scan(int fd, const std::function<void(uint64_t, int)>& onMatch,
              const std::function<void(uint64_t)>& onProgress = {});

    // One buffer's search: every offset (base + position) where a signature
    // starts wholly inside it, in order.
    void searchBlock(const unsigned char* data, size_t length, uint64_t base,
                     const std::function<void(uint64_t, int)>& onMatch) const;

private:
    std::vector<Signature> signatures_;
    size_t chunk_;
};

// ---------------------------------------------------------------- containers
// What checkContainer looks for: the signatures of movie containers and whether
// what follows a place where one was found makes it a real header.

enum ContainerKind { Ftyp, Moov, Mdat, Riff, Ebml, Flv, Asf, ContainerKindCount };
// In ContainerKind order.
std::vector<Signature> containerSignatures();
// "ftyp boxes", "RIFF files", ...: the name of a kind in the counts.
const char* containerKindName(int kind);

// Bytes as text: "." for each byte that is not printable ASCII.
std::string printable(const unsigned char* bytes, size_t n);
// snprintf of a pattern with up to two unsigned long long values.
std::string formatLine(const char* pattern, unsigned long long a, unsigned long long b = 0);
// "TYPE box at START, size SIZE" (", past the end of the file" when it is).
std::string describeBox(const BoxHeader& box, uint64_t start, uint64_t fileSize);
// One line for a signature of `kind` found at `at`, or "" when what follows
// does not make it a real header.
std::string describeContainer(int fd, int kind, uint64_t at, uint64_t fileSize);

// The real headers of one container kind, gathered while the file streams by:
// the memory it takes is bounded (kListed lines), and so is the time, as at
// most kExamined signatures are looked at (a read each); those past that
// are only counted.
struct ContainerListing {
    std::string lines;  // the first kListed real headers, then "... N more" (finish)
    size_t found = 0;   // real headers among the examined places
    size_t unexamined = 0;
    static constexpr size_t kListed = 20;
    static constexpr size_t kExamined = 100000;

    void add(int fd, int kind, uint64_t at, uint64_t fileSize);
    // Appends the counts of what was not listed to `lines`.
    void finish();

private:
    size_t examined_ = 0;
};
ContainerListing listContainers(int fd, int kind, const std::vector<uint64_t>& places, uint64_t fileSize);

// The chain of boxes from the start of the file, as a reader would follow it:
// one describeBox line each, up to the first box that is not one (at most 1000).
struct BoxChain {
    std::string lines;
    uint64_t end = 0;  // where the chain stops (the file's size when it covers it)
};
BoxChain boxChain(int fd, uint64_t fileSize);

// ---------------------------------------------------------------- movie headers
// What parseStructure looks for: a "moov" box holding an "mvhd" box long enough
// for its version.
struct MovieHeader {
    uint64_t start = 0;  // of the moov box
    uint64_t size = 0;
    unsigned tracks = 0;
    bool cutOff = false;  // the box runs past the end of the file
};
// The movie headers among the places where "moov" was found (the type's offset).
std::vector<MovieHeader> movieHeaders(int fd, const std::vector<uint64_t>& moovPlaces, uint64_t fileSize);

}  // namespace toolkit
