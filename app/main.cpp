// `kestrova diagnose|scan ...` run here, headless, and so do help and the version;
// everything else is the application with its windows, a program of its own, so
// that the command line loads neither Qt Widgets nor WebEngine (nor the libraries
// they pull in) before it can start.
#include "app/CommandLine.h"
#include "app/HeadlessApplication.h"
#include "app/Messages.h"
#include "platform/movie/FFmpegLibrary.h"

#include <QGuiApplication>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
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

int usageError(const std::string& why)
{
    std::fputs(("kestrova: " + why + "\n" + programUsage()).c_str(), stderr);
    return 2;
}

// `kestrova help [COMMAND]`.
int help(int argc, char** argv)
{
    if (argc > 3)
        return usageError("help takes one COMMAND at most");
    if (argc == 3 && std::strcmp(argv[2], "help") != 0 && std::strcmp(argv[2], "--help") != 0 &&
        std::strcmp(argv[2], "-h") != 0) {
        const HeadlessCommand* command = headlessCommand(argv[2]);
        if (!command)
            return usageError(std::string("there is no command \"") + argv[2] + "\"");
        std::fputs(command->usage(), stdout);
        return 0;
    }
    std::fputs(programUsage().c_str(), stdout);
    return 0;
}

// Qt starts only once the command has understood its arguments: its --help needs
// no display, nor anything else of the application.
int runHeadless(const HeadlessCommand& command, int& argc, char** argv)
{
    std::optional<QGuiApplication> app;
    std::optional<HeadlessApplication> headless;
    QList<QByteArray> arguments;
    for (int i = 2; i < argc; ++i)
        arguments.append(QByteArray(argv[i]));
    return command.run(arguments, [&] {
        // Headless: pictures are drawn without a display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        installMessageFilter();
        app.emplace(argc, argv);
        // FFmpeg loads while the run sets itself up; its first use waits for it. Not
        // before the application: the loader takes one library at a time, and the
        // platform plugin would wait for all of FFmpeg's.
        movie::ffmpeg::preload();
        QCoreApplication::setOrganizationName(QStringLiteral("Kestrova"));
        QCoreApplication::setApplicationName(QStringLiteral("Kestrova"));
        headless.emplace();
    });
}

// A first word that is no command and names nothing is a command mistyped
// ("diagnoes"), not a file for the window to report missing. Letters, digits,
// '-' and '_' only: it is shown back as it stands.
bool looksLikeCommand(const char* word)
{
    const auto commandCharacter = [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; };
    struct stat s;
    return word[0] != '-' && std::all_of(word, word + std::strlen(word), commandCharacter) && lstat(word, &s) != 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2) {
        const char* first = argv[1];
        if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0) {
            std::fputs(programUsage().c_str(), stdout);
            return 0;
        }
        if (std::strcmp(first, "--version") == 0) {
            std::puts("kestrova " KESTROVA_VERSION);
            return 0;
        }
        if (std::strcmp(first, "help") == 0)
            return help(argc, argv);
        if (const HeadlessCommand* command = headlessCommand(first))
            return runHeadless(*command, argc, argv);
        if (looksLikeCommand(first))
            return usageError(std::string("\"") + first + "\" is neither a command nor a file");
    }
    return runApplication(argv);
}
