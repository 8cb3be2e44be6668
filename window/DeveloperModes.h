#pragma once
// The developer modes ("Tinker": a stop shows the preview pane at once and keeps
// the stopped engine; "lTinker": the same for a disk scan) exist only in builds
// configured with -DKESTROVA_DEVELOPER_MODES=ON. In any other build their
// settings are ignored, whoever sets them.
#include <QString>

namespace developer {

// Whether this build carries the developer modes.
bool modesBuilt();
// True when the modes are built and the setting `key` ("Tinker", "lTinker") is present.
bool mode(const QString& key);

}  // namespace developer
