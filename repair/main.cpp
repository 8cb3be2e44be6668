// repairkit: rebuilds a playable movie from a damaged recording, in a process of its own.
//   repairkit [--good GOODFILE] -o OUT [--json] DAMAGED
//   repairkit --bus      (a repair kit on the session bus; it ends by itself when idle)
// Exit status 0 when the movie was written, 1 when it could not be, 2 for a refusal.
#include "repair/BusKit.h"
#include "repair/Rebuild.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage(const char* why)
{
    std::fprintf(stderr, "repairkit: %s\nusage: repairkit [--good GOODFILE] -o OUT [--json] DAMAGED\n"
                 "       repairkit --bus\n", why);
    return 2;
}

int runOnBus(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    repair::BusKit kit(QDBusConnection::sessionBus());
    QString why;
    if (!kit.start(&why)) {
        std::fprintf(stderr, "repairkit: %s\n", why.toLocal8Bit().constData());
        return 1;
    }
    return app.exec();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--bus") == 0)
        return runOnBus(argc, argv);
    repair::RebuildRequest request;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--") == 0 && i + 2 == argc && request.damaged.empty()) {
            request.damaged = argv[++i];
        } else if ((std::strcmp(a, "--good") == 0 || std::strcmp(a, "-o") == 0) && i + 1 < argc) {
            (std::strcmp(a, "-o") == 0 ? request.output : request.good) = argv[++i];
        } else if (std::strcmp(a, "--json") == 0) {
            json = true;
        } else if (a[0] == '-' && a[1] != 0) {
            return usage("unknown option or missing value");
        } else if (request.damaged.empty()) {
            request.damaged = a;
        } else {
            return usage("one damaged file at a time");
        }
    }
    if (request.damaged.empty() || request.output.empty())
        return usage("a damaged file and an output are needed");
    const repair::RebuildOutcome outcome = repair::rebuild(request);
    if (json)
        std::printf("%s\n", outcome.json.c_str());
    else if (outcome.status == repair::Repaired)
        std::printf("%s: %s\n", request.output.c_str(), outcome.message.c_str());
    if (outcome.status != repair::Repaired)
        std::fprintf(stderr, "repairkit: %s\n", outcome.message.c_str());
    return outcome.status;
}
