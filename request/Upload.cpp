/*
 * Turns a filled-in repair form into two ISO images and sends them with curl. The form side asks
 * first how much would be sent and whether the button may be enabled; performUpload then does the
 * work on a worker thread. It archives the staging folder, puts the sample into that folder,
 * archives it again, and passes both images to curl through a configuration on standard input. The
 * curl log is the only channel back: the progress text and the verdict on success are both read
 * from it. The first image must be written before the sample is staged, so that it does not
 * contain the sample.
 */
#include "request/Upload.h"

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"
#include "request/CaseFile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <archive.h>
#include <archive_entry.h>
#include <memory>

namespace request {

quint64 estimatedAmountOfData(SecondForm form, bool localRepair, const UploadSizes& s)
{
    // In these cases performUpload sends the whole damaged file as the sample, so its full size
    // counts.
    if (form == SecondForm::Automated || localRepair)
        return s.staging + s.brokenFile;
    // A good file above 200 MiB is represented by the sample cut from it, a smaller one by itself.
    if (form == SecondForm::Private)
        return s.staging + (s.goodFile > 200 * kMiB ? s.extract : s.goodFile);
    return s.staging + s.extract;
}

SendButton sendButtonState(quint64 estimate, bool formComplete, SecondForm form, bool hasComment, bool sentBefore)
{
    // The division rounds down: 2097151 bytes, one short of 2 MiB, count as 1, which is enough for
    // the private form but not for the others.
    const quint64 mb = estimate / kMiB;
    // Whole megabytes: the private form needs one, the others two.
    const bool sendable = formComplete && (mb > 1 || (form == SecondForm::Private && mb > 0));
    // Once a request was sent, another one needs a comment.
    const bool fresh = hasComment || !sentBefore;
    SendButton b;
    b.enabled = sendable && fresh;
    // Too little data is reported before an incomplete form, since filling in fields would not
    // help. With 5 MB and an incomplete form, the second text appears.
    if (!sendable && form != SecondForm::Private && mb <= 1)
        b.info = QStringLiteral("Error: Sample not correctly extracted!");
    else if (!sendable)
        b.info = QStringLiteral("Please fill this form carefully.");
    else if (fresh)
        b.info = QStringLiteral("Sending this Repair Request can take several minutes or hours depending on the "
                                "volume of data and your Internet connection speed. The amount of data to upload "
                                "is %1 MB.")
                     .arg(mb);
    else
        b.info = QStringLiteral("You have already sent a Repair Request. It is enough even if you have several "
                                "damaged files, except if it's a new repair job -- If so, explain it with a comment "
                                "above.");
    return b;
}

namespace {
// Freeing also closes an archive that is still open, so the early returns below need no cleanup of
// their own.
struct ArchiveDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

QString archiveError(archive* a)
{
    // libarchive returns null when it recorded no message.
    const char* text = archive_error_string(a);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("the archive could not be written");
}
}  // namespace

bool writeFolderArchive(const QString& folder, const QString& archivePath, QString* error)
{
    // With a null `error` the text goes into a local string, so the code below can assign it
    // unconditionally.
    QString ignored;
    QString& err = error ? *error : ignored;
    // The members first, so that the archive being written is never one of them.
    struct Member {
        QString path, name;
        bool folder;
    };
    QList<Member> members;
    // Compared in absolute form, because the folder and the archive may be given as different
    // spellings of relative paths.
    const QString own = QFileInfo(archivePath).absoluteFilePath();
    // Hidden and system entries are listed too. Symbolic links to folders are not entered, as that
    // needs a flag of its own.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext()) {
        const QString path = it.next();
        const fsutil::FileKind kind = fsutil::kindOf(path, false);
        if (QFileInfo(path).absoluteFilePath() == own || (kind != fsutil::FileKind::Regular && kind != fsutil::FileKind::Directory))
            continue;
        // Names are relative to the folder: "/r/s/a/b.txt" below "/r/s" becomes "a/b.txt".
        members.append({path, base.relativeFilePath(path), kind == fsutil::FileKind::Directory});
    }
    fsutil::removeTree(archivePath);

    std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
    // The order counts: the options belong to a chosen format and must be set before the file is
    // opened. The chain stops at the first failure, so the message read below is that call's.
    if (archive_write_set_format_iso9660(a.get()) != ARCHIVE_OK ||
        archive_write_set_format_option(a.get(), "iso9660", "iso-level", "3") != ARCHIVE_OK ||
        archive_write_set_format_option(a.get(), "iso9660", "volume-id", "REPAIR_REQUEST") != ARCHIVE_OK ||
        archive_write_open_filename(a.get(), QFile::encodeName(archivePath).constData()) != ARCHIVE_OK) {
        err = archiveError(a.get());
        return false;
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (const Member& m : members) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        const QByteArray name = m.name.toUtf8();
        archive_entry_set_pathname_utf8(entry.get(), name.constData());
        archive_entry_set_mtime(entry.get(), QFileInfo(m.path).lastModified().toSecsSinceEpoch(), 0);
        QFile file;
        if (m.folder) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
        } else {
            // Checked before the header is written, so a skipped file leaves no empty entry
            // behind.
            if (!fsutil::openRegular(file, m.path, false))
                continue;  // gone since it was listed
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            // The header announces the size, so it is taken from the file just opened and not from
            // the earlier listing.
            archive_entry_set_size(entry.get(), file.size());
        }
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
            err = archiveError(a.get());
            return false;
        }
        // For a folder `file` was never opened, and the loop is skipped.
        while (file.isOpen()) {
            const qint64 n = file.read(buffer.data(), buffer.size());
            if (n <= 0)
                break;
            // A short count is a failure as well, not just a negative one.
            if (archive_write_data(a.get(), buffer.constData(), size_t(n)) != n) {
                err = archiveError(a.get());
                return false;
            }
        }
    }
    // The ISO writer lays out the image when it is closed, so a full disk may show only here.
    // Leaving the close to the deleter would lose that error.
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
        err = archiveError(a.get());
        return false;
    }
    return true;
}

QString progressOfLog(const QString& log)
{
    // curl redraws its bar after a carriage return, so the text behind the last control character
    // is the newest state. "###   45.3%" gives "  45.3%".
    qsizetype last = -1;
    for (qsizetype i = log.size() - 1; i >= 0; --i)
        if (log[i].category() == QChar::Other_Control) {
            last = i;
            break;
        }
    // No control character yet, or nothing drawn after the last one.
    if (last < 0 || last == log.size() - 1)
        return {};
    const QString s = log.mid(last + 1);
    return s.endsWith(QLatin1Char('%')) && s.size() > 6 ? s.right(7) : QString();
}

bool uploadSucceeded(int exitCode, const QString& log)
{
    // One progress bar a file, each ending at 100%; the second file's bar is the last.
    return exitCode == 0 && log.count(QLatin1String("100.0%")) >= 2 && log.trimmed().endsWith(QLatin1String("100.0%"));
}

namespace {
// A value of curl's configuration: in double quotes, with its escapes.
QByteArray quoted(const QString& value)
{
    // Works on UTF-8 bytes: the bytes of a multi-byte character never equal an ASCII one, so they
    // pass unchanged. Escaping line breaks keeps a value from starting a new option line. The
    // value a"b\c becomes "a\"b\\c".
    QByteArray out = "\"";
    for (char c : value.toUtf8()) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out + '"';
}

QString baseAddress(const UploadTarget& target)
{
    QString base = target.url.toString(QUrl::FullyEncoded);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}
}  // namespace

QByteArray curlConfig(const UploadTarget& target, const QList<std::pair<QString, QString>>& filesAndNames,
                      const QStringList& ftpCommands)
{
    QByteArray config;
    // Without a user no account line is written, and curl logs in to FTP anonymously.
    if (!target.user.isEmpty())
        config += "user = " + quoted(target.user + QLatin1Char(':') + target.password) + '\n';
    for (const QString& command : ftpCommands)
        config += "quote = " + quoted(command) + '\n';
    // curl pairs the uploads with the addresses by their order. The name is percent-encoded, so
    // that "a#b" becomes "a%23b" and stays part of the path.
    for (const auto& [file, name] : filesAndNames) {
        config += "upload-file = " + quoted(file) + '\n';
        config += "url = " + quoted(baseAddress(target) + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(name))) + '\n';
    }
    // curl needs an address even when it only has to run commands. The final slash makes it a
    // folder.
    if (filesAndNames.isEmpty())
        config += "url = " + quoted(baseAddress(target) + QLatin1Char('/')) + '\n';
    return config;
}

namespace {
bool copyAfresh(const QString& from, const QString& to)
{
    // QFile::copy refuses to overwrite, so an existing target has to go first.
    fsutil::removeTree(to);
    return QFile::copy(from, to);
}

bool cancelledBy(const UploadPlan& plan)
{
    // A plan without a flag cannot be cancelled.
    return plan.cancelled && plan.cancelled->load();
}

QString readLog(const QString& path)
{
    // An unreadable log counts as empty: no progress to show, and no success.
    return QString::fromUtf8(fsutil::readTrusted(path).value_or(QByteArray()));
}
}  // namespace

UploadOutcome performUpload(const UploadPlan& plan)
{
    // Each early return hands back `sent` as false; the identifier is filled in only once packing
    // has succeeded.
    UploadOutcome outcome;
    const QString r = plan.repairFolder;
    const QString staging = fsutil::join(r, kStagingFolder);
    auto progress = [&](const QString& text) {
        if (plan.progress)
            plan.progress(text);
    };
    // Stops before anything is removed or written when no staging path could be formed.
    if (staging.isEmpty())
        return outcome;

    progress(QStringLiteral("Preparing data..."));
    // No process exists during packing, so the task is registered under null and ended under null.
    if (plan.registry)
        plan.registry->registerTask(nullptr, QStringLiteral("preparing data"), plan.owner);
    auto endPreparing = [&] {
        if (plan.registry)
            plan.registry->taskEnded(nullptr);
    };
    const QString uploadImage = fsutil::join(staging, QStringLiteral("upload.dmg"));
    const QString extractImage = fsutil::join(staging, QStringLiteral("extract.dmg"));
    const QString stagedSample = fsutil::join(staging, QStringLiteral("extract"));
    const QString sample = fsutil::join(r, QStringLiteral("extract"));
    const QString stagedLog = fsutil::join(staging, QStringLiteral("logz.txt"));
    // Leftovers of an earlier run would otherwise be packed into the new first image.
    for (const QString& product : {extractImage, uploadImage, stagedSample})
        fsutil::removeTree(product);
    QString error;
    bool packed = writeFolderArchive(staging, uploadImage, &error);
    progress(QStringLiteral("Packing data..."));
    // Makes the complete file the sample and says so in the staged log. Does nothing once packing
    // has failed.
    auto sendWhole = [&](const QString& file) {
        packed = packed && copyAfresh(file, sample) &&
                 fsutil::replaceFile(stagedLog, QStringLiteral("Entire file: %1").arg(file).toUtf8());
    };
    if (packed && (plan.form == SecondForm::Automated || plan.localRepair))
        sendWhole(plan.brokenFile);
    if (packed && plan.form == SecondForm::Private) {
        const quint64 good = fsutil::fileSize(plan.goodFile).value_or(0);
        // Whole megabytes again: 200.9 MiB still goes entire, and from 201 MiB on a sample is cut.
        if (good / kMiB < 201) {
            sendWhole(plan.goodFile);
        } else {
            // A missing callback counts as a failure. The sample's log is staged in place of the
            // "Entire file" line.
            packed = plan.extractSample && plan.extractSample(plan.goodFile) &&
                     copyAfresh(fsutil::join(r, QStringLiteral("logz.txt")), stagedLog);
        }
    }
    // The sample enters the staging folder only now, after the first image was finished.
    packed = packed && !cancelledBy(plan) && copyAfresh(sample, stagedSample) &&
             writeFolderArchive(staging, extractImage, &error);
    // Comes before the check, so that the task ends on failure too.
    endPreparing();
    if (!packed) {
        qCWarning(kestrovaLog).noquote() << "The repair request could not be packed:" << error;
        return outcome;
    }

    outcome.identifier = uuid();
    // Asked for again after packing, which can take long; without a callback the planned path
    // stands.
    outcome.brokenFile = plan.brokenFileNow ? plan.brokenFileNow() : plan.brokenFile;
    const QString logPath = fsutil::join(r, QStringLiteral("upload.log"));
    // Emptied so that percentages of an earlier run cannot count for this one.
    fsutil::replaceFile(logPath, QByteArray());

    // The account travels on curl's standard input, never on its command line.
    SubprocessSpec launch;
    launch.program = QStringLiteral("curl");
    // With --ssl-reqd curl gives up if the server offers no TLS; with --ssl it tries and goes on
    // unprotected.
    const QString tls = plan.requireTLS ? QStringLiteral("--ssl-reqd") : QStringLiteral("--ssl");
    launch.arguments = {QStringLiteral("--disable-epsv"), QStringLiteral("-#"), tls, QStringLiteral("-K"),
                        QStringLiteral("-")};
    launch.workingDirectory = r;
    launch.standardInput = curlConfig(plan.target, {{uploadImage, outcome.identifier + QStringLiteral(".req")},
                                                    {extractImage, outcome.identifier + QStringLiteral(".ong")}});
    // curl draws its bar on standard error, so both streams go to the log that is polled below.
    launch.standardOutput = StreamTarget::file(logPath);
    launch.standardError = StreamTarget::file(logPath);
    const SubprocessPtr curl = cancelledBy(plan) ? nullptr : Subprocess::start(launch, &error);
    if (!curl) {
        qCWarning(kestrovaLog).noquote() << "curl did not start:" << error;
        return outcome;
    }
    if (plan.registry)
        plan.registry->registerTask(curl, QStringLiteral("uploading data"), plan.owner);
    progress(QStringLiteral("Connecting to server..."));
    progress(QStringLiteral("Uploading files..."));
    // Wakes once a second to look at the cancel flag and the log. After terminate() the loop still
    // waits for curl to end.
    while (!curl->waitForFinished(1000)) {
        if (cancelledBy(plan))
            curl->terminate();
        const QString shown = progressOfLog(readLog(logPath));
        if (!shown.isEmpty())
            progress(shown);
    }
    if (plan.registry)
        plan.registry->taskEnded(curl.get());
    // A crash must not pass for exit code 0.
    const int status = curl->crashed() ? -1 : curl->exitCode();
    if (!uploadSucceeded(status, readLog(logPath)))
        return outcome;

    // A file under the final name on the server always belongs to a finished request.
    const QString folder = plan.target.url.path().section(QLatin1Char('/'), 0, -1, QString::SectionSkipEmpty);
    auto onServer = [&](const QString& name) { return folder.isEmpty() ? name : folder + QLatin1Char('/') + name; };
    SubprocessSpec rename;
    rename.program = QStringLiteral("curl");
    rename.arguments = {QStringLiteral("--disable-epsv"), QStringLiteral("-s"), tls, QStringLiteral("-K"),
                        QStringLiteral("-")};
    rename.workingDirectory = r;
    // RNFR must come directly before RNTO on the same connection. Only the second image is
    // renamed, from ".ong" to ".dmg", and it was the last to arrive.
    rename.standardInput =
        curlConfig(plan.target, {},
                   {QStringLiteral("RNFR %1").arg(onServer(outcome.identifier + QStringLiteral(".ong"))),
                    QStringLiteral("RNTO %1").arg(onServer(outcome.identifier + QStringLiteral(".dmg")))});
    // Waits a minute at most; `sent` rests on the finished uploads, not on this step.
    if (const SubprocessPtr p = Subprocess::start(rename))
        p->waitForFinished(60000);
    outcome.sent = true;
    return outcome;
}

}  // namespace request
