#pragma once
#include <QByteArray>
#include <QList>
#include <functional>

// `kestrova repair [--good GOODFILE] [-o OUT] [--json] DAMAGED...`: a playable movie
// rebuilt from each damaged recording by the repair kit (repairkit, a program of its
// own). Answers 0 when every movie was written, 1 when one could not be, 2 for a
// refusal or a usage error.
int runRepairCommand(const QList<QByteArray>& arguments, const std::function<void()>& ready = {});
// The usage text, as --help prints it.
const char* repairUsage();
