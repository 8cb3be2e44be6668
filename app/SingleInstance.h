#pragma once
// One application per user session. The first launch listens on a socket in the
// user's runtime folder (which only the user can enter); a later launch hands it
// the files it was given and leaves, and the first opens each in a new window.
#include <QLocalServer>
#include <QObject>
#include <QStringList>

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        HandedOver,  // a running instance took the files: this launch ends
        Listening,   // this launch is the instance of the session
        Alone,       // neither could be done; this launch goes on by itself
    };

    explicit SingleInstance(QObject* parent = nullptr);

    // The socket of this user's session: "kestrova.socket" in the runtime folder.
    static QString socketPath();
    // Hands `files` (absolute paths; none: a new empty window) to the instance
    // listening on `socket`, or becomes that instance.
    Role start(const QStringList& files, const QString& socket = socketPath());

    // What a running instance answers to a hand-off it took.
    static constexpr char kTaken = 'k';
    // The largest hand-off read; anything longer is dropped unread.
    static constexpr qint64 kLargestMessage = 1 << 20;

signals:
    // Another launch asked for these files (none: a new window).
    void filesReceived(const QStringList& files);

private:
    static bool handOver(const QString& socket, const QStringList& files);
    void serve();

    QLocalServer server_;
};
