/*
 * Decides which folder the program works in, whether it is fit for use, and where the files for
 * one item go inside it. resolve() takes the caller's folder, the stored setting or the default,
 * in that order, and answers an absolute path or a Refusal whose title and text are ready to show.
 * repairSubfolder() makes or reuses a private folder named after the item, and
 * isTrustedRepairSubfolder() judges an existing one by similar ownership rules. Nothing is
 * remembered between calls: the disk is looked at afresh.
 */
#include "platform/foundation/KestrovaFolder.h"
#include "platform/foundation/Log.h"

#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

namespace kestrovaFolder {

namespace {

Refusal unavailable(const QString& folder)
{
    QString message = QStringLiteral(
        "Kestrova cannot operate in Kestrova folder:\n%@\n\n Please make it available and writeable, or do... "
        "Utilities>Change Kestrova Folder.");
    return {Refusal::Kind::Folder, QStringLiteral("Kestrova folder not available!"),
            message.replace(QStringLiteral("%@"), folder)};
}

Refusal cannotContinue(const QString& message)
{
    return {Refusal::Kind::Folder, QStringLiteral("Sorry, Kestrova cannot continue"), message};
}

}  // namespace

// `nameUsed` is true when something unsuitable already stands at the name, false when the name is
// unusable or a folder could not be made.
Refusal conflictingNames(bool nameUsed)
{
    return {Refusal::Kind::Folder, QStringLiteral("Conflicting names. Aborted"),
            nameUsed ? QStringLiteral("Cannot create a folder to repair this file as the name is already used. "
                                      "Please change the Kestrova Folder in main window and retry.")
                     : QStringLiteral("Cannot create a folder to repair this file. Please change the Kestrova "
                                      "Folder in main window and retry.")};
}

namespace {

// Others can make entries in a sticky folder, but cannot rename or remove ours.
bool isGuardedFolder(const QString& canonical)
{
    struct stat st {};
    // isOwnFolder does not follow a final link, so the path must be canonical already; otherwise a
    // link to the user's own folder would fail here.
    if (fsutil::isOwnFolder(canonical))
        return true;
    // A shared folder of mode 1777 passes by its sticky bit, one of mode 0777 does not.
    return ::stat(QFile::encodeName(canonical).constData(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
}

}  // namespace

QString defaultPath()
{
    return QDir::homePath() + QStringLiteral("/.local/share/Kestrova");
}

OrRefusal<QString> resolve(const QString& explicitFolder)
{
    QString folder = explicitFolder.isEmpty() ? defaults::stringForKey(DefaultsKey::KestrovaFolder) : explicitFolder;
    // Only the default folder is created on demand. A folder that was passed in or stored and is
    // now missing, such as one on an unmounted disk, is refused further down instead of being made
    // anew.
    if (folder.isEmpty()) {
        folder = defaultPath();
        const QString parent = QFileInfo(folder).absolutePath();
        if (!fsutil::isDirectory(parent) && !QDir().mkpath(parent))
            return cannotContinue(QStringLiteral("Could not create the Kestrova Folder"));
        if (!fsutil::isDirectory(folder) && !QDir().mkdir(folder))
            return cannotContinue(QStringLiteral("Could not create the Kestrova Folder!"));
    }
    // A relative folder is fixed to the current working directory here, so that later joins and
    // messages use the full path.
    folder = QDir(folder).absolutePath();
    if (!fsutil::isDirectory(folder))
        return unavailable(folder);
    const QString history = fsutil::join(folder, QStringLiteral("history.plist"));
    // The folder is tried by really creating a file. A missing history.plist is fine, but one that
    // exists and is read-only refuses the whole folder.
    if (!fsutil::isWritableFolder(folder) || (QFile::exists(history) && !QFileInfo(history).isWritable()))
        return cannotContinue(QStringLiteral("No write permission in this folder!"));
    // Another local user could plant result pages or replace repair subfolders in it.
    if (!isGuardedFolder(QFileInfo(folder).canonicalFilePath()))
        return cannotContinue(QStringLiteral(
            "Other users can write into this folder!\n\nPlease choose a Kestrova Folder that only you can write "
            "into, or give this one the sticky bit (chmod +t)."));
    // The absolute path, not the canonical one: a folder chosen through a link keeps the name the
    // user gave it.
    return folder;
}

bool hasEnoughFreeSpace(quint64 freeBytes)
{
    // Exactly kMinimumFreeBytes is still enough.
    return freeBytes >= kMinimumFreeBytes;
}

std::optional<Refusal> checkFreeSpace(const QString& folder)
{
    const std::optional<quint64> free = fsutil::freeBytes(folder);
    // Free space that cannot be read is reported as an unavailable folder, not as a full disk.
    if (!free)
        return unavailable(folder);
    if (!hasEnoughFreeSpace(*free))
        return Refusal{Refusal::Kind::Space, QStringLiteral("Not enough disk space!"),
                       QStringLiteral("A minimun of 300 MB of disk space is needed for Kestrova to operate. This "
                                      "space must be available in the volume of the specified Kestrova Folder.\n\n"
                                      "Please free some space or change it with Utilities>Change Kestrova Folder.")};
    return std::nullopt;
}

bool isTrustedRepairSubfolder(const QString& folder, const QString& sub)
{
    const QString k = folder.isEmpty() ? QString() : QFileInfo(folder).canonicalFilePath();
    const QString s = sub.isEmpty() ? QString() : QFileInfo(sub).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so missing folders stop here.
    // Only a direct child passes: for /k, /k/clip is accepted, but /k/clip/upload-tmp is not, nor
    // is a link in /k that leads to /tmp/x.
    if (k.isEmpty() || s.isEmpty() || s == k || QFileInfo(s).absolutePath() != k)
        return false;
    return fsutil::isOwnFolder(s) && isGuardedFolder(k);
}

QString repairSubfolder(const QString& folder, const QString& item, Refusal* why)
{
    // "/videos/clip.MOV" gives "clip". Items that differ only in extension or in their own folder
    // therefore share one subfolder.
    const QString name = fsutil::deletingPathExtension(fsutil::lastPathComponent(item));
    // "...mov" would name the parent; a plain child of the folder or nothing.
    if (folder.isEmpty() || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('/'))) {
        if (why)
            *why = conflictingNames(false);
        return {};
    }
    const QString sub = fsutil::join(folder, name);
    const QString upload = fsutil::join(sub, QStringLiteral("upload-tmp"));
    // Only the user may write into the folder the diagnostic writes into, or
    // another local user could plant links and FIFOs in it.
    const QByteArray subPath = QFile::encodeName(sub);
    // An existing entry is let through for now, whatever it is; the ownership check that follows
    // judges old and new alike. Checking before the mkdir would leave a gap in which the entry
    // could change.
    if (::mkdir(subPath.constData(), 0700) != 0 && errno != EEXIST) {
        qCWarning(kestrovaLog, "Error creating repair subfolder");
        if (why)
            *why = conflictingNames(false);
        return {};
    }
    // A link at the name is refused even when it leads to a folder of this user.
    if (!fsutil::isOwnFolder(sub)) {
        qCWarning(kestrovaLog, "Repair subfolder already exists, but is not a private folder of this user");
        if (why)
            *why = conflictingNames(true);
        return {};
    }
    if (fsutil::isRealDirectory(upload))
        return sub;  // a folder already in use keeps its repair request
    // Clears a file or link standing at the name. The result needs no check: if anything is left,
    // the mkdir below fails and the caller gets a refusal.
    fsutil::removeTree(upload);
    if (::mkdir(QFile::encodeName(upload).constData(), 0700) == 0)
        return sub;
    qCWarning(kestrovaLog, "Error creating repair subfolder");
    if (why)
        *why = conflictingNames(false);
    return {};
}

}  // namespace kestrovaFolder
