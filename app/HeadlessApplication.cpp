#include "HeadlessApplication.h"

#include "BrandCatalogue.h"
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

QString HeadlessApplication::bestGuessTimeForBrand(const QString& brand, quint64 size)
{
    return BrandCatalogue::bestGuessTimeForBrand(brand, size);
}

void HeadlessApplication::reportMediaToDeepScan(const QString&, const QString&, bool, float)
{
    // No disk scan runs headless.
}

std::optional<QVariantMap> HeadlessApplication::brandWithName(const QString& brand)
{
    return BrandCatalogue::brandWithName(brand);
}
