#pragma once
// File-system helpers with the safety rules every stage relies on: no path is
// joined to an empty base, and deleting a tree never follows a symbolic link.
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
// Size of the file a read of the path would see (links followed); nullopt when
// it cannot be had.
std::optional<quint64> fileSize(const QString& path);

// Deletes path and, for a real folder, everything below it. A symbolic link is
// removed as a link, at the top as below. Answers true when nothing is left.
bool removeTree(const QString& path);

// Free bytes for an unprivileged user on the file system holding path.
std::optional<quint64> freeBytes(const QString& path);

// True when the folder accepts a new file (tried with a temporary file that is
// removed at once; existing files are not touched).
bool isWritableFolder(const QString& path);

}  // namespace fsutil
