#pragma once
// The one log channel of the libraries: conditions worth a line in the system log
// go here (standard error by default), never to standard output, which belongs to
// the command line's own output.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(kestrovaLog)
