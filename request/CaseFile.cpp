#include "CaseFile.h"

#include "FileSystem.h"

#include <QDir>
#include <QFile>

namespace request {

namespace {
// The case files of the history (a file's and a disk scan's) survive every rebuild.
bool isCaseFile(const QString& name)
{
    return name == QLatin1String("case.plist") || name == QLatin1String("SSFCase.plist");
}

// A regular file (never through a link) copied afresh under `to`.
void copyRegularFile(const QString& from, const QString& to)
{
    if (fsutil::kindOf(from, false) != fsutil::FileKind::Regular)
        return;
    fsutil::removeTree(to);
    QFile::copy(from, to);
}
}  // namespace

bool prepareCaseFile(const QString& repairFolder, const QString& kestrovaFolder)
{
    const QString staging = fsutil::join(repairFolder, kStagingFolder);
    if (staging.isEmpty() || !fsutil::isRealDirectory(staging))
        return false;
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    for (const QString& name : QDir(staging).entryList(all))
        if (!isCaseFile(name))
            fsutil::removeTree(fsutil::join(staging, name));
    for (const QString& name : QDir(repairFolder).entryList({QStringLiteral("log*")}, QDir::Files | QDir::Hidden | QDir::CaseSensitive))
        copyRegularFile(fsutil::join(repairFolder, name), fsutil::join(staging, name));
    copyRegularFile(fsutil::join(kestrovaFolder, QStringLiteral("history.plist")),
                    fsutil::join(staging, QStringLiteral("history.plist")));
    return true;
}

bool prepareUploadFiles(const QString& folder, const QString& repairInformation)
{
    const QString path = fsutil::join(folder, QStringLiteral("repairInfo.txt"));
    return !path.isEmpty() && fsutil::replaceFile(path, repairInformation.toUtf8());
}

}  // namespace request
