#pragma once
// The running repair kits, as the session bus shows them: each owns one name
// under the kits' prefix, and the name gaining or losing its owner is the kit's
// launch or termination. The command to a kit and the kits' news pass here; what
// the news mean is the disk scan's business.
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

class QDBusMessage;

struct BusKit {
    QString busName;  // org.kestrova.ClipMender.<Id>
    QString owner;    // the unique name of the connection holding it
    QString path;     // the owner's executable: the kit's identity
    QString desc;     // its "KitDesc" property
    // What the kit list shows: the description, else the executable.
    QString displayName() const { return desc.isEmpty() ? path : desc; }
};

class KitBus : public QObject {
    Q_OBJECT
public:
    static inline const QString kNamePrefix = QStringLiteral("org.kestrova.ClipMender.");
    static inline const QString kObjectPath = QStringLiteral("/org/kestrova/ClipMender");
    static inline const QString kInterface = QStringLiteral("org.kestrova.ClipMender");
    // Kestrova's own kit, libexec/kestrova/repairkit --bus.
    static inline const QString kOwnKitName = kNamePrefix + QStringLiteral("Kestrova");

    // The application's tracker on its session bus (DBUS_SESSION_BUS_ADDRESS), made on first use.
    static KitBus* shared();
    explicit KitBus(const QDBusConnection& bus, QObject* parent = nullptr);

    bool connected() const { return bus_.isConnected(); }
    // In the order the bus listed them at start, then in order of launch.
    QList<BusKit> kits() const { return kits_; }
    // The kit whose name is `busName`, as it is now; an empty record when none.
    BusKit kitNamed(const QString& busName) const;
    // "KestrovaCommand" with "Path" to the kit's name; no reply awaited.
    bool sendCommand(const BusKit& kit, const QString& clipPath);

    // A bus value as plain Qt values: maps, lists, numbers and texts.
    static QVariant plain(const QVariant& value);

signals:
    void kitsChanged();
    // A "RepairKitNews" signal, from the connection `sender` (a unique name).
    void news(const QString& sender, const QVariantMap& info);

private slots:
    void nameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);
    void newsArrived(const QDBusMessage& message);

private:
    BusKit describe(const QString& name, const QString& owner) const;

    QDBusConnection bus_;
    QList<BusKit> kits_;
};
