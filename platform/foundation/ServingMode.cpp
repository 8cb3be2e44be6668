/*
 * Runs a tool's main again and again inside one process, on requests read from standard input.
 * serveRequests() handles them one at a time: it collects the fields, enters the folder, calls run
 * and writes the status to a saved copy of standard output. serveForks() sits a level above,
 * starting a child for each pair of descriptors it receives, and that child goes through
 * serveRequests() itself.
 */
#include "platform/foundation/ServingMode.h"

#include "platform/foundation/FileSystemPosix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fsutil {

namespace {

// Standard input, read in blocks and cut at NUL bytes.
class FieldReader {
public:
    // False at the end of the input.
    bool next(std::string& field)
    {
        field.clear();
        for (;;) {
            while (at_ < filled_) {
                const char c = buffer_[at_++];
                if (c == '\0')
                    return true;
                field += c;
            }
            ssize_t n;
            do
                n = ::read(0, buffer_, sizeof buffer_);
            while (n < 0 && errno == EINTR);
            // A read error counts as the end, and a field cut off before its NUL is not reported.
            if (n <= 0)
                return false;
            at_ = 0;
            filled_ = std::size_t(n);
        }
    }

private:
    // Bytes from at_ up to filled_ are still unread and may belong to later fields, so one reader
    // must serve the whole input.
    char buffer_[4096];
    std::size_t at_ = 0, filled_ = 0;
};

}  // namespace

int serveRequests(const char* program, int (*run)(int argc, char** argv))
{
    // Answers go to the original standard output alone; the runs' own messages
    // would otherwise pass for answers.
    const int answers = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (answers < 0 || null < 0 || ::dup2(null, 1) < 0)
        return 1;
    ::close(null);

    FieldReader input;
    std::string folder, field;
    while (input.next(folder)) {
        std::vector<std::string> arguments{program};
        bool complete = false;
        // "/tmp", "-i", "a.mov" and an empty field give the folder /tmp and an argc of 3, program
        // included. An empty argument cannot be sent, since it would end the request.
        while (input.next(field)) {
            if (field.empty()) {
                complete = true;
                break;
            }
            arguments.push_back(field);
        }
        if (!complete)
            break;  // the input ended inside a request: nobody waits for its answer
        // Pointers are taken only once the vector is complete, as a push_back could move the
        // strings.
        std::vector<char*> argv;
        for (std::string& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // A folder that cannot be entered answers 1 without a run.
        const int status = ::chdir(folder.c_str()) == 0 ? run(int(arguments.size()), argv.data()) : 1;
        std::fflush(stdout);
        const std::string answer = std::to_string(status) + "\n";
        if (!writeAll(answers, answer.data(), answer.size()))
            break;
    }
    return 0;
}

int serveForks(const char* program, int (*run)(int argc, char** argv))
{
    for (;;) {
        char byte;
        iovec iov{&byte, 1};
        // There is room for more than the two descriptors expected, so a message with three is
        // received whole, refused and its descriptors closed.
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n;
        do
            n = ::recvmsg(0, &message, MSG_CMSG_CLOEXEC);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return 0;
        std::vector<int> fds;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // cmsg_len counts the header too: 8 bytes beyond it make two descriptors of 4 bytes.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
        int answer = -EINVAL;
        if (fds.size() == 2 && !(message.msg_flags & MSG_CTRUNC)) {
            // A plain copy of this (single-threaded, idle) process whose parent is
            // ours: fork() cannot choose the parent.
            const long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
            if (pid == 0) {
                // Replacing descriptor 0 also takes the request socket away from the child's
                // standard input.
                if (::dup2(fds[0], 0) < 0 || ::dup2(fds[1], 1) < 0)
                    ::_exit(1);
                ::close(fds[0]);
                ::close(fds[1]);
                // Exiting here keeps the child from falling back into the parent's receive loop.
                std::exit(serveRequests(program, run));
            }
            answer = pid > 0 ? int(pid) : -errno;
        }
        // This process must drop its copies, or the other ends would see no end of file when the
        // child exits.
        for (int fd : fds)
            ::close(fd);
        if (!writeAll(0, &answer, sizeof answer))
            return 0;
    }
}

}  // namespace fsutil
