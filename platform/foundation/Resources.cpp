/*
 * Finds shipped files by first settling on a base folder, then joining a checked name to it.
 * locate() picks the base anew on each call, for shareDirectory() and libexecDirectory() alike;
 * the resource and tool lookups build on those two and answer a null string when nothing fits.
 */
#include "platform/foundation/Resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// The program's own tree first (bin/../share/kestrova); then an explicit
// override; then the build folder, for test programs that live outside bin/.
QString locate(const char* envName, const QString& relative, const char* buildDir)
{
    // A non-empty variable wins over the other two places and is returned as it stands, whether or
    // not the folder exists.
    const QByteArray env = qgetenv(envName);
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    // applicationDirPath() needs the application object; before there is one, the build folder is
    // the answer.
    if (QCoreApplication::instance()) {
        const QString mine = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(relative);
        if (QFileInfo(mine).isDir())
            return QDir::cleanPath(mine);
    }
    return QString::fromUtf8(buildDir);
}

}  // namespace

namespace resources {

QString shareDirectory()
{
    return locate("KESTROVA_SHARE_DIR", QStringLiteral("../share/kestrova"), KESTROVA_BUILD_SHARE_DIR);
}

QString libexecDirectory()
{
    return locate("KESTROVA_LIBEXEC_DIR", QStringLiteral("../libexec/kestrova"), KESTROVA_BUILD_LIBEXEC_DIR);
}

QString pathForResource(const QString& name, const QString& type, const QString& folder)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".."))
        return {};
    QDir dir(shareDirectory());
    if (!folder.isEmpty()) {
        // Whole components are compared: "a/../b" is refused, "a..b" is not.
        if (folder.split(QLatin1Char('/')).contains(QLatin1String("..")))
            return {};
        dir.setPath(dir.filePath(folder));
    }
    const QString file = type.isEmpty() ? name : name + QLatin1Char('.') + type;
    const QString path = dir.filePath(file);
    // A folder counts as existing too, which is how a resource without extension can be one.
    return QFileInfo::exists(path) ? path : QString();
}

QString textOfResource(const QString& name, const QString& type, const QString& folder)
{
    const QString path = pathForResource(name, type, folder);
    if (path.isEmpty())
        return {};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

QString toolPath(const QString& name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return {};
    const QString path = QDir(libexecDirectory()).filePath(name);
    return QFileInfo(path).isExecutable() ? path : QString();
}

}  // namespace resources
