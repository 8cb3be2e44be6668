// The technician's tools of a window driven as a user would: a sample cut out of
// the damaged file, a pasted repair script run against a copy, and quitting while
// either runs.
#include "engine/Analyzer.h"
#include "platform/foundation/PropertyList.h"
#include "tests/common/TestSupport.h"
#include "tests/window/WindowTestFixture.h"
#include "ui_Diagnostic.h"
#include "window/RepairRequest.h"
#include "window/RequestForms.h"

#include <QAction>
#include <QButtonGroup>
#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <chrono>
#include <thread>
#include <sys/stat.h>

namespace {

using namespace windowtest;

class ToolsTest : public WindowTestFixture {
protected:
    static QLineEdit* field(MyController* w, const char* name)
    {
        return w->extractWindow()->findChild<QLineEdit*>(QString::fromLatin1(name));
    }
    static QPushButton* extractButton(MyController* w)
    {
        return w->extractWindow()->findChild<QPushButton*>(QStringLiteral("myExtractButton"));
    }
    static void setMode(MyController* w, int row)
    {
        w->extractWindow()->findChild<QButtonGroup*>(QStringLiteral("myExtractMode"))->button(row)->click();
    }
    static QPlainTextEdit* patchField(MyController* w, const char* name)
    {
        return w->patchWindow()->findChild<QPlainTextEdit*>(QString::fromLatin1(name));
    }
    static QAction* menuItem(MyController* w, const char* name)
    {
        return w->findChild<QAction*>(QString::fromLatin1(name));
    }
    // The item in the broken-file field, as after choosing it, without a diagnostic.
    static void choose(MyController* w, const QString& path) { w->ui()->brokenFileFieldOutlet->setText(path); }
    // A file of `size` bytes that takes no room (a hole).
    QString sparseFile(const QString& name, qint64 size) const
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(size))
            return QString();
        return path;
    }
    static QByteArray bytesOf(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Cuts the sample the panel describes and waits for its description.
    static bool extract(MyController* w)
    {
        if (!extractButton(w)->isEnabled())
            return false;
        QTest::mouseClick(extractButton(w), Qt::LeftButton);
        return QTest::qWaitFor([w] { return !w->extractionRunning() && !w->sampleDescription().isEmpty(); }, 30000);
    }
    static QString sampleIn(MyController* w) { return w->repairFolder() + QStringLiteral("/extract"); }
};

// The sample script by itself on what is no regular file, as when the name the
// window checked was swapped before the script opened it: a refusal at once, and
// no sample.
TEST(SampleScript, RefusesWhatIsNoRegularFileWithoutWaitingOnIt)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo.mov"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString link = dir.filePath(QStringLiteral("link.mov"));
    ASSERT_TRUE(QFile::link(fifo, link));
    const QString folder = dir.filePath(QStringLiteral("folder.mov"));
    const QString work = dir.filePath(QStringLiteral("repair"));
    ASSERT_TRUE(QDir().mkpath(folder) && QDir().mkpath(work));
    for (const QString& path : {fifo, link, folder, QStringLiteral("/dev/null"), QStringLiteral("/dev/zero")}) {
        SCOPED_TRACE(path.toStdString());
        const ScriptRun run = runBundleScript(QStringLiteral("extractSample"), QStringLiteral("pl"),
                                              {path, QStringLiteral("0"), QStringLiteral("1048576"),
                                               QStringLiteral("1048576")},
                                              work);
        EXPECT_EQ(run.status, 1) << "-1: it was still running after 30 s";
        EXPECT_EQ(run.err, QStringLiteral("extractSample: not a regular file: ") + path + QLatin1Char('\n'));
        EXPECT_EQ(QDir(work).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), QStringList());
    }
}

TEST_F(ToolsTest, TheExtractButtonFollowsThePanelsSettings)
{
    MyController* w = open();
    menuItem(w, "actionExtractSample")->trigger();
    EXPECT_TRUE(w->extractWindow()->isVisible());
    windowtest::screenshot(w->extractWindow(), "extract-sample.png");
    auto* info = w->extractWindow()->findChild<QLabel*>(QStringLiteral("myExtractInfoText"));
    EXPECT_EQ(info->text(), QStringLiteral("Please select a file first!"));
    EXPECT_FALSE(extractButton(w)->isEnabled());

    struct Case {
        qint64 fileSize;
        int mode;
        const char* length;  // range: MB; segments: MB of each
        const char* offsetOrCount;
        bool enabled;
    };
    const Case cases[] = {
        {400000000, 0, "(all)", "123", true},
        {400000000, 0, "150", "0", false},
        {400000000, 0, "150 (please)", "0", true},
        {400000000, 0, "0", "0", false},
        {400000000, 0, "0", "5000", false},
        {10486760, 0, "10", "1000", true},   // 10 MB and 1000 bytes: exactly the file
        {10486760, 0, "10", "1001", false},
        {10486760, 0, "1", "-1", false},
        {100000000, 1, "1", "10", true},
        {900000000, 1, "1", "501", false},  // 501 MB in all
        {900000000, 1, "1", "500", true},
        {1000, 1, "1", "1", false},          // more than the file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 bytes, mode %2, %3 / %4")
                         .arg(c.fileSize)
                         .arg(c.mode)
                         .arg(QString::fromLatin1(c.length), QString::fromLatin1(c.offsetOrCount))
                         .toStdString());
        const QString file = sparseFile(QStringLiteral("size-%1").arg(c.fileSize), c.fileSize);
        ASSERT_FALSE(file.isEmpty());
        choose(w, file);
        setMode(w, c.mode);
        if (c.mode == 0) {
            field(w, "myExtractLength")->setText(QString::fromLatin1(c.length));
            field(w, "myExtractOffset")->setText(QString::fromLatin1(c.offsetOrCount));
        } else {
            field(w, "myExtractSegmentLength")->setText(QString::fromLatin1(c.length));
            field(w, "myExtractSegmentNum")->setText(QString::fromLatin1(c.offsetOrCount));
        }
        EXPECT_EQ(extractButton(w)->isEnabled(), c.enabled);
        EXPECT_EQ(info->text(), QStringLiteral("File: %1\nFolder: %2").arg(file, kestrova));
    }

    // A folder is no file to cut; the line still names it.
    choose(w, dir.path());
    field(w, "myExtractSegmentNum")->setText(QStringLiteral("3"));
    EXPECT_FALSE(extractButton(w)->isEnabled());
    EXPECT_EQ(info->text(), QStringLiteral("File: %1\nFolder: %2").arg(dir.path(), kestrova));
    // The stepper sets the segment count.
    w->extractWindow()->findChild<QSpinBox*>(QStringLiteral("myExtractSegmentStepper"))->setValue(7);
    EXPECT_EQ(field(w, "myExtractSegmentNum")->text(), QStringLiteral("7"));
}

TEST_F(ToolsTest, ASampleHasTheBytesOfTheDamagedFileAtItsOffsets)
{
    // A name that looks like placeholders stays as it is in the description.
    const QString movie = copyOfSample(QStringLiteral("card/clip %2.mov"));
    const QByteArray damaged = bytesOf(movie);
    const qint64 s = damaged.size();
    ASSERT_GT(s, 4 * 1048576) << "the sample holds four segments of 1 MB";
    MyController* w = open();
    choose(w, movie);
    menuItem(w, "actionExtractSample")->trigger();

    // A range of 2 MB from byte 1000.
    setMode(w, 0);
    field(w, "myExtractLength")->setText(QStringLiteral("2"));
    field(w, "myExtractOffset")->setText(QStringLiteral("1000"));
    ASSERT_TRUE(extract(w));
    EXPECT_EQ(w->repairFolder(), kestrova + QStringLiteral("/clip %2"));
    EXPECT_TRUE(bytesOf(sampleIn(w)) == damaged.mid(1000, 2 * 1048576));
    EXPECT_EQ(w->sampleDescription(), QStringLiteral("Extract from file clip %2.mov (") + QString::number(s) +
                                          QStringLiteral(" bytes)\nOffset 1000, Interval ") + QString::number(s) +
                                          QStringLiteral(", Length 2097152"));
    EXPECT_FALSE(w->extractWindow()->isVisible()) << "the panel goes once the sample is cut";
    EXPECT_TRUE(w->runningTasks().isEmpty());

    // Four segments of 1 MB, spread over the file on 2048-byte steps.
    setMode(w, 1);
    field(w, "myExtractSegmentNum")->setText(QStringLiteral("4"));
    field(w, "myExtractSegmentLength")->setText(QStringLiteral("1"));
    const qint64 interval = s / (4 * 2048) * 2048;
    QByteArray expected;
    for (int k = 0; k < 4; ++k)
        expected += damaged.mid(k * interval, 1048576);
    ASSERT_TRUE(extract(w));
    EXPECT_TRUE(bytesOf(sampleIn(w)) == expected) << "four pieces, and no stub of a fifth";
    EXPECT_TRUE(w->sampleDescription().endsWith(QStringLiteral("Offset 0, Interval %1, Length 1048576").arg(interval)));

    // The whole file.
    setMode(w, 0);
    field(w, "myExtractLength")->setText(QStringLiteral("(all)"));
    ASSERT_TRUE(extract(w));
    EXPECT_TRUE(bytesOf(sampleIn(w)) == damaged);
    EXPECT_TRUE(bytesOf(movie) == damaged) << "the damaged file is only read";

    // The numbers of the edge case: 10 segments of 1 MB of 100,000,000 bytes.
    const QString hundred = sparseFile(QStringLiteral("hundred.mov"), 100000000);
    choose(w, hundred);
    setMode(w, 1);
    field(w, "myExtractSegmentNum")->setText(QStringLiteral("10"));
    ASSERT_TRUE(extract(w));
    EXPECT_TRUE(w->sampleDescription().endsWith(QStringLiteral("Offset 0, Interval 9998336, Length 1048576")));
    EXPECT_EQ(QFileInfo(sampleIn(w)).size(), 10 * 1048576);
}

TEST_F(ToolsTest, ADefectReportCutsTheWholeFileAtOnceWhateverThePanelShows)
{
    const QString movie = copyOfSample(QStringLiteral("report/clip.mov"));
    const QString report = dir.filePath(QStringLiteral("report/result.plist"));
    ASSERT_TRUE(plist::writeFile(report, QVariantList{QVariantMap{{FindingNameKey, QStringLiteral("Defect Report")},
                                                                  {FindingRelevanceKey, 1.0}}}));
    MyController* w = open();
    setMode(w, 1);
    w->setRequestFile(report, movie);
    ASSERT_TRUE(w->isDefectReport());
    ASSERT_TRUE(QTest::qWaitFor([w] { return !w->extractionRunning() && !w->sampleDescription().isEmpty(); }, 30000));
    EXPECT_TRUE(bytesOf(sampleIn(w)) == bytesOf(movie));
}

TEST_F(ToolsTest, WaitingForARunningEngineServesTheWindowItWaitsFor)
{
    const QString movie = copyOfSample(QStringLiteral("waiting.mov"));
    MyController* w = open();
    w->selectBrokenFile(movie);
    // Under way on its own thread: its progress has reached the window.
    ASSERT_TRUE(QTest::qWaitFor([w] { return w->engineRunning() && w->ui()->brokenFileFieldOutlet->progress() > 0; }, 10000));
    // The interface thread is held until the engine has written its summary: its
    // next step is a message it waits for the window to take.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto summarised = [w] {
        for (const Record& f : w->engine()->findings())
            if (f.string(FindingNameKey) == QLatin1String("Repair"))
                return true;
        return false;
    };
    while (!summarised() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(summarised());
    ASSERT_TRUE(w->engineRunning());

    // The wait that precedes the sample's description returns at once and ends
    // when the engine has ended, which it can only once the window took its message.
    bool waited = false;
    w->stopEngineThen([&] { waited = true; });
    EXPECT_FALSE(waited);
    EXPECT_TRUE(QTest::qWaitFor([&] { return waited; }, 60000));
    EXPECT_FALSE(w->engineRunning());
    EXPECT_NE(w->continuationState(), 0u) << "the engine's proposal reached the window";
}

TEST_F(ToolsTest, ASampleCutWhileTheEngineRunsIsDescribedOnceTheEngineHasEnded)
{
    const QString movie = copyOfSample(QStringLiteral("running.mov"));
    MyController* w = open();
    w->selectBrokenFile(movie);
    ASSERT_TRUE(QTest::qWaitFor([w] { return w->engineRunning() && w->ui()->brokenFileFieldOutlet->progress() > 0; }, 10000));
    field(w, "myExtractLength")->setText(QStringLiteral("(all)"));
    w->extractAction(extractButton(w));
    ASSERT_TRUE(w->extractionRunning());
    // The sample travels with the repair request: the sample extraction's upload form opens.
    RepairRequest* request = RepairRequest::of(w);
    ASSERT_TRUE(QTest::qWaitFor([request] { return request->secondForm() && request->secondForm()->isVisible(); }, 60000));
    EXPECT_EQ(request->secondForm(), request->form(request::SecondForm::Extract));
    EXPECT_FALSE(w->engineRunning()) << "stopped and ended first";
    EXPECT_TRUE(bytesOf(sampleIn(w)) == bytesOf(movie));
}

TEST_F(ToolsTest, ThePatchToolRunsThePastedScriptOnACopyAndShowsItsOutputAsItGrows)
{
    const QString movie = copyOfSample(QStringLiteral("patch/clip.mov"));
    const QByteArray before = bytesOf(movie);
    MyController* w = open();
    choose(w, movie);
    menuItem(w, "actionPatchFile")->trigger();
    EXPECT_TRUE(w->patchWindow()->isVisible());
    QPlainTextEdit* command = patchField(w, "myPatchCommand");
    QPlainTextEdit* log = patchField(w, "myPatchLogText");
    const QString folder = kestrova + QStringLiteral("/clip");

    // Without the closing words nothing runs.
    command->setPlainText(QStringLiteral("#!/bin/sh\necho hello\n"));
    w->findChild<QPushButton*>(QStringLiteral("myPatchRunButton"))->click();
    EXPECT_FALSE(w->patchRunning());
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/patch.command")));

    // Text pasted before the interpreter line is dropped. The script writes into
    // the file it is given and talks on both of its outputs.
    command->setPlainText(QStringLiteral(
        "Dear customer, please run this:\n"
        "#!/bin/sh\n"
        "echo \"patching $1 in $2\"\n"
        "printf PATCHED | dd of=\"$1\" bs=1 seek=4 conv=notrunc 2>/dev/null\n"
        "echo to-the-error-output >&2\n"
        "while [ ! -e \"$2/go-on\" ]; do sleep 0.1; done\n"
        "echo Patch Complete\n"));
    w->findChild<QPushButton*>(QStringLiteral("myPatchRunButton"))->click();
    ASSERT_TRUE(w->patchRunning());
    EXPECT_FALSE(command->isEnabled());
    EXPECT_FALSE(w->findChild<QPushButton*>(QStringLiteral("myPatchRunButton"))->isEnabled());
    // The copy is a child of its own, often over before it could be listed; the
    // script that follows waits for the test and is.
    EXPECT_TRUE(QTest::qWaitFor(
        [w] { return w->runningTasks().values() == QStringList{QStringLiteral("patching a file")}; }, 10000));

    // The first lines show while the script still runs; a quiet second adds a dot.
    ASSERT_TRUE(QTest::qWaitFor([log] { return log->toPlainText().contains(QLatin1String("to-the-error-output")); }, 10000));
    EXPECT_TRUE(w->patchRunning());
    const QString copy = folder + QStringLiteral("/patched-clip.mov");
    EXPECT_TRUE(log->toPlainText().startsWith(QStringLiteral("patching %1 in %2\n").arg(copy, folder)))
        << log->toPlainText().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([log] { return log->toPlainText().endsWith(QLatin1Char('.')); }, 5000));
    // The script waits for this word, so that a loaded machine cannot end it before the checks above.
    ASSERT_TRUE(writeTestFile(folder + QStringLiteral("/go-on"), QByteArray()));

    ASSERT_TRUE(QTest::qWaitFor([w] { return !w->patchRunning(); }, 20000));
    windowtest::screenshot(w->patchWindow(), "patch-file.png");
    EXPECT_TRUE(command->isEnabled());
    EXPECT_EQ(log->toPlainText(), QStringLiteral("patching %1 in %2\nto-the-error-output\nPatch Complete\n").arg(copy, folder));
    EXPECT_TRUE(w->runningTasks().isEmpty());
    EXPECT_EQ(bytesOf(folder + QStringLiteral("/patch.log")), log->toPlainText().toUtf8());
    EXPECT_TRUE(bytesOf(folder + QStringLiteral("/patch.command")).startsWith("#!/bin/sh\necho"));
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/patch.command")).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser | QFileDevice::ExeUser | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                  QFileDevice::ReadOther | QFileDevice::ExeOther);
    // The copy took the patch; the damaged file is as it was.
    QByteArray patched = before;
    patched.replace(4, 7, "PATCHED");
    EXPECT_TRUE(bytesOf(copy) == patched);
    EXPECT_TRUE(bytesOf(movie) == before);

    // A script that cannot run says why, and the panel takes the next one.
    command->setPlainText(QStringLiteral("#!/nonexistent/interpreter\necho Patch Complete\n"));
    w->findChild<QPushButton*>(QStringLiteral("myPatchRunButton"))->click();
    ASSERT_TRUE(QTest::qWaitFor([w] { return !w->patchRunning(); }, 20000));
    EXPECT_TRUE(command->isEnabled());
    EXPECT_FALSE(log->toPlainText().isEmpty());
    EXPECT_FALSE(log->toPlainText().contains(QLatin1String("Patch Complete")));
}

TEST_F(ToolsTest, QuittingWhileEitherToolRunsAsksFirst)
{
    enum class Tool { Extraction, Patch };
    for (Tool tool : {Tool::Extraction, Tool::Patch}) {
        const bool patch = tool == Tool::Patch;
        SCOPED_TRACE(patch ? "patch" : "extraction");
        const QString movie = copyOfSample(patch ? QStringLiteral("q/patch.mov") : QStringLiteral("q/extract.mov"));
        MyController* w = open();
        QPointer<Request> document = w->document();
        choose(w, movie);
        if (patch) {
            patchField(w, "myPatchCommand")->setPlainText(QStringLiteral("#!/bin/sh\nsleep 60\necho Patch Complete\n"));
            w->findChild<QPushButton*>(QStringLiteral("myPatchRunButton"))->click();
            // Past the copy, at the script.
            ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(w->repairFolder() + QStringLiteral("/patched-patch.mov")); }, 10000));
        } else {
            field(w, "myExtractLength")->setText(QStringLiteral("(all)"));
            w->extractAction(extractButton(w));
        }
        ASSERT_TRUE(patch ? w->patchRunning() : w->extractionRunning());
        const QString description = patch ? QStringLiteral("patching a file") : QStringLiteral("extracting a sample");
        app->requestQuit();
        QPointer<QMessageBox> sheet = w->currentSheet();
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->informativeText(),
                  QStringLiteral("Are you sure you want to quit? Kestrova is currently %1. If you quit now, it will not "
                                 "complete the task.")
                      .arg(description));
        if (patch) {
            // "Don't Quit": the script goes on.
            answer(sheet, QStringLiteral("Don't Quit"));
            QTest::qWait(300);
            EXPECT_TRUE(w->patchRunning());
            EXPECT_TRUE(document);
            app->requestQuit();
            sheet = w->currentSheet();
            ASSERT_TRUE(sheet);
        }
        answer(sheet, QStringLiteral("Quit"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return document.isNull(); }, 30000));
        EXPECT_TRUE(terminated.isEmpty()) << "quitting is not resumed after the sheet";
        EXPECT_TRUE(QTest::qWaitFor([] { return childProcesses().isEmpty(); }, 20000)) << childProcesses().join(u' ').toStdString();
    }
}

}  // namespace
