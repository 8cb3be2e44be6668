/*
 * Defines the logging category that the header declares, under the name "kestrova".
 */
#include "platform/foundation/Log.h"

Q_LOGGING_CATEGORY(kestrovaLog, "kestrova")
