// The servers the repair request's tests talk to, started on 127.0.0.1 at a free
// port by the test itself: an FTP server with one account, and a quote server.
#pragma once

#include "platform/foundation/Subprocess.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

namespace testservers {

struct Server {
    SubprocessPtr process;
    int port = 0;
    explicit operator bool() const { return process && port > 0; }
    ~Server()
    {
        if (process) {
            process->terminate();
            process->waitForFinished(5000);
        }
    }
};

inline QString script(const char* name)
{
    return QStringLiteral(KESTROVA_TEST_SERVERS_DIR "/") + QLatin1String(name);
}

// Starts a server script and reads the port it prints.
inline std::unique_ptr<Server> start(const char* name, const QStringList& arguments, const QByteArray& input = {})
{
    auto server = std::make_unique<Server>();
    SubprocessSpec launch;
    launch.program = QStringLiteral("/usr/bin/python3");
    launch.arguments = QStringList{script(name)} + arguments;
    launch.standardOutput = StreamTarget::capture();
    launch.keepInputOpen = !input.isEmpty();
    server->process = Subprocess::start(launch);
    if (!server->process)
        return server;
    if (!input.isEmpty()) {
        server->process->writeInput(input, 5000);
        server->process->closeInput();
    }
    if (const std::optional<QByteArray> line = server->process->readLine(10000))
        server->port = line->trimmed().toInt();
    return server;
}

inline std::unique_ptr<Server> startFtp(const QString& root, const QString& user, const QString& password,
                                        bool dropSecond = false)
{
    // The password on the server's input: only the uploader's command lines are searched for it.
    QStringList arguments{root, user};
    if (dropSecond)
        arguments.append(QStringLiteral("--drop-second"));
    return start("ftp_server.py", arguments, password.toUtf8() + '\n');
}

// The quote server answers from `folder` (see quote_server.py).
inline std::unique_ptr<Server> startQuote(const QString& folder)
{
    return start("quote_server.py", {folder});
}

inline void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// A port on 127.0.0.1 that nothing listens on (one a server just left).
inline int closedPort()
{
    auto s = start("quote_server.py", {QDir::tempPath()});
    const int port = s ? s->port : 1;
    s.reset();
    return port;
}

// What the server received: the members of an archive with their contents, and
// what any process on the machine shows of itself.
// The members of an archive with their contents, read by libarchive.
struct ArchiveContents {
    bool opened = false;
    int format = 0;
    QMap<QString, QByteArray> files;
    QStringList folders;
};
inline ArchiveContents readArchive(const QString& path)
{
    ArchiveContents out;
    archive* a = archive_read_new();
    archive_read_support_format_all(a);
    if (archive_read_open_filename(a, QFile::encodeName(path).constData(), 65536) == ARCHIVE_OK) {
        out.opened = true;
        archive_entry* e = nullptr;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            out.format = archive_format(a);
            const QString name = QString::fromUtf8(archive_entry_pathname_utf8(e));
            if (archive_entry_filetype(e) == AE_IFDIR) {
                if (name != QLatin1String("."))  // the volume's root
                    out.folders.append(name);
                continue;
            }
            QByteArray data;
            char buffer[65536];
            la_ssize_t n;
            while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0)
                data.append(buffer, n);
            out.files.insert(name, data);
        }
    }
    archive_read_free(a);
    return out;
}

// Every process's command line, as /proc shows it to anyone on the machine.
inline QStringList commandLines()
{
    QStringList out;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (f.open(QIODevice::ReadOnly))
            out.append(QString::fromUtf8(f.readAll().replace('\0', ' ')));
    }
    return out;
}

}  // namespace testservers
