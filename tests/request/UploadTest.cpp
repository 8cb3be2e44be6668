// The upload of a repair request: its estimate and send button, the archives of
// the staging folder, curl's log, and whole uploads to an FTP server on 127.0.0.1.
#include "request/CaseFile.h"
#include "request/Upload.h"
#include "tests/request/TestServers.h"

#include <QDir>
#include <QDirIterator>
#include <QMutex>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <thread>

using namespace request;
using testservers::readArchive;
using testservers::ArchiveContents;
using testservers::commandLines;

namespace {

TEST(Upload, EstimateBySecondForm)
{
    const UploadSizes sizes{10, 1000, 209715200, 300};
    UploadSizes bigGood = sizes;
    bigGood.goodFile = 209715201;
    struct Case {
        SecondForm form;
        bool local;
        UploadSizes sizes;
        quint64 expected;
    } cases[] = {
        {SecondForm::Automated, false, sizes, 1010}, {SecondForm::Upload, true, sizes, 1010},
        {SecondForm::Private, true, sizes, 1010},    {SecondForm::Private, false, sizes, 209715210},
        {SecondForm::Private, false, bigGood, 310},  {SecondForm::Upload, false, sizes, 310},
        {SecondForm::Extract, false, sizes, 310},
    };
    for (const Case& c : cases)
        EXPECT_EQ(estimatedAmountOfData(c.form, c.local, c.sizes), c.expected) << int(c.form) << c.local;
}

TEST(Upload, SendButtonStates)
{
    const QString badSample = QStringLiteral("Error: Sample not correctly extracted!");
    const QString fill = QStringLiteral("Please fill this form carefully.");
    const QString already = QStringLiteral("You have already sent a Repair Request. It is enough even if you have several "
                                           "damaged files, except if it's a new repair job -- If so, explain it with a "
                                           "comment above.");
    auto sending = [](int mb) {
        return QStringLiteral("Sending this Repair Request can take several minutes or hours depending on the volume "
                              "of data and your Internet connection speed. The amount of data to upload is %1 MB.")
            .arg(mb);
    };
    struct Case {
        quint64 bytes;
        bool complete;
        SecondForm form;
        bool comment;
        bool sentBefore;
        bool enabled;
        QString info;
    } cases[] = {
        {1 * kMiB, true, SecondForm::Private, false, false, true, sending(1)},
        {1 * kMiB, true, SecondForm::Upload, false, false, false, badSample},
        {2 * kMiB - 1, true, SecondForm::Upload, false, false, false, badSample},
        {2 * kMiB, true, SecondForm::Upload, false, false, true, sending(2)},
        {kMiB - 1, true, SecondForm::Private, false, false, false, fill},
        {50 * kMiB, false, SecondForm::Upload, false, false, false, fill},
        {1 * kMiB, false, SecondForm::Automated, false, false, false, badSample},
        {50 * kMiB, true, SecondForm::Upload, false, true, false, already},
        {50 * kMiB, true, SecondForm::Upload, true, true, true, sending(50)},
    };
    for (const Case& c : cases) {
        const SendButton b = sendButtonState(c.bytes, c.complete, c.form, c.comment, c.sentBefore);
        EXPECT_EQ(b.enabled, c.enabled) << c.bytes << " " << int(c.form);
        EXPECT_EQ(b.info, c.info) << c.bytes << " " << int(c.form);
    }
}

TEST(Upload, ProgressAndOutcomeFromCurlsLog)
{
    // curl's bar: hashes, blanks up to the width, the percentage at the end.
    auto line = [](const char* percent) {
        return QStringLiteral("\r") + QString(30, QLatin1Char('#')) + QString(37, QLatin1Char(' ')) +
               QString::fromLatin1(percent).rightJustified(7);
    };
    const QString bar = QStringLiteral("\r") + QString(72, QLatin1Char('#'));
    struct Progress {
        QString log;
        QString shown;
    } progress[] = {
        {line("42.5%"), QStringLiteral("  42.5%")},
        {bar + QStringLiteral(" 100.0%"), QStringLiteral(" 100.0%")},
        {QStringLiteral("\r  9.5%"), QString()},   // six characters after the control character
        {QStringLiteral("\r   9.5%"), QStringLiteral("   9.5%")},
        {line("42.5%") + QStringLiteral("\n"), QString()},  // the control character ends the text
        {QStringLiteral("no control character 42.5%"), QString()},
        {line("42.5%").chopped(1), QString()},
        {line("42.5%") + line("43.0%"), QStringLiteral("  43.0%")},
    };
    for (const Progress& p : progress)
        EXPECT_EQ(progressOfLog(p.log), p.shown) << p.log.toStdString();

    const QString one = bar + QStringLiteral(" 100.0%\n");
    struct Outcome {
        int exit;
        QString log;
        bool sent;
    } outcomes[] = {
        {0, one + one, true},
        {0, QStringLiteral("Warning\n") + one + bar + QStringLiteral(" 100.0%"), true},
        {0, one, false},                                           // one file only
        {7, one + one, false},                                     // curl failed
        {0, one + bar + QStringLiteral(" 54.0%\n"), false},        // the second stopped
        {0, one + one + QStringLiteral("curl: (18) partial\n"), false},
        {0, QString(), false},
    };
    for (const Outcome& o : outcomes)
        EXPECT_EQ(uploadSucceeded(o.exit, o.log), o.sent) << o.exit << o.log.toStdString();
}

TEST(Upload, CurlsConfigurationKeepsTheAccountQuoted)
{
    const UploadTarget t = parseUploadTarget(QStringLiteral("ftp://us%40r:p%22w%5Cd%0A@127.0.0.1:2121/in/box/"));
    EXPECT_TRUE(t.isValid());
    EXPECT_EQ(t.user, QStringLiteral("us@r"));
    EXPECT_EQ(t.password, QStringLiteral("p\"w\\d\n"));
    EXPECT_EQ(t.url.toString(), QStringLiteral("ftp://127.0.0.1:2121/in/box/"));
    EXPECT_EQ(curlConfig(t, {{QStringLiteral("/r/a \"b\".dmg"), QStringLiteral("U.req")}}),
              QByteArray("user = \"us@r:p\\\"w\\\\d\\n\"\nupload-file = \"/r/a \\\"b\\\".dmg\"\n"
                         "url = \"ftp://127.0.0.1:2121/in/box/U.req\"\n"));
    EXPECT_EQ(curlConfig(t, {}, {QStringLiteral("RNFR in/box/U.ong")}),
              QByteArray("user = \"us@r:p\\\"w\\\\d\\n\"\nquote = \"RNFR in/box/U.ong\"\nurl = \"ftp://127.0.0.1:2121/in/box/\"\n"));
    for (const char* bad : {"http://h/x", "ftp:///x", "not a url"})
        EXPECT_FALSE(parseUploadTarget(QString::fromUtf8(bad)).isValid()) << bad;
}

void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    testservers::writeFile(path, data);
}

TEST(Upload, ArchiveOfAFolderHoldsItsFilesButItself)
{
    QTemporaryDir dir;
    const QString f = dir.filePath(QStringLiteral("upload-tmp"));
    writeFile(f + QStringLiteral("/case.plist"), "<plist/>");
    writeFile(f + QStringLiteral("/a long name with spaces, more than thirty-one characters.txt"), "long");
    writeFile(f + QStringLiteral("/sub/inner.bin"), QByteArray(300000, 'x'));
    writeFile(f + QStringLiteral("/empty"), QByteArray());
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("outside")), f + QStringLiteral("/link")));
    writeFile(f + QStringLiteral("/out.dmg"), "stale");
    QString error;
    ASSERT_TRUE(writeFolderArchive(f, f + QStringLiteral("/out.dmg"), &error)) << error.toStdString();
    const ArchiveContents c = readArchive(f + QStringLiteral("/out.dmg"));
    ASSERT_TRUE(c.opened);
    EXPECT_EQ(c.format & ARCHIVE_FORMAT_BASE_MASK, ARCHIVE_FORMAT_ISO9660);
    EXPECT_EQ(c.files.keys(), (QStringList{QStringLiteral("a long name with spaces, more than thirty-one characters.txt"),
                                          QStringLiteral("case.plist"), QStringLiteral("empty"),
                                          QStringLiteral("sub/inner.bin")}));
    EXPECT_EQ(c.files.value(QStringLiteral("sub/inner.bin")), QByteArray(300000, 'x'));
    EXPECT_EQ(c.files.value(QStringLiteral("case.plist")), "<plist/>");
    EXPECT_EQ(c.folders, QStringList{QStringLiteral("sub")});
    EXPECT_FALSE(writeFolderArchive(f, dir.filePath(QStringLiteral("no/such/folder/x.dmg")), &error));
    EXPECT_FALSE(error.isEmpty());
}

// The registry of an upload's tasks, as a window keeps it.
struct Registry : TaskRegistry {
    QMutex lock;
    QStringList registered;
    int running = 0;
    void registerTask(const SubprocessPtr&, const QString& description, const void*) override
    {
        QMutexLocker l(&lock);
        registered.append(description);
        ++running;
    }
    void taskEnded(const Subprocess*) override
    {
        QMutexLocker l(&lock);
        --running;
    }
};

class UploadServerTest : public ::testing::Test {
protected:
    const QString password = QStringLiteral("s3cr\"et\\pass-%1").arg(getpid());
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = dir.filePath(QStringLiteral("server"));
        r = dir.filePath(QStringLiteral("Kestrova/clip.mov"));
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/incoming")));
        writeFile(r + QStringLiteral("/upload-tmp/case.plist"), "<plist>findings</plist>");
        writeFile(r + QStringLiteral("/logz.txt"), "sample log");
        writeFile(r + QStringLiteral("/extract"), QByteArray(1500000, 's'));
        writeFile(dir.filePath(QStringLiteral("Kestrova/history.plist")), "history");
        broken = dir.filePath(QStringLiteral("clip.mov"));
        writeFile(broken, QByteArray(2500000, 'b'));
        ASSERT_TRUE(prepareCaseFile(r, dir.filePath(QStringLiteral("Kestrova"))));
        ASSERT_TRUE(prepareUploadFiles(r + QStringLiteral("/upload-tmp"), QStringLiteral("Name - Jo\n")));
    }
    UploadPlan plan(int port, const QString& pass) const
    {
        UploadPlan p;
        p.repairFolder = r;
        p.brokenFile = broken;
        p.target = parseUploadTarget(QStringLiteral("ftp://kestrova:%1@127.0.0.1:%2/incoming")
                                         .arg(QString::fromLatin1(QUrl::toPercentEncoding(pass)))
                                         .arg(port));
        return p;
    }
    QStringList onServer() const { return QDir(root + QStringLiteral("/incoming")).entryList(QDir::Files); }
    QString log() const
    {
        QFile f(r + QStringLiteral("/upload.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QTemporaryDir dir;
    QString root, r, broken;
};

TEST_F(UploadServerTest, ARequestArrivesWholeAndTheAccountStaysOffCommandLines)
{
    auto server = testservers::startFtp(root, QStringLiteral("kestrova"), password);
    ASSERT_TRUE(server && *server);
    Registry registry;
    UploadPlan p = plan(server->port, password);
    p.form = SecondForm::Automated;
    p.registry = &registry;
    QStringList shown;
    bool curlSeen = false;
    QStringList leaks;
    p.progress = [&](const QString& text) {
        shown.append(text);
        for (const QString& line : commandLines()) {
            curlSeen = curlSeen || line.startsWith(QLatin1String("curl --disable-epsv"));
            if (line.contains(password) || line.contains(QLatin1String("s3cr")))
                leaks.append(line);
        }
    };
    p.brokenFileNow = [&] { return broken; };
    const UploadOutcome outcome = performUpload(p);
    EXPECT_TRUE(outcome.sent) << log().toStdString();
    EXPECT_EQ(outcome.brokenFile, broken);
    EXPECT_EQ(registry.registered, (QStringList{QStringLiteral("preparing data"), QStringLiteral("uploading data")}));
    EXPECT_EQ(registry.running, 0);
    EXPECT_TRUE(curlSeen) << "looked while curl ran";
    EXPECT_TRUE(leaks.isEmpty()) << leaks.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(log().contains(QLatin1String("s3cr")));
    EXPECT_TRUE(log().contains(QLatin1String("100.0%")));
    EXPECT_EQ(shown.mid(0, 4), (QStringList{QStringLiteral("Preparing data..."), QStringLiteral("Packing data..."),
                                            QStringLiteral("Connecting to server..."), QStringLiteral("Uploading files...")}));

    // U.req and U.dmg; no U.ong once renamed.
    const QString u = outcome.identifier;
    EXPECT_EQ(onServer(), (QStringList{u + QStringLiteral(".dmg"), u + QStringLiteral(".req")}));
    const ArchiveContents request = readArchive(root + QStringLiteral("/incoming/") + u + QStringLiteral(".req"));
    ASSERT_TRUE(request.opened);
    EXPECT_EQ(request.files.keys(), (QStringList{QStringLiteral("case.plist"), QStringLiteral("history.plist"),
                                                QStringLiteral("logz.txt"), QStringLiteral("repairInfo.txt")}));
    EXPECT_EQ(request.files.value(QStringLiteral("logz.txt")), "sample log");
    const ArchiveContents sample = readArchive(root + QStringLiteral("/incoming/") + u + QStringLiteral(".dmg"));
    ASSERT_TRUE(sample.opened);
    EXPECT_EQ(sample.files.keys(), (QStringList{QStringLiteral("case.plist"), QStringLiteral("extract"),
                                               QStringLiteral("history.plist"), QStringLiteral("logz.txt"),
                                               QStringLiteral("repairInfo.txt"), QStringLiteral("upload.dmg")}));
    // The automated form sends the whole damaged file.
    EXPECT_EQ(sample.files.value(QStringLiteral("extract")), QByteArray(2500000, 'b'));
    EXPECT_EQ(sample.files.value(QStringLiteral("logz.txt")), QStringLiteral("Entire file: %1").arg(broken).toUtf8());
    EXPECT_EQ(sample.files.value(QStringLiteral("repairInfo.txt")), "Name - Jo\n");
}

TEST_F(UploadServerTest, FailuresAreNeverSent)
{
    struct Case {
        const char* what;
        bool server;
        bool dropSecond;
        bool wrongPassword;
        bool requireTLS = false;
    } cases[] = {
        {"refused login", true, false, true},
        {"closed after the first file", true, true, false},
        {"no server", false, false, false},
        {"TLS required of a server without it", true, false, false, true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<testservers::Server> server;
        int port = testservers::closedPort();
        if (c.server) {
            server = testservers::startFtp(root, QStringLiteral("kestrova"), password, c.dropSecond);
            ASSERT_TRUE(server && *server) << c.what;
            port = server->port;
        }
        Registry registry;
        UploadPlan p = plan(port, c.wrongPassword ? QStringLiteral("wrong") : password);
        p.registry = &registry;
        p.requireTLS = c.requireTLS;
        const UploadOutcome outcome = performUpload(p);
        EXPECT_FALSE(outcome.sent) << c.what << ": " << log().toStdString();
        EXPECT_EQ(registry.running, 0) << c.what;
        for (const QString& name : onServer())
            EXPECT_FALSE(name.endsWith(QLatin1String(".dmg"))) << c.what << " " << name.toStdString();
        EXPECT_FALSE(log().contains(QLatin1String("s3cr"))) << c.what;
        // The staging folder and its images stay for the next attempt.
        EXPECT_TRUE(QFile::exists(r + QStringLiteral("/upload-tmp/extract.dmg"))) << c.what;
        EXPECT_TRUE(QFile::exists(r + QStringLiteral("/upload-tmp/case.plist"))) << c.what;
    }
}

TEST_F(UploadServerTest, PrivateFormSendsASmallGoodFileWhole)
{
    auto server = testservers::startFtp(root, QStringLiteral("kestrova"), password);
    ASSERT_TRUE(server && *server);
    UploadPlan p = plan(server->port, password);
    p.form = SecondForm::Private;
    p.goodFile = dir.filePath(QStringLiteral("good.mov"));
    writeFile(p.goodFile, QByteArray(1200000, 'g'));
    bool sampled = false;
    p.extractSample = [&](const QString&) { return sampled = true; };
    const UploadOutcome outcome = performUpload(p);
    ASSERT_TRUE(outcome.sent) << log().toStdString();
    EXPECT_FALSE(sampled);
    const ArchiveContents sample = readArchive(root + QStringLiteral("/incoming/") + outcome.identifier + QStringLiteral(".dmg"));
    EXPECT_EQ(sample.files.value(QStringLiteral("extract")), QByteArray(1200000, 'g'));
    EXPECT_EQ(sample.files.value(QStringLiteral("logz.txt")), QStringLiteral("Entire file: %1").arg(p.goodFile).toUtf8());
}

}  // namespace
