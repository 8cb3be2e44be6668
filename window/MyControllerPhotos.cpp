// The case's preview pictures handed to the photo library, through the shipped
// script, when a document is declared processed.
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Resources.h"
#include "window/MyController.h"

#include <QDir>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

void MyController::import_iPhoto()
{
    const QString images = fsutil::join(repairFolder(), QStringLiteral("images"));
    if (images.isEmpty() || !fsutil::isRealDirectory(images))
        return;
    // A slice's pictures join the disk map's album whole, under their own names.
    if (isSlice()) {
        runPhotoImport(kDiskMapAlbumName, images);
        return;
    }
    // The visible entries in name order get a fresh time, and the last one goes;
    // each is worked on directly (a link is touched and removed as a link).
    QStringList names = QDir(images).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const QString& n) { return n.startsWith(QLatin1Char('.')); }),
                names.end());
    std::sort(names.begin(), names.end());
    for (const QString& name : names)
        ::utimensat(AT_FDCWD, QFile::encodeName(fsutil::join(images, name)).constData(), nullptr, AT_SYMLINK_NOFOLLOW);
    if (!names.isEmpty())
        fsutil::removeTree(fsutil::join(images, names.last()));

    runPhotoImport(QStringLiteral("Kestrova on ") + fsutil::lastPathComponent(brokenFile()), images);
}

void MyController::runPhotoImport(const QString& album, const QString& images)
{
    const QString script = resources::pathForResource(QStringLiteral("importPhotos"), QStringLiteral("sh"),
                                                      QStringLiteral("Scripts"));
    if (script.isEmpty())
        return;
    SubprocessSpec launch;
    launch.program = script;
    launch.arguments = {album, images};
    launch.standardError = StreamTarget::capture();
    // A copy of a few pictures; the limit only guards against a script that hangs.
    const SubprocessPtr run = Subprocess::run(launch, nullptr, QString(), nullptr, 60000);
    if (!run || run->exitCode() != 0)
        qCWarning(kestrovaLog).noquote() << "The pictures did not reach the photo library:"
                                         << (run ? QString::fromUtf8(run->readAllStandardError()) : script);
}
