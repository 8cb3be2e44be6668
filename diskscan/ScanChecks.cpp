/*
 * Decides whether the Kestrova Folder is in a place where a disk scan must not write, and answers
 * a refusal to show, or nothing when the folder will do. exposure() compares the folder with the
 * disk to be scanned, by path, by file system and by block device; systemFolder() compares it with
 * a fixed list of system folders and the user's cache.
 */
#include "diskscan/ScanChecks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

QString canonicalOrClean(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // A path that does not exist has no canonical form, so its cleaned absolute path stands in.
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : canonical;
}

bool liesWithin(const QString& path, const QString& folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return false;
    const QString p = canonicalOrClean(path);
    const QString f = canonicalOrClean(folder);
    // The root needs its own case, since adding a slash to it would give "//", which no clean path
    // begins with.
    return f == QLatin1String("/") || p == f || p.startsWith(f + QLatin1Char('/'));
}

std::optional<dev_t> fileSystemOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return st.st_dev;
}

// A mounted volume's folder: its file system is not its parent's.
bool isMountPoint(const QString& folder)
{
    const QString f = canonicalOrClean(folder);
    const auto here = fileSystemOf(f);
    const auto parent = fileSystemOf(QFileInfo(f).absolutePath());
    // The root is its own parent and would never differ from it. When either file system cannot be
    // read, the folder is not taken for a mount point.
    return f == QLatin1String("/") || (here && parent && *here != *parent);
}

// The whole disk that holds `path`'s file system, "" when that is no block device.
QString diskOfFileSystem(const QString& path)
{
    const auto dev = fileSystemOf(path);
    if (!dev)
        return {};
    // sysfs links each block device by its major and minor number; a file system without one, such
    // as tmpfs, has no link here.
    const QString link = QStringLiteral("/sys/dev/block/%1:%2").arg(major(*dev)).arg(minor(*dev));
    const QString target = QFileInfo(link).canonicalFilePath();
    if (target.isEmpty())
        return {};
    // A partition's folder lies inside that of its disk, so for ".../sda/sda1" the parent's name,
    // "sda", is the answer.
    if (QFileInfo::exists(target + QStringLiteral("/partition")))
        return QFileInfo(target).dir().dirName();
    return QFileInfo(target).fileName();
}

}  // namespace

namespace scanchecks {

std::optional<Refusal> exposure(const QString& kestrovaFolder, const QString& disk, const QString& device)
{
    // Every path lies within "/", so the path test would refuse any folder; for the root the
    // device test decides.
    const bool root = canonicalOrClean(disk) == QLatin1String("/");
    bool exposed = !root && liesWithin(kestrovaFolder, disk);
    if (!exposed && QFileInfo(disk).isDir() && isMountPoint(disk) && !root) {
        const auto k = fileSystemOf(kestrovaFolder), d = fileSystemOf(disk);
        // A file system that cannot be read counts as exposed, so doubt leads to a refusal.
        exposed = !k || !d || *k == *d;
    }
    if (!exposed && device.startsWith(QLatin1String("/dev/"))) {
        // Catches a folder on another partition of the scanned disk, which neither paths nor file
        // systems reveal.
        const QString folderDisk = diskOfFileSystem(kestrovaFolder);
        exposed = !folderDisk.isEmpty() && device == QStringLiteral("/dev/") + folderDisk;
    }
    if (!exposed)
        return std::nullopt;
    return Refusal{Refusal::Kind::Exposure, QStringLiteral("Disk would be exposed!"),
                       QStringLiteral("The Kestrova Folder cannot be located on the disk to analyze.\n\nPlease choose a "
                                      "Kestrova Folder on a different disk.\n(menu Utilites > Change Kestrova Folder)")};
}

std::optional<Refusal> systemFolder(const QString& kestrovaFolder, const QString& userCacheFolder)
{
    static const QStringList system = {QStringLiteral("/usr"),  QStringLiteral("/var"),  QStringLiteral("/etc"),
                                       QStringLiteral("/opt"),  QStringLiteral("/boot"), QStringLiteral("/srv"),
                                       QStringLiteral("/lib"),  QStringLiteral("/lib64"), QStringLiteral("/bin"),
                                       QStringLiteral("/sbin")};
    const QString k = QDir::cleanPath(QFileInfo(kestrovaFolder).absoluteFilePath());
    const auto inside = [&k](const QString& folder) {
        const QString f = QDir::cleanPath(folder);
        // The slash keeps "/usrdata" from counting as inside "/usr". An empty or root folder is
        // passed over, as it would match too much.
        return !f.isEmpty() && f != QLatin1String("/") && (k == f || k.startsWith(f + QLatin1Char('/')));
    };
    if (std::none_of(system.cbegin(), system.cend(), inside) && !(!userCacheFolder.isEmpty() && inside(userCacheFolder)))
        return std::nullopt;
    return Refusal{Refusal::Kind::Exposure, QStringLiteral("Please change Kestrova folder first!"),
                       QStringLiteral("SectorSift may use a lot of disk space. Please pick a new location with menu "
                                      "Utilites > Change Kestrova Folder.")};
}

}  // namespace scanchecks
