#pragma once
// The repair request of one window: the quote form and its answer, the second
// forms, and the upload on a thread of its own. It hangs on the window as a
// child object and reaches it only on the interface thread.
#include "platform/foundation/Subprocess.h"
#include "request/PriceQuote.h"
#include "request/RepairForm.h"
#include "request/Upload.h"

#include <QObject>
#include <QPointer>
#include <array>
#include <atomic>
#include <thread>

class MyController;
class QDialog;
class QProgressBar;
class QuoteSheet;
class TaggedForm;
class UploadSheet;
class QWidget;

class RepairRequest : public QObject, public TaskRegistry {
    Q_OBJECT
public:
    // The window's request, made on first use.
    static RepairRequest* of(MyController* window);
    ~RepairRequest() override;  // an upload still running is stopped and waited for

    // ---- forms
    QuoteSheet* quoteForm() const { return quoteForm_; }
    UploadSheet* form(request::SecondForm kind) const { return forms_[int(kind)]; }
    UploadSheet* secondForm() const { return form(secondForm_); }
    QWidget* uploadFormFieldWithTag(int tag) const;
    void showQuoteSheet();
    void showUploadSheet();
    // The sample extraction's hand-off: its description in the extraction form,
    // which then opens for the upload.
    void showSampleUpload(const QString& description);
    QString repairInformation() const;
    bool checkUploadForm();
    void validateUploadButton();

    // ---- quote
    void quoteAction(int tag);
    void checkQuote();
    void checkQuoteString(const QString& text);
    void resumeWithQuote(const QString& html);
    int priceQuote() const { return priceQuote_; }
    bool localRepair() const { return localRepair_; }
    int quoteFlags() const { return quoteFlags_; }
    void addQuoteFlags(int bits) { quoteFlags_ |= bits; }
    bool quotePending() const { return quote_.pending(); }
    // The good file's description as the request sees it: none after a private
    // repair's answer, until another good file is accepted.
    QString goodFileDescr() const;

    // ---- upload
    quint64 estimatedAmountOfData() const;
    void endUploadSheet(int tag);
    void uploadPanelDidEnd(QDialog* sheet, int returnCode);
    bool uploading() const { return uploading_; }
    void refreshUploadProgress(const QString& text);
    void refreshUploadStatus(const QString& text, double progress);

    // TaskRegistry, from the upload's thread: queued to the window.
    void registerTask(const SubprocessPtr& process, const QString& description, const void* owner) override;
    void taskEnded(const Subprocess* process) override;

signals:
    void sheetShown(QDialog* sheet);
    void uploadEnded(bool sent);
    void notConnectedShown();

private:
    explicit RepairRequest(MyController* window);
    void startUpload();
    void uploadFinished(const request::UploadOutcome& outcome);
    QString fieldText(int tag) const;
    void setFieldText(int tag, const QString& text);

    MyController* window_;
    QuoteSheet* quoteForm_ = nullptr;
    std::array<UploadSheet*, 4> forms_{};
    request::SecondForm secondForm_ = request::SecondForm::Upload;
    bool localRepair_ = false;
    int priceQuote_ = 0;
    int quoteFlags_ = 0;
    QString forgottenGoodFile_;
    bool goodFileForgotten_ = false;
    request::QuoteClient quote_;
    QString bottomProgressText_;
    QProgressBar* statusProgress_ = nullptr;
    bool uploading_ = false;
    std::thread upload_;
    std::atomic<bool> cancel_{false};
};
