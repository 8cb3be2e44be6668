/*
 * Answers questions about the command line from plain C strings and the environment, without
 * needing a QApplication. One table of commands feeds both the lookup by name and the synopses in
 * the usage text.
 */
#include "app/CommandLine.h"

#include "app/DiagnoseCommand.h"
#include "app/RepairCommand.h"
#include "app/ScanCommand.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A new entry is found by name and gets its synopsis at once, but its description line in
// programUsage has to be added by hand.
const HeadlessCommand kCommands[] = {
    {"diagnose", diagnoseUsage, runDiagnoseCommand},
    {"scan", scanUsage, runScanCommand},
    {"repair", repairUsage, runRepairCommand},
};

// A variable set to an empty string counts as not set.
bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

// The match is exact and case-sensitive, and name must not be null.
const HeadlessCommand* headlessCommand(const char* name)
{
    for (const HeadlessCommand& command : kCommands)
        if (std::strcmp(command.name, name) == 0)
            return &command;
    return nullptr;
}

std::string programUsage()
{
    std::string usage = "usage: kestrova [FILE...]\n";
    // Each command's synopsis is the first line of its own usage.
    for (const HeadlessCommand& command : kCommands) {
        std::string synopsis = command.usage();
        // Each usage must begin with these seven characters and have a line break after its
        // synopsis. Without the break, find gives npos, npos + 1 is 0, and the whole text is
        // erased.
        synopsis.erase(0, std::strlen("usage: "));
        synopsis.erase(synopsis.find('\n') + 1);
        usage += "       " + synopsis;
    }
    usage += "       kestrova help [COMMAND]\n"
             "       kestrova --help | --version\n"
             "  With no command, the application's windows open, one for each FILE;\n"
             "  they need a display. The commands run without one:\n"
             "  diagnose      diagnoses damaged movie files and prints the findings\n"
             "  scan          scans a damaged disk slice by slice and prints the disk map\n"
             "  repair        rebuilds a playable movie from a damaged recording\n"
             "  help COMMAND  the usage of COMMAND (also `kestrova COMMAND --help`)\n";
    return usage;
}

bool displayNamed(int argc, char** argv)
{
    if (isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM"))
        return true;
    // Qt takes its own options with one dash or two.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    return false;
}

// `why` continues the sentence after "and", so it should be a clause such as "none is named".
void sayWindowNeedsDisplay(const char* why)
{
    std::fprintf(stderr,
                 "kestrova: the window needs a display, and %s; `kestrova diagnose FILE` works without one\n",
                 why);
}
