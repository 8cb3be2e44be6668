#include "DiagnoseCommand.h"
#include "HeadlessApplication.h"

#include <QGuiApplication>
#include <cstdio>
#include <cstring>

namespace {

// The offscreen platform complains of a missing session runtime folder, which a
// headless run does not need; everything else reaches standard error.
void filterMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "diagnose") == 0) {
        // Headless: pictures are drawn without a display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        qInstallMessageHandler(filterMessages);
        QGuiApplication app(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Kestrova"));
        QCoreApplication::setApplicationName(QStringLiteral("Kestrova"));
        HeadlessApplication headless;
        QList<QByteArray> arguments;
        for (int i = 2; i < argc; ++i)
            arguments.append(QByteArray(argv[i]));
        return runDiagnoseCommand(arguments);
    }
    std::fputs("usage: kestrova diagnose [--folder DIR] [--good GOODFILE] [--json] [FILE...]\n", stderr);
    return 2;
}
