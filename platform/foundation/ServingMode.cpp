#include "ServingMode.h"

#include "FileSystemPosix.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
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
            if (n <= 0)
                return false;
            at_ = 0;
            filled_ = std::size_t(n);
        }
    }

private:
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
        while (input.next(field)) {
            if (field.empty()) {
                complete = true;
                break;
            }
            arguments.push_back(field);
        }
        if (!complete)
            break;  // the input ended inside a request: nobody waits for its answer
        std::vector<char*> argv;
        for (std::string& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int status = ::chdir(folder.c_str()) == 0 ? run(int(arguments.size()), argv.data()) : 1;
        std::fflush(stdout);
        const std::string answer = std::to_string(status) + "\n";
        if (!writeAll(answers, answer.data(), answer.size()))
            break;
    }
    return 0;
}

}  // namespace fsutil
