/*
 * Takes one window's repair request from the price question to the end of the upload. The quote
 * form's fields become a query, the answer picks which second form opens, and accepting that form
 * writes the request's files and starts a worker thread. The price, the flags, the chosen form and
 * the local repair mark outlive the quote, because the later form check, size estimate and upload
 * plan read them. Progress, task registration and the outcome come back from the worker as queued
 * calls, so they run on the interface thread.
 */
#include "window/RepairRequest.h"

#include "engine/Analyzer.h"
#include "engine/ApplicationInterface.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Refusal.h"
#include "request/CaseFile.h"
#include "request/RequestSettings.h"
#include "ui_Diagnostic.h"
#include "window/MyController.h"
#include "window/Request.h"
#include "window/RequestForms.h"

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWebEngineView>
#include <pwd.h>
#include <unistd.h>

using namespace request;

namespace {
// A busy request is recognised by these two descriptions, so they must stay equal to the ones its
// tasks are registered with.
const QString kUploading = QStringLiteral("uploading data");
const QString kPreparing = QStringLiteral("preparing data");
// The e-mail address of the last request, offered again in the next one.
const QString kLastRequestEmail = QStringLiteral("lastRequestEmail");

// No request opens while any window prepares or sends one.
bool anyRequestBusy()
{
    if (MyController::taskRunningInAppWithDescription(kUploading) ||
        MyController::taskRunningInAppWithDescription(kPreparing))
        return true;
    // The flag also covers the moments of an upload when no task is registered, since it holds
    // from startUpload until uploadFinished. The lookup uses findChild rather than of(), which
    // would create a request in each window it visits.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* c = qobject_cast<MyController*>(w))
            if (auto* r = c->findChild<RepairRequest*>(QString(), Qt::FindDirectChildrenOnly); r && r->uploading())
                return true;
    return false;
}

// The user's full name from the password database (its first comma-separated field).
QString accountFullName()
{
    // The entry lies in storage that the next password lookup may overwrite, so the text is copied
    // out at once and the pointer is not kept.
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw || !pw->pw_gecos)
        return {};
    return QString::fromLocal8Bit(pw->pw_gecos).section(QLatin1Char(','), 0, 0).trimmed();
}

// Falls back to the USER variable when the account has no entry. The result can still be empty,
// and checkQuote allows for that.
QString loginName()
{
    const passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_name ? QString::fromLocal8Bit(pw->pw_name) : qEnvironmentVariable("USER");
}

// The number a status text begins with (blanks skipped); 0 when none.
double leadingNumber(const QString& text)
{
    // "42.5% sent" gives 42.5. A sign or a letter ends the scan at once and gives 0, and so does
    // "1.2.3", which is collected whole but is not a number. A real zero therefore looks the same
    // as no number.
    const QString t = text.trimmed();
    qsizetype end = 0;
    while (end < t.size() && (t[end].isDigit() || t[end] == QLatin1Char('.')))
        ++end;
    return t.left(end).toDouble();
}

// An alert with its title as the main text, as the window's sheets show them.
QMessageBox* makeAlert(QMessageBox::Icon icon, const Refusal& refusal, QWidget* parent)
{
    auto* alert = new QMessageBox(icon, refusal.title, QString(), QMessageBox::Ok, parent);
    // The alert deletes itself when closed, so callers must not keep the pointer past that.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(refusal.title);
    alert->setInformativeText(refusal.message);
    return alert;
}

// An empty path or an unreadable size counts as 0, so an absent file adds nothing to an estimate.
quint64 sizeOf(const QString& path)
{
    return path.isEmpty() ? 0 : fsutil::fileSize(path).value_or(0);
}
}  // namespace

RepairRequest* RepairRequest::of(MyController* window)
{
    if (auto* r = window->findChild<RepairRequest*>(QString(), Qt::FindDirectChildrenOnly))
        return r;
    // The window becomes the parent, which both owns the request and lets the lookup above find it
    // next time.
    return new RepairRequest(window);
}

RepairRequest::RepairRequest(MyController* window) : QObject(window), window_(window)
{
    quoteForm_ = new QuoteSheet(window);
    connect(quoteForm_, &QuoteSheet::quoteAction, this, &RepairRequest::quoteAction);
    connect(quoteForm_, &QDialog::finished, this, [this](int code) { uploadPanelDidEnd(quoteForm_, code); });
    // The kind's number is the index into forms_, so the kinds must stay within its four places.
    // Each form reports its end twice over: its button through endUploadSheet, then the resulting
    // code through uploadPanelDidEnd.
    for (SecondForm kind : {SecondForm::Upload, SecondForm::Automated, SecondForm::Private, SecondForm::Extract}) {
        auto* form = new UploadSheet(kind, window);
        forms_[int(kind)] = form;
        connect(form, &UploadSheet::endUploadSheet, this, &RepairRequest::endUploadSheet);
        connect(form, &QDialog::finished, this, [this, form](int code) { uploadPanelDidEnd(form, code); });
        connect(form, &UploadSheet::commentsChanged, this, &RepairRequest::validateUploadButton);
        connect(form, &UploadSheet::chooseGoodFile, this, [this] {
            window_->selectAudioPlaceholder();
            validateUploadButton();
        });
    }
    // A failed request does not stop the process: its failure page goes through resumeWithQuote
    // like a real answer, so a second form is still chosen.
    connect(&quote_, &QuoteClient::answered, this, &RepairRequest::checkQuoteString);
    connect(&quote_, &QuoteClient::failed, this,
            [this](const QString& error) { resumeWithQuote(quoteFailurePage(error)); });
}

RepairRequest::~RepairRequest()
{
    // The window is going: its registry already ended curl; the thread ends at its next check.
    cancel_ = true;
    // Destroying a std::thread that was not joined would end the program. The worker also uses
    // this object and cancel_, so it has to finish before the members go.
    if (upload_.joinable())
        upload_.join();
}

// ---------------------------------------------------------------- forms

QWidget* RepairRequest::uploadFormFieldWithTag(int tag) const
{
    // The quote form is asked first, so a tag present in both forms means the quote form's field.
    // Otherwise the result depends on the second form currently chosen, and is null when that has
    // no such field either.
    if (QWidget* w = quoteForm_->fieldWithTag(tag))
        return w;
    return secondForm()->fieldWithTag(tag);
}

QString RepairRequest::fieldText(int tag) const
{
    QWidget* w = uploadFormFieldWithTag(tag);
    return w ? TaggedForm::valueOf(w) : QString();
}

// Only labels, single-line and multi-line text fields are written. A missing field or another kind
// of widget is left alone without notice.
void RepairRequest::setFieldText(int tag, const QString& text)
{
    QWidget* w = uploadFormFieldWithTag(tag);
    if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(text);
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(text);
    else if (auto* t = qobject_cast<QPlainTextEdit*>(w))
        t->setPlainText(text);
}

QString RepairRequest::goodFileDescr() const
{
    // Forgetting is tied to the description saved by resumeWithQuote: once the window reports a
    // different one, it is returned again without any reset.
    const QString described = window_->goodFileDescription();
    return goodFileForgotten_ && described == forgottenGoodFile_ ? QString() : described;
}

void RepairRequest::showQuoteSheet()
{
    if (anyRequestBusy())
        return;
    RequestHost* host = window_->document() ? window_->document()->host() : nullptr;
    // Two cases in the history, or the mere presence of the SectorSift setting whatever its value,
    // ticks the box that checkQuote later sends as "multiple".
    const bool multiple = (host && host->historyCount() >= 2) || defaults::contains(DefaultsKey::SectorSift);
    if (auto* box = qobject_cast<QAbstractButton*>(quoteForm_->fieldWithTag(7)))
        box->setChecked(multiple);
    quoteForm_->open();
    emit sheetShown(quoteForm_);
}

void RepairRequest::showUploadSheet()
{
    if (anyRequestBusy())
        return;
    // The address and the name are filled in only where the field is empty, so what the user typed
    // survives reopening the form.
    if (fieldText(4).isEmpty())
        setFieldText(4, defaults::stringForKey(kLastRequestEmail));
    if (const QString name = accountFullName(); !name.isEmpty() && fieldText(3).isEmpty())
        setFieldText(3, name);
    // The accepted form writes its information into this folder, so without it the form does not
    // open at all.
    const QString staging = fsutil::join(window_->repairFolder(), kStagingFolder);
    if (staging.isEmpty() || !fsutil::isRealDirectory(staging))
        return;
    // Comes before the validation, whose size estimate measures what the repair folder holds at
    // that moment.
    prepareCaseFile(window_->repairFolder(), window_->kestrovaFolder(), window_->goodFile());
    validateUploadButton();
    secondForm()->open();
    emit sheetShown(secondForm());
}

void RepairRequest::showSampleUpload(const QString& description)
{
    // The kind is set first, because the field lookup, the validation and the opening below all
    // act on the chosen second form.
    secondForm_ = SecondForm::Extract;
    setFieldText(11, description);
    validateUploadButton();
    showUploadSheet();
}

QString RepairRequest::repairInformation() const
{
    // Tags without a field in the quote form or the chosen second form are left out instead of
    // being reported as empty.
    QMap<int, QString> values;
    for (const TagLabel& t : labelledTags())
        if (QWidget* w = uploadFormFieldWithTag(t.tag))
            values.insert(t.tag, TaggedForm::valueOf(w));
    MachineFacts facts;
#ifdef KESTROVA_VERSION
    facts.version = QStringLiteral(KESTROVA_VERSION);
#endif
    RequestHost* host = window_->document() ? window_->document()->host() : nullptr;
    // A host may return a short or empty list; value() then yields empty text instead of reading
    // past the end.
    const QStringList machine = host ? host->machineInformation() : QStringList();
    facts.osVersion = machine.value(0);
    facts.model = machine.value(1);
    facts.arch = machine.value(2);
    facts.sectorSift = defaults::contains(DefaultsKey::SectorSift);
    facts.priceQuote = priceQuote_;
    facts.date = QDateTime::currentDateTime();
    return request::repairInformation(values, facts);
}

// More than a test: it gathers the fields and the engine's findings, lets the request rules judge
// them, then writes their advice back into the form. Without an engine the media counts as
// "NotIdentified" and no brand is given.
bool RepairRequest::checkUploadForm()
{
    Analyzer* engine = window_->engine();
    FormCheckInput in;
    in.name = fieldText(3);
    in.email = fieldText(4);
    in.comments = fieldText(11);
    in.form = secondForm_;
    in.goodFileDescr = goodFileDescr();
    in.brand = engine ? engine->brandFoundOrNil() : std::nullopt;
    in.mediaFound = engine ? engine->mediaFound() : QStringLiteral("NotIdentified");
    in.brandWithName = [](const QString& name) -> std::optional<QVariantMap> {
        ApplicationInterface* app = ApplicationInterface::shared();
        return app ? app->brandWithName(name) : std::nullopt;
    };
    const FormCheck check = request::checkUploadForm(in);
    // An unset text or image means no change, so the field or button keeps what it showed before.
    if (check.goodFileText)
        setFieldText(15, *check.goodFileText);
    if (check.hintImage)
        if (QPushButton* b = secondForm()->goodFileButton()) {
            b->setProperty("imageName", *check.hintImage);
            b->setText(*check.hintImage == QLatin1String("MandatoryHintFile") ? QStringLiteral("Choose Good File (required)...")
                                                                               : QStringLiteral("Choose Good File..."));
        }
    return check.ok;
}

quint64 RepairRequest::estimatedAmountOfData() const
{
    // Sizes are read from disk on each call, so the estimate follows files that changed since the
    // last one. The chosen form and the local repair mark are passed along with them to work out
    // the total.
    const QString r = window_->repairFolder();
    UploadSizes sizes;
    sizes.staging = Analyzer::folderSize(fsutil::join(r, kStagingFolder));
    sizes.brokenFile = sizeOf(window_->brokenFile());
    sizes.goodFile = sizeOf(window_->goodFile());
    sizes.extract = sizeOf(fsutil::join(r, QStringLiteral("extract")));
    return request::estimatedAmountOfData(secondForm_, localRepair_, sizes);
}

void RepairRequest::validateUploadButton()
{
    // The check runs first because it may rewrite the good file's field and button. The button's
    // state then also depends on the amount of data, on whether there are comments and on whether
    // an earlier upload succeeded, which uploadFinished records.
    const bool ok = checkUploadForm();
    const SendButton b = sendButtonState(estimatedAmountOfData(), ok, secondForm_, !fieldText(11).isEmpty(),
                                         defaults::contains(DefaultsKey::pathOfLastRequest));
    if (QWidget* send = uploadFormFieldWithTag(20))
        send->setEnabled(b.enabled);
    setFieldText(18, b.info);
}

// ---------------------------------------------------------------- quote

void RepairRequest::quoteAction(int tag)
{
    // Tag 0 closes the form without a quote: uploadPanelDidEnd starts no upload for the quote
    // form, even with code 1. Any other tag asks for the price.
    if (tag == 0) {
        quoteForm_->done(1);
        return;
    }
    // The form shows its waiting state until resumeWithQuote reverses these changes. The fields
    // are used without a null check, so the form must keep these tags.
    for (int t : {1, 2})
        quoteForm_->fieldWithTag(t)->hide();
    quoteForm_->fieldWithTag(12)->show();
    quoteForm_->findChild<QProgressBar*>(QStringLiteral("myQuoteProgress"))->show();
    checkQuote();
}

void RepairRequest::checkQuote()
{
    Analyzer* engine = window_->engine();
    QuoteQuery q;
    const QString login = loginName();
    // Only the first character's code is sent, not the login name: a login starting with "a" gives
    // 97, and an empty one gives 0.
    q.id = login.isEmpty() ? 0 : login[0].unicode();
    // Whole mebibytes, rounded down: 5,767,168 bytes are 5.5 MiB and give 5, and a file under one
    // MiB gives 0.
    q.size = qint64(sizeOf(window_->brokenFile()) / kMiB);
    q.audio = TaggedForm::integerValueOf(uploadFormFieldWithTag(5));
    q.video = TaggedForm::integerValueOf(uploadFormFieldWithTag(6));
    q.multiple = TaggedForm::integerValueOf(uploadFormFieldWithTag(7));
    q.urgent = TaggedForm::integerValueOf(uploadFormFieldWithTag(17));
    q.media = engine ? engine->mediaFound() : QStringLiteral("NotIdentified");
    q.everywhere = engine && engine->mediaFoundEverywhere();
    q.privacy = TaggedForm::integerValueOf(uploadFormFieldWithTag(19));
    q.coupon = fieldText(22);
    q.brand = engine ? engine->brandFound() : QStringLiteral("NotIdentified");
    // The previous flags go in and the result is kept, so a bit set earlier, such as AskedAgain,
    // can take part in this query.
    quoteFlags_ = quoteFlagsFor(quoteFlags_, q.coupon, engine ? engine->specificFlagsFor(q.media) : 0);
    q.flags = quoteFlags_;
    // One request at a time; the flags above are updated even when this call sends nothing.
    if (quote_.pending())
        return;
    QString server = quoteServer().toString(QUrl::FullyEncoded);
    while (server.endsWith(QLatin1Char('/')))
        server.chop(1);
    // A request that could not be started is handled like an empty answer, which brings up the
    // alert.
    if (!quote_.get(QUrl(server + quotePathAndQuery(q), QUrl::StrictMode)))
        checkQuoteString(QString());
}

void RepairRequest::checkQuoteString(const QString& text)
{
    if (!text.isEmpty()) {
        resumeWithQuote(text);
        return;
    }
    QMessageBox* alert = makeAlert(QMessageBox::Information,
                                   {Refusal::Kind::Peer, QStringLiteral("You are not connected to the Internet."),
                                    QStringLiteral("Kestrova cannot check for updates because of a network problem.")},
                                   nullptr);
    alert->setObjectName(QStringLiteral("notConnectedAlert"));
    alert->show();
    emit notConnectedShown();
}

// Every answer, failure pages included, passes through here. The chosen form must be stored before
// secondForm() is used below, or the page would land in the previous form.
void RepairRequest::resumeWithQuote(const QString& html)
{
    quoteForm_->fieldWithTag(12)->hide();
    quoteForm_->findChild<QProgressBar*>(QStringLiteral("myQuoteProgress"))->hide();
    // The form is already closed when the quote was asked again from a second form. Code 1 ends it
    // quietly, whereas -1 would ask for another quote.
    if (quoteForm_->isVisible())
        quoteForm_->done(1);
    for (int t : {1, 2})
        quoteForm_->fieldWithTag(t)->show();

    const QuoteAnswer answer = readQuoteAnswer(html);
    // An answer without a price leaves the earlier price in place.
    if (answer.price)
        priceQuote_ = *answer.price;
    secondForm_ = answer.form;
    if (answer.forgetGoodFile) {
        forgottenGoodFile_ = window_->goodFileDescription();
        goodFileForgotten_ = true;
    }
    localRepair_ = answer.localRepair;
    secondForm()->showQuote(html);
    validateUploadButton();
    showUploadSheet();
}

// ---------------------------------------------------------------- upload

void RepairRequest::endUploadSheet(int tag)
{
    // Tags 1 and 20 accept the form (1), 21 asks for a new quote (-1) and the others just close it
    // (0). The code reaches uploadPanelDidEnd through the dialog's finished signal.
    secondForm()->done(tag == 1 || tag == 20 ? 1 : tag == 21 ? -1 : 0);
}

void RepairRequest::uploadPanelDidEnd(QDialog* sheet, int returnCode)
{
    sheet->hide();
    if (returnCode == -1) {
        // Set before checkQuote, which reads the flags while building its query.
        quoteFlags_ |= AskedAgain;
        checkQuote();
    } else if (returnCode == 1 && sheet != quoteForm_) {
        // The fields are read and written out here, before the worker starts, because widgets may
        // be used only on the interface thread.
        const QString staging = fsutil::join(window_->repairFolder(), kStagingFolder);
        prepareUploadFiles(staging, repairInformation());
        defaults::setObject(kLastRequestEmail, fieldText(4));
        startUpload();
    }
}

void RepairRequest::startUpload()
{
    if (uploading_)
        return;
    // Assigning a new thread over one not yet joined would end the program.
    if (upload_.joinable())
        upload_.join();
    uploading_ = true;
    // The settings, paths and form choice are copied on the interface thread, and the worker keeps
    // its own copy of the plan. Only the cancel mark and the object pointers are shared with it.
    UploadPlan plan;
    plan.repairFolder = window_->repairFolder();
    plan.brokenFile = window_->brokenFile();
    plan.goodFile = window_->goodFile();
    plan.form = secondForm_;
    plan.localRepair = localRepair_;
    plan.target = uploadTarget();
    plan.requireTLS = defaults::boolForKey(key::UploadRequiresTLS);
    plan.registry = this;
    plan.owner = this;
    plan.progress = [this](const QString& text) {
        QMetaObject::invokeMethod(this, [this, text] { refreshUploadProgress(text); }, Qt::QueuedConnection);
    };
    // A good file too large to send whole is cut by the window's engine, as the
    // diagnostic cuts its sample.
    Analyzer* engine = window_->engine();
    plan.extractSample = [engine](const QString& path) { return engine && engine->extractFromFile(path, false); };
    plan.cancelled = &cancel_;
    upload_ = std::thread([this, plan] {
        const UploadOutcome outcome = performUpload(plan);
        QMetaObject::invokeMethod(this, [this, outcome] { uploadFinished(outcome); }, Qt::QueuedConnection);
    });
}

void RepairRequest::uploadFinished(const UploadOutcome& outcome)
{
    // The outcome is posted as the thread's last step, so this wait is short.
    if (upload_.joinable())
        upload_.join();
    uploading_ = false;
    // An empty text clears the status line and hides the bar.
    refreshUploadProgress(QString());
    if (outcome.sent) {
        window_->playCompleteSound();
        window_->displayHTMLPage(QStringLiteral("uploadOK"));
        defaults::remove(DefaultsKey::UploadProblems);
        // From now on validateUploadButton, called below, sees that a request was sent before.
        defaults::setObject(DefaultsKey::pathOfLastRequest, outcome.brokenFile);
    } else {
        // Attached to the window unless it already shows a sheet.
        const bool sheetShown = window_->currentSheet() || (QApplication::activeModalWidget() &&
                                                            QApplication::activeModalWidget() != window_);
        QMessageBox* alert = makeAlert(QMessageBox::Warning,
                                       {Refusal::Kind::Peer, QStringLiteral("Upload failed!"),
                                        QStringLiteral("The diagnostic data could not be transferred to Talvoren "
                                                       "servers. If the problem persists, contact us: ") +
                                            supportAddress()},
                                       sheetShown ? nullptr : window_);
        alert->setObjectName(QStringLiteral("uploadFailedAlert"));
        if (!sheetShown)
            alert->setWindowModality(Qt::WindowModal);
        alert->open();
        window_->displayHTMLPage(QStringLiteral("uploadKO"));
        defaults::setObject(DefaultsKey::UploadProblems, QStringLiteral("y"));
    }
    keepSettingsPrivate();
    validateUploadButton();
    emit uploadEnded(outcome.sent);
}

void RepairRequest::refreshUploadProgress(const QString& text)
{
    // A text starting with a positive number only moves the bar and keeps the last wording;
    // another text becomes the new wording. "0%" counts as wording, since 0 also stands for no
    // number.
    const double value = leadingNumber(text);
    if (value > 0) {
        refreshUploadStatus(bottomProgressText_, value);
        return;
    }
    bottomProgressText_ = text;
    refreshUploadStatus(text, -1);
}

void RepairRequest::refreshUploadStatus(const QString& text, double progress)
{
    window_->ui()->myStatusBar->setText(text);
    // Made at the first progress and then reused; it is placed right after the status text when
    // that sits in a box layout.
    if (!statusProgress_) {
        statusProgress_ = new QProgressBar(window_->ui()->myStatusBar->parentWidget());
        statusProgress_->setObjectName(QStringLiteral("myStatusProgress"));
        statusProgress_->setMaximumWidth(160);
        statusProgress_->setTextVisible(false);
        if (auto* row = qobject_cast<QBoxLayout*>(window_->ui()->myStatusBar->parentWidget()->layout()))
            row->insertWidget(row->indexOf(window_->ui()->myStatusBar) + 1, statusProgress_);
    }
    // Three states: a known share of 100, an empty range that Qt draws as a busy bar, and hidden
    // when there is neither number nor text.
    if (progress >= 0) {
        statusProgress_->setRange(0, 100);
        statusProgress_->setValue(int(progress));
        statusProgress_->show();
    } else if (!text.isEmpty()) {
        statusProgress_->setRange(0, 0);
        statusProgress_->show();
    } else {
        statusProgress_->hide();
    }
}

void RepairRequest::registerTask(const SubprocessPtr& process, const QString& description, const void*)
{
    // The window is given this request as the owner, not the caller's argument. Calls queued from
    // one thread arrive in order, so a task is registered before its end is reported.
    QMetaObject::invokeMethod(
        this, [this, process, description] { window_->registerTask(process, description, this); },
        Qt::QueuedConnection);
}

void RepairRequest::taskEnded(const Subprocess* process)
{
    QMetaObject::invokeMethod(this, [this, process] { window_->taskEnded(process); }, Qt::QueuedConnection);
}
