/*
 * A setting counts only when the compile-time switch is on, and then by its presence, whatever its
 * value.
 */
#include "window/DeveloperModes.h"

#include "platform/foundation/Defaults.h"

namespace developer {

bool modesBuilt()
{
#ifdef KESTROVA_DEVELOPER_MODES
    return true;
#else
    return false;
#endif
}

bool mode(const QString& key)
{
    return modesBuilt() && defaults::contains(key);
}

}  // namespace developer
