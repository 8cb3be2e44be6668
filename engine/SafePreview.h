#pragma once
// Settings of the safe preview.
#include <QString>

namespace DefaultsKey {
// The movieprobe program to run, when not the one installed beside Kestrova.
inline const QString MovieprobePath = QStringLiteral("MovieprobePath");
}  // namespace DefaultsKey
