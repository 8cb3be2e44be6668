// `kestrova diagnose|scan ...` run here, headless; everything else is the application
// with its windows, a program of its own, so that the command line loads neither Qt
// Widgets nor WebEngine (nor the libraries they pull in) before it can start.
#include "DiagnoseCommand.h"
#include "FFmpegLibrary.h"
#include "HeadlessApplication.h"
#include "Messages.h"
#include "ScanCommand.h"

#include <QGuiApplication>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Found as every bundle program is: the libexec folder named in the environment,
// else the program's own tree (bin/../libexec/kestrova), else the build folder.
std::string desktopProgram()
{
    const std::string name = "/kestrova-desktop";
    if (const char* dir = std::getenv("KESTROVA_LIBEXEC_DIR"); dir && *dir)
        return dir + name;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        std::string dir(self);
        dir.erase(dir.rfind('/'));
        const std::string mine = dir + "/../libexec/kestrova" + name;
        if (access(mine.c_str(), X_OK) == 0)
            return mine;
    }
    return KESTROVA_BUILD_LIBEXEC_DIR + name;
}

// `kestrova` alone starts the application; `kestrova FILE...` opens each file.
int runApplication(char** argv)
{
    const std::string program = desktopProgram();
    execv(program.c_str(), argv);
    std::fprintf(stderr, "kestrova: cannot start the application's windows (%s: %s)\n", program.c_str(),
                 std::strerror(errno));
    return 127;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "diagnose") == 0 || std::strcmp(argv[1], "scan") == 0)) {
        // Headless: pictures are drawn without a display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        installMessageFilter();
        QGuiApplication app(argc, argv);
        // FFmpeg loads while the run sets itself up; its first use waits for it. Not
        // before the application: the loader takes one library at a time, and the
        // platform plugin would wait for all of FFmpeg's.
        movie::ffmpeg::preload();
        QCoreApplication::setOrganizationName(QStringLiteral("Kestrova"));
        QCoreApplication::setApplicationName(QStringLiteral("Kestrova"));
        HeadlessApplication headless;
        QList<QByteArray> arguments;
        for (int i = 2; i < argc; ++i)
            arguments.append(QByteArray(argv[i]));
        return std::strcmp(argv[1], "scan") == 0 ? runScanCommand(arguments) : runDiagnoseCommand(arguments);
    }
    return runApplication(argv);
}
