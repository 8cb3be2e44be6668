#pragma once
// A bundle tool loaded once and kept waiting, that starts each serving child
// (ServingMode.h) by forking itself rather than by a new exec: a child is ready
// in a millisecond or two instead of the tens of milliseconds that loading the
// decoders' libraries takes. Each child is still a process of its own (a crash
// takes only that child down) and a child of this process, waited for and
// signalled like any other Subprocess.
//
// The server itself does no work on any file; it leaves when the last holder
// lets it go (or when this process ends).
#include "platform/foundation/Subprocess.h"

#include <atomic>
#include <memory>
#include <mutex>

class ForkServer {
public:
    // The server for `serving`, the launch of the tool in its serving mode: the
    // same program, environment, limits and error stream, started with
    // `serverArguments` and a socket for input. One server per launch is shared
    // by all who ask while any holds it. Started now if none runs (it loads in
    // the background); null when it cannot start, or when the one still held
    // has broken down (its holders start their children the usual way).
    static std::shared_ptr<ForkServer> shared(const SubprocessSpec& serving, const QStringList& serverArguments,
                                              QString* error = nullptr);

    ~ForkServer();
    ForkServer(const ForkServer&) = delete;
    ForkServer& operator=(const ForkServer&) = delete;

    // A serving child, its input kept open and its output captured, as
    // Subprocess::start of the serving launch would give. Waits for the server
    // to finish loading (at most timeoutMs). Null, with *error set, when the
    // server is gone, broken or did not answer: the caller then starts the child
    // the usual way.
    SubprocessPtr spawn(int timeoutMs, QString* error = nullptr);

    // The server process (for tests and diagnostics).
    SubprocessPtr server() const { return server_; }

private:
    ForkServer() = default;
    void breakDown();

    std::mutex lock_;  // one request on the socket at a time
    SubprocessPtr server_;
    int socket_ = -1;  // our end; -1 once the server is known to be gone
    std::atomic<bool> broken_ = false;
};
