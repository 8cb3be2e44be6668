// How a path reaches the window and starts its work: a file diagnostic, a saved
// result, or the checks before a disk scan; stopping and returning to idle.
#include "diskscan/CaseFiles.h"
#include "diskscan/ScanChecks.h"
#include "engine/AnalysisRun.h"
#include "engine/Analyzer.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/KestrovaFolder.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Resources.h"
#include "ui_Diagnostic.h"
#include "views/TabButton.h"
#include "window/DeveloperModes.h"
#include "window/MyController.h"
#include "window/Request.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <sys/stat.h>

namespace {

// Repair subfolders in use by a window, so that two windows never write into one.
QHash<QString, MyController*>& subfoldersInUse()
{
    // The map owns nothing: it holds plain pointers, put in by claimRepairSubfolder and taken out
    // by releaseRepairSubfolder.
    static QHash<QString, MyController*> inUse;
    return inUse;
}

// The name drops the item's folder and extension, so /a/clip.mov and /b/clip.mp4 both plan the
// subfolder "clip" and compete for one claim. The cleaned path gives each subfolder a single
// spelling as its key.
QString plannedSubfolder(const QString& kestrovaFolder, const QString& item)
{
    const QString name = fsutil::deletingPathExtension(fsutil::lastPathComponent(item));
    const QString sub = fsutil::join(kestrovaFolder, name);
    return sub.isEmpty() ? QString() : QDir::cleanPath(sub);
}

// canonicalFilePath() resolves links but is empty for a path that does not exist; such a path is
// only made absolute and tidied as text, its links left alone.
QString canonicalOrClean(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : canonical;
}

}  // namespace

// The analyzer of a saved result comes before that of the run. Null means that the window has
// nothing loaded, which is how repair() and selectBrokenFile() test for an idle window.
Analyzer* MyController::engine() const
{
    if (resultAnalyzer_)
        return resultAnalyzer_.get();
    return hasEngine_ ? run_->analyzer() : nullptr;
}

// A run that is still winding down after resetState() cleared hasEngine_ does not count here, so
// resetState() asks run_ itself.
bool MyController::engineRunning() const
{
    return hasEngine_ && run_->isRunning();
}

// Both paths are resolved before they are compared, so a link lying in the folder but pointing out
// of it is not within it.
bool MyController::pathLiesWithin(const QString& path, const QString& folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return false;
    const QString p = canonicalOrClean(path);
    const QString f = canonicalOrClean(folder);
    // The root needs its own case: with a slash appended it would become "//", and no resolved
    // path begins with that.
    if (f == QLatin1String("/"))
        return true;
    // The slash keeps /data/K2 from passing as part of /data/K. The folder itself counts as
    // within.
    return p == f || p.startsWith(f + QLatin1Char('/'));
}

RecordList MyController::readFindingsFile(const QString& path)
{
    return casefiles::readFindings(path);
}

void MyController::showSheet(const Refusal& refusal)
{
    // Only one sheet is up at a time, so an earlier one is closed before its successor is built.
    if (sheet_)
        sheet_->done(0);
    auto* sheet = new QMessageBox(QMessageBox::Warning, refusal.title, QString(), QMessageBox::Ok, this);
    sheet->setObjectName(QStringLiteral("refusalSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // The default format guesses, and would render a text that looks like HTML as markup.
    sheet->setTextFormat(Qt::PlainText);
    sheet->setText(refusal.title);
    sheet->setInformativeText(refusal.message);
    sheet_ = sheet;
    // open() returns at once, so the caller goes on while the sheet is still showing; nothing
    // after a showSheet() call may count on the user having read it.
    sheet->open();
    emit sheetShown(refusal.title);
}

bool MyController::claimRepairSubfolder(const QString& item)
{
    const QString sub = plannedSubfolder(kestrovaFolder(), item);
    if (sub.isEmpty())
        return false;
    MyController* holder = subfoldersInUse().value(sub);
    // A claim this window already holds is no obstacle, so the same item can be diagnosed again.
    if (holder && holder != this)
        return false;
    // A window holds one claim at most. The old one is given up only once the new subfolder has
    // proved free, so a refused claim leaves the old one in place.
    releaseRepairSubfolder();
    subfoldersInUse().insert(sub, this);
    claimedSubfolder_ = sub;
    return true;
}

void MyController::releaseRepairSubfolder()
{
    // The entry goes only if it still names this window. With no claim nothing happens, so calling
    // this twice does no harm.
    if (!claimedSubfolder_.isEmpty() && subfoldersInUse().value(claimedSubfolder_) == this)
        subfoldersInUse().remove(claimedSubfolder_);
    claimedSubfolder_.clear();
}

// ---------------------------------------------------------------- choosing

void MyController::selectBrokenFile(const QString& path)
{
    // What this does depends on the state: a running diagnostic is stopped and the path ignored; a
    // finished or saved result is dropped and the new choice goes ahead; an idle window goes
    // straight to the choice.
    if (engine()) {
        if (engineRunning()) {
            run_->stop();
            if (developer::mode(DefaultsKey::Tinker)) {
                setupPreviewContinuation();
            } else {
                // The run ends later. This flag makes onRunFinished() call resetState() then, and
                // until it is cleared no other file is taken.
                aborting_ = true;
                setStateImage(stateImage_, false);
                setStatusText(QStringLiteral("Aborting diagnostic..."));
            }
            return;
        }
        // engine() looks at both hasEngine_ and resultAnalyzer_, so both must go; if either
        // stayed, the repair() started below would only beep.
        hasEngine_ = false;
        resultAnalyzer_.reset();
        releaseRepairSubfolder();
        showContinuationPane(false);
    }
    if (aborting_)
        return;  // the stopped diagnostic has not ended yet
    if (isDeepScanning_) {
        stopDeepScan();
        return;
    }

    if (!path.isEmpty()) {
        if (document_)
            document_->setFileName(path);
        continuationState_ = 0;
        // The old findings go before the table is reloaded, because the table's flavour and the
        // page for row 0 are worked out from these fields.
        findings_.clear();
        hasFindings_ = false;
        isDefectReport_ = false;
        pageTrusted_ = true;
        reloadTable();
        setPreviewImage(QImage(), 50.0f);
        selectRow(0);
        ui_->brokenFileFieldOutlet->setText(path);
        validateRepairButton();
        validateExtractButton();
        // repair() runs from the event loop and takes its path from the text field, so the field
        // must be filled first.
        QTimer::singleShot(200, this, &MyController::repair);
        return;
    }
    chooseBrokenFile();
}

namespace {

// Chooses a damaged movie file, a card image, or a folder standing for a mounted
// card: a folder is taken when it is what the Open button is pressed on, and
// entered when double-clicked.
class BrokenFileChooser : public QFileDialog {
public:
    explicit BrokenFileChooser(QWidget* parent) : QFileDialog(parent, QStringLiteral("Select a damaged movie file or disk"))
    {
        setObjectName(QStringLiteral("brokenFileChooser"));
        setFileMode(QFileDialog::ExistingFile);
        // The choice of folders hangs on the accept() override below, which needs Qt's own dialog
        // rather than the platform's.
        setOption(QFileDialog::DontUseNativeDialog);
        setDirectory(MyController::chooserStartFolder());
    }
    void accept() override
    {
        const QStringList chosen = selectedFiles();
        if (chosen.size() == 1 && QFileInfo(chosen.first()).isDir() && !typedOrSelectedIsEntered(chosen.first())) {
            chosen_ = chosen.first();
            // In ExistingFile mode QFileDialog::accept() would enter the folder instead of
            // returning it, so the call goes past it to QDialog.
            QDialog::accept();
            return;
        }
        // Taken before the dialog says it was accepted; a refused choice leaves it open.
        chosen_ = chosen.value(0);
        QFileDialog::accept();
    }
    QString chosen() const { return chosen_; }

private:
    // The folder shown is not chosen by pressing Open with nothing selected in it.
    bool typedOrSelectedIsEntered(const QString& path) const
    {
        return QDir(path) == directory() && QFileInfo(path).absoluteFilePath() == directory().absolutePath();
    }
    QString chosen_;
};

constexpr auto kLastChosenFolderKey = "LastChosenFolder";

}  // namespace

QString MyController::chooserStartFolder()
{
    // The remembered folder may be gone, for instance with a card that is no longer mounted, so it
    // is checked before use; then come the movies folder and, last, the home folder.
    const QString last = QSettings().value(QLatin1String(kLastChosenFolderKey)).toString();
    if (!last.isEmpty() && QFileInfo(last).isDir())
        return last;
    const QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    return !movies.isEmpty() && QFileInfo(movies).isDir() ? movies : QDir::homePath();
}

void MyController::chooseBrokenFile()
{
    // While a diagnostic runs, this is a request to stop it: selectBrokenFile() without a path
    // takes its stopping branch and no chooser opens.
    if (engineRunning()) {
        selectBrokenFile();
        return;
    }
    auto* chooser = new BrokenFileChooser(this);
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    connect(chooser, &QDialog::accepted, this, [this, chooser] {
        const QString path = chooser->chosen();
        if (path.isEmpty())
            return;
        // The parent of the choice is remembered, also when a folder was chosen: /media/card
        // stores /media, so the card is offered again next time.
        QSettings().setValue(QLatin1String(kLastChosenFolderKey), QFileInfo(path).absolutePath());
        selectBrokenFile(path);
    });
    chooser->open();
}

void MyController::decideWhatToDoWithFile(const QString& path)
{
    // The endings are compared with regard to case, so "a.plist" is opened as a saved result but
    // "a.PLIST" goes on as a damaged file.
    if (path.endsWith(QLatin1String("plist"))) {
        setRequestFile(path);
    } else if (path.endsWith(QLatin1String("hints"))) {
        showSheet({Refusal::Kind::Input, QStringLiteral("Cannot import hints"),
                   QStringLiteral("Kestrova cannot read hints files. Please open the damaged movie file itself.")});
    } else if (!path.isEmpty()) {
        selectBrokenFile(path);
    } else {
        newDocument();  // an empty window
    }
}

bool MyController::canSetBrokenFileFromDrop()
{
    // A drop is taken only by an empty window: no path in the field, nothing loaded and no stopped
    // diagnostic still ending.
    return ui_->brokenFileFieldOutlet->text().isEmpty() && !engine() && !aborting_;
}

void MyController::setBrokenFileFromDrop(const QString& path)
{
    if (canSetBrokenFileFromDrop())
        decideWhatToDoWithFile(path);
}

void MyController::setBrokenFile(const QString& path)
{
    if (path.isEmpty())
        return;
    ui_->brokenFileFieldOutlet->setText(path);
    const QString k = kestrovaFolder();
    if (!k.isEmpty()) {
        const QString d = fsutil::join(k, fsutil::lastPathComponent(path));
        // A directory that already exists is reused without a word; a file of that name, or an
        // empty path, brings up the sheet. The field keeps its new text either way.
        if (d.isEmpty() || fsutil::exists(d)) {
            if (d.isEmpty() || !fsutil::isDirectory(d))
                showSheet(kestrovaFolder::conflictingNames(true));
        } else if (!QDir().mkdir(d)) {
            showSheet(kestrovaFolder::conflictingNames(false));
        }
    }
    validateRepairButton();
}

// ---------------------------------------------------------------- saved results

void MyController::setRequestFile(const QString& resultFile, const QString& original)
{
    if (resultFile.isEmpty())
        return;
    notPersistent_ = false;
    ui_->brokenFileFieldOutlet->setText(original.isEmpty() ? resultFile : original);
    {
        // The lock covers just these two fields and is let go before the files below are read.
        QMutexLocker lock(&fieldsLock_);
        myBrokenFile_ = ui_->brokenFileFieldOutlet->text();
        kestrovaFolder_ = kestrovaFolder();
    }
    findings_ = sortedByRelevance(readFindingsFile(resultFile));
    // The marker is looked for in the last record after sorting. When it is there, the list
    // shipped with the program replaces the findings of the file.
    if (!findings_.isEmpty() && findings_.last().string(FindingNameKey) == QLatin1String("Defect Report")) {
        isDefectReport_ = true;
        findings_ = readFindingsFile(resources::pathForResource(QStringLiteral("defectReport"), QStringLiteral("plist")));
    }
    hasFindings_ = true;
    // A result file's pages run their scripts and reach the window only when the
    // file, where it really lies, is in a folder (its upload-tmp) of a repair
    // subfolder that only this user can have written; the Kestrova Folder
    // itself, or merely lying somewhere below it, is not enough.
    const QString sub = QFileInfo(QFileInfo(resultFile).absolutePath()).absolutePath();
    const QString real = QFileInfo(resultFile).canonicalFilePath();
    // This test follows links while sub keeps the path as given, so a link in a repair subfolder
    // to a file elsewhere is judged by where that file lies. A file that cannot be resolved fails.
    pageTrusted_ = !real.isEmpty() &&
                   kestrovaFolder::isTrustedRepairSubfolder(kestrovaFolder(),
                                                            QFileInfo(QFileInfo(real).absolutePath()).absolutePath());

    // sub lies two levels above the file: for K/clip/upload-tmp/r.plist it is K/clip. With a file
    // map there, engine() is no longer null although no run exists, so repair() beeps until
    // selectBrokenFile() clears the result.
    if (const std::optional<RecordList> entries = casefiles::readFileMap(sub)) {
        resultAnalyzer_ = std::make_unique<Analyzer>(this);
        resultAnalyzer_->setFindings(findings_, *entries);
        setPreviewImage(QImage(), 50.0f);
        ui_->myPreviewSlider->setEnabled(false);
    }
    reloadTable();
    // selectRow() loads the page with the rights given by pageTrusted_, so that must be settled
    // before this call.
    selectRow(0);
    // A defect report asks for a sample of the whole file at once.
    if (isDefectReport_)
        extractAction(nullptr);
}

// ---------------------------------------------------------------- starting

void MyController::repair()
{
    // A window whose document is closing starts nothing more.
    if (document_ && document_->isClosing())
        return;
    const QString k = kestrovaFolder();
    if (const std::optional<Refusal> refusal = kestrovaFolder::checkFreeSpace(k.isEmpty() ? QDir::homePath() : k)) {
        showSheet(*refusal);
        return;
    }
    // This also holds for a loaded saved result, not just for a run.
    if (engine()) {
        QApplication::beep();
        return;
    }
    const QString item = ui_->brokenFileFieldOutlet->text();
    if (item.isEmpty())
        return;
    // From here the controls show work in progress, so a refusal further down must go through
    // refuse, which puts them back.
    setStateImage(QStringLiteral("StopButton"));
    ui_->myPreviewSlider->setEnabled(false);
    {
        QMutexLocker lock(&fieldsLock_);
        myBrokenFile_ = item;
        kestrovaFolder_ = k;
    }
    const auto refuse = [this](const Refusal& refusal) {
        showSheet(refusal);
        setStateImage(QStringLiteral("NewFile"));
        ui_->myPreviewSlider->setEnabled(true);
    };

    const bool folder = QFileInfo(item).isDir();
    if (folder || item.endsWith(QLatin1String(".img")) || item.endsWith(QLatin1String(".dmg"))) {
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        std::optional<Refusal> refusal = scanchecks::exposure(k, item);
        // The second check is made only if the first had no objection, so at most one sheet
        // appears.
        if (!refusal)
            refusal = scanchecks::systemFolder(k, cache);
        if (refusal) {
            refuse(*refusal);
            return;
        }
        startDiskScan(item);
        return;
    }

    // The claim comes before any flag changes, so a refusal leaves the window idle.
    if (!claimRepairSubfolder(item)) {
        refuse(kestrovaFolder::conflictingNames(true));
        return;
    }
    isDefectReport_ = false;
    debut_ = 0;
    // The flags are set before the run starts, so that engine() and engineRunning() answer for it
    // from its beginning.
    hasEngine_ = true;
    aborting_ = false;
    notPersistent_ = false;
    pageTrusted_ = true;
    run_->startFullDiagnostic();
    setStatusText(goodFileDescr_.isEmpty() ? QStringLiteral("Diagnostic in progress...") : goodFileDescr_);
}

void MyController::resetState()
{
    hasEngine_ = false;
    aborting_ = false;
    // A run that has not ended may still be using the subfolder, so the claim stays;
    // onRunFinished() gives it up later because hasEngine_ is false by then.
    if (!run_->isRunning())
        releaseRepairSubfolder();
    setStateImage(QStringLiteral("FileDone"));
    setStatusText(QStringLiteral("Diagnostic aborted"));
    ui_->myPreviewSlider->setEnabled(true);
}

void MyController::onRunFinished()
{
    locationTestEnded();
    // A stop that came before the analysis began ends without a report.
    if (aborting_)
        resetState();
    // After an aborted run resetState() has just cleared hasEngine_, so the claim ends here. A run
    // that ended normally keeps its analyzer and its claim until selectBrokenFile() drops the
    // result.
    if (!hasEngine_)
        releaseRepairSubfolder();
    sliceRunFinished();
}
