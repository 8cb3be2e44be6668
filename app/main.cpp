#include "AppDelegate.h"
#include "DiagnoseCommand.h"
#include "ScanCommand.h"
#include "HeadlessApplication.h"
#include "Resources.h"

#include <QApplication>
#include <QIcon>
#include <QFileInfo>
#include <QGuiApplication>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// The offscreen platform complains of a missing session runtime folder, which a
// headless run does not need; everything else reaches standard error.
void filterMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
}

// `kestrova` alone starts the application; `kestrova FILE...` opens each file.
int runApplication(int argc, char** argv)
{
    // Chromium will not start its sandbox for the superuser.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qInstallMessageHandler(filterMessages);
    QApplication app(argc, argv);
    const QStringList files = QCoreApplication::arguments().mid(1);
    for (const QString& path : files)
        if (path.startsWith(QLatin1Char('-'))) {
            std::fputs("usage: kestrova [FILE...]\n       kestrova diagnose [--folder DIR] [--good GOODFILE] [--json] "
                       "[-j N] [FILE...]\n",
                       stderr);
            return 2;
        }
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrova"));
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrova"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon::fromTheme(
        QStringLiteral("kestrova"),
        QIcon(resources::shareDirectory() + QStringLiteral("/../icons/hicolor/scalable/apps/kestrova.svg"))));
    AppDelegate delegate;
    delegate.setQuitWhenLastDocumentCloses(true);
    delegate.applicationWillFinishLaunching();
    for (const QString& path : files)
        delegate.openDocument(QFileInfo(path).absoluteFilePath());
    // Without the starting-point window, an empty diagnostic window is where to begin.
    if (files.isEmpty() && !delegate.startingPointWindow())
        delegate.openDocument();
    return app.exec();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "diagnose") == 0 || std::strcmp(argv[1], "scan") == 0)) {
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
        return std::strcmp(argv[1], "scan") == 0 ? runScanCommand(arguments) : runDiagnoseCommand(arguments);
    }
    return runApplication(argc, argv);
}
