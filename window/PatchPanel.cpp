#include "window/PatchPanel.h"

#include "platform/foundation/FileSystem.h"
#include "window/ToolChild.h"

#include <QFile>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The panel shows at most this much of the end of a growing log.
constexpr qint64 kLargestLogShown = 1 << 20;

const QString kLog = QStringLiteral("patch.log");

// The text of the log, or its end when it has grown beyond what the panel shows.
QString logText(const QString& path)
{
    QFile file;
    if (!fsutil::openRegular(file, path, false))
        return QString();
    if (file.size() > kLargestLogShown)
        file.seek(file.size() - kLargestLogShown);
    return QString::fromUtf8(file.read(kLargestLogShown));
}

}  // namespace

PatchPanel::PatchPanel(QWidget* window, TaskRegistry& tasks) : QDialog(window, Qt::Tool), tasks_(tasks)
{
    setObjectName(QStringLiteral("myPatchWindow"));
    setWindowTitle(QStringLiteral("Patch"));
    command_ = new QPlainTextEdit(this);
    command_->setObjectName(QStringLiteral("myPatchCommand"));
    command_->setPlaceholderText(QStringLiteral("Paste the repair script here"));
    runButton_ = new QPushButton(QStringLiteral("Run"), this);
    runButton_->setObjectName(QStringLiteral("myPatchRunButton"));
    log_ = new QPlainTextEdit(this);
    log_->setObjectName(QStringLiteral("myPatchLogText"));
    log_->setReadOnly(true);
    // Scripts and their output are read line by line: a fixed-width font, lines kept whole.
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (QPlainTextEdit* field : {command_, log_}) {
        field->setFont(fixed);
        field->setLineWrapMode(QPlainTextEdit::NoWrap);
    }
    resize(640, 480);
    auto* column = new QVBoxLayout(this);
    column->addWidget(command_);
    column->addWidget(runButton_, 0, Qt::AlignRight);
    column->addWidget(log_);
    connect(runButton_, &QPushButton::clicked, this, &PatchPanel::runClicked);

    // A child's end is noticed within a tenth of a second; the log is read once a second.
    timer_ = new QTimer(this);
    timer_->setInterval(100);
    connect(timer_, &QTimer::timeout, this, &PatchPanel::poll);
}

QString PatchPanel::script() const
{
    QString script = command_->toPlainText();
    if (const qsizetype interpreter = script.indexOf(QLatin1String("#!")); interpreter >= 0)
        script = script.mid(interpreter);
    return script.contains(QLatin1String("Patch Complete")) ? script : QString();
}

void PatchPanel::showMessage(const QString& text)
{
    log_->setPlainText(text);
}

void PatchPanel::run(const QString& damagedFile, const QString& folder)
{
    const QString script = this->script();
    if (running() || script.isEmpty())
        return;
    const QString program = fsutil::join(folder, QStringLiteral("patch.command"));
    if (folder.isEmpty() || !fsutil::replaceFile(program, script.toUtf8(), 0755)) {
        showMessage(QStringLiteral("Cannot write patch.command"));
        return;
    }
    folder_ = folder;
    setEditable(false);
    command_->repaint();
    log_->clear();
    logSize_ = 0;
    ticks_ = 0;

    // The script is someone else's: it works on a copy. The copy is made by a
    // child, so that a large file does not hold up the window, and its
    // complaints go to the log.
    copy_ = fsutil::join(folder, QStringLiteral("patched-") + fsutil::lastPathComponent(damagedFile));
    fsutil::removeTree(copy_);
    if (!start(QStringLiteral("/bin/cp"), {QStringLiteral("--"), damagedFile, copy_})) {
        copy_.clear();
        ended();
    }
}

// Starts a step with its outputs in the log; a step that cannot start leaves why there.
bool PatchPanel::start(const QString& program, const QStringList& arguments)
{
    QString error;
    run_ = startInFolder(program, arguments, folder_, kLog, &error);
    if (!run_) {
        fsutil::replaceFile(fsutil::join(folder_, kLog), error.toUtf8());
        return false;
    }
    tasks_.registerTask(run_, QStringLiteral("patching a file"), nullptr);
    timer_->start();
    return true;
}

void PatchPanel::poll()
{
    if (!run_) {
        timer_->stop();
        return;
    }
    if (run_->waitForFinished(0)) {
        if (copy_.isEmpty())
            ended();
        else
            copyEnded();
    } else if (copy_.isEmpty() && (++ticks_ % 10) == 0) {
        showGrowingLog();
    }
}

void PatchPanel::copyEnded()
{
    tasks_.taskEnded(run_.get());
    const bool copied = run_->exitCode() == 0;
    run_.reset();
    const QString target = copy_;
    copy_.clear();
    if (!copied || !start(fsutil::join(folder_, QStringLiteral("patch.command")), {target, folder_}))
        ended();
}

void PatchPanel::showGrowingLog()
{
    const QString path = fsutil::join(folder_, kLog);
    const qint64 size = qint64(fsutil::fileSize(path).value_or(0));
    // A second without output adds a dot, so that the user sees it still runs.
    if (size == logSize_) {
        log_->moveCursor(QTextCursor::End);
        log_->insertPlainText(QStringLiteral("."));
    } else {
        log_->setPlainText(logText(path));
    }
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
    log_->repaint();
    logSize_ = size;
}

void PatchPanel::ended()
{
    if (run_) {
        tasks_.taskEnded(run_.get());
        run_.reset();
    }
    showMessage(logText(fsutil::join(folder_, kLog)));
    setEditable(true);
}

void PatchPanel::setEditable(bool editable)
{
    command_->setEnabled(editable);
    runButton_->setEnabled(editable);
}
