#pragma once
// The repair kit on the session bus: it owns its kit name, takes "KestrovaCommand"
// for one clip at a time, repairs each from the clip's own header into the clip's
// folder, and tells its progress (at every whole percent and at least every second)
// and its outcome in "RepairKitNews", sent from the connection that owns the name.
// Kestrova starts it when a repair is asked for; it ends by itself once it has
// been idle (no clip waiting or being repaired) for kIdleExitMs.
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <mutex>
#include <memory>
#include <thread>

namespace repair {

class BusKit : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kestrova.ClipMender")
    Q_PROPERTY(QString KitDesc READ kitDesc)
public:
    static inline const QString kBusName = QStringLiteral("org.kestrova.ClipMender.Kestrova");
    static constexpr int kIdleExitMs = 10000;

    explicit BusKit(const QDBusConnection& bus, QObject* parent = nullptr);
    ~BusKit() override;
    // Exports the object and takes the kit name; false with `why` when either fails.
    bool start(QString* why);
    QString kitDesc() const;

public slots:
    Q_SCRIPTABLE void KestrovaCommand(const QVariantMap& info);

private:
    struct Job;
    void startNext();
    // From either thread: the news of a whole percent not told yet.
    void advance(int permille);
    void tick();
    void post(const QVariantMap& extra);
    void finished();
    void idleExpired();

    QDBusConnection bus_;
    QStringList waiting_;
    std::unique_ptr<Job> job_;
    std::thread worker_;
    // The work done, and what was told of it when: shared with the worker.
    std::mutex newsLock_;
    int permille_ = 0;
    int sentPercent_ = -1;
    QElapsedTimer sinceNews_;
    QTimer ticker_;
    QTimer idle_;
};

}  // namespace repair
