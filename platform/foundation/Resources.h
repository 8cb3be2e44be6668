#pragma once
// Lookup of the resources and tools that ship with Kestrova, in the installed
// layout: bin/, libexec/kestrova/, share/kestrova/.
#include <QString>

namespace resources {
// share/kestrova of this installation (or of the build folder the program runs from).
QString shareDirectory();
// libexec/kestrova: the bundle tools and movieprobe.
QString libexecDirectory();
// share/kestrova/[folder/]name.type when it exists, else a null string.
// `type` may be empty for a resource without extension (a folder, a script).
QString pathForResource(const QString& name, const QString& type, const QString& folder = {});
// Text of a resource read as UTF-8; null when missing.
QString textOfResource(const QString& name, const QString& type, const QString& folder = {});
// Path of a bundle tool in libexec/kestrova (null when missing).
QString toolPath(const QString& name);
}  // namespace resources
