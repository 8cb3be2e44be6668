/*
 * Sends clips, or the diagnosed file, to repair kits on the session bus and puts the news that
 * comes back into the window's tables. A clip marked for the program's own kit goes through the
 * extraction queue, then tryToLaunchRepair; the file is sent as a link. Both wait in waitingKit_
 * until that kit has an owner on the bus. Clips for the selected kit are sent at once. News is
 * matched against sentTo_ or fileSent_, and a timer marks clips whose kit has gone quiet.
 */
#include "window/RepairKitPane.h"

#include "diskscan/Clips.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Resources.h"
#include "ui_Diagnostic.h"
#include "views/ClipStatus.h"
#include "views/TabButton.h"
#include "window/MyController.h"

#include <QApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// The page's URL of a picture that ships with the program, or of `fallback`'s.
QString pictureUrl(const QString& name, const QString& fallback)
{
    QString path = resources::pathForResource(name, QStringLiteral("svg"), QStringLiteral("images"));
    if (path.isEmpty())
        path = resources::pathForResource(fallback, QStringLiteral("png"));
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
}

}  // namespace

RepairKitPane* MyController::repairKitPane()
{
    if (!repairKitPane_)
        repairKitPane_ = new RepairKitPane(this, KitBus::shared());
    return repairKitPane_;
}

RepairKitPane::RepairKitPane(MyController* window, KitBus* bus) : QObject(window), window_(window), bus_(bus)
{
    list_ = new QListWidget(window->ui()->RepairKits);
    list_->setObjectName(QStringLiteral("myKitList"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    static_cast<QBoxLayout*>(window->ui()->RepairKits->layout())->addWidget(list_, 0, Qt::AlignTop);
    window->ui()->repairKitsText->setText(QStringLiteral(
        "Extracted clips are sent to the repair kit selected below. Only running repair kits are listed."));
    connect(bus_, &KitBus::kitsChanged, this, &RepairKitPane::refresh);
    // The bus object is shared by the windows' panes, so each pane also hears news meant for
    // another; processNews sorts it out.
    connect(bus_, &KitBus::news, this, &RepairKitPane::processNews);
    watchdog_ = new QTimer(this);
    watchdog_->setInterval(kWatchdogMs);
    connect(watchdog_, &QTimer::timeout, this, &RepairKitPane::repairWatchdog);
    watchdog_->start();
    ownKitStart_ = new QTimer(this);
    ownKitStart_->setSingleShot(true);
    ownKitStart_->setInterval(kOwnKitStartMs);
    // Fires when the started kit has not shown up on the bus in time; sendToStartedKit stops it
    // once the kit has an owner.
    connect(ownKitStart_, &QTimer::timeout, this, [this] {
        ownKitNotStarted(QStringLiteral("It did not take its name %1 on the session bus within %2 seconds.")
                             .arg(KitBus::kOwnKitName)
                             .arg(kOwnKitStartMs / 1000));
    });
    addFileRepairButton();
    refresh();
}

void RepairKitPane::refresh()
{
    // This is how a starting kit gets its work: its name appearing on the bus brings kitsChanged,
    // and with it this call.
    sendToStartedKit();
    // The kit went away with the file: no completion will come.
    if (!fileSent_.isEmpty() && !waitingKit_.contains(fileSent_) && bus_->kitNamed(KitBus::kOwnKitName).owner.isEmpty()) {
        // A path still in waitingKit_ does not count as lost, since the kit it waits for may only
        // be starting.
        window_->setStatusText(QString());
        // The exchange empties fileSent_ while the text is built, so the message comes once and
        // repairFile takes another file.
        window_->showSheet({Refusal::Kind::Peer, QStringLiteral("Repair not finished"),
                            QStringLiteral("Kestrova's repair kit ended before it finished the repair of %1.")
                                .arg(fsutil::lastPathComponent(std::exchange(fileSent_, QString())))});
    }
    const QList<BusKit> kits = bus_->kits();
    const QString selected = list_->currentItem() ? list_->currentItem()->data(Qt::UserRole).toString() : QString();
    list_->clear();
    for (const BusKit& k : kits) {
        auto* item = new QListWidgetItem(k.displayName(), list_);
        item->setData(Qt::UserRole, k.busName);
        if (k.busName == selected)
            list_->setCurrentItem(item);
    }
    // Like a column of radio buttons: one kit is always chosen, the first unless the user chose another.
    if (!list_->currentItem() && list_->count() > 0)
        list_->setCurrentRow(0);
    // As tall as its rows, from the same top.
    const int row = list_->sizeHintForRow(0) > 0 ? list_->sizeHintForRow(0) : list_->fontMetrics().height() + 4;
    // The scroll bar is off, so the height must hold each row: 3 kits at 20 pixels with a frame of
    // 1 give 62. No kits still leave room for one row.
    list_->setFixedHeight(row * int(std::max<qsizetype>(kits.size(), 1)) + 2 * list_->frameWidth());
    if (window_->continuationState_ != 0x40)
        return;
    Ui::Diagnostic* ui = window_->ui();
    if (kits.isEmpty()) {
        window_->setTabs(QStringLiteral("Define Clip"), QStringLiteral("AddClip"), QStringLiteral("Price Quote"),
                         QStringLiteral("ClipsActions"));
        window_->selectTab(ui->myLeftContinuationButton);
    } else {
        window_->setTabs(QStringLiteral("Define Clip"), QStringLiteral("AddClip"), QStringLiteral("Repair"),
                         QStringLiteral("RepairKits"));
        window_->selectTab(ui->myRightContinuationButton);
    }
    window_->showContinuationPane(true);
}

void RepairKitPane::proposeAfterScan()
{
    // Must come before refresh(), which returns ahead of its tab changes in any other state.
    window_->continuationState_ = 0x40;
    addRepairButton();
    refresh();
}

// Beside the clips' "Extract", for the selected clips.
void RepairKitPane::addRepairButton()
{
    QWidget* page = window_->ui()->ClipsActions;
    auto* extract = page->findChild<QPushButton*>(QStringLiteral("extractClipsButton"));
    auto* row = page->findChild<QHBoxLayout*>(QStringLiteral("buttonRow"));
    if (!extract || !row || page->findChild<QPushButton*>(QStringLiteral("repairClipsButton")))
        return;
    auto* repair = new QPushButton(QStringLiteral("Repair"), page);
    repair->setObjectName(QStringLiteral("repairClipsButton"));
    repair->setToolTip(QStringLiteral("Repair the selected clips with Kestrova's repair kit"));
    row->insertWidget(row->indexOf(extract) + 1, repair);
    connect(repair, &QPushButton::clicked, this, &RepairKitPane::repairSelectedClips);
}

std::optional<BusKit> RepairKitPane::selectedKit() const
{
    const QListWidgetItem* item = list_->currentItem();
    if (!item)
        return std::nullopt;
    const BusKit kit = bus_->kitNamed(item->data(Qt::UserRole).toString());
    if (kit.busName.isEmpty())
        return std::nullopt;
    return kit;
}

bool RepairKitPane::tryToLaunchRepair(const QString& clipPath)
{
    const int row = window_->clipRow(fsutil::lastPathComponent(clipPath));
    // removeAll both tests the mark and uses it up, so a later extraction of the same clip goes to
    // the selected kit. A path without a row leaves its mark in place.
    if (row >= 0 && forOwnKit_.removeAll(fsutil::lastPathComponent(clipPath)) > 0) {
        sendToOwnKit(clipPath);
        // True means taken over, not necessarily sent: the clip may still wait for the kit to
        // start.
        return true;
    }
    const std::optional<BusKit> kit = selectedKit();
    return row >= 0 && kit && send(row, *kit, clipPath);
}

bool RepairKitPane::send(int row, const BusKit& kit, const QString& clipPath)
{
    if (kit.path.isEmpty() || !bus_->sendCommand(kit, clipPath))
        return false;
    BDObject* status = window_->clipsStatus_[row].get();
    status->setPhase(1);
    status->setCurrentStep(0);
    // A kit identifier marks the clip as being with a kit: processNews refuses news for a clip
    // without one, and repairWatchdog does not count such a clip as silent.
    status->setKitIdentifier(kit.path);
    // Keyed by the status object, not the row; processNews uses the bus name to look up who owns
    // it when news arrives.
    sentTo_.insert(status, kit.busName);
    redraw(row, true);
    emit window_->clipProgressed(window_->clips_[row].string(FindingNameKey), 0);
    return true;
}

// Beside "Show Preview" on the page proposed after a diagnostic.
void RepairKitPane::addFileRepairButton()
{
    QWidget* page = window_->ui()->Repair;
    auto* row = page->findChild<QHBoxLayout*>(QStringLiteral("repairButtons"));
    if (!row)
        return;
    auto* repair = new QPushButton(QStringLiteral("Repair"), page);
    repair->setObjectName(QStringLiteral("repairFileButton"));
    repair->setToolTip(QStringLiteral("Rebuild a playable movie from the file with Kestrova's repair kit"));
    row->insertWidget(row->count() - 1, repair, 0, Qt::AlignLeft);
    connect(repair, &QPushButton::clicked, this, &RepairKitPane::repairFile);
}

void RepairKitPane::repairFile()
{
    const QString damaged = window_->brokenFile();
    const QString folder = window_->repairFolder();
    // One file at a time: fileSent_ holds its link until the completion, a failed start or send,
    // or the kit's end.
    if (!fileSent_.isEmpty() || window_->isSectorSiftWindow_ || window_->isSlice() || damaged.isEmpty() ||
        folder.isEmpty() || !QFileInfo(damaged).isFile()) {
        QApplication::beep();
        return;
    }
    // The kit writes beside what it is sent, inside the Kestrova Folder: it is sent
    // a link to the file in the diagnostic's folder, and reads through it only.
    const QString link = fsutil::join(folder, fsutil::lastPathComponent(damaged));
    // A link left by an earlier repair is replaced, also when its target is gone, since isSymLink
    // looks at the link itself.
    if (QFileInfo(link).isSymLink())
        QFile::remove(link);
    // What still exists under that name is no link and is not overwritten. The target is absolute
    // because a relative one would be resolved from the link's folder.
    if (QFileInfo::exists(link) || !QFile::link(QFileInfo(damaged).absoluteFilePath(), link)) {
        window_->showSheet({Refusal::Kind::Folder, QStringLiteral("Repair not started"),
                            QStringLiteral("Kestrova could not make the link to the file in its repair folder:\n%1")
                                .arg(link)});
        return;
    }
    // Set before sending, because sendToStartedKit tells the file from a clip by comparing with
    // it, and ownKitNotStarted clears it when the start fails at once.
    fileSent_ = link;
    sendToOwnKit(link);
}

void RepairKitPane::repairSelectedClips()
{
    const QList<int> rows = window_->selectedClipRows();
    if (rows.isEmpty())
        QApplication::beep();
    for (const int row : rows) {
        // A clip being extracted or with a kit now is left to finish.
        if (!window_->isClipAvailableAtRow(row))
            continue;
        const QString name = window_->clips_[row].string(FindingNameKey);
        if (!forOwnKit_.contains(name))
            forOwnKit_.append(name);
        // An extracted clip is not copied again; its extraction's end sends it.
        window_->addClipToExtractQueue(name);
    }
}

// Started on demand, not kept running: it ends by itself when idle.
void RepairKitPane::sendToOwnKit(const QString& clipPath)
{
    // Queued first on each route: a kit already running takes it from the queue at once, a
    // starting one when refresh runs. A path already waiting is not added twice.
    if (!waitingKit_.contains(clipPath))
        waitingKit_.append(clipPath);
    if (!bus_->kitNamed(KitBus::kOwnKitName).owner.isEmpty()) {
        sendToStartedKit();
        return;
    }
    // A start is under way: this path waits with the others, so ten clips repaired together start
    // one process.
    if (ownKitStart_->isActive())
        return;
    const QString program = resources::toolPath(QStringLiteral("repairkit"));
    if (!bus_->connected())
        return ownKitNotStarted(QStringLiteral("There is no session bus to reach it on."));
    if (program.isEmpty())
        return ownKitNotStarted(QStringLiteral("It is not installed in %1.").arg(resources::libexecDirectory()));
    if (!QProcess::startDetached(program, {QStringLiteral("--bus")}))
        return ownKitNotStarted(QStringLiteral("%1 could not be started.").arg(program));
    window_->setStatusText(QStringLiteral("Starting Kestrova's repair kit..."));
    // A started process is not yet a reachable kit; its name on the bus is the sign. The timer
    // bounds that wait.
    ownKitStart_->start();
}

void RepairKitPane::sendToStartedKit()
{
    const BusKit kit = bus_->kitNamed(KitBus::kOwnKitName);
    if (waitingKit_.isEmpty() || kit.owner.isEmpty())
        return;
    // Without this stop the timeout would report a failed start and clear fileSent_ while the kit
    // is working on it.
    if (ownKitStart_->isActive()) {
        ownKitStart_->stop();
        window_->setStatusText(QString());
    }
    // The queue is emptied before the first send, so a nested call finds nothing to send twice and
    // a path queued meanwhile stays for the next one.
    for (const QString& path : std::exchange(waitingKit_, {})) {
        if (path == fileSent_) {
            // The diagnosed file has no clip row, so its state is shown in the status line. A
            // failed send clears fileSent_, and repairFile can be used again.
            if (!bus_->sendCommand(kit, path))
                fileSent_.clear();
            else
                window_->setStatusText(QStringLiteral("Sent to Kestrova's repair kit..."));
        } else if (const int row = window_->clipRow(fsutil::lastPathComponent(path)); row >= 0) {
            send(row, kit, path);
        }
    }
}

void RepairKitPane::ownKitNotStarted(const QString& why)
{
    waitingKit_.clear();
    fileSent_.clear();
    ownKitStart_->stop();
    window_->setStatusText(QString());
    window_->showSheet({Refusal::Kind::Peer, QStringLiteral("Repair kit not started"),
                        QStringLiteral("Kestrova's repair kit could not be started. ") + why});
    emit ownKitFailed(why);
}

void RepairKitPane::drop(const QString& sender, const QString& why)
{
    qCWarning(kestrovaLog, "Repair kit news from %s dropped: %s", qPrintable(sender), qPrintable(why));
    emit newsDropped(why);
}

void RepairKitPane::processNews(const QString& sender, const QVariantMap& info)
{
    // Clips' news reach the window of the engaged scan session only.
    if (!window_->ownsScanSession())
        return processFileNews(sender, info);
    QString why;
    const std::optional<repairkits::News> news = repairkits::readNews(info, window_->kestrovaFolder(), &why);
    if (!news)
        return drop(sender, why);
    const int row = window_->clipRow(news->clipName);
    if (row < 0)
        return drop(sender, QStringLiteral("no clip is named %1").arg(news->clipName));
    BDObject* status = window_->clipsStatus_[row].get();
    // 0 to 100 is a repair under way, 104 one that repairWatchdog found silent. Late news is still
    // taken: at 104, news of 40 percent sets the step back to 40.
    const int code = status->currentStep();
    const BusKit kit = bus_->kitNamed(sentTo_.value(status));
    if (status->kitIdentifier().isEmpty() || !((code >= 0 && code <= 100) || code == 104))
        return drop(sender, QStringLiteral("the clip %1 is with no kit").arg(news->clipName));
    // The name's present owner must be the sender, and its path the one noted at sending: a
    // program at another path that took over the name is refused.
    if (kit.owner.isEmpty() || kit.owner != sender || kit.path != status->kitIdentifier())
        return drop(sender, QStringLiteral("the clip %1 was sent to another kit").arg(news->clipName));

    if (!news->completion) {
        const int percent = repairkits::progress(*news);
        status->setPhase(1);
        if (status->setCurrentStep(percent))
            redraw(row, false);
        emit window_->clipProgressed(news->clipName, percent);
        emit newsApplied(news->clipName, percent);
        return;
    }
    const int done = repairkits::completionCode(news->info);
    // Ends the clip's time with the kit: from here repairWatchdog passes it over and more news for
    // it is dropped until it is sent again.
    status->setKitIdentifier(QString());
    sentTo_.remove(status);
    status->setCurrentStep(done);
    const QString date = QDateTime::currentDateTime().toString(QStringLiteral("MM-dd HH:mm"));
    window_->clips_[row] = Record::make(repairkits::withCompletion(window_->clips_[row].toMap(), *news, done,
                                                                   pictures(done), date));
    window_->saveSectorSiftData();
    redraw(row, true);
    emit window_->clipProgressed(news->clipName, done);
    emit newsApplied(news->clipName, done);
}

repairkits::Pictures RepairKitPane::pictures(int code) const
{
    return {pictureUrl(StatusSpinner::iconNameForState(code), QStringLiteral("stopw")),
            pictureUrl(QStringLiteral("audioWave"), QStringLiteral("stopw")),
            pictureUrl(QStringLiteral("Play39"), QStringLiteral("stopw"))};
}

// The news of the diagnosed file sent from this window; any other is another window's.
void RepairKitPane::processFileNews(const QString& sender, const QVariantMap& info)
{
    if (fileSent_.isEmpty() || info.value(QStringLiteral("BrokenFile")).toString() != fileSent_)
        return;
    QString why;
    const std::optional<repairkits::News> news = repairkits::readNews(info, window_->kestrovaFolder(), &why);
    if (!news)
        return drop(sender, why);
    const BusKit kit = bus_->kitNamed(KitBus::kOwnKitName);
    if (kit.owner.isEmpty() || kit.owner != sender)
        return drop(sender, QStringLiteral("the file %1 was sent to another kit").arg(news->clipName));
    if (!news->completion) {
        const int percent = repairkits::progress(*news);
        window_->setStatusText(QStringLiteral("Repairing with Kestrova's repair kit: %1%").arg(percent));
        emit newsApplied(news->clipName, percent);
        return;
    }
    // Cleared on completion whatever its code, so that refresh does not report the kit's later
    // exit as an unfinished repair.
    fileSent_.clear();
    window_->setStatusText(QString());
    const int done = repairkits::completionCode(news->info);
    RecordList findings = window_->findings_;
    const auto at = std::find_if(findings.begin(), findings.end(), [](const Record& r) {
        return r.string(FindingNameKey) == kRepairedMovieFinding;
    });
    // A second repair builds on the finding of the first, so the table keeps one such row; the
    // first repair starts a new one with relevance 100.
    const QVariantMap before = at != findings.end() ? at->toMap()
                                                    : QVariantMap{{FindingNameKey, kRepairedMovieFinding},
                                                                  {FindingRelevanceKey, 100.0}};
    QVariantMap record = repairkits::withCompletion(
        before, *news, done, pictures(done), QDateTime::currentDateTime().toString(QStringLiteral("MM-dd HH:mm")));
    record.insert(FindingStatusKey, done);
    record.insert(FindingTemplateKey,
                  repairkits::repairedFilePage(record, fsutil::lastPathComponent(window_->brokenFile())));
    if (at != findings.end())
        *at = Record::make(record);
    else
        findings.append(Record::make(record));
    window_->replaceFindings(findings);
    // Searched again in the window's own list: `at` points into the local copy, and the row may
    // differ after replaceFindings.
    const auto shown = std::find_if(window_->findings_.cbegin(), window_->findings_.cend(), [](const Record& r) {
        return r.string(FindingNameKey) == kRepairedMovieFinding;
    });
    if (const int row = int(shown - window_->findings_.cbegin()); shown != window_->findings_.cend()) {
        {
            // Signals are held back while the table's selection moves, so its handlers do not run
            // in addition to the selectRow call below.
            QSignalBlocker block(window_->ui()->myFindingsTable->selectionModel());
            window_->ui()->myFindingsTable->selectRow(row);
        }
        window_->selectRow(row);
    }
    emit newsApplied(news->clipName, done);
}

void RepairKitPane::redraw(int row, bool reloadPage)
{
    // The row alone: a reset of the table would lose the user's selection.
    if (ResultsTableModel* m = window_->model_)
        emit m->dataChanged(m->index(row, 0), m->index(row, m->columnCount() - 1));
    if (reloadPage && window_->selectedRow() == row)
        window_->selectRow(row);
}

void RepairKitPane::repairWatchdog()
{
    if (!window_->ownsScanSession())
        return;
    // Two passes: the first collects kits with a clip that had no recent update, the second sets
    // 104 on the clips of those kits. One quiet clip is enough to mark its kit's others.
    QStringList silent;
    for (const auto& s : window_->clipsStatus_)
        if (!s->kitIdentifier().isEmpty() && !s->hasUpdatedRecently() && !silent.contains(s->kitIdentifier()))
            silent.append(s->kitIdentifier());
    for (int row = 0; row < window_->clipsStatus_.size(); ++row) {
        BDObject* s = window_->clipsStatus_[row].get();
        if (silent.contains(s->kitIdentifier()) && s->currentStep() != 104) {
            // The kit identifier stays, so news that comes late is still accepted.
            s->setCurrentStep(104);
            redraw(row, true);
            emit window_->clipProgressed(window_->clips_[row].string(FindingNameKey), 104);
        }
    }
}

void RepairKitPane::initClipsStatus()
{
    // Missing objects are added and present ones kept, because sentTo_ uses their addresses as
    // keys.
    while (window_->clipsStatus_.size() < window_->clips_.size())
        window_->clipsStatus_.append(std::make_shared<BDObject>());
    // Takes each clip's repair state from its record, which is where processNews puts a
    // completion.
    for (int row = 0; row < window_->clips_.size(); ++row)
        window_->clipsStatus_[row]->setCurrentStep(clips::storedRepairStatus(window_->clips_[row].toMap()));
}

std::optional<QString> RepairKitPane::clipInformation(const QString& key) const
{
    // No value means the key is not answered here; an empty string means clips are shown but no
    // row has a record.
    if (window_->currentFlavor() != MyController::Flavor::Clips)
        return std::nullopt;
    const Record r = window_->rowRecord();
    if (!r)
        return QString();
    // The status line is the window's, one for extraction and repair alike.
    if (key == clips::RepairSessionsKey)
        return repairkits::sessionsTable(r.toMap());
    return std::nullopt;
}

bool RepairKitPane::isRepairedMovie(const QString& path) const
{
    const Record r = window_->rowRecord();
    // The canonical path is empty for a missing file, which then counts as no repaired movie;
    // links are resolved before comparing.
    const QString file = QFileInfo(path).canonicalFilePath();
    return r && window_->currentFlavor() == MyController::Flavor::Clips && !file.isEmpty() &&
           repairkits::repairedMovies(r.toMap(), window_->kestrovaFolder()).contains(file);
}
