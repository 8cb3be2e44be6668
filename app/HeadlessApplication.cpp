/*
 * Serves a diagnostic's application callbacks without windows, passing brand questions to the
 * catalogue, media reports to the current deep scan and the end of processing to the controller.
 */
#include "app/HeadlessApplication.h"

#include "diskscan/DeepScan.h"
#include "engine/BrandCatalogue.h"
#include "engine/HeadlessController.h"

#include <QCoreApplication>

HeadlessApplication::HeadlessApplication()
{
    ApplicationInterface::setShared(this);
}

HeadlessApplication::~HeadlessApplication()
{
    // A later instance may have taken the shared place; clearing it then would cut that one off.
    if (ApplicationInterface::shared() == this)
        ApplicationInterface::setShared(nullptr);
}

QThread* HeadlessApplication::mainThread()
{
    // Null while no QCoreApplication exists.
    return QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr;
}

void HeadlessApplication::notifyEndOfProcessing(ControllerInterface* window)
{
    // A null window or another kind of controller is ignored.
    if (auto* headless = dynamic_cast<HeadlessController*>(window))
        headless->setEndOfProcessingNotified();
}

QString HeadlessApplication::bestGuessTimeForBrand(const QString& brand, quint64 size)
{
    return BrandCatalogue::bestGuessTimeForBrand(brand, size);
}

void HeadlessApplication::reportMediaToDeepScan(const QString& media, const QString& slice, bool hasPreview,
                                                float location)
{
    // Without a current scan the report is dropped. The scan is not owned: reset the pointer
    // before it dies.
    if (deepScan_)
        deepScan_->reportMediaToDeepScan(media, slice, hasPreview, location);
}

std::optional<QVariantMap> HeadlessApplication::brandWithName(const QString& brand)
{
    return BrandCatalogue::brandWithName(brand);
}
