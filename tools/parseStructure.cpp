// parseStructure FILE TMPFOLDER
//
// Finds every QuickTime movie header in FILE, wherever it lies (pieces of
// several clips glued together by a recovery program included): a "moov" box
// that ends within the file and holds an "mvhd" box. Each one found prints one
// line beginning with "moov,mvhd"; other lines say what else was seen.
#include "ToolKit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct Movie {
    bool hasHeader = false;  // an "mvhd" box long enough for its version
    unsigned tracks = 0;
};

Movie inspectMovie(int fd, uint64_t start, const toolkit::BoxHeader& moov, uint64_t fileSize)
{
    Movie movie;
    const uint64_t end = std::min(start + moov.size, fileSize);
    uint64_t at = start + moov.header;
    for (int children = 0; at + 8 <= end && children < 10000; ++children) {
        const toolkit::BoxHeader child = toolkit::boxAt(fd, at, fileSize);
        if (!child.valid || child.size > end - at)
            break;
        if (std::memcmp(child.type, "mvhd", 4) == 0) {
            unsigned char version = 0xff;
            toolkit::readAt(fd, &version, 1, at + child.header);
            movie.hasHeader |= (version == 0 && child.size >= 108) || (version == 1 && child.size >= 120);
        } else if (std::memcmp(child.type, "trak", 4) == 0) {
            ++movie.tracks;
        }
        at += child.size;
    }
    return movie;
}

}  // namespace

int main(int argc, char** argv)
{
    uint64_t size = 0;
    int status = 0;
    const int fd = toolkit::openFileArgument(argc, argv, 2, "parseStructure FILE TMPFOLDER", &size, &status);
    if (fd < 0)
        return status;

    std::vector<uint64_t> candidates;
    const bool complete = toolkit::SignatureScanner({toolkit::signature("moov")})
                              .scan(fd, [&](uint64_t at, int) { candidates.push_back(at); });
    unsigned long long headers = 0;
    for (uint64_t typeAt : candidates) {
        if (typeAt < 4)
            continue;
        const uint64_t start = typeAt - 4;
        const toolkit::BoxHeader moov = toolkit::boxAt(fd, start, size);
        if (!moov.valid)
            continue;
        const Movie movie = inspectMovie(fd, start, moov, size);
        if (!movie.hasHeader)
            continue;
        if (moov.size > size - start) {
            std::printf("moov at %llu holds a movie header but is cut off by the end of the file\n",
                        (unsigned long long)start);
            continue;
        }
        ++headers;
        std::printf("moov,mvhd at %llu, size %llu, %u tracks\n", (unsigned long long)start,
                    (unsigned long long)moov.size, movie.tracks);
    }
    std::printf("movie headers found: %llu\n", headers);
    if (!complete)
        std::printf("the file could not be read to its end\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
