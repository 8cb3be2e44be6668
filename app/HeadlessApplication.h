#pragma once
// The application side of a diagnostic run without windows (command line, tests).
#include "engine/ApplicationInterface.h"

class DeepScan;

class HeadlessApplication : public ApplicationInterface {
public:
    // Becomes the shared application for as long as it lives.
    HeadlessApplication();
    ~HeadlessApplication() override;

    QThread* mainThread() override;
    void notifyEndOfProcessing(ControllerInterface* window) override;
    QString bestGuessTimeForBrand(const QString& brand, quint64 size) override;
    void reportMediaToDeepScan(const QString& media, const QString& slice, bool hasPreview, float location) override;
    std::optional<QVariantMap> brandWithName(const QString& brand) override;

    // The disk scan whose slices are diagnosed now (null: none).
    void setDeepScan(DeepScan* scan) { deepScan_ = scan; }

private:
    DeepScan* deepScan_ = nullptr;
};
