// The application with its windows: `kestrova` alone, or `kestrova FILE...`, which
// hands over to this program (libexec/kestrova/kestrova-desktop) with the same
// arguments and environment.
#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "app/Messages.h"
#include "app/SingleInstance.h"
#include "platform/foundation/Resources.h"

#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isDirectory(const std::string& path)
{
    struct stat s;
    return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// The resource lookup starts from the program's folder, bin/ for `kestrova`; from
// libexec/kestrova the share folder lies two levels up. Children of the application
// find the same folders through the same variables.
void pointAtInstalledTree()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return;
    self[n] = 0;
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    const std::string share = dir + "/../../share/kestrova";
    if (isDirectory(share))
        setenv("KESTROVA_SHARE_DIR", share.c_str(), 0);
    setenv("KESTROVA_LIBEXEC_DIR", dir.c_str(), 0);
}

}  // namespace

int main(int argc, char** argv)
{
    pointAtInstalledTree();
    // Chromium will not start its sandbox for the superuser.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Without a display Qt would abort; one named that cannot be opened is caught
    // by the message filter.
    if (!displayNamed(argc, argv)) {
        sayWindowNeedsDisplay("none is named (DISPLAY, WAYLAND_DISPLAY)");
        return 2;
    }
    installMessageFilter();
    QApplication app(argc, argv);
    // Options are looked at once Qt has taken its own (-platform, -style, ...).
    const QStringList files = QCoreApplication::arguments().mid(1);
    for (const QString& path : files)
        if (path.startsWith(QLatin1Char('-'))) {
            std::fputs(programUsage().c_str(), stderr);
            return 2;
        }
    // A second launch of the session hands its files to the first and ends.
    QStringList absolute;
    for (const QString& path : files)
        absolute.append(QFileInfo(path).absoluteFilePath());
    SingleInstance instance;
    if (instance.start(absolute) == SingleInstance::Role::HandedOver)
        return 0;
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrova"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrova"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon::fromTheme(
        QStringLiteral("kestrova"),
        QIcon(resources::shareDirectory() + QStringLiteral("/../icons/hicolor/scalable/apps/kestrova.svg"))));
    AppDelegate delegate;
    delegate.setQuitWhenLastDocumentCloses(true);
    delegate.applicationWillFinishLaunching();
    for (const QString& path : absolute)
        delegate.openDocument(path);
    QObject::connect(&instance, &SingleInstance::filesReceived, &delegate, [&delegate](const QStringList& paths) {
        if (paths.isEmpty())
            delegate.openDocument();
        for (const QString& path : paths)
            delegate.openDocument(path);
    });
    // Without the starting-point window, an empty diagnostic window is where to begin.
    if (files.isEmpty() && !delegate.startingPointWindow())
        delegate.openDocument();
    return app.exec();
}
