/*
 * Holds the process-wide application pointer in an atomic, so threads can read or replace it
 * without a lock; the pointed-to object is not owned here.
 */
#include "engine/ApplicationInterface.h"

#include <atomic>

namespace {
std::atomic<ApplicationInterface*> theApplication{nullptr};
}

ApplicationInterface* ApplicationInterface::shared()
{
    return theApplication.load();
}

void ApplicationInterface::setShared(ApplicationInterface* app)
{
    theApplication.store(app);
}
