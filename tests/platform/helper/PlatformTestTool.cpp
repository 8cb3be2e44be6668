// A bundle tool in miniature, for the platform tests (no Qt):
// - "--serve" and "--fork-server" serve requests as the bundle's tools do
//   (ServingMode.h); each run writes "environment" in its working folder: how
//   the process was started ("via=serve" or "via=fork-server"), then every
//   variable of its environment, each field followed by a NUL byte;
// - "create UMASK FOLDER MODE..." sets the umask (octal) and, for each mode
//   (octal), makes FOLDER/replace-MODE with fsutil::replaceFile and
//   FOLDER/create-MODE with fsutil::createFresh: files made by a process whose
//   umask is known from its start.
#include "platform/foundation/FileSystemPosix.h"
#include "platform/foundation/ServingMode.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

const char* startedVia = "";

int writeEnvironment(int, char**)
{
    std::string text = std::string("via=") + startedVia + '\0';
    for (char** e = environ; *e; ++e)
        text += std::string(*e) + '\0';
    return fsutil::replaceFile("environment", text.data(), text.size()) ? 0 : 1;
}

int createFiles(int argc, char** argv)
{
    ::umask(mode_t(std::strtoul(argv[2], nullptr, 8)));
    const std::string folder = argv[3];
    for (int i = 4; i < argc; ++i) {
        const mode_t mode = mode_t(std::strtoul(argv[i], nullptr, 8));
        const std::string name = argv[i];
        if (!fsutil::replaceFile((folder + "/replace-" + name).c_str(), "x", 1, mode))
            return 1;
        const int fd = fsutil::createFresh((folder + "/create-" + name).c_str(), mode);
        if (fd < 0)
            return 1;
        ::close(fd);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) {
        startedVia = "serve";
        return fsutil::serveRequests("platform_test_tool", writeEnvironment);
    }
    if (argc == 2 && std::strcmp(argv[1], "--fork-server") == 0) {
        startedVia = "fork-server";
        return fsutil::serveForks("platform_test_tool", writeEnvironment);
    }
    if (argc >= 4 && std::strcmp(argv[1], "create") == 0)
        return createFiles(argc, argv);
    return 2;
}
