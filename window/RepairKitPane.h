#pragma once
// A window's side of the repair kits: its list of the running kits (the
// "RepairKits" page of the continuation strip), the clip sent to the kit chosen
// there, the kits' news applied to the clips' statuses and records, and the
// watchdog that marks the clips of a kit gone silent. "Repair" sends clips, or
// the diagnosed file, to Kestrova's own kit, which the pane starts when it is not
// on the bus; a file's repaired movie becomes a row of its findings.
#include "diskscan/RepairKits.h"
#include "platform/ipc/KitBus.h"

#include <QHash>
#include <QObject>
#include <optional>

class BDObject;
class MyController;
class QListWidget;
class QTimer;

class RepairKitPane : public QObject {
    Q_OBJECT
public:
    static constexpr int kWatchdogMs = 5000;
    // How long a started kit has to take its name before the repair is given up.
    static constexpr int kOwnKitStartMs = 20000;

    RepairKitPane(MyController* window, KitBus* bus);

    QListWidget* kitList() const { return list_; }
    // The list follows the running kits; after a disk scan it also picks the
    // proposal: repair with a kit when one runs, a quote otherwise.
    void refresh();
    // The window shows a finished disk scan: its proposal is the kits' or the quote's.
    void proposeAfterScan();
    std::optional<BusKit> selectedKit() const;
    // Sends the extracted clip at `clipPath` to the selected kit, or to Kestrova's
    // own kit when "Repair" asked for it: true when sent or on its way.
    bool tryToLaunchRepair(const QString& clipPath);
    // "Repair": each selected clip is extracted when needed, then sent to Kestrova's own kit.
    void repairSelectedClips();
    // "Repair" after a diagnostic: the diagnosed file goes to Kestrova's own kit.
    void repairFile();
    // The findings row of a diagnosed file's repaired movie.
    static inline const QString kRepairedMovieFinding = QStringLiteral("Repaired Movie");
    // One "RepairKitNews" from the connection `sender`.
    void processNews(const QString& sender, const QVariantMap& info);
    // Every clip of a kit that sent no progress since the last tick is halted (104).
    void repairWatchdog();
    // The statuses of a reopened disk's clips, from their stored repair sessions.
    void initClipsStatus();

    // The clip page's "RepairSessions" table and status text for the selected
    // row; nullopt for any other key.
    std::optional<QString> clipInformation(const QString& key) const;
    // Whether `path` is a movie a repair kit made of the selected clip (its latest repair).
    bool isRepairedMovie(const QString& path) const;

signals:
    void newsApplied(const QString& clipName, int code);
    void newsDropped(const QString& why);
    // Kestrova's own kit could not be started or never took its name.
    void ownKitFailed(const QString& why);

private:
    void drop(const QString& sender, const QString& why);
    bool send(int row, const BusKit& kit, const QString& clipPath);
    void sendToOwnKit(const QString& clipPath);
    // The clips waiting for the own kit go to it once its name has an owner.
    void sendToStartedKit();
    void ownKitNotStarted(const QString& why);
    void addRepairButton();
    void addFileRepairButton();
    void processFileNews(const QString& sender, const QVariantMap& info);
    repairkits::Pictures pictures(int code) const;
    void redraw(int row, bool reloadPage);

    MyController* window_;
    KitBus* bus_;
    QListWidget* list_ = nullptr;
    QTimer* watchdog_ = nullptr;
    // The kit name each clip status was sent to: its news come only from that name's owner.
    QHash<const BDObject*, QString> sentTo_;
    QStringList forOwnKit_;    // clips whose extraction ends with the own kit
    QStringList waitingKit_;   // clip files sent once the own kit has started
    QTimer* ownKitStart_ = nullptr;
    // The diagnosed file, as the kit was sent it (a link in its repair folder); empty when none is.
    QString fileSent_;
};
