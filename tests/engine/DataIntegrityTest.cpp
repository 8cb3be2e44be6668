/*
 * Checks the two data-integrity steps: the verdict drawn from the compression rates of a file's
 * slices, and the extraction of a sample from its middle and end. Most cases replace the tools by
 * scripts, so that the damaged file itself decides what its tool prints, and compare the findings,
 * flags, arguments and progress that follow. One case runs the real tools on noise, zeros and
 * text, and the last one stops each tool while it runs. FakeTools redirects the tools folder
 * through an environment variable, so it has to live as long as the analyzers that use it.
 */
#include "tests/common/AnalyzerStage.h"
#include "tests/engine/EngineFixture.h"

#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"

#include <QElapsedTimer>
#include <functional>
#include <random>
#include <thread>

namespace {

// Tools that stand in for the bundle's: each runs the damaged file as a shell
// script, so that every case says in its own file what "its tool" does.
class FakeTools {
public:
    // Writes one script under each tool name and then points the tools folder at them. A script
    // runs its first argument and passes the arguments on unchanged, so a case reads them as $2,
    // $3 and so on.
    explicit FakeTools(const QStringList& names)
    {
        for (const QString& name : names) {
            const QString path = QDir(dir_.path()).filePath(name);
            writeTestFile(path, "#!/bin/sh\nexec /bin/sh \"$1\" \"$@\"\n");
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("KESTROVA_LIBEXEC_DIR", dir_.path().toUtf8());
    }
    // Unset again, so that a test without a FakeTools object reaches the real tools.
    ~FakeTools() { qunsetenv("KESTROVA_LIBEXEC_DIR"); }

private:
    QTemporaryDir dir_;
};

// A catalogue of one brand: "DV + Audio" under its display name.
class CatalogueApplication : public HeadlessApplication {
public:
    // Answers for one name only. Its full name serves the sample-size cases, where a finding
    // bearing "DV camcorder with sound" must get the size that belongs to "DV + Audio".
    std::optional<QVariantMap> brandWithName(const QString& brand) override
    {
        if (brand != QLatin1String("DV + Audio"))
            return std::nullopt;
        return QVariantMap{{QStringLiteral("fullName"), QStringLiteral("DV camcorder with sound")}};
    }
};

QString textOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Three lines of head, with the slice count on the second, then one rate a line. For 30 and 31 the
// lines are "rates", "2", "slices", "30" and "31".
QString report(const QList<int>& rates)
{
    QString out = QStringLiteral("rates\n%1\nslices\n").arg(rates.size());
    for (int r : rates)
        out += QString::number(r) + QLatin1Char('\n');
    return out;
}

// The table of a data-integrity page: one row per slice rate.
QString sliceTable(const QStringList& rates)
{
    TableRows rows;
    // The size before the append plus one numbers the rows from 1.
    for (const QString& rate : rates)
        rows.append({QStringLiteral("Slice #%1").arg(rows.size() + 1), rate + QStringLiteral(" %")});
    return tableMarkup({QStringLiteral("Slice"), QStringLiteral("Compression")}, rows);
}

// Builds runs of equal rates for the cases about shares: repeated(19, 30, 6, 10) gives 25 slices,
// of which 19, or 76 %, are at 30.
QList<int> repeated(int count, int rate, int rest, int restRate)
{
    QList<int> rates(count, rate);
    rates += QList<int>(rest, restRate);
    return rates;
}

}  // namespace

using DataIntegrity = EngineTest;

TEST_F(DataIntegrity, VerdictFollowsTheSliceRates)
{
    // Has to be in place before the first analyzer runs its tool, and stays for the whole loop.
    FakeTools tools({QStringLiteral("zipTest")});
    struct Case {
        QString report;
        QString name;     // empty: no finding
        QString piece;    // the verdict's corpus piece; empty: no page
        float relevance;
        bool canContain, notAMovie, answer;
    };
    const QString movie = QStringLiteral("Can contain a Movie");
    const QString mashed = QStringLiteral("Not a movie file!");
    const QString alien = QStringLiteral("Alien data found!");
    const QString error = QStringLiteral("Error in Data Integrity test");
    // The cases come in pairs around each limit. {34, 30, 30, 26} and {35, 30, 30, 25} both
    // average 30, of which 0.85 is 25.5: 26 still counts as uniform, 25 does not. 19 of 25 slices
    // are 76 % and 20 are 80 %, which turns alien data into mashed data. No output at all is an
    // error and answers false, whereas a malformed report answers true and leaves no finding.
    const Case cases[] = {
        {report({30, 31, 29, 30}), movie, "CanBeMovieLow", 3, true, false, true},
        {report({30, 70, 30, 30}), mashed, "MashedData", 3, false, true, true},
        {report({60, 65, 62, 62}), movie, "CanBeMovieLow", 3, true, false, true},  // 65 is not very high
        {report({60, 66, 62, 62}), mashed, "MashedData", 3, false, true, true},    // 66 is
        {report({5, 25, 3, 4}), alien, "AlienData", 3, false, false, true},
        {report({20, 20, 10, 0}), movie, "CanBeMovie", 1, true, false, true},
        {report({5, 21, 3, 4}), alien, "AlienData", 3, false, false, true},  // 21 is above 20
        {report(repeated(19, 30, 6, 10)), alien, "AlienData", 3, false, false, true},  // 76 %: not above
        {report(repeated(20, 30, 5, 10)), mashed, "MashedData", 3, false, true, true},
        {report({34, 30, 30, 26}), movie, "CanBeMovieLow", 3, true, false, true},  // just uniform
        {report({35, 30, 30, 25}), mashed, "MashedData", 3, false, true, true},    // minimum at 0.85 x
        {QString(), error, QString(), 5, false, false, false},                 // no tool output
        {QStringLiteral("a\n3\nb\n1\n2\n"), QString(), {}, 0, false, false, true},  // count disagrees
        {QStringLiteral("a\n0\nb\n"), QString(), {}, 0, false, false, true},        // no slice
        {QStringLiteral("a\nx\nb\n1\n"), QString(), {}, 0, false, false, true},     // not a number
    };
    for (const Case& c : cases) {
        const QString script = path(QStringLiteral("case.sh"));
        writeTestFile(path(QStringLiteral("report.txt")), c.report.toUtf8());
        // The script only prints the prepared report, so the tool's output is exactly the case's
        // text.
        writeTestFile(script, "cat '" + path(QStringLiteral("report.txt")).toUtf8() + "'\n");
        Analyzer& a = analyzerFor(script);
        // The folder is made by hand, as this test does not call prepareRepairFolder.
        QDir().mkpath(fsutil::join(controller_->repairFolder(), QStringLiteral("tmp")));
        EXPECT_EQ(a.performZipTest(), c.answer) << c.report.toStdString();
        // Lets pending updates arrive before the findings and the progress are read.
        processEvents();
        const RecordList findings = a.findings();
        if (c.name.isEmpty()) {
            EXPECT_TRUE(findings.isEmpty()) << c.report.toStdString();
            // A report that was rejected must not leave slices behind.
            EXPECT_TRUE(a.zipSlices().isEmpty());
        } else {
            ASSERT_EQ(findings.size(), 1) << c.report.toStdString();
            EXPECT_EQ(findings[0].string(FindingNameKey), c.name) << c.report.toStdString();
            EXPECT_FLOAT_EQ(findings[0].value(FindingRelevanceKey).toFloat(), c.relevance);
        }
        EXPECT_EQ(a.canContainAMovie(), c.canContain) << c.report.toStdString();
        EXPECT_EQ(a.notAMovieFile(), c.notAMovie) << c.report.toStdString();
        // The bar is set to 50 once the test has answered YES.
        EXPECT_EQ(controller_->progress(), c.answer ? 50 : 0) << c.report.toStdString();
        // Cases without a piece end here: they have either no finding or the error finding, which
        // shows no table.
        if (c.piece.isEmpty())
            continue;
        // The page shows every slice, in order, with its rate.
        const QStringList rates = c.report.split(QLatin1Char('\n')).mid(3, c.report.count(QLatin1Char('\n')) - 3);
        // The rates are the report's lines after the three of the head. Four rates make 7 newlines
        // and 8 parts, and mid(3, 4) takes the rates without the empty part at the end.
        EXPECT_EQ(findings[0].string(FindingTemplateKey),
                  corpusPage(a, {c.piece, QStringLiteral("DataIntegrity")}, sliceTable(rates)));
        const QVariantList slices = a.zipSlices();
        ASSERT_EQ(slices.size(), rates.size());
        for (qsizetype i = 0; i < rates.size(); ++i)
            EXPECT_EQ(slices[i].toStringList(),
                      (QStringList{QStringLiteral("Slice #%1").arg(i + 1), rates[i] + QStringLiteral(" %")}));
    }
}

// The scripted tool prints the arguments it was given, so the offsets can be compared as text
// without a real extraction.
TEST_F(DataIntegrity, SampleOffsetsFollowTheFileAndSampleSizes)
{
    FakeTools tools({QStringLiteral("extractOptimalSample")});
    CatalogueApplication catalogue;
    struct Case {
        qint64 size;
        int sampleSize;
        QString brand;  // a brand finding's name, or empty
        bool uploadProblems;
        QString arguments;  // sample size, middle, end offset, tail
    };
    // Both offsets are rounded down to multiples of 20480. For 100000000 bytes the middle is
    // 50000000 / 20480 = 2441, times 20480 = 49991680. The end is 99000000 rounded to 98979840,
    // which leaves a tail of 1020160. In the first case three samples of 1000000 exceed the file,
    // so it is taken whole, with no tail.
    const Case cases[] = {
        {2000000, 1000000, {}, false, "2000000 2000000 2000000 0"},  // smaller than three samples
        {100000000, 10000000, {}, false, "10000000 49991680 98979840 1020160"},
        {100000000, 20971520, QStringLiteral("DV + Audio"), true, "10485760 49991680 98979840 1020160"},
        {200000000, 20971520, QStringLiteral("DV camcorder with sound"), false, "41943040 99983360 198983680 1016320"},
        {200000000, 20971520, QStringLiteral("DV camcorder"), false, "20971520 99983360 198983680 1016320"},
        // No sample size yet and a file under the tail's length: the tail starts at 0.
        {500000, 0, {}, false, "0 245760 0 500000"},
    };
    for (const Case& c : cases) {
        const QString script = makeFile(QStringLiteral("case.sh"), 0);
        // pwd shows that the tool runs in the repair folder. The exit is needed so that the shell
        // stops before the zeros that the resize below adds.
        writeTestFile(script, "echo \"$2 $3 $4 $5\"\npwd\nexit\n");
        QFile(script).resize(c.size);  // the zeros after the script are harmless to sh
        Analyzer& a = analyzerFor(script);
        AnalyzerStage(a).sampleSize(c.sampleSize);
        // The brand reaches the extraction only through this finding, whose name starts with
        // "Brand: ".
        if (!c.brand.isEmpty())
            a.addFinding(QStringLiteral("Brand: ") + c.brand, QString(), 4.5f);
        // Stored in the shared defaults and removed at the end of the round, so that it affects
        // this case alone.
        if (c.uploadProblems)
            defaults::setObject(DefaultsKey::UploadProblems, QStringLiteral("y"));
        const QString log = fsutil::join(controller_->repairFolder(), QStringLiteral("logz.txt"));
        // A second extraction (the good file's) gets the same sample size.
        for (int run = 0; run < 2; ++run) {
            EXPECT_TRUE(a.performPlainExtract());
            // Comparing the whole log also shows that the second run replaces the first one's
            // output instead of adding to it.
            EXPECT_EQ(textOf(log).toStdString(), (c.arguments + "\n" + controller_->repairFolder() + "\n").toStdString())
                << c.size;
        }
        defaults::remove(DefaultsKey::UploadProblems);
    }
    // Brands without a size of their own, and an empty name, give 0.
    EXPECT_EQ(Analyzer::sampleSizeForBrand(QStringLiteral("DV + Audio")), 41943040);
    EXPECT_EQ(Analyzer::sampleSizeForBrand(QStringLiteral("Canon")), 0);
    EXPECT_EQ(Analyzer::sampleSizeForBrand(QString()), 0);
}

// The real tools on real data.
TEST_F(DataIntegrity, RealToolsTellMediaFromZerosAndText)
{
    // 50 MiB from a generator with a fixed seed: data that hardly compresses, and the same bytes
    // on each run.
    QByteArray noise(50 << 20, Qt::Uninitialized);
    std::mt19937 gen(11);
    for (qsizetype i = 0; i + 4 <= noise.size(); i += 4) {
        const quint32 v = gen();
        std::memcpy(noise.data() + i, &v, 4);
    }
    // Log lines up to at least 8 MiB. The running number keeps the lines from being identical, so
    // the text compresses well but not completely.
    QByteArray text;
    for (int line = 0; text.size() < (8 << 20); ++line)
        text += "2024-05-0" + QByteArray::number(line % 9) + " camera log entry " + QByteArray::number(line) + "\n";

    struct Case {
        QString file;
        QString name;
        QString piece;
        int lowest, highest;  // the slice rates lie within these
    };
    // The rate is the share saved by compression: noise gives 0 and zeros 100. The lower bound of
    // 66 for text is the first rate that counts as very high in the verdict cases.
    const Case cases[] = {
        {QStringLiteral("noise.mov"), QStringLiteral("Can contain a Movie"), "CanBeMovie", 0, 0},
        {QStringLiteral("zeros.mov"), QStringLiteral("Not a movie file!"), "MashedData", 100, 100},
        {QStringLiteral("text.mov"), QStringLiteral("Not a movie file!"), "MashedData", 66, 99},
    };
    writeTestFile(path(cases[0].file), noise);
    makeFile(cases[1].file, 50 << 20);
    writeTestFile(path(cases[2].file), text);
    for (const Case& c : cases) {
        Analyzer& a = analyzerFor(path(c.file));
        a.prepareRepairFolder();
        ASSERT_TRUE(a.performZipTest());
        const RecordList findings = a.findings();
        ASSERT_EQ(findings.size(), 1) << c.file.toStdString();
        EXPECT_EQ(findings[0].string(FindingNameKey), c.name) << c.file.toStdString();
        const QVariantList slices = a.zipSlices();
        // The number of slices does not depend on the size: files of 50 MiB and of 8 MiB both give
        // 25.
        ASSERT_EQ(slices.size(), 25);
        QStringList rates;
        for (const QVariant& row : slices) {
            const QStringList cells = row.toStringList();
            ASSERT_EQ(cells.size(), 2);
            EXPECT_EQ(cells[0], QStringLiteral("Slice #%1").arg(rates.size() + 1));
            ASSERT_TRUE(cells[1].endsWith(QLatin1String(" %"))) << cells[1].toStdString();
            // Takes off the blank and the percent sign, leaving the number for the range check and
            // for the table.
            rates.append(cells[1].chopped(2));
            const int rate = rates.last().toInt();
            EXPECT_TRUE(rate >= c.lowest && rate <= c.highest) << c.file.toStdString() << ": " << rate;
        }
        EXPECT_EQ(findings[0].string(FindingTemplateKey),
                  corpusPage(a, {c.piece, QStringLiteral("DataIntegrity")}, sliceTable(rates)));
    }

    // The sample of the noise: its middle piece and its last bytes.
    Analyzer& a = analyzerFor(path(cases[0].file));
    a.prepareRepairFolder();
    // Set directly, so the extraction can be tested without the steps that would otherwise choose
    // the size.
    AnalyzerStage(a).sampleSize(10000000);
    ASSERT_TRUE(a.performPlainExtract());
    QFile extract(fsutil::join(controller_->repairFolder(), QStringLiteral("extract")));
    ASSERT_TRUE(extract.open(QIODevice::ReadOnly));
    // Integer division and multiplication round down to a multiple of 20480. For 52428800 bytes
    // the end offset is 51425280, so the tail has 1003520 bytes. The middle, 26214400, is such a
    // multiple already.
    const qint64 size = noise.size(), end = (size - 1000000) / 20480 * 20480;
    EXPECT_TRUE(extract.readAll() == noise.mid(size / 2 / 20480 * 20480, 10000000) + noise.mid(end));
    QFile::remove(path(cases[0].file));
}

// A stop requested while a tool runs ends the tool at the next one-second
// check, and the analysis with it.
TEST_F(DataIntegrity, StopEndsTheRunningTool)
{
    FakeTools tools({QStringLiteral("zipTest"), QStringLiteral("extractOptimalSample"),
                     QStringLiteral("checkContainer")});
    struct Case {
        QString description;
        std::function<void(Analyzer&)> stage;
    };
    // The description is the text by which the running task is listed, and it has to match exactly
    // below.
    const Case cases[] = {
        {QStringLiteral("analyzing compression rate of data"), [](Analyzer& a) { a.performZipTest(); }},
        {QStringLiteral("extracting data"), [](Analyzer& a) { a.performPlainExtract(); }},
        {QStringLiteral("looking for container structures"), [](Analyzer& a) { a.performContainerTest(); }},
    };
    for (const Case& c : cases) {
        const QString script = path(QStringLiteral("slow.sh"));
        // exec puts sleep in the place of the shell, so ending the tool's process ends the sleep
        // itself. 30 seconds are far beyond the limit below, so a tool that ended by itself could
        // not pass for a stopped one.
        writeTestFile(script, "exec sleep 30\n");
        Analyzer& a = analyzerFor(script);
        a.prepareRepairFolder();
        bool aborted = false;
        // The stage needs its own thread, because it blocks until the tool ends while the main
        // thread asks for the stop. The exception has to be caught inside, since one that leaves a
        // thread's function terminates the program.
        std::thread stage([&] {
            try {
                AnalyzerStage(a).running();
                c.stage(a);
            } catch (const AnalyzerAbort&) {
                aborted = true;
            }
        });
        QElapsedTimer clock;
        clock.start();
        // The stop must come while the tool runs, so the loop waits until the task is listed, for
        // at most 5 seconds.
        while (controller_->runningTasks().isEmpty() && clock.elapsed() < 5000)
            processEvents();
        EXPECT_EQ(controller_->runningTasks(), QStringList{c.description});
        a.stop();
        stage.join();
        // The clock has run since before the tool was listed, so the limit covers both start and
        // stop.
        EXPECT_LT(clock.elapsed(), 5000) << c.description.toStdString();
        // Read only after the join, which makes the stage thread's write visible without an
        // atomic.
        EXPECT_TRUE(aborted);
        EXPECT_TRUE(controller_->runningTasks().isEmpty());
        processEvents();
        // After a stop the bar stands at -1, not at the value the stage had reached.
        EXPECT_EQ(controller_->progress(), -1);
    }
}
