#pragma once
#include <QByteArray>
#include <QList>
#include <functional>

// `kestrova scan [--folder DIR] [--resolution 0..3] [--json] DISK`: the disk scan
// of a whole-disk block device, a mounted volume or a disk image, headless; prints
// the disk-scan report and the disk map. Answers 0 when the scan completed, 1 when
// it ended on an error, 2 for a refusal or a usage error, 130 when stopped with Ctrl-C.
// `ready` is called once the arguments are understood (not for --help or a usage
// error), before any work.
int runScanCommand(const QList<QByteArray>& arguments, const std::function<void()>& ready = {});
// The usage text, as --help prints it.
const char* scanUsage();
