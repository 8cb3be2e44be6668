#pragma once
// The document of one diagnosed item (a damaged file, a disk, a slice or a saved
// result) and what a document asks of the application that holds it.
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

#include "window/MyController.h"

class DeepScan;
class QWidget;

class Request;

// The application side of the documents (AppDelegate implements it).
class RequestHost {
public:
    virtual ~RequestHost() = default;
    virtual QString repairFolder() = 0;  // the Kestrova Folder; null when unset
    virtual void setRepairFolder(const QString& path) = 0;
    virtual void applicationHasNewDocument() = 0;
    // A new document and its window, for a path or none (File > New Window).
    virtual Request* openDocument(const QString& path = {}) = 0;
    virtual QPoint nextCascadePointForWindow(QWidget* window) = 0;
    virtual QList<Request*> documents() = 0;
    virtual void documentDidClose(Request* document) = 0;
    // Asks every document whether it may close; quits when all may.
    virtual void requestQuit() = 0;
    // Ends the application (after "Sorry, Kestrova cannot continue").
    virtual void terminate(int status) = 0;

    // The history of diagnosed items. Changes reach every window through
    // MyController::reloadHistory; false when "history.plist" could not be written.
    virtual int historyCount() { return 0; }
    virtual std::optional<QVariantMap> historyAtIndex(int) { return std::nullopt; }
    virtual QVariantList allCases() { return {}; }
    virtual bool addCaseToHistory(MyController*, const QVariantList&) { return true; }
    virtual bool removeFromHistory(const QList<int>&) { return true; }
    // Reads the file again, for what other instances recorded or removed.
    virtual void refreshHistoryFromFile() {}
    virtual QString readableSize(qint64 bytes) = 0;
    // What a repair request says of the computer: the operating system's version,
    // the hardware model and the processor family (empty or null when unknown).
    virtual QStringList machineInformation() { return {}; }
    // The smallest window number (1, 2, ...) no open document's window holds.
    virtual int nextAvailableDiscriminator() { return 1; }

    // The disk scan: the one engine of the application (none in a host without
    // one), the slice documents it opens and their end.
    virtual DeepScan* deepScan() { return nullptr; }
    virtual Request* openDocumentWithContentsOfFile(const QString&) { return nullptr; }
    virtual Request* openClipForQuotation(const QString&) { return nullptr; }
    virtual void declareDocumentProcessed(MyController*) {}
    virtual void setScanController(MyController*) {}
};

class Request : public QObject {
    Q_OBJECT
public:
    explicit Request(RequestHost* host, const QString& fileName = {}, QObject* parent = nullptr);
    ~Request() override;

    QString fileName() const { return fileName_; }
    void setFileName(const QString& path) { fileName_ = path; }
    QString forcedHints() const { return forcedHints_; }
    void setForcedHints(const QString& hints) { forcedHints_ = hints; }
    RequestHost* host() const { return host_; }

    // Always true: the window decides what to do with the path.
    bool readFromFile(const QString& path, const QString& type);
    // Builds the window, places it, shows it and hands it the file name.
    void makeWindowControllers();
    MyController* windowController() const { return controller_; }
    // Closes the window (after its activities ended) and then the document.
    void close();
    bool isClosing() const { return closing_; }

private:
    RequestHost* host_;
    QString fileName_;
    QString forcedHints_;
    QPointer<MyController> controller_;
    bool closing_ = false;
};
