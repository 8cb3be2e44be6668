#pragma once
// What the analysis engine asks of the application: the interface thread, the
// end-of-processing handshake, the brand catalogue and the disk-map reports.
#include <QString>
#include <QThread>
#include <QVariantMap>
#include <optional>

class ControllerInterface;

class ApplicationInterface {
public:
    virtual ~ApplicationInterface() = default;

    // The one application object of this process (null before one exists).
    static ApplicationInterface* shared();
    static void setShared(ApplicationInterface* app);

    virtual QThread* mainThread() = 0;
    // Queued to the interface thread, the analysis thread waiting for it.
    virtual void notifyEndOfProcessing(ControllerInterface* window) = 0;
    virtual QString bestGuessTimeForBrand(const QString& brand, quint64 size) = 0;
    virtual void reportMediaToDeepScan(const QString& media, const QString& slice, bool hasPreview,
                                       float location) = 0;
    // The brand record of that name, or nullopt when the catalogue has none.
    virtual std::optional<QVariantMap> brandWithName(const QString& brand) = 0;
};
