// The set-up every window test shares: a Kestrova Folder of its own in a temporary
// folder, fresh settings, an application delegate as at start-up and the damaged
// sample the build makes.
#pragma once

#include "app/AppDelegate.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Resources.h"
#include "ui_Diagnostic.h"
#include "window/MyController.h"
#include "window/Request.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QAbstractButton>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace windowtest {

constexpr int kDiagnosticMs = 180000;

// A bundle script run by itself, as the window starts it: its exit status and
// standard error, or a status of -1 when it had not ended after 30 s (it hung,
// and is killed).
struct ScriptRun {
    int status = -1;
    QString err;
};
inline ScriptRun runBundleScript(const QString& name, const QString& type, const QStringList& arguments,
                                 const QString& workingDirectory)
{
    SubprocessSpec launch;
    launch.program = resources::pathForResource(name, type, QStringLiteral("Scripts"));
    launch.arguments = arguments;
    launch.workingDirectory = workingDirectory;
    launch.standardOutput = StreamTarget::capture();
    launch.standardError = StreamTarget::capture();
    ScriptRun run;
    const SubprocessPtr p = Subprocess::start(launch);
    if (!p)
        return run;
    if (!p->waitForFinished(30000)) {
        p->kill();
        p->waitForFinished();
        return run;
    }
    run.status = p->exitCode();
    run.err = QString::fromUtf8(p->readAllStandardError());
    return run;
}

inline QString samplePath()
{
    return resources::pathForResource(QStringLiteral("damaged-sample"), QStringLiteral("mov"), QStringLiteral("samples"));
}

// Children of this process other than the web engine's own helpers.
inline QStringList childProcesses()
{
    QStringList out;
    const QString me = QString::number(getpid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString line = QString::fromLatin1(stat.readAll());
        const int close = line.lastIndexOf(QLatin1Char(')'));
        const QStringList rest = line.mid(close + 2).split(QLatin1Char(' '));
        const QString name = line.mid(line.indexOf(QLatin1Char('(')) + 1, close - line.indexOf(QLatin1Char('(')) - 1);
        // Field 3 is the state (Z: already ended, waiting to be reaped), field 4 the parent.
        if (rest.size() > 2 && rest[1] == me && rest[0] != QLatin1String("Z") && !name.startsWith(QLatin1String("QtWebEngine")))
            out.append(name);
    }
    return out;
}

// Runs a script in the page and answers its value as text.
inline QString evaluate(QWebEnginePage* page, const QString& script)
{
    QString answer;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant& v) {
        answer = v.toString();
        done = true;
    });
    (void)QTest::qWaitFor([&] { return done; }, 10000);
    return answer;
}

// A finding record as result files hold them; `page` left out when invalid.
inline QVariantMap finding(const QVariant& name, const QVariant& relevance, const QVariant& page)
{
    QVariantMap m{{FindingNameKey, name}, {FindingRelevanceKey, relevance}};
    if (page.isValid())
        m.insert(FindingTemplateKey, page);
    return m;
}

inline bool waitForPage(MyController* c)
{
    QSignalSpy loaded(c, &MyController::pageLoaded);
    return loaded.wait(15000);
}

// Clicks the button titled `title` of a sheet or alert.
inline void answer(QMessageBox* sheet, const QString& title)
{
    for (QAbstractButton* b : sheet->buttons())
        if (b->text() == title)
            b->click();
}

// With KESTROVA_SCREENSHOTS=DIR, the screen (the virtual X server's) around `w`
// as the user sees it now, saved in DIR under `name`.
inline void screenshot(QWidget* w, const char* name)
{
    const QString folder = qEnvironmentVariable("KESTROVA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QTest::qWait(1500);  // pages draw
    const QString file = QDir(folder).filePath(QString::fromLatin1(name));
    // A tool panel is drawn by itself: with no window manager on the virtual
    // screen, the window under it may stay on top. Windows with pages are taken
    // from the screen, where their web views are drawn.
    if (qobject_cast<QDialog*>(w)) {
        w->grab().save(file);
        return;
    }
    const QRect frame = w->frameGeometry().adjusted(-4, -4, 4, 4);
    QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(file);
}

// Takes the addresses the window hands to the desktop (QDesktopServices::setUrlHandler).
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

// The photo library's album of a test goes to a Pictures folder of its own.
inline void usePicturesFolder(const QString& folder)
{
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    ASSERT_TRUE(QDir().mkpath(config));
    QFile dirs(config + QStringLiteral("/user-dirs.dirs"));
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    dirs.write("XDG_PICTURES_DIR=\"" + QFile::encodeName(folder) + "\"\n");
}

class WindowTestFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QSettings().clear();
        kestrova = dir.filePath(QStringLiteral("Kestrova"));
        ASSERT_TRUE(QDir().mkpath(kestrova));
        defaults::setObject(DefaultsKey::KestrovaFolder, kestrova);
        defaults::setObject(DefaultsKey::HideStartingPoint, 1);
        launch();
        sample = samplePath();
        ASSERT_FALSE(sample.isEmpty()) << "the build makes the damaged sample";
    }
    void TearDown() override { app.reset(); }

    // The application as at start-up: it reads the settings and the history file.
    void launch()
    {
        app.reset();
        app = std::make_unique<AppDelegate>();
        app->setTerminateHandler([this](int status) { terminated.append(status); });
        app->applicationWillFinishLaunching();
    }
    MyController* open(const QString& path = {}) { return app->openDocument(path)->windowController(); }
    // A copy of the damaged sample at a path relative to the test's folder.
    QString copyOfSample(const QString& relative) const
    {
        const QString to = dir.filePath(relative);
        QDir().mkpath(QFileInfo(to).absolutePath());
        QFile::copy(sample, to);
        return to;
    }
    // The items the history table of `w` lists, and those the history file holds.
    static QStringList historyRows(MyController* w)
    {
        QStringList out;
        QAbstractItemModel* m = w->ui()->myHistoryTable->model();
        for (int r = 0; r < m->rowCount(); ++r)
            out.append(m->index(r, 0).data().toString());
        return out;
    }
    QStringList pathsInHistoryFile() const
    {
        QStringList out;
        const QVariant top = plist::readFile(kestrova + QStringLiteral("/history.plist"));
        for (const QVariant& c : top.toMap().value(HistoryCasesKey).toList())
            out.append(c.toMap().value(HistoryFileKey).toString());
        return out;
    }
    static bool waitUntilProposed(MyController* w)
    {
        return QTest::qWaitFor([w] { return w->continuationState() != 0 && !w->engineRunning(); }, kDiagnosticMs);
    }
    // Chooses the file as the user does and waits for the diagnostic's proposal.
    static bool diagnose(MyController* w, const QString& path)
    {
        w->selectBrokenFile(path);
        return QTest::qWaitFor([w] { return w->stateImage() == QLatin1String("StopButton"); }, 5000) && waitUntilProposed(w);
    }

    QTemporaryDir dir;
    QString kestrova, sample;
    std::unique_ptr<AppDelegate> app;
    QList<int> terminated;
};

}  // namespace windowtest
