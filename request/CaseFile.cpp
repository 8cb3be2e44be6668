/*
 * Fills the folder a repair request is packed from and writes movies that hold only a header.
 * prepareCaseFile sweeps the folder first and then copies in logs, history and a reference movie,
 * so nothing but the case files outlasts a call. prepareUploadFiles works apart from it, on
 * whatever folder it is given.
 */
#include "request/CaseFile.h"

#include "platform/foundation/FileSystem.h"
#include "platform/movie/Movie.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
    // QFile::copy refuses to overwrite, so the old entry has to go first. A source that is not a
    // regular file has already returned, leaving the target alone.
    fsutil::removeTree(to);
    QFile::copy(from, to);
}
}  // namespace

bool writeReferenceMovie(const QString& moviePath, const QString& to)
{
    // The canonical path is empty for a missing file and has links resolved, so the reference
    // names the real media file.
    const QString absolute = QFileInfo(moviePath).canonicalFilePath();
    if (absolute.isEmpty())
        return false;
    // Opening never resolves the data references, nor reads the media.
    std::unique_ptr<movie::Movie> m = movie::Movie::open(QFile::encodeName(absolute).toStdString());
    if (!m || m->trackCount() == 0)
        return false;
    const movie::DataReference reference =
        movie::DataReference::toFile(QFile::encodeName(absolute).toStdString(),
                                     QFile::encodeName(QFileInfo(to).absoluteFilePath()).toStdString());
    // One track that refuses the new reference ends the work before anything is written.
    for (std::size_t i = 0; i < m->trackCount(); ++i)
        if (!m->setDataReference(m->track(i), reference))
            return false;
    const std::vector<std::uint8_t> header = m->movieHeader();
    return !header.empty() &&
           fsutil::replaceFile(to, QByteArray(reinterpret_cast<const char*>(header.data()), qsizetype(header.size())));
}

bool prepareCaseFile(const QString& repairFolder, const QString& kestrovaFolder, const QString& goodFile)
{
    const QString staging = fsutil::join(repairFolder, kStagingFolder);
    if (staging.isEmpty() || !fsutil::isRealDirectory(staging))
        return false;
    // Hidden and System bring dot files and broken links into the list, so the sweep takes them
    // too.
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    for (const QString& name : QDir(staging).entryList(all))
        if (!isCaseFile(name))
            fsutil::removeTree(fsutil::join(staging, name));
    for (const QString& name : QDir(repairFolder).entryList({QStringLiteral("log*")}, QDir::Files | QDir::Hidden | QDir::CaseSensitive))
        copyRegularFile(fsutil::join(repairFolder, name), fsutil::join(staging, name));
    copyRegularFile(fsutil::join(kestrovaFolder, QStringLiteral("history.plist")),
                    fsutil::join(staging, QStringLiteral("history.plist")));
    // A good file that does not open leaves no "good.mov", and the folder still counts as
    // prepared.
    if (!goodFile.isEmpty())
        writeReferenceMovie(goodFile, fsutil::join(staging, QStringLiteral("good.mov")));
    return true;
}

bool prepareUploadFiles(const QString& folder, const QString& repairInformation)
{
    const QString path = fsutil::join(folder, QStringLiteral("repairInfo.txt"));
    return !path.isEmpty() && fsutil::replaceFile(path, repairInformation.toUtf8());
}

}  // namespace request
