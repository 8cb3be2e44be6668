#pragma once
// The checks of a Kestrova Folder before a disk is scanned, the same for the
// window and the command line: the folder must not lie on the disk to scan (the
// scan would write over what it reads), and not in a place the system keeps for
// itself (a scan may fill it).
#include "diskscan/DeepScan.h"

#include <optional>

namespace scanchecks {

// "Disk would be exposed!" when `kestrovaFolder` lies inside `disk` (a folder or
// an image's path; the root folder "/" excepted, whose volumes are other disks),
// on the volume mounted at `disk`, or, once the disk's `device` is known, on a
// file system of that device.
std::optional<Refusal> exposure(const QString& kestrovaFolder, const QString& disk, const QString& device = {});

// "Please change Kestrova folder first!" for a folder among the system's own
// (/usr, /var, /etc, /opt, /boot, /srv and the library folders) or in the user's
// cache, which cleaners may empty while a scan writes there.
std::optional<Refusal> systemFolder(const QString& kestrovaFolder, const QString& userCacheFolder);

}  // namespace scanchecks
