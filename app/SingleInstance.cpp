/*
 * Hands the files of a launch to an instance that already listens on a local socket, or begins to
 * listen itself. A message is a 32-bit length followed by a serialized list of files; the receiver
 * takes it once it is there in full, answers one byte and closes. Only that byte counts as a
 * hand-over for the sender.
 */
#include "app/SingleInstance.h"

#include <QDataStream>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QVariant>

namespace {
// A running instance answers at once; one that does not within this time is
// taken for gone (its socket left behind by a crash).
constexpr int kAnswerMs = 3000;

// The body is serialized first because its size goes before it: a body of 300 bytes makes a
// message of 304.
QByteArray encode(const QStringList& files)
{
    QByteArray body;
    {
        QDataStream out(&body, QIODevice::WriteOnly);
        out << files;
    }
    QByteArray message;
    QDataStream out(&message, QIODevice::WriteOnly);
    out << quint32(body.size());
    return message + body;
}
}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent)
{
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::serve);
}

QString SingleInstance::socketPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/kestrova.socket");
}

bool SingleInstance::handOver(const QString& socket, const QStringList& files)
{
    QLocalSocket link;
    link.connectToServer(socket);
    if (!link.waitForConnected(kAnswerMs))
        return false;
    link.write(encode(files));
    if (!link.waitForBytesWritten(kAnswerMs))
        return false;
    while (link.bytesAvailable() < 1)
        if (!link.waitForReadyRead(kAnswerMs))
            return false;
    char answer = 0;
    return link.getChar(&answer) && answer == kTaken;
}

SingleInstance::Role SingleInstance::start(const QStringList& files, const QString& socket)
{
    if (handOver(socket, files))
        return Role::HandedOver;
    if (server_.listen(socket))
        return Role::Listening;
    // Only an address in use can be cured by removing the socket; after another error this launch
    // goes on alone.
    if (server_.serverError() != QAbstractSocket::AddressInUseError)
        return Role::Alone;
    // Someone began to listen since, or a socket was left by an instance that
    // is gone: the first takes the files, the second is removed.
    if (handOver(socket, files))
        return Role::HandedOver;
    // Reached only when a second hand-over has failed too: removing the socket of a live instance
    // would cut it off from later launches.
    QLocalServer::removeServer(socket);
    return server_.listen(socket) ? Role::Listening : Role::Alone;
}

void SingleInstance::serve()
{
    while (QLocalSocket* link = server_.nextPendingConnection()) {
        connect(link, &QLocalSocket::disconnected, link, &QObject::deleteLater);
        const QPointer<QLocalSocket> guard(link);
        // Runs at every arrival of data and may find only part of a message, so the length is
        // peeked at and nothing is consumed until all of it is there. The "taken" property keeps a
        // message from being handled twice.
        const auto take = [this, guard] {
            QLocalSocket* link = guard.data();
            if (!link || link->property("taken").toBool() || link->bytesAvailable() < qint64(sizeof(quint32)))
                return;
            quint32 size = 0;
            QDataStream(link->peek(sizeof(quint32))) >> size;
            if (qint64(size) > kLargestMessage) {
                link->setProperty("taken", true);
                link->abort();
                return;
            }
            if (link->bytesAvailable() < qint64(sizeof(quint32)) + size)
                return;
            link->setProperty("taken", true);
            link->read(sizeof(quint32));
            QStringList files;
            QDataStream in(link->read(size));
            in >> files;
            if (in.status() != QDataStream::Ok) {
                link->abort();
                return;
            }
            link->putChar(kTaken);
            link->flush();
            link->disconnectFromServer();
            // Emitted after the answer, so the sender does not wait for what the receivers do with
            // the files.
            emit filesReceived(files);
        };
        connect(link, &QLocalSocket::readyRead, this, take);
        take();  // what came with the connection
    }
}
