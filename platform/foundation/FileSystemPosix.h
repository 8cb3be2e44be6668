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
#include <cstddef>
#include <string>
#include <sys/types.h>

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
// is replaced, not followed.
bool replaceFile(const char* path, const void* data, std::size_t size, mode_t mode = 0600);

// Opens a regular file for reading without blocking on FIFOs or devices: the
// descriptor is in blocking mode again when answered. `followLinks` false also
// refuses a link at the name. -1 with errno set (EINVAL: not a regular file).
int openRegular(const char* path, bool followLinks = true);

// Opens an existing regular file, never through a link, for appending.
int openForAppend(const char* path);

// The whole of a regular file that is not a link, at most `limit` bytes; false
// when it cannot be had.
bool readTrusted(const char* path, std::string& out, std::size_t limit = 64u << 20);

// Deletes `path` and, for a real folder, everything below it, on the folder
// descriptors; never follows a link and stays on the file system of `path`.
// Answers true when nothing is left.
bool removeTree(const char* path);

// Writes all of `data` (retrying on EINTR and short writes).
bool writeAll(int fd, const void* data, std::size_t size);

}  // namespace fsutil
