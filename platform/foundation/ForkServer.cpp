/*
 * Keeps one server process per distinct launch and has it fork children on request. shared() finds
 * or starts the server through a registry of weak pointers, so the registry itself keeps no server
 * alive. spawn() makes two pipes, passes the child's ends over the socket, reads back a pid and
 * has Subprocess::adopt wrap it. registryLock guards the registry, and lock_ keeps each request
 * paired with its own answer. When that pairing is in doubt, breakDown() retires the server, and
 * shared() refuses the same launch until the remaining holders let go.
 */
#include "platform/foundation/ForkServer.h"

#include <QHash>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The servers running now, by launch; a server lives as long as a holder does.
std::mutex registryLock;
// Callers hold registryLock. The entry of a server that has gone stays behind as an expired
// pointer until the same launch is started again and overwrites it.
QHash<QString, std::weak_ptr<ForkServer>>& registry()
{
    static QHash<QString, std::weak_ptr<ForkServer>> servers;
    return servers;
}

QString keyOf(const SubprocessSpec& s, const QStringList& serverArguments)
{
    QStringList parts{s.program, s.workingDirectory, QString::number(s.noCoreDump),
                      QString::number(int(s.standardError.kind)), s.standardError.path};
    parts += serverArguments;
    // Marks where one list ends and the next begins: without it, "A" as the last argument and "A"
    // as the first variable set would give the same key.
    parts += QStringLiteral("\x01");
    parts += s.setEnvironment;
    parts += QStringLiteral("\x01");
    parts += s.unsetEnvironment;
    return parts.join(QChar(u'\0'));
}

// Resetting to -1 makes a second call harmless, as when the destructor follows breakDown().
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Waits until `fd` has something to read, at most until `deadline`.
bool readable(int fd, Clock::time_point deadline)
{
    for (;;) {
        // Worked out anew on each pass, so that interruptions do not lengthen the wait. Rounding
        // up turns 0.4 ms left into a 1 ms poll instead of giving up early, and lets a timeout of
        // 0 still look once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

}  // namespace

std::shared_ptr<ForkServer> ForkServer::shared(const SubprocessSpec& serving, const QStringList& serverArguments,
                                               QString* error)
{
    const QString key = keyOf(serving, serverArguments);
    // Held across the start as well, so that two threads asking for the same launch cannot start
    // two servers.
    std::lock_guard held(registryLock);
    if (std::shared_ptr<ForkServer> running = registry().value(key).lock()) {
        if (!running->broken_)
            return running;
        if (error)
            *error = QStringLiteral("the fork server broke down");
        return nullptr;
    }
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so a request or an answer arrives as one unit, and
    // recv answers 0 once the other end is closed.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    SubprocessSpec launch = serving;
    launch.arguments = serverArguments;
    launch.standardInput.clear();
    launch.keepInputOpen = false;
    launch.standardInputDescriptor = pair[1];
    launch.standardOutput = StreamTarget::null();
    // Our copy of pair[1] is closed right after this, started or not: kept open, it would hide the
    // server's exit from recv.
    SubprocessPtr process = Subprocess::start(launch, error);
    ::close(pair[1]);
    if (!process) {
        ::close(pair[0]);
        return nullptr;
    }
    std::shared_ptr<ForkServer> server(new ForkServer);
    server->server_ = std::move(process);
    server->socket_ = pair[0];
    registry().insert(key, server);
    return server;
}

ForkServer::~ForkServer()
{
    // The end of its input tells the server to leave; an idle one does at once.
    closeFd(socket_);
    if (server_ && !server_->waitForFinished(1000))
        server_->kill();
}

// spawn() calls this with lock_ held. broken_ is atomic because shared() reads it under
// registryLock instead.
void ForkServer::breakDown()
{
    broken_ = true;
    closeFd(socket_);
    if (server_)
        server_->kill();
}

SubprocessPtr ForkServer::spawn(int timeoutMs, QString* error)
{
    auto fail = [error](const QString& why) -> SubprocessPtr {
        if (error)
            *error = why;
        return nullptr;
    };
    std::lock_guard held(lock_);
    if (socket_ < 0)
        return fail(QStringLiteral("the fork server is gone"));

    // The child's input and output: it gets one end of each, we keep the other.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        // Saved first, since the closes may change errno.
        const int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        return fail(QString::fromLocal8Bit(std::strerror(e)));
    }
    char byte = 'f';
    iovec iov{&byte, 1};
    // Aligned because CMSG_FIRSTHDR treats the buffer as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    std::memset(control, 0, sizeof control);
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    // The order is part of the exchange: the end the child reads from, then the end it writes to.
    const int given[2] = {in[0], out[1]};
    std::memcpy(CMSG_DATA(c), given, sizeof given);
    ssize_t sent;
    // MSG_NOSIGNAL turns a dead server into an error rather than a SIGPIPE. Once sent, the message
    // holds its own references, so our copies are closed; keeping out[1] would stop the reader of
    // out[0] from ever seeing the end of the output.
    do
        sent = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    ::close(in[0]);
    ::close(out[1]);
    auto dropPipes = [&] {
        ::close(in[1]);
        ::close(out[0]);
    };
    if (sent != 1) {
        const int e = errno;
        dropPipes();
        breakDown();
        return fail(QStringLiteral("the fork server is gone: %1").arg(QString::fromLocal8Bit(std::strerror(e))));
    }

    // The answer: the child's pid, or minus the error of the fork.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    int answer = 0;
    ssize_t got = -1;
    if (readable(socket_, deadline)) {
        // MSG_DONTWAIT keeps a wake-up without data from blocking past the deadline. After a
        // timeout `got` is still -1 and takes the failure branch below.
        do
            got = ::recv(socket_, &answer, sizeof answer, MSG_DONTWAIT);
        while (got < 0 && errno == EINTR);
    }
    if (got != ssize_t(sizeof answer)) {
        // No answer in time, or a broken one: whatever it sends later would pass
        // for the next request's answer.
        dropPipes();
        breakDown();
        return fail(got == 0 ? QStringLiteral("the fork server ended")
                             : QStringLiteral("the fork server did not answer"));
    }
    // The exchange itself was complete, so the server stays in use and a later request may
    // succeed. An answer of -12 is reported as strerror(12).
    if (answer <= 0) {
        dropPipes();
        return fail(QStringLiteral("the fork server cannot fork: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(-answer))));
    }
    SubprocessPtr child = Subprocess::adopt(answer, in[1], out[0]);
    if (!child) {
        breakDown();
        return fail(QStringLiteral("the fork server's child is not ours"));
    }
    return child;
}
