#pragma once
// File-system helpers with the safety rules every stage relies on: no path is
// joined to an empty base, files are written afresh and read without blocking
// (FileSystemPosix.h), and deleting a tree never follows a symbolic link.
#include "platform/foundation/FileSystemPosix.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <optional>

namespace fsutil {

// base/name; a null string when base or name is empty (so that nothing is ever
// written relative to the working directory by accident).
QString join(const QString& base, const QString& name);

// The last path component ("" for "/" or ""), ignoring trailing slashes.
QString lastPathComponent(const QString& path);
// The name without its extension: "clip.MOV" -> "clip", "a.b.mov" -> "a.b",
// ".hidden" -> ".hidden", "...mov" -> "..".
QString deletingPathExtension(const QString& name);

// Following symbolic links, as reading the path would.
bool exists(const QString& path);
bool isDirectory(const QString& path);
// Not following a final symbolic link.
bool isRealDirectory(const QString& path);
// A real folder (not a link) owned by this process's user that no one else can
// write into: others never, the group only when it is the user's own group.
bool isOwnFolder(const QString& path);
// Size of the file a read of the path would see (links followed); nullopt when
// it cannot be had.
std::optional<quint64> fileSize(const QString& path);

// Deletes path and, for a real folder, everything below it. A symbolic link is
// removed as a link, at the top as below. Answers true when nothing is left.
bool removeTree(const QString& path);

FileKind kindOf(const QString& path, bool followLinks = true);
// The descriptor of `path` made afresh for writing, or -1 (see createFresh).
int createFresh(const QString& path, mode_t mode = 0600);
// `path` made afresh holding `data`.
bool writeFresh(const QString& path, const QByteArray& data, mode_t mode = 0600);
// `data` put in place of `path` at once, through a temporary file and a rename
// (put on the disk before answering when `synced`).
bool replaceFile(const QString& path, const QByteArray& data, mode_t mode = 0600, bool synced = false);
// A regular file opened for reading without blocking, or -1 (see openRegular).
int openRegular(const QString& path, bool followLinks = true);
// `file` opened for reading on openRegular's descriptor.
bool openRegular(QFile& file, const QString& path, bool followLinks = true);
// `data` appended to an existing regular file that is not a link.
bool appendTo(const QString& path, const QByteArray& data);
// The content of a file this program or its tools wrote: never through a link,
// never a FIFO or a device.
std::optional<QByteArray> readTrusted(const QString& path, std::size_t limit = 64u << 20);

// Free bytes for an unprivileged user on the file system holding path.
std::optional<quint64> freeBytes(const QString& path);

// True when the folder accepts a new file (tried with a temporary file that is
// removed at once; existing files are not touched).
bool isWritableFolder(const QString& path);

}  // namespace fsutil
