#pragma once
// The file rules of everything that writes into a repair subfolder or reads what
// it finds there, without Qt, so that the bundle tools and movieprobe share them
// with the application:
// - a file that is written is made afresh: whatever stands at its name (a file,
//   a link, a FIFO) is unlinked, then the file is created with O_EXCL and
//   O_NOFOLLOW, so that no link planted at the name can redirect the write;
// - a file that is read is opened without blocking (a FIFO or a device never
//   hangs the open) and only used when it is a regular file;
// - a tree is deleted through directory descriptors, so that no folder swapped
//   for a link during the walk can redirect the deletes.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace fsutil {

// What a path names; links are followed unless `followLinks` is false.
enum class FileKind { Missing, Regular, Directory, Device, Special, Link };
FileKind kindOf(const char* path, bool followLinks = true);

// Creates `path` afresh for writing (O_WRONLY | O_CLOEXEC) with `mode` (less the
// umask). A folder at the name is never removed: the creation then fails.
// Answers the descriptor, or -1 with errno set.
int createFresh(const char* path, mode_t mode = 0600);

// Writes `data` into a temporary file beside `path` and renames it over `path`:
// readers see the old or the new content, never a part, and a link at `path`
// is replaced, not followed. `synced` also puts the content and the rename on
// the disk before answering (for a file that a power cut must not empty).
bool replaceFile(const char* path, const void* data, std::size_t size, mode_t mode = 0600, bool synced = false);

// Opens a regular file for reading without blocking on FIFOs or devices: the
// descriptor is in blocking mode again when answered. `followLinks` false also
// refuses a link at the name. -1 with errno set (EINVAL: not a regular file).
int openRegular(const char* path, bool followLinks = true);

// Opens an existing regular file, never through a link, for appending.
int openForAppend(const char* path);

// The whole of a regular file that is not a link, at most `limit` bytes, into
// `out` (a std::string or a QByteArray); false when it cannot be had. The buffer
// is sized from the file's length first, so that a picture of some megabytes is
// read in one buffer rather than regrown and copied along the way; a file that
// grows meanwhile is still read to its end.
template <typename Buffer>
bool readTrusted(const char* path, Buffer& out, std::size_t limit = 64u << 20)
{
    out.clear();
    const int fd = openRegular(path, false);
    if (fd < 0)
        return false;
    struct stat st {};
    // One byte more than the length, so that the end is seen without regrowing.
    std::size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? std::size_t(st.st_size) + 1 : 65536;
    size = std::min(size, limit);
    out.resize(decltype(out.size())(size));
    std::size_t filled = 0;
    bool ok = true;
    while (filled < limit) {
        if (filled == std::size_t(out.size()))
            out.resize(decltype(out.size())(std::min(limit, std::max<std::size_t>(filled * 2, 65536))));
        const ssize_t n = ::read(fd, out.data() + filled, std::size_t(out.size()) - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        filled += std::size_t(n);
    }
    ::close(fd);
    out.resize(decltype(out.size())(filled));
    return ok;
}

// Deletes `path` and, for a real folder, everything below it, on the folder
// descriptors; never follows a link and stays on the file system of `path`.
// Answers true when nothing is left.
bool removeTree(const char* path);

// Writes all of `data` (retrying on EINTR and short writes).
bool writeAll(int fd, const void* data, std::size_t size);

}  // namespace fsutil
