// The repair request through the window, as a user sends one: a diagnosis, the
// quote form, the answer of a quote server on 127.0.0.1 in the second form, and
// the upload to an FTP server on 127.0.0.1; then the ways it fails.
#include "engine/Analyzer.h"
#include "platform/foundation/Defaults.h"
#include "request/RequestSettings.h"
#include "tests/request/TestServers.h"
#include "tests/window/WindowTestFixture.h"
#include "ui_Diagnostic.h"
#include "window/MyController.h"
#include "window/RepairRequest.h"
#include "window/RequestForms.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDirIterator>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <sys/stat.h>

namespace {

using namespace windowtest;
using request::SecondForm;

// The screen around a sheet or window, web views as drawn.
void shoot(QWidget* w, const char* name)
{
    // Without the variable the helper returns at once, so an ordinary run takes no pictures and
    // skips the 1.5 second wait below.
    const QString folder = qEnvironmentVariable("KESTROVA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    // The event loop runs during this wait, which gives the web views time to paint. The grab
    // reads the screen, not the widget, so anything lying over the window ends up in the picture
    // too.
    QTest::qWait(1500);
    const QRect frame = w->frameGeometry().adjusted(-4, -4, 4, 4);
    QGuiApplication::primaryScreen()
        ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
        .save(QDir(folder).filePath(QString::fromLatin1(name)));
}

// The page hands its text over through a callback, so the event loop is run until the callback has
// come, for at most 10 seconds. A page that does not answer in that time yields an empty string,
// which fails the callers' contains() checks.
QString pageText(QWebEngineView* view)
{
    QString text;
    bool done = false;
    view->page()->toPlainText([&](const QString& t) {
        text = t;
        done = true;
    });
    (void)QTest::qWaitFor([&] { return done; }, 10000);
    return text;
}

// Looks for the secret as a substring of each command line, so it is also found inside a longer
// argument.
bool anyCommandLineHolds(const QString& secret)
{
    for (const QString& line : testservers::commandLines())
        if (line.contains(secret))
            return true;
    return false;
}

// Fixture for requests against two local servers that share one temporary folder. SetUp starts the
// quote server for each test; the FTP server runs only in tests that call startFtp(). Tests steer
// the quote server through files in its folder and judge the result from what both servers stored.
class RepairRequestWindowTest : public WindowTestFixture {
protected:
    // The quote mark, colon and at sign all have a meaning in a shell or a URL, so an upload works
    // only if the password is encoded and decoded properly. The process id makes it differ between
    // runs, as in pa"ss:w@rd-4321, so a match elsewhere on the machine comes from this run.
    const QString password = QStringLiteral("pa\"ss:w@rd-%1").arg(getpid());
    void SetUp() override
    {
        WindowTestFixture::SetUp();
        // A failed ASSERT here ends SetUp, and the test body is then not run.
        ASSERT_TRUE(servers.isValid());
        root = servers.filePath(QStringLiteral("ftp"));
        quotes = servers.filePath(QStringLiteral("quote"));
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/incoming")));
        ASSERT_TRUE(QDir().mkpath(quotes));
        quote = testservers::startQuote(quotes);
        ASSERT_TRUE(quote && *quote);
        // The address is in the settings before a test opens its window, so the quote request goes
        // to the local server with whatever port it was given.
        defaults::setObject(request::key::quoteURL, QStringLiteral("http://127.0.0.1:%1/").arg(quote->port));
    }
    // Starts a server that accepts the fixture's password and points the settings at it with that
    // same password. A test that wants a refused login must therefore call useAccount() after
    // this, not before.
    void startFtp(bool dropSecond = false)
    {
        ftp = testservers::startFtp(root, QStringLiteral("kestrova"), password, dropSecond);
        ASSERT_TRUE(ftp && *ftp);
        useAccount(password);
    }
    // Writes the account into the settings as one URL; without a running server it names a closed
    // port, so the connection is refused. The password is encoded first: pa"ss:w@rd-4321 becomes
    // pa%22ss%3Aw%40rd-4321. The second arg() fills the lowest marker left, which is %2, as %22,
    // %3A and %40 read as markers 22, 3 and 40. A password whose encoding contains something like
    // %1F would take the port instead.
    void useAccount(const QString& pass)
    {
        defaults::setObject(DefaultsKey::ftpURL, QStringLiteral("ftp://kestrova:%1@127.0.0.1:%2/incoming")
                                                     .arg(QString::fromLatin1(QUrl::toPercentEncoding(pass)))
                                                     .arg(ftp ? ftp->port : testservers::closedPort()));
    }
    // Both files are written while the quote server is already running, so a test can change the
    // answer between two requests. Leaving out the second argument also puts the behaviour back to
    // "answer" after an earlier "slow".
    void answerWith(const QByteArray& html, const QByteArray& behaviour = "answer")
    {
        testservers::writeFile(quotes + QStringLiteral("/answer.html"), html);
        testservers::writeFile(quotes + QStringLiteral("/behaviour"), behaviour);
    }
    // QDir sorts by name unless told otherwise, so for one base name the .dmg comes before the
    // .req. The whole-request test relies on that order.
    QStringList onServer() const { return QDir(root + QStringLiteral("/incoming")).entryList(QDir::Files); }
    QString lastQuoteRequest() const
    {
        QFile f(quotes + QStringLiteral("/requests.txt"));
        const QStringList lines = f.open(QIODevice::ReadOnly)
                                      ? QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                      : QStringList();
        // With no file or no lines the index is -1, and value() then returns an empty string
        // instead of reading out of range.
        return lines.value(lines.size() - 1);
    }
    // Null when the field with this tag is not a button.
    static QAbstractButton* button(TaggedForm* form, int tag)
    {
        return qobject_cast<QAbstractButton*>(form->fieldWithTag(tag));
    }
    // Sets the text directly instead of sending keystrokes, so it needs no focus, and a line edit
    // emits textChanged but not textEdited. A field of another kind is left as it is.
    static void type(TaggedForm* form, int tag, const QString& text)
    {
        if (auto* e = qobject_cast<QLineEdit*>(form->fieldWithTag(tag)))
            e->setText(text);
        else if (auto* t = qobject_cast<QPlainTextEdit*>(form->fieldWithTag(tag)))
            t->setPlainText(text);
    }
    // The diagnosis, and the quote form opened by the strip's button.
    RepairRequest* diagnoseAndContinue(MyController* w)
    {
        // EXPECT is used throughout because ASSERT returns without a value and so compiles only in
        // void functions. That is why the missing button needs its own return below, and why
        // callers must check the result for null.
        EXPECT_TRUE(diagnose(w, copyOfSample(QStringLiteral("holiday.mov"))));
        QPushButton* next = nullptr;
        // Only the page now shown in the tab view is searched. A button without a tag property
        // reads as 0 and is passed over; if several match, the last one is taken.
        for (QPushButton* b : w->ui()->myContinuationTabView->currentWidget()->findChildren<QPushButton*>())
            if (b->property("tag").toInt() == 2 || b->property("tag").toInt() == 5)
                next = b;
        EXPECT_TRUE(next) << "the proposal offers to continue";
        if (!next)
            return nullptr;
        EXPECT_TRUE(QTest::qWaitFor([next] { return next->isVisible(); }, 5000));
        QTest::mouseClick(next, Qt::LeftButton);
        RepairRequest* r = RepairRequest::of(w);
        EXPECT_TRUE(QTest::qWaitFor([r] { return r->quoteForm()->isVisible(); }, 5000));
        return r;
    }
    bool waitForSecondForm(RepairRequest* r)
    {
        // The second form is asked for anew in each round, since the answer decides which form it
        // is. The 20 seconds leave room for the 10 second timeout of the quote, which the failure
        // test runs into.
        return QTest::qWaitFor([r] { return r->secondForm()->isVisible() && !r->quoteForm()->isVisible(); }, 20000);
    }

    // Declared before the server pointers, as members are destroyed in reverse order: both servers
    // are released before their folder is deleted.
    QTemporaryDir servers;
    QString root, quotes;
    std::unique_ptr<testservers::Server> ftp, quote;
};

TEST_F(RepairRequestWindowTest, AWholeRequestFromTheDiagnosisToTheServer)
{
    startFtp();
    // The separators cut the answer into three parts: the kind of repair, the price and the
    // remaining page. The checks below expect the first to give a local repair and the second to
    // give 135. The script in the last part would change the page title if it ran.
    answerWith("Local repair<!-- --><h3>Price of the repair: $135 all included</h3><!-- -->"
               "<p id='conditions'>See <a href='price and conditions.html'>the conditions</a>.</p>"
               "<script>document.title = 'scripts ran';</script>");
    MyController* w = open();
    RepairRequest* r = diagnoseAndContinue(w);
    ASSERT_TRUE(r);
    QuoteSheet* form = r->quoteForm();
    EXPECT_EQ(form->windowModality(), Qt::WindowModal);
    EXPECT_FALSE(button(form, 7)->isChecked()) << "one item in the history";
    type(form, 22, QStringLiteral("S012345678-AB"));
    shoot(form, "quote-form.png");
    QTest::mouseClick(button(form, 1), Qt::LeftButton);
    ASSERT_TRUE(waitForSecondForm(r));

    // The answer chose the standard form, a local repair and its price.
    UploadSheet* second = r->secondForm();
    EXPECT_EQ(second->kind(), SecondForm::Upload);
    EXPECT_TRUE(r->localRepair());
    EXPECT_EQ(r->priceQuote(), 135);
    const QUrlQuery sent(QUrl(lastQuoteRequest()).query());
    EXPECT_EQ(QUrl(lastQuoteRequest()).path(), QStringLiteral("/cgi-bin/quote.pl"));
    EXPECT_EQ(sent.queryItemValue(QStringLiteral("coupon")), QStringLiteral("S012345678-AB"));
    // The flags are a set of bits, so the mask looks at one and ignores the rest: 6 & 4 is 4,
    // while 3 & 4 is 0.
    EXPECT_EQ(sent.queryItemValue(QStringLiteral("flags")).toInt() & 4, 4) << "a coupon of valid shape";
    // The size is sent in whole mebibytes, rounded down: 5,000,000 bytes / 1,048,576 gives 4.
    EXPECT_EQ(sent.queryItemValue(QStringLiteral("size")).toLongLong(), QFileInfo(w->brokenFile()).size() / 1048576);
    EXPECT_EQ(sent.queryItemValue(QStringLiteral("media")), w->engine()->mediaFound());
    // The form can be visible before its web view has loaded the answer, so the text is polled
    // for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pageText(second->quoteView()).contains(QLatin1String("$135")); }, 10000));
    // Shown without scripts, on the guide's own scheme, never a file: address.
    EXPECT_NE(second->quoteView()->title(), QStringLiteral("scripts ran"));
    EXPECT_EQ(second->quoteView()->url().scheme(), QStringLiteral("kestrova-guide"));

    type(second, 3, QStringLiteral("Jo Tester"));
    type(second, 4, QStringLiteral("jo@example.org"));
    type(second, 9, QStringLiteral("Camcorder X200"));
    type(second, 11, QStringLiteral("Cut by a power loss."));
    QAbstractButton* send = button(second, 20);
    // Field 18 is the form's hint; it is printed on failure because it says what is still missing.
    ASSERT_TRUE(send->isEnabled()) << qobject_cast<QLabel*>(second->fieldWithTag(18))->text().toStdString();
    shoot(second, "second-form.png");

    // The spy is attached before the click, so the end of the upload cannot slip by unrecorded.
    QSignalSpy ended(r, &RepairRequest::uploadEnded);
    bool leaked = false;
    QTest::mouseClick(send, Qt::LeftButton);
    // While it prepares and sends, no other request opens.
    r->showQuoteSheet();
    r->showUploadSheet();
    EXPECT_FALSE(r->quoteForm()->isVisible());
    EXPECT_FALSE(second->isVisible());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Command lines exist only while their process runs, so they are sampled in each round
            // of the wait. The flag keeps an earlier hit, which a later round without one must not
            // erase.
            leaked = leaked || anyCommandLineHolds(password);
            return !ended.isEmpty();
        },
        120000));
    EXPECT_TRUE(ended.first().first().toBool());
    EXPECT_FALSE(leaked);

    // On the server: U.req and U.dmg, no U.ong.
    const QStringList files = onServer();
    ASSERT_EQ(files.size(), 2) << files.join(QLatin1Char(' ')).toStdString();
    // Both files share one base name, taken from the first and then required of both. The
    // comparison below depends on the sorted order that onServer() returns.
    const QString u = QFileInfo(files[0]).completeBaseName();
    EXPECT_EQ(files, (QStringList{u + QStringLiteral(".dmg"), u + QStringLiteral(".req")}));
    const QMap<QString, QByteArray> request = testservers::readArchive(root + QStringLiteral("/incoming/") + u + QStringLiteral(".req")).files;
    for (const char* entry : {"case.plist", "repairInfo.txt", "history.plist", "logz.txt"})
        EXPECT_TRUE(request.contains(QString::fromLatin1(entry))) << entry;
    const QString info = QString::fromUtf8(request.value(QStringLiteral("repairInfo.txt")));
    // The line break at the end pins the whole value: "Quote - 135" alone would also match a quote
    // of 1350.
    for (const char* line : {"Name - Jo Tester\n", "Email - jo@example.org\n", "Device - Camcorder X200\n",
                             "Comments - Cut by a power loss.\n", "Coupon - S012345678-AB\n", "Audio - 0\n",
                             "Multiple - 0\n", "Quote - 135\n", "SectorSift - 0\n"})
        EXPECT_TRUE(info.contains(QString::fromLatin1(line))) << line << info.toStdString();
    const QMap<QString, QByteArray> sample = testservers::readArchive(root + QStringLiteral("/incoming/") + u + QStringLiteral(".dmg")).files;
    for (const char* entry : {"case.plist", "repairInfo.txt", "upload.dmg", "extract", "logz.txt"})
        EXPECT_TRUE(sample.contains(QString::fromLatin1(entry))) << entry;
    QFile damaged(w->brokenFile());
    ASSERT_TRUE(damaged.open(QIODevice::ReadOnly));
    EXPECT_EQ(sample.value(QStringLiteral("extract")), damaged.readAll()) << "a local repair gets the whole file";
    EXPECT_EQ(sample.value(QStringLiteral("logz.txt")), QStringLiteral("Entire file: %1").arg(w->brokenFile()).toUtf8());

    // The window says so and remembers it.
    ASSERT_TRUE(QTest::qWaitFor([w] { return evaluate(w->ui()->myWebView->page(), QStringLiteral("document.body ? document.body.innerText : ''"))
                                              .contains(QLatin1String("Your Repair Request has been sent")); }, 15000));
    // Success stores the file's path and leaves no UploadProblems entry. The failure test expects
    // the exact reverse.
    EXPECT_EQ(defaults::stringForKey(DefaultsKey::pathOfLastRequest), w->brokenFile());
    EXPECT_FALSE(defaults::contains(DefaultsKey::UploadProblems));
    EXPECT_GE(w->completeSoundsPlayed(), 1);
    EXPECT_TRUE(w->runningTasks().isEmpty());
    shoot(w, "sent.png");

    // The account is nowhere in the clear but the private settings file.
    const QString settings = QSettings().fileName();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(settings).constData(), &st), 0);
    // The mask drops the file type bits, so a regular file's 0100600 becomes 0600: read and write
    // for the owner, nothing for anyone else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Hidden files and subfolders are included, so the search covers logs and case data at any
    // depth. The password is looked for as plain bytes, whatever the file's format.
    QDirIterator it(kestrova, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly)) {
            EXPECT_FALSE(f.readAll().contains(password.toUtf8())) << f.fileName().toStdString();
        }
    }

    // A second request waits for a comment that says why.
    r->showUploadSheet();
    ASSERT_TRUE(QTest::qWaitFor([second] { return second->isVisible(); }, 5000));
    type(second, 11, QString());
    EXPECT_FALSE(send->isEnabled());
    // Without a comment the form is complete only when no good file is required.
    const bool goodFileRequired =
        second->goodFileButton()->property("imageName").toString() == QLatin1String("MandatoryHintFile");
    EXPECT_TRUE(qobject_cast<QLabel*>(second->fieldWithTag(18))
                    ->text()
                    .startsWith(QLatin1String(goodFileRequired ? "Please fill this form" : "You have already sent")));
    type(second, 11, QStringLiteral("Another card."));
    EXPECT_TRUE(send->isEnabled());
    // Closes the form without sending, so no further upload starts.
    second->done(0);
}

TEST_F(RepairRequestWindowTest, FailuresShowTheirOutcomeAndNothingIsSent)
{
    startFtp(true);
    answerWith(QByteArray(), "slow");
    MyController* w = open();
    RepairRequest* r = diagnoseAndContinue(w);
    ASSERT_TRUE(r);

    // The quote server does not answer within 10 s: the failure page, in the standard form.
    QTest::mouseClick(button(r->quoteForm(), 1), Qt::LeftButton);
    EXPECT_FALSE(button(r->quoteForm(), 1)->isVisible()) << "hidden while the quote is computed";
    ASSERT_TRUE(waitForSecondForm(r));
    UploadSheet* second = r->secondForm();
    EXPECT_EQ(second->kind(), SecondForm::Upload);
    // No price was received, so the quote counts as 0.
    EXPECT_EQ(r->priceQuote(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pageText(second->quoteView()).contains(QLatin1String("A connection could not be established")); }, 10000));
    EXPECT_TRUE(pageText(second->quoteView()).contains(QLatin1String("The request timed out.")));

    // A server that closes after the first file, then a refused login, then no server.
    type(second, 3, QStringLiteral("Jo Tester"));
    type(second, 4, QStringLiteral("jo@example.org"));
    type(second, 11, QStringLiteral("Please."));
    // The rounds build on each other: the first uses the server started above, the second replaces
    // it, and the third removes it. The form keeps its text from round to round, so it is filled
    // in only once.
    for (const char* what : {"closed after the first file", "refused login", "no server"}) {
        if (QLatin1String(what) == QLatin1String("refused login")) {
            // The old server is released first; otherwise the new one would start on the same
            // folder while the old one still ran. startFtp() stores the right password, so the
            // wrong one has to be set after it.
            ftp.reset();
            startFtp();
            useAccount(QStringLiteral("wrong"));
        } else if (QLatin1String(what) == QLatin1String("no server")) {
            ftp.reset();
            // With the server gone, useAccount() picks a closed port. The right password is
            // restored so that the missing server is the only cause of failure.
            useAccount(password);
        }
        r->showUploadSheet();
        ASSERT_TRUE(QTest::qWaitFor([second] { return second->isVisible(); }, 5000)) << what;
        // A new spy for each round, so first() is this round's result and not an earlier one.
        QSignalSpy ended(r, &RepairRequest::uploadEnded);
        QTest::mouseClick(button(second, 20), Qt::LeftButton);
        ASSERT_TRUE(ended.wait(60000)) << what;
        EXPECT_FALSE(ended.first().first().toBool()) << what;
        QMessageBox* alert = nullptr;
        // The alert is looked up again in each poll because it may appear only after uploadEnded.
        // findChild() returns the first match by name, so a hidden alert left from the previous
        // round must not stand in its way.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            alert = w->findChild<QMessageBox*>(QStringLiteral("uploadFailedAlert"));
            return alert && alert->isVisible();
        }, 5000)) << what;
        EXPECT_EQ(alert->text(), QStringLiteral("Upload failed!"));
        EXPECT_TRUE(alert->informativeText().startsWith(QLatin1String("The diagnostic data could not be transferred")));
        alert->done(0);
        EXPECT_EQ(defaults::stringForKey(DefaultsKey::UploadProblems), QStringLiteral("y")) << what;
        EXPECT_FALSE(defaults::contains(DefaultsKey::pathOfLastRequest)) << what;
        // Only the .dmg is ruled out, since in the first round the server closes after it has
        // already taken one file.
        for (const QString& name : onServer())
            EXPECT_FALSE(name.endsWith(QLatin1String(".dmg"))) << what << " " << name.toStdString();
        ASSERT_TRUE(QTest::qWaitFor([w] { return evaluate(w->ui()->myWebView->page(), QStringLiteral("document.body ? document.body.innerText : ''"))
                                                  .contains(QLatin1String("could not be sent")); }, 15000)) << what;
    }

    // An empty answer: the alert, and the quote form stays as it was.
    answerWith(QByteArray());
    r->showQuoteSheet();
    ASSERT_TRUE(QTest::qWaitFor([r] { return r->quoteForm()->isVisible(); }, 5000));
    QSignalSpy alerted(r, &RepairRequest::notConnectedShown);
    QTest::mouseClick(button(r->quoteForm(), 1), Qt::LeftButton);
    ASSERT_TRUE(alerted.wait(10000));
    QMessageBox* alert = nullptr;
    // The alert is found by name among all top-level widgets, so the search does not depend on its
    // parent.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QLatin1String("notConnectedAlert"))
            alert = qobject_cast<QMessageBox*>(top);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), QStringLiteral("You are not connected to the Internet."));
    EXPECT_TRUE(r->quoteForm()->isVisible());
    EXPECT_FALSE(button(r->quoteForm(), 1)->isVisible());
    alert->done(0);
    // The button with tag 0 dismisses the form; nothing has been sent from it.
    QTest::mouseClick(qobject_cast<QAbstractButton*>(r->quoteForm()->fieldWithTag(0)), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([r] { return !r->quoteForm()->isVisible(); }, 5000));
    EXPECT_TRUE(onServer().filter(QStringLiteral(".dmg")).isEmpty());

    // Asked again from the second form, the quote says so and may choose another form.
    answerWith("Automated Blind<!-- -->Whole file: $40<!-- -->");
    r->showUploadSheet();
    ASSERT_TRUE(QTest::qWaitFor([second] { return second->isVisible(); }, 5000));
    QTest::mouseClick(button(second, 21), Qt::LeftButton);
    // The form is read from the request again because the answer swaps in a different one. The old
    // pointer still refers to the form that asked, which must now be hidden.
    ASSERT_TRUE(QTest::qWaitFor([r] { return r->secondForm()->kind() == SecondForm::Automated && r->secondForm()->isVisible(); }, 10000));
    EXPECT_FALSE(second->isVisible());
    EXPECT_EQ(r->priceQuote(), 40);
    // The lowest bit marks a quote asked for from the second form: 5 & 1 is 1, whatever the other
    // flags are.
    EXPECT_EQ(QUrlQuery(QUrl(lastQuoteRequest()).query()).queryItemValue(QStringLiteral("flags")).toInt() & 1, 1);
    r->secondForm()->done(0);

    // The sample extraction's hand-off: its own form, its description as the comment.
    const QString description = QStringLiteral("Extract from file holiday.mov (123 bytes)\nOffset 0, Interval 123, Length 123");
    // The description has two lines, and the check below expects both, line break included, after
    // "Comments - ".
    r->showSampleUpload(description);
    ASSERT_TRUE(QTest::qWaitFor([r] { return r->secondForm()->isVisible(); }, 5000));
    EXPECT_EQ(r->secondForm()->kind(), SecondForm::Extract);
    EXPECT_EQ(r->secondForm()->objectName(), QStringLiteral("myExtractForm"));
    EXPECT_TRUE(r->repairInformation().contains(QStringLiteral("Comments - ") + description + QLatin1Char('\n')));
    r->secondForm()->done(0);
}

TEST_F(RepairRequestWindowTest, SeveralFilesAreProposedForUsersWithAHistoryOrADiskScan)
{
    // The box for several files starts unchecked with one case in the history and checked with
    // two. With SectorSift set it is checked even when the history is empty.
    struct Case {
        int cases;
        bool sectorSift;
        bool multiple;
    } cases[] = {{1, false, false}, {2, false, true}, {0, true, true}};
    for (const Case& c : cases) {
        QVariantList history;
        for (int i = 0; i < c.cases; ++i)
            history.append(QVariantMap{{HistoryFileKey, dir.filePath(QStringLiteral("clip%1.mov").arg(i))},
                                       {HistoryFindingsKey, QVariantList()},
                                       {HistoryVersionKey, QStringLiteral("Case-1")},
                                       {HistoryTimeKey, QStringLiteral("2026-12-19 10:00:00 +0000")},
                                       {HistoryCasesKey, dir.filePath(QStringLiteral("Kestrova/clip%1.mov").arg(i))}});
        // Written in each round, also for zero cases, so an empty list replaces the history of the
        // round before.
        ASSERT_TRUE(plist::writeFile(kestrova + QStringLiteral("/history.plist"), QVariantMap{{HistoryCasesKey, history}}));
        // Settings outlast a round, so the key is removed explicitly where it is not wanted.
        if (c.sectorSift)
            defaults::setObject(DefaultsKey::SectorSift, 1);
        else
            defaults::remove(DefaultsKey::SectorSift);
        // The launch comes after the history and the setting are written; the count that follows
        // confirms that the new file was read.
        launch();
        ASSERT_EQ(app->historyCount(), c.cases);
        RepairRequest* r = RepairRequest::of(open());
        r->showQuoteSheet();
        ASSERT_TRUE(QTest::qWaitFor([r] { return r->quoteForm()->isVisible(); }, 5000));
        EXPECT_EQ(button(r->quoteForm(), 7)->isChecked(), c.multiple) << c.cases << " " << c.sectorSift;
        r->quoteForm()->done(0);
    }
}

TEST_F(RepairRequestWindowTest, TheGuideSchemeServesOnlyTheGuide)
{
    // The sheet is built on its own, without a window or a request, so the guide's scheme has to
    // work from its web view alone.
    UploadSheet sheet(SecondForm::Upload, nullptr);
    QWebEngineView* view = sheet.quoteView();
    sheet.show();
    QSignalSpy loaded(view, &QWebEngineView::loadFinished);
    // The file name contains a space, so the page is found only if %20 is decoded.
    view->load(QUrl(QStringLiteral("kestrova-guide:/kestrova%20troubleshooting.html")));
    ASSERT_TRUE(loaded.wait(15000));
    EXPECT_TRUE(loaded.last().first().toBool());
    EXPECT_TRUE(pageText(view).contains(QLatin1String("The repair request cannot be sent")));
    // The first address climbs with plain dots, the second with dots written as %2E, which become
    // parent folders only once decoded. Both aim at a file whose root account line starts with
    // "root:".
    for (const char* outside : {"kestrova-guide:/../../../../../../etc/passwd", "kestrova-guide:/%2E%2E/%2E%2E/etc/passwd"}) {
        loaded.clear();
        view->load(QUrl(QString::fromLatin1(outside)));
        // loadFinished is also emitted when a load fails, so the wait ends either way. Its result
        // is not checked; what counts is that the file's text never reaches the page.
        ASSERT_TRUE(loaded.wait(15000)) << outside;
        EXPECT_FALSE(pageText(view).contains(QLatin1String("root:"))) << outside;
    }
}

}  // namespace
