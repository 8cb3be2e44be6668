// The technician's tools of every window: a sample cut out of the damaged file
// by the shipped script, and a repair script pasted by the user, run against a
// copy of the damaged file with its output shown as it grows. Both children are
// in the task registry, so that closing or quitting asks first; neither blocks
// the interface thread, so the engine's messages are served while they run.
#include "engine/AnalysisRun.h"
#include "engine/Analyzer.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Resources.h"
#include "ui_Diagnostic.h"
#include "window/MyController.h"
#include "window/RepairRequest.h"
#include "window/SamplePanel.h"

#include <QFontDatabase>
#include <QButtonGroup>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace {

// The patch panel shows at most this much of the end of a growing log.
constexpr qint64 kLargestLogShown = 1 << 20;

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

// A child working in `folder`, both of its outputs going to the file `log` there.
SubprocessPtr startInFolder(const QString& program, const QStringList& arguments, const QString& folder,
                            const QString& log, QString* error)
{
    SubprocessSpec launch;
    launch.program = program;
    launch.arguments = arguments;
    launch.workingDirectory = folder;
    launch.standardOutput = StreamTarget::file(fsutil::join(folder, log));
    launch.standardError = launch.standardOutput;
    return Subprocess::start(launch, error);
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
    QDialog* patch = toolWindow("myPatchWindow", QStringLiteral("Patch"));
    auto* command = new QPlainTextEdit(patch);
    command->setObjectName(QStringLiteral("myPatchCommand"));
    command->setPlaceholderText(QStringLiteral("Paste the repair script here"));
    auto* run = new QPushButton(QStringLiteral("Run"), patch);
    run->setObjectName(QStringLiteral("myPatchRunButton"));
    auto* log = new QPlainTextEdit(patch);
    log->setObjectName(QStringLiteral("myPatchLogText"));
    log->setReadOnly(true);
    // Scripts and their output are read line by line: a fixed-width font, lines kept whole.
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (QPlainTextEdit* field : {command, log}) {
        field->setFont(fixed);
        field->setLineWrapMode(QPlainTextEdit::NoWrap);
    }
    patch->resize(640, 480);
    auto* patchColumn = new QVBoxLayout(patch);
    patchColumn->addWidget(command);
    patchColumn->addWidget(run, 0, Qt::AlignRight);
    patchColumn->addWidget(log);
    patchWindow_ = patch;
    connect(run, &QPushButton::clicked, this, [this, command] { patchAction(command); });

    // Child ends are noticed within a tenth of a second; the patch log is read once a second.
    toolTimer_ = new QTimer(this);
    toolTimer_->setInterval(100);
    connect(toolTimer_, &QTimer::timeout, this, [this] {
        if (extractRun_ && extractRun_->waitForFinished(0))
            extractionEnded();
        if (patchRun_) {
            if (patchRun_->waitForFinished(0)) {
                if (patchCopy_.isEmpty())
                    patchEnded();
                else
                    patchCopyEnded();
            } else if (patchCopy_.isEmpty() && (++patchTicks_ % 10) == 0) {
                patchTick();
            }
        }
        if (!extractRun_ && !patchRun_)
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
    auto* command = qobject_cast<QPlainTextEdit*>(sender);
    if (!command || command->objectName() != QLatin1String("myPatchCommand") || patchRun_)
        return;
    QString script = command->toPlainText();
    if (const qsizetype interpreter = script.indexOf(QLatin1String("#!")); interpreter >= 0)
        script = script.mid(interpreter);
    if (!script.contains(QLatin1String("Patch Complete")))
        return;

    auto* log = patchWindow_->findChild<QPlainTextEdit*>(QStringLiteral("myPatchLogText"));
    const QString path = ui_->brokenFileFieldOutlet->text();
    if (!regularFileSize(path)) {
        log->setPlainText(QStringLiteral("Please select a file first!"));
        return;
    }
    {
        QMutexLocker lock(&fieldsLock_);
        myBrokenFile_ = path;
        if (kestrovaFolder_.isEmpty())
            kestrovaFolder_ = kestrovaFolder();
    }
    const QString folder = repairFolder();
    const QString program = fsutil::join(folder, QStringLiteral("patch.command"));
    if (folder.isEmpty() || !fsutil::replaceFile(program, script.toUtf8(), 0755)) {
        log->setPlainText(QStringLiteral("Cannot write patch.command"));
        return;
    }
    command->setEnabled(false);
    patchWindow_->findChild<QPushButton*>(QStringLiteral("myPatchRunButton"))->setEnabled(false);
    command->repaint();
    log->clear();
    patchLogSize_ = 0;
    patchTicks_ = 0;

    // The script is someone else's: it works on a copy, and the damaged file
    // stays as it was. The copy is made by a child, so that a large file does
    // not hold up the window, and its complaints go to the log.
    patchCopy_ = fsutil::join(folder, QStringLiteral("patched-") + fsutil::lastPathComponent(path));
    fsutil::removeTree(patchCopy_);
    QString error;
    patchRun_ = startInFolder(QStringLiteral("/bin/cp"), {QStringLiteral("--"), path, patchCopy_}, folder,
                              QStringLiteral("patch.log"), &error);
    if (!patchRun_) {
        fsutil::replaceFile(fsutil::join(folder, QStringLiteral("patch.log")), error.toUtf8());
        patchCopy_.clear();
        patchEnded();
        return;
    }
    registerTask(patchRun_, QStringLiteral("patching a file"), nullptr);
    toolTimer_->start();
}

void MyController::patchCopyEnded()
{
    taskEnded(patchRun_.get());
    const bool copied = patchRun_->exitCode() == 0;
    patchRun_.reset();
    const QString target = patchCopy_;
    patchCopy_.clear();
    if (!copied) {
        patchEnded();
        return;
    }
    const QString folder = repairFolder();
    QString error;
    patchRun_ = startInFolder(fsutil::join(folder, QStringLiteral("patch.command")), {target, folder}, folder,
                              QStringLiteral("patch.log"), &error);
    if (!patchRun_) {
        fsutil::replaceFile(fsutil::join(folder, QStringLiteral("patch.log")), error.toUtf8());
        patchEnded();
        return;
    }
    registerTask(patchRun_, QStringLiteral("patching a file"), nullptr);
    toolTimer_->start();
}

namespace {

// The text of the log, or its end when it has grown beyond what the panel shows.
QString patchLogText(const QString& path)
{
    QFile file;
    if (!fsutil::openRegular(file, path, false))
        return QString();
    if (file.size() > kLargestLogShown)
        file.seek(file.size() - kLargestLogShown);
    return QString::fromUtf8(file.read(kLargestLogShown));
}

}  // namespace

void MyController::patchTick()
{
    auto* log = patchWindow_->findChild<QPlainTextEdit*>(QStringLiteral("myPatchLogText"));
    const QString path = fsutil::join(repairFolder(), QStringLiteral("patch.log"));
    const qint64 size = qint64(fsutil::fileSize(path).value_or(0));
    // A second without output adds a dot, so that the user sees it still runs.
    if (size == patchLogSize_) {
        log->moveCursor(QTextCursor::End);
        log->insertPlainText(QStringLiteral("."));
    } else {
        log->setPlainText(patchLogText(path));
    }
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
    log->repaint();
    patchLogSize_ = size;
}

void MyController::patchEnded()
{
    if (patchRun_) {
        taskEnded(patchRun_.get());
        patchRun_.reset();
    }
    auto* log = patchWindow_->findChild<QPlainTextEdit*>(QStringLiteral("myPatchLogText"));
    log->setPlainText(patchLogText(fsutil::join(repairFolder(), QStringLiteral("patch.log"))));
    patchWindow_->findChild<QPlainTextEdit*>(QStringLiteral("myPatchCommand"))->setEnabled(true);
    patchWindow_->findChild<QPushButton*>(QStringLiteral("myPatchRunButton"))->setEnabled(true);
}
