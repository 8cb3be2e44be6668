#include "platform/foundation/FileSystemPosix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace fsutil {

namespace {

// Deeper than any folder a diagnostic makes; each level holds one descriptor.
constexpr int kMaxTreeDepth = 256;

int retryOpen(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The folder holding `path` ("." for a bare name); `path` has no trailing slash.
std::string parentFolder(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Blocking mode again, once the descriptor is known to be a regular file.
int checkedRegular(int fd)
{
    struct stat st {};
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The process's umask without changing it (umask(2) would, for a moment, for
// every thread).
mode_t processUmask()
{
    static const mode_t mask = [] {
        mode_t m = 022;
        if (FILE* f = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, f))
                if (std::strncmp(line, "Umask:", 6) == 0) {
                    m = mode_t(std::strtoul(line + 6, nullptr, 8));
                    break;
                }
            std::fclose(f);
        }
        return m;
    }();
    return mask;
}

bool removeAt(int parentFd, const char* name, dev_t device, int depth);

bool emptyFolder(int folderFd, dev_t device, int depth)
{
    const int listFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(dir);
    bool ok = true;
    // Keeps going on a failure, so that as much as can be removed is removed.
    for (const std::string& n : names)
        ok = removeAt(folderFd, n.c_str(), device, depth) && ok;
    return ok;
}

bool removeAt(int parentFd, const char* name, dev_t device, int depth)
{
    struct stat st {};
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
    if (st.st_dev != device || depth >= kMaxTreeDepth)
        return false;
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Swapped for a link or a file since the look: the entry itself goes.
        if (errno == ELOOP || errno == ENOTDIR)
            return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
        return false;
    }
    struct stat opened {};
    bool ok = ::fstat(fd, &opened) == 0 && opened.st_dev == device && emptyFolder(fd, device, depth + 1);
    ::close(fd);
    ok = (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
    return ok;
}

}  // namespace

FileKind kindOf(const char* path, bool followLinks)
{
    struct stat st {};
    if (!path || !*path || (followLinks ? ::stat(path, &st) : ::lstat(path, &st)) != 0)
        return FileKind::Missing;
    if (S_ISREG(st.st_mode))
        return FileKind::Regular;
    if (S_ISDIR(st.st_mode))
        return FileKind::Directory;
    if (S_ISLNK(st.st_mode))
        return FileKind::Link;
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
        return FileKind::Device;
    return FileKind::Special;
}

int createFresh(const char* path, mode_t mode)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    // A name taken again between the unlink and the creation is tried again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = retryOpen(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        if (::unlink(path) != 0 && errno != ENOENT)
            return -1;  // a folder (EISDIR) stays
    }
    errno = EEXIST;
    return -1;
}

bool writeAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

bool replaceFile(const char* path, const void* data, std::size_t size, mode_t mode, bool synced)
{
    if (!path || !*path)
        return false;
    std::string temporary = std::string(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode & 07777 & ~processUmask()) == 0 && writeAll(fd, data, size);
    // The content first: a rename that reaches the disk before it leaves an empty file.
    ok = ok && (!synced || ::fsync(fd) == 0);
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself, where the file system can sync a folder (not all can:
    // the new content is in place either way).
    if (synced) {
        const int folderFd = retryOpen(parentFolder(temporary).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd >= 0) {
            (void)::fsync(folderFd);
            ::close(folderFd);
        }
    }
    return true;
}

int openRegular(const char* path, bool followLinks)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    return checkedRegular(retryOpen(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
}

int openForAppend(const char* path)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    return checkedRegular(retryOpen(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
}

bool removeTree(const char* path)
{
    if (!path || !*path)
        return true;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return errno == ENOENT;
    const std::size_t slash = p.rfind('/');
    const std::string parent = parentFolder(p);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return false;
    const int parentFd = retryOpen(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        return false;
    const bool ok = removeAt(parentFd, name.c_str(), st.st_dev, 0);
    ::close(parentFd);
    return ok;
}

}  // namespace fsutil
