#include "DiagnoseCommand.h"
#include "HeadlessApplication.h"

#include <QGuiApplication>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "diagnose") == 0) {
        // Headless: pictures are drawn without a display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication app(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Kestrova"));
        QCoreApplication::setApplicationName(QStringLiteral("Kestrova"));
        HeadlessApplication headless;
        return runDiagnoseCommand(QCoreApplication::arguments().mid(2));
    }
    std::fputs("usage: kestrova diagnose [--folder DIR] [--good GOODFILE] [--json] [FILE...]\n", stderr);
    return 2;
}
