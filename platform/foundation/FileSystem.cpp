#include "FileSystem.h"

#include <QFile>
#include <QTemporaryFile>

#include <ftw.h>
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

// Keeps going on a failure, so that as much as can be removed is removed.
int removeEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    if (type == FTW_DP)
        ::rmdir(path);
    else
        ::unlink(path);
    return 0;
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

std::optional<quint64> fileSize(const QString& path)
{
    struct stat st;
    if (!statOf(path, &st, true))
        return std::nullopt;
    return quint64(st.st_size);
}

bool removeTree(const QString& path)
{
    struct stat st;
    if (!statOf(path, &st, false))
        return true;  // nothing there
    const QByteArray p = QFile::encodeName(path);
    if (!S_ISDIR(st.st_mode))
        return ::unlink(p.constData()) == 0;
    // FTW_PHYS: links are entries, never followed; FTW_DEPTH: children first.
    ::nftw(p.constData(), removeEntry, 32, FTW_PHYS | FTW_DEPTH | FTW_MOUNT);
    return !statOf(path, &st, false);
}

std::optional<quint64> freeBytes(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    struct statvfs vfs;
    if (::statvfs(QFile::encodeName(path).constData(), &vfs) != 0)
        return std::nullopt;
    return quint64(vfs.f_bavail) * quint64(vfs.f_frsize);
}

bool isWritableFolder(const QString& path)
{
    if (!isDirectory(path))
        return false;
    QTemporaryFile probe(join(path, QStringLiteral(".kestrova-write-test-XXXXXX")));
    return probe.open();
}

}  // namespace fsutil
