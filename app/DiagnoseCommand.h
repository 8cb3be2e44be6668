#pragma once
#include <QStringList>

// `kestrova diagnose [--folder DIR] [--good GOODFILE] [--json] [FILE...]`: the full
// diagnostic of each file, headless. Answers the exit status: 0 when every
// diagnostic completed, 1 when one ended early (missing file, folder), 2 for a
// refusal or a usage error, 130 when stopped with Ctrl-C.
int runDiagnoseCommand(const QStringList& arguments);
