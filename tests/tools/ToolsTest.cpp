// The bundle tools, run as the engine runs them: child processes with argument
// lists, judged by their standard output and the files they leave.
#include "platform/foundation/Resources.h"
#include "platform/foundation/Subprocess.h"
#include "tests/common/TestSupport.h"
#include "tools/ToolKit.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <random>

namespace {

struct ToolRun {
    int exitCode = -1;
    QByteArray output;
};

ToolRun runTool(const QString& tool, const QStringList& arguments, const QString& workingDirectory = {},
            const QStringList& environment = {})
{
    SubprocessSpec launch;
    launch.program = resources::toolPath(tool);
    launch.arguments = arguments;
    launch.workingDirectory = workingDirectory;
    launch.setEnvironment = environment;
    launch.standardOutput = StreamTarget::capture();
    ToolRun run;
    SubprocessPtr p = Subprocess::start(launch);
    EXPECT_TRUE(p) << tool.toStdString() << " did not start";
    if (!p)
        return run;
    EXPECT_TRUE(p->waitForFinished(60000));
    run.exitCode = p->exitCode();
    run.output = p->readAllStandardOutput();
    return run;
}

QByteArray randomBytes(qsizetype n, unsigned seed)
{
    QByteArray bytes(n, Qt::Uninitialized);
    std::mt19937 gen(seed);
    for (qsizetype i = 0; i + 4 <= n; i += 4) {
        const quint32 v = gen();
        std::memcpy(bytes.data() + i, &v, 4);
    }
    return bytes;
}

QByteArray textBytes(qsizetype n)
{
    QByteArray text;
    for (int line = 0; text.size() < n; ++line)
        text += "frame " + QByteArray::number(line % 977) + " recorded, status ok\n";
    return text.left(n);
}

// Writes `bytes` at `offset` into the file, which keeps its other bytes (and
// stays sparse where nothing was written).
void writeAt(const QString& path, qint64 offset, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(offset));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

void makeSparse(const QString& path, qint64 size)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_TRUE(f.resize(size));
}

QByteArray be32(quint32 v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(b, 4);
}

QByteArray box(const char* type, const QByteArray& content)
{
    return be32(quint32(content.size() + 8)) + type + content;
}

// A movie header box as a writer makes it: version 0, 108 bytes.
QByteArray movieBox()
{
    return box("moov", box("mvhd", QByteArray(100, '\0')) + box("trak", QByteArray(20, '\0')));
}

QList<int> rates(const QByteArray& report)
{
    const QList<QByteArray> parts = report.split('\n');
    QList<int> out;
    for (qsizetype i = 3; i + 1 < parts.size(); ++i)
        out.append(parts[i].toInt());
    return out;
}

class Tools : public ::testing::Test {
protected:
    QString path(const QString& name) const { return QDir(dir_.path()).filePath(name); }
    QString tmp() const { return path(QStringLiteral("tmp")); }
    void SetUp() override { QDir(dir_.path()).mkpath(QStringLiteral("tmp")); }
    QTemporaryDir dir_;
};

}  // namespace

// ---------------------------------------------------------------- zipTest

TEST_F(Tools, ZipTestRatesEachSliceInFileOrder)
{
    // A file made of regions, one letter each: R random, Z zeros, T text.
    struct Case {
        const char* layout;
        qint64 region;
    };
    const Case cases[] = {
        {"RRRRRRRRRRRRRRRRRRRRRRRRR", 1 << 20},
        {"ZZZZZZZZZZZZZZZZZZZZZZZZZ", 1 << 20},
        {"RZZRTZRRZTZZRZRZZZRTRZZZR", 1 << 20},
        // Slices of 4 MiB: only samples of each are compressed.
        {"ZRZZRZZZRZZZZRZZZZZRZZZZT", 4 << 20},
    };
    for (const Case& c : cases) {
        const QString file = path(QStringLiteral("slices.bin"));
        const qsizetype count = qsizetype(std::strlen(c.layout));
        makeSparse(file, c.region * count);
        for (qsizetype i = 0; i < count; ++i) {
            if (c.layout[i] == 'R')
                writeAt(file, c.region * i, randomBytes(c.region, unsigned(i)));
            if (c.layout[i] == 'T')
                writeAt(file, c.region * i, textBytes(c.region));
        }
        const ToolRun run = runTool(QStringLiteral("zipTest"), {file, tmp()});
        ASSERT_EQ(run.exitCode, 0) << c.layout;
        const QList<QByteArray> parts = run.output.split('\n');
        ASSERT_EQ(parts.size(), 25 + 4) << run.output.constData();  // the caller's check
        EXPECT_EQ(parts[1], "25");
        const QList<int> got = rates(run.output);
        for (qsizetype i = 0; i < count; ++i) {
            const int r = got.value(i, -1);
            switch (c.layout[i]) {
            case 'R': EXPECT_EQ(r, 0) << c.layout << " slice " << i; break;
            case 'Z': EXPECT_GE(r, 99) << c.layout << " slice " << i; break;
            default: EXPECT_TRUE(r > 65 && r < 99) << c.layout << " slice " << i << ": " << r;
            }
        }
        // Its progress file is scratch: gone once the report is written.
        EXPECT_TRUE(QDir(tmp()).isEmpty());
    }
}

TEST_F(Tools, ZipTestAlwaysEnds)
{
    // Workers that finish while later ones are still being started must not leave
    // the tool waiting for ones it never made: run it often enough to meet that.
    const QString file = path(QStringLiteral("zeros.mov"));
    makeSparse(file, 6553600);
    for (int i = 0; i < 50; ++i) {
        SubprocessSpec launch;
        launch.program = resources::toolPath(QStringLiteral("zipTest"));
        launch.arguments = {file, tmp()};
        SubprocessPtr p = Subprocess::start(launch);
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->waitForFinished(10000)) << "run " << i << " did not end";
        EXPECT_EQ(p->exitCode(), 0);
    }
}

TEST_F(Tools, ZipTestOnEdgeFiles)
{
    struct Case {
        qint64 size;  // -1: missing
        int exitCode;
        QByteArray slices;  // line 2; empty: no report at all
        int parts;
    };
    const Case cases[] = {
        {0, 0, "0", 4},          // an empty file has no slice
        {600000, 0, "3", 7},     // small files get fewer slices
        {-1, 1, {}, 1},
    };
    for (const Case& c : cases) {
        const QString file = path(QStringLiteral("edge.bin"));
        QFile::remove(file);
        if (c.size >= 0)
            makeSparse(file, c.size);
        const ToolRun run = runTool(QStringLiteral("zipTest"), {file, tmp()});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.size;
        const QList<QByteArray> parts = run.output.split('\n');
        EXPECT_EQ(parts.size(), c.parts) << c.size;
        if (!c.slices.isEmpty())
            EXPECT_EQ(parts.value(1), c.slices);
        else
            EXPECT_TRUE(run.output.isEmpty());
    }
}

// ---------------------------------------------------------------- extractOptimalSample

TEST_F(Tools, ExtractCutsTheMiddlePieceAndTheTail)
{
    const qint64 size = 3 << 20;
    const QByteArray content = randomBytes(size, 7);
    const QString file = path(QStringLiteral("clip.mov"));
    ASSERT_TRUE(writeTestFile(file, content));
    struct Case {
        qint64 sample, middle, end, tail;
        QByteArray expected;
    };
    const Case cases[] = {
        {1 << 20, 1556480, 2129920, size - 2129920, content.mid(1556480, 1 << 20) + content.mid(2129920)},
        {size, size, size, 0, content},                      // smaller than three samples: all of it
        {1000, size - 100, size, 0, content.right(1000)},     // moved back to end with the file
        {10, 0, size - 10, 100, content.left(10) + content.right(10)},  // the tail stops at the end
        {0, 0, 0, size, content},
    };
    for (const Case& c : cases) {
        const ToolRun run = runTool(QStringLiteral("extractOptimalSample"),
                                {file, QString::number(c.sample), QString::number(c.middle), QString::number(c.end),
                                 QString::number(c.tail)},
                                dir_.path());
        EXPECT_EQ(run.exitCode, 0);
        QFile extract(path(QStringLiteral("extract")));
        ASSERT_TRUE(extract.open(QIODevice::ReadOnly));
        EXPECT_TRUE(extract.readAll() == c.expected) << c.sample << " " << c.middle;
        EXPECT_TRUE(run.output.contains("extract: " + QByteArray::number(c.expected.size()) + " bytes\n"))
            << run.output.constData();
    }
}

TEST_F(Tools, ExtractNeverWritesThroughALinkNorOnBadArguments)
{
    const QString file = path(QStringLiteral("clip.mov"));
    ASSERT_TRUE(writeTestFile(file, randomBytes(100000, 3)));
    const QString outside = path(QStringLiteral("precious.txt"));
    ASSERT_TRUE(writeTestFile(outside, "keep me"));
    const QString work = path(QStringLiteral("work"));
    QDir().mkpath(work);
    ASSERT_TRUE(QFile::link(outside, QDir(work).filePath(QStringLiteral("extract"))));

    EXPECT_EQ(runTool(QStringLiteral("extractOptimalSample"), {file, "10", "-5", "0", "0"}, work).exitCode, 2);
    EXPECT_EQ(runTool(QStringLiteral("extractOptimalSample"), {file, "10", "0"}, work).exitCode, 2);
    EXPECT_TRUE(QFileInfo(QDir(work).filePath(QStringLiteral("extract"))).isSymLink());

    EXPECT_EQ(runTool(QStringLiteral("extractOptimalSample"), {file, "10", "0", "0", "0"}, work).exitCode, 0);
    QFile kept(outside);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("keep me"));
    EXPECT_FALSE(QFileInfo(QDir(work).filePath(QStringLiteral("extract"))).isSymLink());
    EXPECT_EQ(QFileInfo(QDir(work).filePath(QStringLiteral("extract"))).size(), 10);
}

// ---------------------------------------------------------------- checkContainer

TEST_F(Tools, CheckContainerShowsTheHeadAsText)
{
    const QByteArray asf("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
    // An EBML header written with 8-byte sizes: the document type ends 39 bytes in.
    const QByteArray ebml = QByteArray::fromHex("1a45dfa301000000000000234286810142f7810142f2810442f38108428288") +
                            "matroska" + QByteArray(20, 'x');
    struct Case {
        QByteArray head;
        QByteArray firstLine;
    };
    const Case cases[] = {
        {asf + QByteArray(40, '\0'), "0&.u.f.......b.l" + QByteArray(24, '.')},
        {ebml, ".E.........#B...B...B...B...B..matroskax"},
        {QByteArray("a\nb\x7f\x80 ~", 7), "a.b.. ~"},  // a short file shows all of itself
        {QByteArray(), QByteArray()},
    };
    for (const Case& c : cases) {
        const QString file = path(QStringLiteral("head.bin"));
        ASSERT_TRUE(writeTestFile(file, c.head));
        const ToolRun run = runTool(QStringLiteral("checkContainer"), {file, tmp()});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output.split('\n').value(0), c.firstLine);
    }
}

// A file flooded with container signatures: the report stays a few lines, the
// signatures past the examined ones are only counted.
TEST_F(Tools, CheckContainerBoundsItsFindingsOnAFloodedFile)
{
    const QByteArray one = QByteArray::fromHex("00000010") + "moov" + QByteArray::fromHex("00000008") + "free";
    const int boxes = 150000;
    const QString file = path(QStringLiteral("flood.bin"));
    ASSERT_TRUE(writeTestFile(file, one.repeated(boxes)));
    const ToolRun run = runTool(QStringLiteral("checkContainer"), {file, tmp()});
    EXPECT_EQ(run.exitCode, 0);
    const QByteArray notExamined = QByteArray::number(boxes - 100000) + " signatures not examined";
    EXPECT_TRUE(run.output.contains("moov boxes: 100000, and " + notExamined)) << run.output.right(600).toStdString();
    EXPECT_TRUE(run.output.contains("... 99980 more\n... and " + notExamined)) << run.output.right(600).toStdString();
    EXPECT_LT(run.output.count('\n'), 1100);  // the box chain from the start shows 1000 at most
}

TEST_F(Tools, CheckContainerLeavesItsTraceFilesInOrder)
{
    const QString file = path(QStringLiteral("big.bin"));
    const qint64 size = (40 << 20) + 123;
    makeSparse(file, size);
    ASSERT_TRUE(writeTestFile(QDir(tmp()).filePath(QStringLiteral("other")), "x"));
    const ToolRun run = runTool(QStringLiteral("checkContainer"), {file, tmp()});
    EXPECT_EQ(run.exitCode, 0);
    QStringList expected{QStringLiteral("other")};
    for (int i = 1; i <= 11; ++i)
        expected << QStringLiteral("eff%1").arg(i);
    QStringList got = QDir(tmp()).entryList(QDir::Files);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // One position per 16 MiB and the end, each a number followed by ":".
    QFile trace(QDir(tmp()).filePath(QStringLiteral("eff2")));
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    EXPECT_EQ(trace.readAll(), QByteArray("0:\n16777216:\n33554432:\n") + QByteArray::number(size) + ":\n");
    EXPECT_FALSE(run.output.contains("moov,mvhd"));
}

// Signatures are found wherever they lie, buffer boundaries included, with the
// fast and with the portable search.
TEST_F(Tools, SignaturesAreFoundAcrossBufferBoundaries)
{
    const qint64 chunk = qint64(toolkit::SignatureScanner::kChunk);
    const QString file = path(QStringLiteral("glued.bin"));
    const qint64 size = 4 * chunk + 5000;
    makeSparse(file, size);
    const QByteArray movie = movieBox();
    // Complete movie headers: at the start, with "moov" cut by the first and by
    // the second boundary, and one near the end.
    const qint64 movies[] = {0, chunk - 6, 2 * chunk - 5, size - 400};
    for (qint64 at : movies)
        writeAt(file, at, movie);
    // Not counted: a "moov" without movie header, and one cut off by the end.
    writeAt(file, chunk + 100, box("moov", box("free", QByteArray(120, '\0'))));
    writeAt(file, 3 * chunk - 2, QByteArray("RIFF\x10\x00\x00\x00" "AVI ", 12));
    writeAt(file, 4 * chunk - 1, QByteArray("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16));
    writeAt(file, size - 80, movie.left(80));

    for (const QStringList& env : {QStringList{}, QStringList{QStringLiteral("KESTROVA_TOOLS_NO_AVX2=1")}}) {
        const ToolRun parse = runTool(QStringLiteral("parseStructure"), {file, tmp()}, {}, env);
        EXPECT_EQ(parse.exitCode, 0);
        QList<qint64> found;
        for (const QByteArray& line : parse.output.split('\n'))
            if (line.startsWith("moov,mvhd at "))
                found.append(line.mid(13, line.indexOf(',', 13) - 13).toLongLong());
        EXPECT_EQ(found, QList<qint64>(std::begin(movies), std::end(movies))) << parse.output.constData();
        EXPECT_EQ(parse.output.count("moov,mvhd"), 4);

        const ToolRun check = runTool(QStringLiteral("checkContainer"), {file, tmp()}, {}, env);
        EXPECT_TRUE(check.output.contains("RIFF file at " + QByteArray::number(3 * chunk - 2) + ", size 16, form AVI "))
            << check.output.constData();
        EXPECT_TRUE(check.output.contains("ASF header at " + QByteArray::number(4 * chunk - 1) + "\n"));
        EXPECT_TRUE(check.output.contains("moov boxes: 6\n"));
    }
}

// A movie header whose box claims more than the file holds is named as cut off,
// whatever size it claims (a 64-bit one near 2^64 included).
TEST_F(Tools, ParseStructureNamesAMovieHeaderCutOffByTheEnd)
{
    const QByteArray header = box("mvhd", QByteArray(100, '\0'));
    const struct {
        const char* name;
        QByteArray moov;
    } cases[] = {
        {"32-bit size", be32(quint32(header.size() + 8 + 1000)) + "moov" + header},
        {"64-bit size", be32(1) + "moov" + be32(0xFFFFFFFF) + be32(0xFFFFFFF8) + header},
    };
    for (const auto& c : cases) {
        const QString file = path(QStringLiteral("cut.mov"));
        ASSERT_TRUE(writeTestFile(file, box("free", QByteArray(8, '\0')) + c.moov));
        const ToolRun run = runTool(QStringLiteral("parseStructure"), {file, tmp()});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.output.contains("moov at 16 holds a movie header but is cut off by the end of the file\n"))
            << c.name << ": " << run.output.constData();
        EXPECT_TRUE(run.output.contains("movie headers found: 0\n")) << c.name;
    }
}
