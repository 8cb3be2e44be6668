#pragma once
#include <QByteArray>
#include <QList>
#include <functional>

// `kestrova diagnose [--folder DIR] [--good GOODFILE] [--json] [FILE...]`: the full
// diagnostic of each file, headless. Answers the exit status: 0 when every
// diagnostic completed, 1 when one ended early (missing file, folder), 2 for a
// refusal or a usage error, 130 when stopped with Ctrl-C.
// The arguments are taken as the bytes they were given: a file name that is not
// UTF-8 still names its file.
// `ready` is called once the arguments are understood (not for --help or a usage
// error), before any work.
int runDiagnoseCommand(const QList<QByteArray>& arguments, const std::function<void()>& ready = {});
// The usage text, as --help prints it.
const char* diagnoseUsage();
