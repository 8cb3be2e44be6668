#include "movieprobe/Probe.h"
#include "platform/foundation/ServingMode.h"

#include <cstring>

int main(int argc, char** argv)
{
    // "movieprobe --serve": request after request in one process (ServingMode.h);
    // "--fork-server": loaded once, forks such processes on demand.
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0)
        return fsutil::serveRequests("movieprobe", movieprobe::run);
    if (argc == 2 && std::strcmp(argv[1], "--fork-server") == 0)
        return fsutil::serveForks("movieprobe", movieprobe::run);
    return movieprobe::run(argc, argv);
}
