// The first stage: the repair subfolder, the item's existence, size class,
// whether it opens as a movie, and its file-system attributes.
#include "engine/Analyzer.h"

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <sys/stat.h>

namespace {

// Has the same quoted shape that formatCode gives a real code. performFileInspection compares
// against this exact text to tell that an item has no codes, so the two formats must stay alike;
// code bytes of four spaces also count as none.
const QString kNoCode = QStringLiteral("'    '");

// "'%4.4s'" of the code's bytes in reading order; a NUL ends the text early.
QString formatCode(const QByteArray& bytes)
{
    QString text;
    // Each byte becomes the character of the same number, so no decoding can fail. The bytes M, o,
    // o, V give 'MooV'; a, b, NUL, c give 'ab'.
    for (int i = 0; i < 4 && i < bytes.size() && bytes[i] != '\0'; ++i)
        text += QChar(uchar(bytes[i]));
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

// The defaults stand for an item without a usable companion: readAppleDouble returns them
// untouched when it leaves early.
struct ForkInfo {
    QString type = kNoCode;
    QString creator = kNoCode;
    quint64 resourceLength = 0;
};

// Linux keeps neither type/creator codes nor resource forks. A Mac that wrote to
// a FAT or exFAT card left them in an AppleDouble "._" companion beside the item.
ForkInfo readAppleDouble(const QString& path)
{
    ForkInfo info;
    const QFileInfo item(path);
    // Opened without blocking: a FIFO planted as the companion is no file.
    QFile companion;
    if (!fsutil::openRegular(companion, item.dir().filePath(QStringLiteral("._") + item.fileName())))
        return info;
    // The fixed header takes 26 bytes, numbers big-endian: the magic number at 0 and the entry
    // count at 24.
    const QByteArray header = companion.read(26);
    if (header.size() < 26 || qFromBigEndian<quint32>(header.constData()) != 0x00051607)
        return info;
    const quint64 companionSize = quint64(companion.size());
    // The count comes from the file, so it is capped: at most 64 entries, or 768 bytes, are read.
    // A short read does no harm, as the loop takes whole 12-byte entries only; 30 bytes give two.
    const int count = std::min<int>(qFromBigEndian<quint16>(header.constData() + 24), 64);
    const QByteArray entries = companion.read(qint64(count) * 12);
    for (int i = 0; i + 12 <= entries.size(); i += 12) {
        const quint32 id = qFromBigEndian<quint32>(entries.constData() + i);
        const quint32 offset = qFromBigEndian<quint32>(entries.constData() + i + 4);
        const quint32 length = qFromBigEndian<quint32>(entries.constData() + i + 8);
        if (id == 2) {  // resource fork
            info.resourceLength = length;
        } else if (id == 9 && length >= 8 && quint64(offset) + 8 <= companionSize) {  // Finder info
            // The type is the first four bytes and the creator the next four. The offset was
            // widened to 64 bits before 8 was added, so one near the 32-bit maximum cannot wrap
            // round and pass the size check.
            companion.seek(offset);
            const QByteArray finder = companion.read(8);
            if (finder.size() == 8) {
                info.type = formatCode(finder.left(4));
                info.creator = formatCode(finder.mid(4, 4));
            }
        }
    }
    return info;
}

}  // namespace

// Leaves an empty tmp folder, the one performZipTest passes to its tool. Whatever it held is lost,
// so this must run before anything worth keeping is written there.
void Analyzer::prepareRepairFolder()
{
    const QString tmp = fsutil::join(repairFolder(), QStringLiteral("tmp"));
    if (tmp.isEmpty())
        return;
    fsutil::removeTree(tmp);
    // mkdir creates one level only, so the repair subfolder itself must already exist.
    QDir().mkdir(tmp);
    cleanImagesFolder();
}

// The map holds the same six keys whatever happens: a failed stat leaves both data sizes at 0, and
// the codes and fork length still come from the companion.
QVariantMap Analyzer::finderAttributes(const QString& path)
{
    struct stat st {};
    quint64 size = 0;
    quint64 physical = 0;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        size = quint64(st.st_size);
        // st_blocks counts units of 512 bytes whatever block size the file system uses. A sparse
        // file can therefore show less here than its logical size.
        physical = quint64(st.st_blocks) * 512;
    } else {
        qCWarning(kestrovaLog, "error %d occured when getting the FSSpec", errno);
    }
    const ForkInfo fork = readAppleDouble(path);
    // Rounds up to whole 4096-byte blocks: 0 stays 0, 1 gives 4096 and 4097 gives 8192.
    const quint64 resourcePhysical = (fork.resourceLength + 4095) / 4096 * 4096;
    return {{NSFileHFSTypeCode, fork.type},
            {NSFileHFSCreatorCode, fork.creator},
            {NSFileSize, size},
            {PhysicalFileSize, physical},
            {LogicalResFileSize, fork.resourceLength},
            {PhysicalResFileSize, resourcePhysical}};
}

// runGrowingTool calls this about once a second to measure a tool's output, so the whole tree is
// walked each time. A path that is not a real directory gives its own file size, or 0 when that
// cannot be had.
quint64 Analyzer::folderSize(const QString& path)
{
    if (!fsutil::isRealDirectory(path))
        return fsutil::fileSize(path).value_or(0);
    quint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // The iterator does not enter linked directories, and linked files are passed over here,
        // so data outside the folder is not counted.
        if (!it.fileInfo().isSymLink())
            total += quint64(it.fileInfo().size());
    }
    return total;
}

// Returns false only for a missing item or a directory. A file that is small, huge or does not
// open as a movie still returns true, and the flags and findings carry that news.
bool Analyzer::performFileInspection()
{
    const QString path = brokenFile();
    if (!fsutil::exists(path)) {
        addFinding(QStringLiteral("Error!"), QStringLiteral("File not found"), 2);
        return false;
    }
    if (fsutil::isDirectory(path)) {
        addFinding(QStringLiteral("Error!"), QStringLiteral("Volume not found<br>Check that the disk is mounted."), 2);
        return false;
    }

    const QVariantMap attributes = finderAttributes(path);
    // The size of what will be read: through a symbolic link, its target's.
    fileSize_ = fsutil::fileSize(path).value_or(0);
    // This test and the huge one are strict, so a size equal to a limit sets neither flag. A size
    // that could not be read has become 0.
    if (fileSize_ < kSmallFileLimit) {
        addFinding(QStringLiteral("Small File!"), buildPageWithRecipe(QStringLiteral("VerySmallFile")), 5);
        smallFile_ = true;
    }
    if (fileSize_ > kHugeFileLimit)
        hugeFile_ = true;

    const TableRows tracks = analyzeMovieWithPath(path);
    if (!tracks.isEmpty())
        addFinding(QStringLiteral("QuickTime can open this file"),
                   buildPageWithRecipe(QStringLiteral("OpensInQT**Table|Track|Description"), tracks) +
                       buildPageWithRecipe(QStringLiteral("TroubleshootThem")),
                   4);

    const quint64 resourceSize = attributes.value(LogicalResFileSize).toULongLong();
    const QString creator = attributes.value(NSFileHFSCreatorCode).toString();
    const QString type = attributes.value(NSFileHFSTypeCode).toString();
    // One value that differs is enough for the table: a type code with no resource fork is listed
    // with "-" for the fork.
    if (resourceSize == 0 && creator == kNoCode && type == kNoCode)
        return true;

    const TableRows table = {
        {QStringLiteral("Creator code"), creator},
        {QStringLiteral("Type code"), type},
        {QStringLiteral("Resource Fork"),
         resourceSize == 0 ? QStringLiteral("-") : QStringLiteral("%1 bytes").arg(resourceSize)},
    };
    // Findings are sorted by relevance, so 1.5 places this below the small-file finding (5) and
    // the movie finding (4).
    addFinding(QStringLiteral("File Attributes"),
               buildPageWithRecipe(QStringLiteral("FileAttributes**Table|Attribute|Value"), table), 1.5f);
    return true;
}
