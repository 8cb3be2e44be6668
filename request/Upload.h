#pragma once
// The upload of a repair request: how much it sends, when it may be sent, the
// two archives of the staging folder, and the transfer with curl.
#include "platform/foundation/Subprocess.h"
#include "request/RepairForm.h"
#include "request/RequestSettings.h"

#include <QString>
#include <atomic>
#include <functional>

namespace request {

inline constexpr quint64 kMiB = 1048576;

struct UploadSizes {
    quint64 staging = 0;     // the staging folder
    quint64 brokenFile = 0;
    quint64 goodFile = 0;
    quint64 extract = 0;     // the sample R/"extract"
};
quint64 estimatedAmountOfData(SecondForm form, bool localRepair, const UploadSizes& sizes);

struct SendButton {
    bool enabled = false;
    QString info;  // the text beside the button
};
SendButton sendButtonState(quint64 estimate, bool formComplete, SecondForm form, bool hasComment, bool sentBefore);

// A single-file archive (ISO 9660 level 3, so members may pass 4 GiB) of the
// regular files and folders below `folder`, the archive itself left out.
bool writeFolderArchive(const QString& folder, const QString& archive, QString* error = nullptr);

// The text after the log's last control character when it is a percentage of
// more than six characters: its last seven; null otherwise.
QString progressOfLog(const QString& log);
// Both files reached 100%, and curl said it succeeded.
bool uploadSucceeded(int exitCode, const QString& log);

// The configuration curl reads on its standard input: the account, and each
// file with its address. Never written anywhere else.
QByteArray curlConfig(const UploadTarget& target, const QList<std::pair<QString, QString>>& filesAndNames,
                      const QStringList& ftpCommands = {});

struct UploadPlan {
    QString repairFolder;
    QString brokenFile;
    QString goodFile;
    SecondForm form = SecondForm::Upload;
    bool localRepair = false;
    UploadTarget target;
    bool requireTLS = false;
    TaskRegistry* registry = nullptr;  // called from the upload's thread
    const void* owner = nullptr;
    // Called from the upload's thread: a status text or a percentage.
    std::function<void(const QString&)> progress;
    // Cuts a sample of a large good file into R/"extract" and R/"logz.txt".
    std::function<bool(const QString&)> extractSample;
    // The damaged file's path as the window shows it when the transfer starts.
    std::function<QString()> brokenFileNow;
    const std::atomic<bool>* cancelled = nullptr;
};

struct UploadOutcome {
    bool sent = false;
    QString brokenFile;  // the path the request was for
    QString identifier;  // the files' name on the server
};

// The whole upload, on the caller's (a worker) thread.
UploadOutcome performUpload(const UploadPlan& plan);

}  // namespace request
