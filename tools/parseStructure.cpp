// parseStructure FILE TMPFOLDER
//
// Finds every QuickTime movie header in FILE, wherever it lies (pieces of
// several clips glued together by a recovery program included): a "moov" box
// that ends within the file and holds an "mvhd" box. Each one found prints one
// line beginning with "moov,mvhd"; other lines say what else was seen.
#include "tools/ToolKit.h"

#include <cstdio>
#include <vector>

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
    for (const toolkit::MovieHeader& movie : toolkit::movieHeaders(fd, candidates, size)) {
        if (movie.cutOff) {
            std::printf("moov at %llu holds a movie header but is cut off by the end of the file\n",
                        (unsigned long long)movie.start);
            continue;
        }
        ++headers;
        std::printf("moov,mvhd at %llu, size %llu, %u tracks\n", (unsigned long long)movie.start,
                    (unsigned long long)movie.size, movie.tracks);
    }
    std::printf("movie headers found: %llu\n", headers);
    if (!complete)
        std::printf("the file could not be read to its end\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
