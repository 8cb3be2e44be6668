// The technician's tools of every window: a sample cut out of the damaged file
// by the shipped script, and the patch panel (window/PatchPanel), which runs a
// repair script pasted by the user against a copy of the damaged file. Their
// children are in the task registry, so that closing or quitting asks first;
// neither blocks the interface thread, so the engine's messages are served while they run.
#include "engine/AnalysisRun.h"
#include "engine/Analyzer.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Resources.h"
#include "ui_Diagnostic.h"
#include "window/MyController.h"
#include "window/PatchPanel.h"
#include "window/RepairRequest.h"
#include "window/SamplePanel.h"
#include "window/ToolChild.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Size of a regular file (links followed: a link stands for the file it names);
// nullopt for anything else, which the script could not read as a file.
std::optional<qint64> regularFileSize(const QString& path)
{
    if (path.isEmpty() || fsutil::kindOf(path) != fsutil::FileKind::Regular)
        return std::nullopt;
    const std::optional<quint64> size = fsutil::fileSize(path);
    if (!size)
        return std::nullopt;
    return qint64(*size);
}

}  // namespace

void MyController::setupTools()
{
    ui_->menuUtilities->addSeparator();
    QAction* extractItem = ui_->menuUtilities->addAction(QStringLiteral("Extract Sample..."));
    extractItem->setObjectName(QStringLiteral("actionExtractSample"));
    connect(extractItem, &QAction::triggered, this, [this, extractItem] { extractAction(extractItem); });
    QAction* patchItem = ui_->menuUtilities->addAction(QStringLiteral("Patch File..."));
    patchItem->setObjectName(QStringLiteral("actionPatchFile"));
    connect(patchItem, &QAction::triggered, this, [this, patchItem] { patchAction(patchItem); });

    const auto toolWindow = [this](const char* name, const QString& title) {
        auto* w = new QDialog(this, Qt::Tool);
        w->setObjectName(QString::fromLatin1(name));
        w->setWindowTitle(title);
        return w;
    };

    // The extraction panel.
    extractWindow_ = new SamplePanel(this);
    connect(extractWindow_, &SamplePanel::changed, this, &MyController::validateExtractButton);
    connect(extractWindow_, &SamplePanel::stepped, this, [this] { extractAction(extractWindow_->stepper); });
    connect(extractWindow_, &SamplePanel::extractClicked, this, [this] { extractAction(extractWindow_->extractButton); });

    // The form that describes the sample; its field has the tag 11.
    QDialog* form = toolWindow("myExtractForm", QStringLiteral("Sample"));
    auto* description = new QPlainTextEdit(form);
    description->setObjectName(QStringLiteral("myExtractFormField"));
    description->setProperty("tag", 11);
    (new QVBoxLayout(form))->addWidget(description);
    extractForm_ = form;

    // The patch panel.
    patchWindow_ = new PatchPanel(this, *this);
    connect(patchWindow_, &PatchPanel::runClicked, this, [this] { patchAction(patchWindow_); });

    // The extraction's end is noticed within a tenth of a second.
    toolTimer_ = new QTimer(this);
    toolTimer_->setInterval(100);
    connect(toolTimer_, &QTimer::timeout, this, [this] {
        if (extractRun_ && extractRun_->waitForFinished(0))
            extractionEnded();
        if (!extractRun_)
            toolTimer_->stop();
    });
}

// ---------------------------------------------------------------- sample extraction

QWidget* MyController::extractWindow() const
{
    return extractWindow_;
}

bool MyController::validateExtract()
{
    const std::optional<qint64> size = regularFileSize(ui_->brokenFileFieldOutlet->text());
    return size && sampleplan::isValid(*size, extractWindow_->request(false));
}

void MyController::validateExtractButton()
{
    if (!extractWindow_)
        return;
    extractWindow_->extractButton->setEnabled(!extractRun_ && validateExtract());
    const QString file = ui_->brokenFileFieldOutlet->text();
    extractWindow_->info->setText(file.isEmpty() ? QStringLiteral("Please select a file first!")
                                 : QStringLiteral("File: %1\nFolder: %2").arg(file, kestrovaFolder()));
}

QString MyController::sampleDescription() const
{
    return extractForm_->findChild<QPlainTextEdit*>(QStringLiteral("myExtractFormField"))->toPlainText();
}

void MyController::extractAction(QObject* sender)
{
    if (qobject_cast<QAction*>(sender)) {
        validateExtractButton();
        extractWindow_->show();
        extractWindow_->raise();
        extractWindow_->activateWindow();
        return;
    }
    if (auto* stepper = qobject_cast<QSpinBox*>(sender)) {
        extractWindow_->count->setText(QString::number(stepper->value()));
        validateExtractButton();
        return;
    }
    if (extractRun_)
        return;  // one sample at a time

    const QString path = ui_->brokenFileFieldOutlet->text();
    const std::optional<qint64> size = regularFileSize(path);
    if (!size)
        return;
    {
        QMutexLocker lock(&fieldsLock_);
        myBrokenFile_ = path;
        if (kestrovaFolder_.isEmpty())
            kestrovaFolder_ = kestrovaFolder();
    }
    const qint64 s = *size;
    const sampleplan::Plan plan = sampleplan::plan(s, extractWindow_->request(isDefectReport_));
    const qint64 offset = plan.offset, interval = plan.interval, length = plan.length;
    const QString folder = repairFolder();
    const QString script = resources::pathForResource(QStringLiteral("extractSample"), QStringLiteral("pl"),
                                                      QStringLiteral("Scripts"));
    if (folder.isEmpty() || script.isEmpty()) {
        reportError(QStringLiteral("Cannot extract a sample"));
        return;
    }
    const QStringList arguments{path, QString::number(offset), QString::number(interval), QString::number(length)};
    qCInfo(kestrovaLog).noquote() << "Extracting a sample:" << arguments.join(QLatin1Char(' '));

    QString error;
    extractRun_ = startInFolder(script, arguments, folder, QStringLiteral("logz.txt"), &error);
    if (!extractRun_) {
        qCWarning(kestrovaLog).noquote() << "The sample extraction did not start:" << error;
        reportError(QStringLiteral("Cannot extract a sample"));
        return;
    }
    registerTask(extractRun_, QStringLiteral("extracting a sample"), nullptr);
    extractForm_->setProperty("pendingDescription",
                              QStringLiteral("Extract from file %1 (%2 bytes)\nOffset %3, Interval %4, Length %5")
                                  .arg(fsutil::lastPathComponent(path), QString::number(s), arguments[1],
                                       arguments[2], arguments[3]));
    validateExtractButton();
    toolTimer_->start();
}

void MyController::extractionEnded()
{
    taskEnded(extractRun_.get());
    // Ended by the registry (a stop or a quit): no sample to describe.
    const bool ended = extractRun_->crashed();
    extractRun_.reset();
    if (ended) {
        validateExtractButton();
        return;
    }
    extractWindow_->hide();
    extractForm_->findChild<QPlainTextEdit*>(QStringLiteral("myExtractFormField"))
        ->setPlainText(extractForm_->property("pendingDescription").toString());
    validateExtractButton();
    stopEngineThen([this] {
        // The sample travels with the repair request: its description opens the upload.
        RepairRequest::of(this)->showSampleUpload(sampleDescription());
    });
}

void MyController::stopEngineThen(const std::function<void()>& next)
{
    if (!engineRunning()) {
        next();
        return;
    }
    // Checked again a second later from the event loop, never by sleeping here:
    // an engine that waits for this window to take a message is served meanwhile.
    run_->stop();
    QTimer::singleShot(1000, this, [this, next] { stopEngineThen(next); });
}

// ---------------------------------------------------------------- patch tool

void MyController::patchAction(QObject* sender)
{
    if (qobject_cast<QAction*>(sender)) {
        patchWindow_->show();
        patchWindow_->raise();
        patchWindow_->activateWindow();
        return;
    }
    if (sender != patchWindow_ || patchWindow_->running() || patchWindow_->script().isEmpty())
        return;
    const QString path = ui_->brokenFileFieldOutlet->text();
    if (!regularFileSize(path)) {
        patchWindow_->showMessage(QStringLiteral("Please select a file first!"));
        return;
    }
    {
        QMutexLocker lock(&fieldsLock_);
        myBrokenFile_ = path;
        if (kestrovaFolder_.isEmpty())
            kestrovaFolder_ = kestrovaFolder();
    }
    patchWindow_->run(path, repairFolder());
}

bool MyController::patchRunning() const
{
    return patchWindow_->running();
}

QWidget* MyController::patchWindow() const
{
    return patchWindow_;
}
