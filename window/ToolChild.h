#pragma once
// A child of the technician's tools (the sample extraction, the patch panel):
// it works in `folder`, and both of its outputs go to the file `log` there.
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Subprocess.h"

inline SubprocessPtr startInFolder(const QString& program, const QStringList& arguments, const QString& folder,
                                   const QString& log, QString* error)
{
    SubprocessSpec launch;
    launch.program = program;
    launch.arguments = arguments;
    launch.workingDirectory = folder;
    launch.standardOutput = StreamTarget::file(fsutil::join(folder, log));
    launch.standardError = launch.standardOutput;
    return Subprocess::start(launch, error);
}
