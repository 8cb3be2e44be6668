#pragma once
// What the bundle tools share: reading the damaged file (only ever for reading),
// big-endian fields, scratch files that never follow a link, and a scanner that
// streams a file once at disk speed looking for four-byte signatures.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace toolkit {

// Opens `path` read-only and answers its descriptor (and size), or -1 after
// printing why to standard error.
int openForReading(const char* path, uint64_t* size);

// The start of every tool: at least `arguments` arguments (the file first),
// then the file opened for reading. On failure prints why and answers -1 with
// the exit status in *status (2: wrong arguments, 1: the file cannot be read).
int openFileArgument(int argc, char** argv, int arguments, const char* usage, uint64_t* size, int* status);

// Reads up to n bytes at offset, retrying short reads; answers the count read
// (less than n only at the end of the file or on an error).
size_t readAt(int fd, void* buffer, size_t n, uint64_t offset);

// Writes all of `bytes`; false on an error.
bool writeAll(int fd, const void* bytes, size_t n);

// Creates `path` afresh for writing: an existing entry (a link included) is
// removed first, so nothing outside the folder is ever written through it.
int createFresh(const std::string& path);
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

    explicit SignatureScanner(std::vector<Signature> signatures);

    // onMatch(offset, index of the signature), in file order; onProgress(bytes
    // scanned so far) after each buffer. False when the file could not be read
    // to its end (what was scanned has been reported).
    bool scan(int fd, const std::function<void(uint64_t, int)>& onMatch,
              const std::function<void(uint64_t)>& onProgress = {});

private:
    void searchBlock(const unsigned char* data, size_t length, uint64_t base,
                     const std::function<void(uint64_t, int)>& onMatch) const;

    std::vector<Signature> signatures_;
};

}  // namespace toolkit
