/*
 * Answers questions about paths and reads, writes and deletes files for callers that hold Qt
 * strings. A path is turned into bytes with QFile::encodeName and then goes to a system call or to
 * the overload of the same job in FileSystemPosix.h, which does the careful opening and deleting.
 * Checks of existence, kind, owner and size share statOf, whose follow flag decides whether a
 * final link is looked through or judged itself. No state is kept between calls, so an answer
 * describes the path only at the moment of asking.
 */
#include "platform/foundation/FileSystem.h"

#include <QFile>
#include <QTemporaryFile>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fsutil {

QString join(const QString& base, const QString& name)
{
    if (base.isEmpty() || name.isEmpty())
        return {};
    if (base.endsWith(QLatin1Char('/')))
        return base + name;
    return base + QLatin1Char('/') + name;
}

QString lastPathComponent(const QString& path)
{
    QString p = path;
    // The size test keeps a lone "/" from being chopped to nothing: "/a/b//" becomes "/a/b" and
    // answers "b", while "///" ends as "/" and answers a null string.
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (p == QLatin1String("/"))
        return {};
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? p : p.mid(slash + 1);
}

QString deletingPathExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Index 0 is a leading dot and -1 is no dot at all; both keep the name whole.
    return dot > 0 ? name.left(dot) : name;
}

namespace {
bool statOf(const QString& path, struct stat* st, bool follow)
{
    if (path.isEmpty())
        return false;
    const QByteArray p = QFile::encodeName(path);
    return (follow ? ::stat(p.constData(), st) : ::lstat(p.constData(), st)) == 0;
}
}  // namespace

bool exists(const QString& path)
{
    struct stat st;
    return statOf(path, &st, true);
}

bool isDirectory(const QString& path)
{
    struct stat st;
    return statOf(path, &st, true) && S_ISDIR(st.st_mode);
}

bool isRealDirectory(const QString& path)
{
    struct stat st;
    return statOf(path, &st, false) && S_ISDIR(st.st_mode);
}

bool isOwnFolder(const QString& path)
{
    struct stat st;
    // lstat is used, so a link to the user's own folder is refused too.
    if (!statOf(path, &st, false) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // Mode 0755 passes, 0775 passes only when the folder's group is the process's effective group,
    // and 0777 fails.
    return !(st.st_mode & S_IWOTH) && (!(st.st_mode & S_IWGRP) || st.st_gid == ::getegid());
}

std::optional<quint64> fileSize(const QString& path)
{
    struct stat st;
    if (!statOf(path, &st, true))
        return std::nullopt;
    return quint64(st.st_size);
}

bool removeTree(const QString& path)
{
    return path.isEmpty() || removeTree(QFile::encodeName(path).constData());
}

FileKind kindOf(const QString& path, bool followLinks)
{
    return kindOf(QFile::encodeName(path).constData(), followLinks);
}

int createFresh(const QString& path, mode_t mode)
{
    return createFresh(QFile::encodeName(path).constData(), mode);
}

bool writeFresh(const QString& path, const QByteArray& data, mode_t mode)
{
    const int fd = createFresh(path, mode);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, data.constData(), std::size_t(data.size()));
    // The close stands first so that it runs even after a failed write; its own error also counts
    // as a failure.
    return ::close(fd) == 0 && ok;
}

bool replaceFile(const QString& path, const QByteArray& data, mode_t mode, bool synced)
{
    return !path.isEmpty() &&
           replaceFile(QFile::encodeName(path).constData(), data.constData(), std::size_t(data.size()), mode, synced);
}

int openRegular(const QString& path, bool followLinks)
{
    return openRegular(QFile::encodeName(path).constData(), followLinks);
}

bool openRegular(QFile& file, const QString& path, bool followLinks)
{
    const int fd = openRegular(path, followLinks);
    if (fd < 0)
        return false;
    // `file` owns the descriptor only once this open succeeds; until then closing it is this
    // function's job.
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    return false;
}

bool appendTo(const QString& path, const QByteArray& data)
{
    // Nothing is created here: a missing file makes the append fail.
    const int fd = openForAppend(QFile::encodeName(path).constData());
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, data.constData(), std::size_t(data.size()));
    return ::close(fd) == 0 && ok;
}

std::optional<QByteArray> readTrusted(const QString& path, std::size_t limit)
{
    // Straight into the answer: a picture is megabytes.
    QByteArray bytes;
    // A file longer than `limit` answers with its first `limit` bytes, not with nullopt.
    if (!readTrusted(QFile::encodeName(path).constData(), bytes, limit))
        return std::nullopt;
    return bytes;
}

std::optional<quint64> freeBytes(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    struct statvfs vfs;
    if (::statvfs(QFile::encodeName(path).constData(), &vfs) != 0)
        return std::nullopt;
    // Both factors are widened before multiplying: 2,000,000 blocks of 4096 bytes are
    // 8,192,000,000, more than 32 bits hold.
    return quint64(vfs.f_bavail) * quint64(vfs.f_frsize);
}

bool isWritableFolder(const QString& path)
{
    if (!isDirectory(path))
        return false;
    // Creating a file also finds a read-only mount, which mode bits would not show; the destructor
    // removes the probe.
    QTemporaryFile probe(join(path, QStringLiteral(".kestrova-write-test-XXXXXX")));
    return probe.open();
}

}  // namespace fsutil
