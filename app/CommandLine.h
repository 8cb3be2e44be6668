#pragma once
// What the two programs (`kestrova` and the window program it hands over to) say
// about their command line before Qt starts: the usage and the refusal of the
// window where there is no display, which Qt would answer with an abort.
#include <QByteArray>
#include <QList>
#include <functional>
#include <string>

// `kestrova NAME ARGUMENTS...`, run without windows. `run` calls `ready` once the
// arguments are understood and before any work, so that a usage error or --help
// is answered before the caller starts Qt.
struct HeadlessCommand {
    const char* name;
    const char* (*usage)();
    int (*run)(const QList<QByteArray>& arguments, const std::function<void()>& ready);
};

// The command named `name`, or null.
const HeadlessCommand* headlessCommand(const char* name);

// Every form of the command line, the window's first.
std::string programUsage();

// Whether the window may try to open: a display is named in the environment, or a
// platform was chosen for Qt (QT_QPA_PLATFORM, -platform), which may need none.
bool displayNamed(int argc, char** argv);

// Says on standard error that the window needs a display and what works without
// one; `why` tells what is missing.
void sayWindowNeedsDisplay(const char* why);
