#include "HeadlessApplication.h"

#include "HeadlessController.h"

#include <QCoreApplication>

HeadlessApplication::HeadlessApplication()
{
    ApplicationInterface::setShared(this);
}

HeadlessApplication::~HeadlessApplication()
{
    if (ApplicationInterface::shared() == this)
        ApplicationInterface::setShared(nullptr);
}

QThread* HeadlessApplication::mainThread()
{
    return QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr;
}

void HeadlessApplication::notifyEndOfProcessing(ControllerInterface* window)
{
    if (auto* headless = dynamic_cast<HeadlessController*>(window))
        headless->setEndOfProcessingNotified();
}

QString HeadlessApplication::bestGuessTimeForBrand(const QString&, quint64)
{
    return {};  // no brand catalogue yet
}

void HeadlessApplication::reportMediaToDeepScan(const QString&, const QString&, bool, float)
{
    // No disk scan runs headless.
}

std::optional<QVariantMap> HeadlessApplication::brandWithName(const QString&)
{
    return std::nullopt;
}
