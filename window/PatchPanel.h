#pragma once
// The patch panel: a repair script pasted by the user, run against a copy of the
// damaged file in its repair folder, with both of its outputs shown as they grow.
// The copy and the script are children in the window's task list, so that closing
// or quitting asks first; neither blocks the interface thread.
#include "platform/foundation/Subprocess.h"

#include <QDialog>

class QPlainTextEdit;
class QPushButton;
class QTimer;

class PatchPanel : public QDialog {
    Q_OBJECT
public:
    PatchPanel(QWidget* window, TaskRegistry& tasks);

    // The pasted text from its interpreter line on; empty without the closing
    // words the script prints, so that a half-pasted script never runs.
    QString script() const;
    bool running() const { return run_ != nullptr; }
    // A word to the user in the log field, in place of a script's output.
    void showMessage(const QString& text);
    // Writes the script into `folder`, copies `damagedFile` there and runs the
    // script on the copy; the damaged file stays as it was.
    void run(const QString& damagedFile, const QString& folder);

signals:
    void runClicked();

private:
    void poll();
    void copyEnded();
    void showGrowingLog();
    void ended();
    void setEditable(bool editable);
    bool start(const QString& program, const QStringList& arguments);

    TaskRegistry& tasks_;
    QPlainTextEdit* command_;
    QPushButton* runButton_;
    QPlainTextEdit* log_;
    QTimer* timer_;
    SubprocessPtr run_;
    QString folder_;
    QString copy_;  // while the copy runs: the file it makes
    qint64 logSize_ = 0;
    int ticks_ = 0;
};
