// extractOptimalSample FILE SAMPLESIZE MIDDLE END TAIL
//
// Writes the file "extract" into the working folder: SAMPLESIZE bytes of FILE
// from offset MIDDLE, followed by TAIL bytes from offset END. A middle piece
// that would run past the end of the file is moved back so that it ends with
// the file (so MIDDLE = SAMPLESIZE = the file's size takes the whole file);
// the tail is cut at the end of the file. Standard output describes the sample.
#include "tools/ToolKit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Control characters would break the description into false lines.
std::string printablePath(const char* path)
{
    std::string out(path);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

// In the kernel where it can (no copy through this process, and on file systems
// that share extents no copy at all); through the buffer where it cannot, e.g.
// across file systems on older kernels.
bool copyRange(int from, int to, uint64_t offset, uint64_t length, unsigned char* buffer, size_t bufferSize)
{
    bool inKernel = true;
    while (length > 0) {
        const size_t want = size_t(std::min<uint64_t>(bufferSize, length));
        size_t got = 0;
        if (inKernel) {
            loff_t at = loff_t(offset);
            const ssize_t n = ::copy_file_range(from, &at, to, nullptr, want, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                inKernel = false;
                continue;
            }
            if (n <= 0)
                return false;  // a read error, or the file ended early
            got = size_t(n);
        } else {
            got = toolkit::readAt(from, buffer, want, offset);
            if (got == 0 || !toolkit::writeAll(to, buffer, got))
                return false;
        }
        offset += got;
        length -= got;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* usage = "extractOptimalSample FILE SAMPLESIZE MIDDLE END TAIL";
    uint64_t size = 0, sampleSize = 0, middle = 0, end = 0, tail = 0;
    int status = 0;
    const int fd = toolkit::openFileArgument(argc, argv, 5, usage, &size, &status);
    if (fd < 0)
        return status;
    if (!toolkit::parseUnsigned(argv[2], &sampleSize) || !toolkit::parseUnsigned(argv[3], &middle) ||
        !toolkit::parseUnsigned(argv[4], &end) || !toolkit::parseUnsigned(argv[5], &tail)) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }

    const uint64_t pieceLength = std::min(sampleSize, size);
    const uint64_t pieceStart = std::min(middle, size - pieceLength);
    const uint64_t tailStart = std::min(end, size);
    const uint64_t tailLength = std::min(tail, size - tailStart);

    struct stat source {};
    ::fstat(fd, &source);
    const int out = toolkit::createFresh("extract", source.st_mode);
    if (out < 0) {
        std::perror("cannot create the sample file");
        return 1;
    }
    constexpr size_t kBuffer = 4 << 20;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBuffer]);
    const bool ok = copyRange(fd, out, pieceStart, pieceLength, buffer.get(), kBuffer) &&
                    copyRange(fd, out, tailStart, tailLength, buffer.get(), kBuffer);
    const bool closed = ::close(out) == 0;
    ::close(fd);

    std::printf("sample of %s (%llu bytes)\n", printablePath(argv[1]).c_str(), (unsigned long long)size);
    std::printf("middle: %llu bytes from offset %llu\n", (unsigned long long)pieceLength,
                (unsigned long long)pieceStart);
    std::printf("end: %llu bytes from offset %llu\n", (unsigned long long)tailLength, (unsigned long long)tailStart);
    std::printf("extract: %llu bytes%s\n", (unsigned long long)(pieceLength + tailLength),
                ok && closed ? "" : " (incomplete: the file could not be read or the sample written)");
    std::fflush(stdout);
    return ok && closed ? 0 : 1;
}
