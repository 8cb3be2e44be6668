#include "Messages.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>

namespace {

void filterMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
}

}  // namespace

void installMessageFilter()
{
    qInstallMessageHandler(filterMessages);
}
