#include "app/Messages.h"

#include "app/CommandLine.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

namespace {

void filterMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    // A display that is named but cannot be opened: a refusal, not an abort and its
    // core dump, nor Qt's advice to reinstall. Its warnings before say which display.
    if (type == QtFatalMsg && message.contains(QLatin1String("no Qt platform plugin could be initialized"))) {
        sayWindowNeedsDisplay("none could be opened");
        std::_Exit(2);
    }
    std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
}

}  // namespace

void installMessageFilter()
{
    qInstallMessageHandler(filterMessages);
}
