// How a path reaches the window and starts its work: a file diagnostic, a saved
// result, or the checks before a disk scan; stopping and returning to idle.
#include "AnalysisRun.h"
#include "Analyzer.h"
#include "Defaults.h"
#include "DeveloperModes.h"
#include "FileSystem.h"
#include "KestrovaFolder.h"
#include "Log.h"
#include "MyController.h"
#include "PropertyList.h"
#include "Request.h"
#include "Resources.h"
#include "TabButton.h"
#include "ui_Diagnostic.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>
#include <sys/stat.h>

namespace {

// Repair subfolders in use by a window, so that two windows never write into one.
QHash<QString, MyController*>& subfoldersInUse()
{
    static QHash<QString, MyController*> inUse;
    return inUse;
}

QString plannedSubfolder(const QString& kestrovaFolder, const QString& item)
{
    const QString name = fsutil::deletingPathExtension(fsutil::lastPathComponent(item));
    const QString sub = fsutil::join(kestrovaFolder, name);
    return sub.isEmpty() ? QString() : QDir::cleanPath(sub);
}

QString canonicalOrClean(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : canonical;
}

std::optional<dev_t> deviceOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return st.st_dev;
}

bool isNumber(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

}  // namespace

Analyzer* MyController::engine() const
{
    if (resultAnalyzer_)
        return resultAnalyzer_.get();
    return hasEngine_ ? run_->analyzer() : nullptr;
}

bool MyController::engineRunning() const
{
    return hasEngine_ && run_->isRunning();
}

bool MyController::pathLiesWithin(const QString& path, const QString& folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return false;
    const QString p = canonicalOrClean(path);
    const QString f = canonicalOrClean(folder);
    if (f == QLatin1String("/"))
        return true;
    return p == f || p.startsWith(f + QLatin1Char('/'));
}

RecordList MyController::readFindingsFile(const QString& path)
{
    RecordList out;
    const QVariant list = plist::readFile(path);
    if (list.typeId() != QMetaType::QVariantList)
        return out;
    for (const QVariant& entry : list.toList()) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap m = entry.toMap();
        const QVariant name = m.value(FindingNameKey);
        const QVariant relevance = m.value(FindingRelevanceKey);
        const QVariant page = m.value(FindingTemplateKey);
        if (name.typeId() != QMetaType::QString || !isNumber(relevance))
            continue;
        if (page.isValid() && page.typeId() != QMetaType::QString)
            continue;
        out.append(Record::make(m));
    }
    return out;
}

void MyController::showSheet(const QString& title, const QString& message)
{
    if (sheet_)
        sheet_->done(0);
    auto* sheet = new QMessageBox(QMessageBox::Warning, title, QString(), QMessageBox::Ok, this);
    sheet->setObjectName(QStringLiteral("refusalSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setTextFormat(Qt::PlainText);
    sheet->setText(title);
    sheet->setInformativeText(message);
    sheet_ = sheet;
    sheet->open();
    emit sheetShown(title);
}

bool MyController::claimRepairSubfolder(const QString& item)
{
    const QString sub = plannedSubfolder(kestrovaFolder(), item);
    if (sub.isEmpty())
        return false;
    MyController* holder = subfoldersInUse().value(sub);
    if (holder && holder != this)
        return false;
    releaseRepairSubfolder();
    subfoldersInUse().insert(sub, this);
    claimedSubfolder_ = sub;
    return true;
}

void MyController::releaseRepairSubfolder()
{
    if (!claimedSubfolder_.isEmpty() && subfoldersInUse().value(claimedSubfolder_) == this)
        subfoldersInUse().remove(claimedSubfolder_);
    claimedSubfolder_.clear();
}

// ---------------------------------------------------------------- choosing

void MyController::selectBrokenFile(const QString& path)
{
    if (engine()) {
        if (engineRunning()) {
            run_->stop();
            if (developer::mode(DefaultsKey::Tinker)) {
                setupPreviewContinuation();
            } else {
                aborting_ = true;
                setStateImage(stateImage_, false);
                setStatusText(QStringLiteral("Aborting diagnostic..."));
            }
            return;
        }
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
        QTimer::singleShot(200, this, &MyController::repair);
        return;
    }
    chooseBrokenFile();
}

void MyController::chooseBrokenFile()
{
    if (engineRunning()) {
        selectBrokenFile();
        return;
    }
    if (sheet_) {
        const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Select a damaged movie file"));
        if (!path.isEmpty())
            selectBrokenFile(path);
        return;
    }
    auto* chooser = new QFileDialog(this, QStringLiteral("Select a damaged movie file"));
    chooser->setObjectName(QStringLiteral("brokenFileChooser"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::ExistingFile);
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    connect(chooser, &QFileDialog::fileSelected, this, [this](const QString& file) {
        if (!file.isEmpty())
            selectBrokenFile(file);
    });
    chooser->open();
}

void MyController::decideWhatToDoWithFile(const QString& path)
{
    if (path.endsWith(QLatin1String("plist"))) {
        setRequestFile(path);
    } else if (path.endsWith(QLatin1String("hints"))) {
        showSheet(QStringLiteral("Cannot import hints"),
                  QStringLiteral("Kestrova cannot read hints files. Please open the damaged movie file itself."));
    } else if (!path.isEmpty()) {
        selectBrokenFile(path);
    } else {
        newDocument();  // an empty window
    }
}

bool MyController::canSetBrokenFileFromDrop()
{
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
        if (d.isEmpty() || fsutil::exists(d)) {
            if (d.isEmpty() || !fsutil::isDirectory(d))
                showSheet(QStringLiteral("Conflicting names. Aborted"),
                          QStringLiteral("Cannot create a folder to repair this file as the name is already used. "
                                         "Please change the Kestrova Folder in main window and retry."));
        } else if (!QDir().mkdir(d)) {
            showSheet(QStringLiteral("Conflicting names. Aborted"),
                      QStringLiteral("Cannot create a folder to repair this file. Please change the Kestrova Folder "
                                     "in main window and retry."));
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
        QMutexLocker lock(&fieldsLock_);
        myBrokenFile_ = ui_->brokenFileFieldOutlet->text();
        kestrovaFolder_ = kestrovaFolder();
    }
    findings_ = sortedByRelevance(readFindingsFile(resultFile));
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
    pageTrusted_ = !real.isEmpty() &&
                   kestrovaFolder::isTrustedRepairSubfolder(kestrovaFolder(),
                                                            QFileInfo(QFileInfo(real).absolutePath()).absolutePath());

    const QString mapFile = fsutil::join(sub, QStringLiteral("fileMap.plist"));
    const QVariant map = plist::readFile(mapFile);
    if (map.typeId() == QMetaType::QVariantList) {
        RecordList entries;
        for (const QVariant& e : map.toList())
            if (e.typeId() == QMetaType::QVariantMap)
                entries.append(Record::make(e.toMap()));
        resultAnalyzer_ = std::make_unique<Analyzer>(this);
        resultAnalyzer_->setFindings(findings_, entries);
        setPreviewImage(QImage(), 50.0f);
        ui_->myPreviewSlider->setEnabled(false);
    }
    reloadTable();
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
        showSheet(refusal->title, refusal->message);
        return;
    }
    if (engine()) {
        QApplication::beep();
        return;
    }
    const QString item = ui_->brokenFileFieldOutlet->text();
    if (item.isEmpty())
        return;
    setStateImage(QStringLiteral("StopButton"));
    ui_->myPreviewSlider->setEnabled(false);
    {
        QMutexLocker lock(&fieldsLock_);
        myBrokenFile_ = item;
        kestrovaFolder_ = k;
    }
    const auto refuse = [this](const QString& title, const QString& message) {
        showSheet(title, message);
        setStateImage(QStringLiteral("NewFile"));
        ui_->myPreviewSlider->setEnabled(true);
    };

    const bool folder = QFileInfo(item).isDir();
    if (folder || item.endsWith(QLatin1String(".img")) || item.endsWith(QLatin1String(".dmg"))) {
        const QString r = plannedSubfolder(k, item);
        // The folder must lie neither inside the disk nor on its file system.
        const bool root = canonicalOrClean(item) == QLatin1String("/");
        bool exposed = pathLiesWithin(r.isEmpty() ? k : r, item) && !root;
        if (folder) {
            const auto kd = deviceOf(k), dd = deviceOf(item);
            exposed = exposed || !kd || !dd || *kd == *dd;
        }
        if (exposed) {
            refuse(QStringLiteral("Disk would be exposed!"),
                   QStringLiteral("The Kestrova Folder cannot be located on the disk to analyze.\n\nPlease choose a "
                                  "Kestrova Folder on a different disk.\n(menu Utilites > Change Kestrova Folder)"));
            return;
        }
        if (QDir::cleanPath(k).contains(QLatin1String("/.local/share/"))) {
            refuse(QStringLiteral("Please change Kestrova folder first!"),
                   QStringLiteral("SectorSift may use a lot of disk space. Please pick a new location with menu "
                                  "Utilites > Change Kestrova Folder."));
            return;
        }
        startDiskScan(item);
        return;
    }

    if (!claimRepairSubfolder(item)) {
        refuse(QStringLiteral("Conflicting names. Aborted"),
               QStringLiteral("Cannot create a folder to repair this file as the name is already used. Please change "
                              "the Kestrova Folder in main window and retry."));
        return;
    }
    isDefectReport_ = false;
    debut_ = 0;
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
    if (!hasEngine_)
        releaseRepairSubfolder();
    sliceRunFinished();
}
