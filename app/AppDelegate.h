#pragma once
// The application: its launch, its documents and their windows, the Kestrova
// Folder, the answer to quitting, and the engine's application side.
#include "app/History.h"
#include "diskscan/DeepScan.h"
#include "engine/ApplicationInterface.h"
#include "window/Request.h"

#include <QDialog>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <functional>
#include <optional>


class AppDelegate : public QObject, public ApplicationInterface, public RequestHost {
    Q_OBJECT
public:
    // Becomes the shared application for as long as it lives.
    AppDelegate();
    ~AppDelegate() override;

    void applicationWillFinishLaunching();
    // The one-time notice about an old web engine (major version below `minimum`).
    void checkWebKit(int engineMajorVersion);
    static int webEngineMajorVersion();
    bool applicationShouldTerminate();

    // Opens a document for a path (none: an untitled document) and shows its window.
    Request* openDocument(const QString& path = {}) override;
    // For the disk scan: a slice or scan document, and an extracted clip to quote.
    Request* openDocumentWithContentsOfFile(const QString& path) override;
    Request* openClipForQuotation(const QString& path) override;
    // Finishes a slice or quotation document: it closes, and the scan goes on.
    void declareDocumentProcessed(MyController* controller) override;
    DeepScan* deepScan() override { return &deepScan_; }
    // The disk scan's state, as its engine sets it.
    void setDeepScanning(bool scanning) { deepScanning_ = scanning; }
    void setInProcess(bool inProcess) { inProcess_ = inProcess; }
    void setScanController(MyController* controller) override { scanController_ = controller; }
    QPoint attachSlice() const { return attachSlice_; }
    QDialog* startingPointWindow() const { return startingPointWindow_; }
    QSize standardWindowSize() const { return standardWindowSize_; }
    // Replaces quitting the process (tests keep their process).
    void setTerminateHandler(std::function<void(int)> handler) { terminateHandler_ = std::move(handler); }
    bool inProcess() const { return inProcess_; }
    // The program ends when its last document closes (the application, not the tests).
    void setQuitWhenLastDocumentCloses(bool quit) { quitWhenLastDocumentCloses_ = quit; }

    // RequestHost
    QString repairFolder() override { return repairFolder_; }
    void setRepairFolder(const QString& path) override;
    void applicationHasNewDocument() override;
    QPoint nextCascadePointForWindow(QWidget* window) override;
    QList<Request*> documents() override;
    void documentDidClose(Request* document) override;
    void requestQuit() override;
    void terminate(int status) override;

    int historyCount() override { return history_.historyCount(); }
    std::optional<QVariantMap> historyAtIndex(int index) override { return history_.historyAtIndex(index); }
    QVariantList allCases() override { return history_.allCases(); }
    bool addCaseToHistory(MyController* controller, const QVariantList& findings) override;
    bool removeFromHistory(const QList<int>& indexes) override;
    QString readableSize(qint64 bytes) override { return HistoryStore::readableSize(bytes); }
    QStringList machineInformation() override;
    int nextAvailableDiscriminator() override;
    void refreshHistoryFromFile() override;
    bool flushHistory() { return history_.flushHistory(); }

    // ApplicationInterface
    QThread* mainThread() override { return mainThread_; }
    void notifyEndOfProcessing(ControllerInterface* window) override;
    QString bestGuessTimeForBrand(const QString& brand, quint64 size) override;
    void reportMediaToDeepScan(const QString& media, const QString& slice, bool hasPreview, float location) override;
    std::optional<QVariantMap> brandWithName(const QString& brand) override;

private:
    void loadStartingPointWindow();
    void historyDidChange();

    QThread* mainThread_ = nullptr;
    bool inProcess_ = false;
    bool deepScanning_ = false;
    QPointer<QDialog> startingPointWindow_;
    QPointer<MyController> scanController_;  // the window of the disk scan, when one runs
    QPoint attachSlice_;
    QString repairFolder_;
    std::optional<QPoint> cascadePoint_;  // none: the next window places itself
    QSize standardWindowSize_;
    QList<QPointer<Request>> documents_;
    std::function<void(int)> terminateHandler_;
    bool quitWhenLastDocumentCloses_ = false;
    HistoryStore history_;
    DeepScan deepScan_;  // the one disk-scan session; ends before the windows it serves are gone
};
