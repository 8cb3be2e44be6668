#pragma once
// The Kestrova Folder (the working folder that holds the history and one repair
// subfolder per diagnosed item) and the checks made before a diagnostic starts.
#include "platform/foundation/Refusal.h"

#include <QString>
#include <optional>
#include <variant>

namespace kestrovaFolder {

constexpr quint64 kMinimumFreeBytes = 300000000;

// ~/.local/share/Kestrova
QString defaultPath();

// The folder to work in: `explicitFolder` when given, else the "KestrovaFolder"
// setting, else the default place. A folder named explicitly or by the setting
// must exist; the default one is made when missing. The folder must take new
// files without any harm to a history file already there, and no one else may
// write into it unless it has the sticky bit.
OrRefusal<QString> resolve(const QString& explicitFolder);

// At least 300,000,000 bytes free in the folder's file system.
bool hasEnoughFreeSpace(quint64 freeBytes);
std::optional<Refusal> checkFreeSpace(const QString& folder);

// A repair subfolder whose pages may run scripts and reach the window: a plain
// child of the Kestrova Folder `folder` that is a private folder of the user's
// own (as repairSubfolder makes it), in a Kestrova Folder that no one else can
// write into or that has the sticky bit. Links are followed to where they lead.
bool isTrustedRepairSubfolder(const QString& folder, const QString& sub);

// The repair subfolder of an item: <folder>/<item name without extension>, with
// an "upload-tmp" folder made anew inside. Null when it cannot be had; `why`
// then says so. Its name must be a plain child of the folder.
QString repairSubfolder(const QString& folder, const QString& item, Refusal* why = nullptr);

// No repair subfolder for an item: its name is taken by something else, or it
// cannot be made.
Refusal conflictingNames(bool nameUsed);

}  // namespace kestrovaFolder
