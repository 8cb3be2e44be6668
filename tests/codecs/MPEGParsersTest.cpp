// The program-stream judgement and the transport-packet run over bytes made by
// hand, and how the converter is run: its arguments, the files it is given, a
// converter that hangs or is missing.
#include "codecs/AVCHDParser.h"
#include "codecs/MPEGParser.h"
#include "parsers/ParseResult.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/Resources.h"
#include "tests/codecs/CodecTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <csignal>
#include <gtest/gtest.h>

using namespace codectest;

namespace {

// An unreadable or absent file gives empty bytes rather than a failure, so callers see a missing
// copy as size 0 and a missing note as no text.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A converter of our own in place of ffmpeg, for as long as the object lives: it
// notes its arguments and working folder, or runs `body`.
struct FakeConverter {
    // The folder holds the script and its notes. As a member it outlives the destructor's body, so
    // the setting is removed before the script it names is deleted.
    QTemporaryDir dir;
    explicit FakeConverter(const QByteArray& body = {})
    {
        const QString script = dir.filePath(QStringLiteral("converter"));
        // The default script writes one argument to a line and its folder to a second note. Both
        // are opened with `>`, so after several runs the notes tell of the last one. It makes no
        // movie, so a run with it converts nothing.
        const QByteArray text = "#!/bin/sh\n" +
                                (body.isEmpty() ? "printf '%s\\n' \"$@\" > '" + QFile::encodeName(dir.filePath(
                                                      QStringLiteral("args.txt"))) + "'\npwd > '" +
                                                      QFile::encodeName(dir.filePath(QStringLiteral("cwd.txt"))) + "'\n"
                                                : body);
        EXPECT_TRUE(writeTestFile(script, text));
        // A file written through QFile is not executable by default; without this the script could
        // not be started as a program.
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The setting is shared by the whole process. Keep one such object alive at a time: a
        // second would take over the path, and its end would remove the path for both.
        defaults::setObject(DefaultsKey::FFmpegPath, script);
    }
    ~FakeConverter() { defaults::remove(DefaultsKey::FFmpegPath); }
    // Skipping empty parts drops the piece after the last newline, and would drop an empty
    // argument too. An empty list means the converter never noted a run.
    QStringList arguments() const
    {
        return QString::fromUtf8(readAll(dir.filePath(QStringLiteral("args.txt")))).split(QLatin1Char('\n'),
                                                                                            Qt::SkipEmptyParts);
    }
};

// ---------------------------------------------------------------- program streams

TEST(MPEG, StartCodesAreJudgedFromThePackHeaderASystemHeaderFollows)
{
    // One start code as the judge is shown it. The defaults describe a code that counts in favour,
    // so a row spells out just what departs from that.
    struct Code {
        quint32 code;
        quint32 next = 0x44000400;  // what follows it
        bool dense = true;
    };
    struct Case {
        const char* what;
        std::vector<Code> codes;
        std::optional<quint64> firstPack;  // the index of the pack header
        int score;
    };
    // Pack headers serve as the good codes: once a system header has settled the first pack, each
    // later one adds a point.
    const auto good = [](int n) { return std::vector<Code>(std::size_t(n), Code{0x000001BA}); };
    const auto with = [](std::vector<Code> a, const std::vector<Code>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The pack header that begins the stream earns no point itself; the system header gives the
    // first. So {0x1BA}, {0x1BB} and 98 more pack headers make 1 + 98 = 99, one short of a
    // judgement, and a code that counts against takes the 1 back to 0.
    const Case cases[] = {
        {"a pack header directly before the system header", {{0x1BA}, {0x1BB}}, 0, 1},
        // A pack header while one is pending clears it: only one after a cleared
        // state can begin the stream.
        {"two pack headers, then the system header", {{0x1BA}, {0x1BA}, {0x1BB}}, std::nullopt, 0},
        {"three pack headers, then the system header", {{0x1BA}, {0x1BA}, {0x1BA}, {0x1BB}}, 2, 1},
        {"another start code between them", {{0x1BA}, {0x1B3}, {0x1BB}, {0x1BA}, {0x1BB}}, 3, 1},
        {"no system header: nothing is judged", good(30), std::nullopt, 0},
        {"99 good start codes", with({{0x1BA}, {0x1BB}}, good(98)), 0, 99},
        {"100 good start codes", with({{0x1BA}, {0x1BB}}, good(99)), 0, 100},
        {"a start code before 0x08 counts against", {{0x1BA}, {0x1BB}, {0x1B3, 0x08000000}}, 0, 0},
        {"a VOP start code counts against", {{0x1BA}, {0x1BB}, {0x1B6}}, 0, 0},
        {"a start code before zeros counts for nothing", {{0x1BA}, {0x1BB}, {0x1B3, 0x44000400, false}}, 0, 1},
    };
    for (const Case& c : cases) {
        MPEGParser::Judge judge;
        // The index in the list stands in for the file offset, which is why firstPack is compared
        // with an index. The loop stops once the judge has decided, as no further code should be
        // needed. Density is passed as a function, so the judge can ask for it when it needs it.
        for (std::size_t i = 0; i < c.codes.size() && !judge.judged(); ++i)
            judge.see(c.codes[i].code, i, c.codes[i].next, [&] { return c.codes[i].dense; });
        EXPECT_EQ(judge.firstPack, c.firstPack) << c.what;
        EXPECT_EQ(judge.score, c.score) << c.what;
        EXPECT_EQ(judge.judged(), c.score > 99) << c.what;
    }
}

// A program stream of packs of 2,048 bytes, each a pack header, a few start codes
// and coded data; the first pack carries the system header.
QByteArray programStream(int packs, bool systemHeader = true)
{
    QByteArray s;
    for (int i = 0; i < packs; ++i) {
        // The length is given because the bytes hold zeros; without it the array would end at the
        // first one. The byte after the start code is 0x44, as in the judge's table, so the header
        // counts in favour.
        QByteArray pack = be32(0x000001BA) + QByteArray("\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8", 10);
        if (i == 0 && systemHeader)
            pack += be32(0x000001BB) + QByteArray("\x00\x0C\x80\x1E\xFF\xFE\xE1\x7F\xE0\xE0\xE8\xC0\xC0\x20", 14);
        // This start code earns no point: the test below reaches 100 with one point from each pack
        // after the first and one from the system header.
        pack += be32(0x000001E0) + QByteArray("\x07\xEC\x81\x80\x05", 5) + filler(5, quint32(i));
        // Padding is worked out from what the pack holds so far, so the first pack, longer by its
        // 18-byte system header, still ends at 2,048 bytes and pack n starts at n * 2048.
        pack += filler(2048 - pack.size(), quint32(1000 + i));
        s += pack;
    }
    return s;
}

// The scan runs inside the constructor of Scan, so the fake converter must be in place before it,
// and the copy and the notes are ready to read right after it.
TEST(MPEG, AJudgedStreamIsCopiedFromItsFirstPackAndConverted)
{
    FakeConverter converter;
    const QByteArray lead = programStream(2, false);  // packs before the first system header
    const QByteArray bytes = filler(1000, 4) + lead + programStream(400) + filler(110000, 5);
    Scan<MPEGParser> run(bytes);
    const QString mpg = QDir(run.host->repairFolder()).filePath(QStringLiteral("sample.mpg"));
    const QByteArray copy = readAll(mpg);
    // Two packs of lead-in make 4,096 bytes, so the copy must start at 1000 + 4096 = 5096.
    // Starting at the first pack header of the file would give 1000 instead.
    const qsizetype firstPack = 1000 + lead.size();
    // 100 start codes: the system header and 99 pack headers.
    EXPECT_EQ(copy.size(), 99 * 2048 + 1) << "up to the start code that made the score";
    EXPECT_EQ(copy, bytes.mid(firstPack, copy.size()));
    // Sound and picture are encoded anew here, to aac and mpeg4, unlike the transport packets
    // further down, whose streams are copied into the movie as they are.
    EXPECT_EQ(converter.arguments(),
              (QStringList{QStringLiteral("-i"), mpg, QStringLiteral("-vcodec"), QStringLiteral("mpeg4"),
                           QStringLiteral("-acodec"), QStringLiteral("aac"), QStringLiteral("-f"), QStringLiteral("mov"),
                           QDir(run.host->repairFolder()).filePath(QStringLiteral("sample.mov"))}));
    EXPECT_EQ(run.host->tasksRun, QStringList{QStringLiteral("converting a sample")});
    EXPECT_EQ(run.host->timeouts, QList<int>{MPEGTranscodingParser::kConverterTimeLimitMs});

    // 98 packs after the system header are not enough.
    Scan<MPEGParser> shortRun(filler(1000, 4) + programStream(98) + filler(200000, 5));
    // The system header gives 1 point and the 97 later pack headers 97, so the score ends at 98.
    // Below 100 there must be neither a copy nor a converter run.
    EXPECT_FALSE(QFileInfo::exists(QDir(shortRun.host->repairFolder()).filePath(QStringLiteral("sample.mpg"))));
    EXPECT_TRUE(shortRun.host->tasksRun.isEmpty());
}

// ---------------------------------------------------------------- transport packets

// Transport packets of `size` bytes: a 4-byte time stamp before the 188-byte packet
// when 192 (no byte of it is the sync byte but the packet's first).
QByteArray packets(int count, int size = 192)
{
    QByteArray out;
    QByteArray body = filler(187, 8);
    // Coded data may hold 0x47 by chance. Replacing it leaves no false sync byte in the body that
    // could be taken for the start of a packet.
    body.replace('\x47', '\x48');
    for (int i = 0; i < count; ++i) {
        // Stamps rise by 1,800 a packet and are kept to 30 bits. The highest here, for packet
        // 10,001 counted from 0, is 18,001,800, far below the mask, so none wraps.
        if (size == 192)
            out += be32(quint32(i) * 1800 & 0x3FFFFFFF);
        out += '\x47' + body;
    }
    return out;
}

// Each case states where the run must begin, or that there is none. The copy must then hold the
// file's bytes from that place on, time stamps included, and stop where the run was complete even
// if more packets follow.
TEST(AVCHD, TenThousandPacketsInARunAreCopied)
{
    FakeConverter converter;
    QByteArray junk = filler(777, 9);
    // The junk has no sync byte either, so it can neither lengthen a run that came before it nor
    // start one early.
    junk.replace('\x47', '\x48');
    struct Case {
        const char* what;
        QByteArray bytes;
        std::optional<quint64> start;
    };
    // A packet counts when the next one's sync byte follows it: 10,000 counted
    // packets need the 10,001st.
    const Case cases[] = {
        {"10,001 packets", packets(10001) + junk, 0},
        {"after junk", junk + packets(10001) + junk, 777},
        {"its first time stamp cut off", packets(10002).mid(2) + junk, 190},
        {"10,000 packets and junk: 9,999 counted", packets(10000) + junk, std::nullopt},
        {"188-byte packets never form a run", packets(12000, 188) + junk, std::nullopt},
    };
    for (const Case& c : cases) {
        Scan<AVCHDParser> run(c.bytes);
        const QString mts = QDir(run.host->repairFolder()).filePath(QStringLiteral("sample.mts"));
        // No run must leave no trace at all: neither the recorded run nor a copy on disk.
        if (!c.start) {
            EXPECT_FALSE(run.parser->packetRun_) << c.what;
            EXPECT_FALSE(QFileInfo::exists(mts)) << c.what;
            continue;
        }
        ASSERT_TRUE(run.parser->packetRun_) << c.what;
        EXPECT_EQ(run.parser->packetRun_->first, *c.start) << c.what;
        const QByteArray copy = readAll(mts);
        // In the cut case the first sync byte stands at 2 and is counted, but its time stamp would
        // begin at -2, outside the file. The run ends at -2 + 1,920,000 = 1,919,998 and the copy
        // starts one packet later, at 190, which leaves 1,919,808 bytes: 9,999 packets.
        const qsizetype length = *c.start == 190 ? 1920000 - 192 : 1920000;
        EXPECT_EQ(copy.size(), length) << c.what;
        EXPECT_EQ(copy, c.bytes.mid(qsizetype(*c.start), length)) << c.what;
        EXPECT_EQ(converter.arguments(),
                  (QStringList{QStringLiteral("-i"), mts, QStringLiteral("-vcodec"), QStringLiteral("copy"),
                               QStringLiteral("-acodec"), QStringLiteral("copy"), QStringLiteral("-f"),
                               QStringLiteral("mov"), QDir(run.host->repairFolder()).filePath(QStringLiteral("sample.mov"))}))
            << c.what;
    }
}

TEST(AVCHD, TheRealCamerasPacketsFormARunWhenThereAreEnough)
{
    const QString real = QStringLiteral(KESTROVA_REAL_SAMPLES "/panasonic_ag_hmc151_fragment.mts");
    const QByteArray fragment = readAll(real);
    // An unreadable sample reads as empty too, so the test is skipped rather than failed on
    // machines without the recording. This also keeps the division below from a zero packet count.
    if (fragment.isEmpty())
        GTEST_SKIP() << real.toStdString() << " is absent";
    FakeConverter converter;
    {
        // Its 42 packets are far from a run.
        Scan<AVCHDParser> run(fragment);
        EXPECT_FALSE(run.parser->packetRun_);
    }
    // The camera's packets over and over: a run from the first packet's time stamp on.
    Scan<AVCHDParser> run(fragment.repeated(10100 / (fragment.size() / 192) + 1));
    ASSERT_TRUE(run.parser->packetRun_);
    EXPECT_EQ(*run.parser->packetRun_, (std::pair<quint64, quint64>{0, 1920000}));
}

// ---------------------------------------------------------------- the converter

TEST(Converter, FilesStayInTheRepairFolderUnderTheirOwnNames)
{
    FakeConverter converter;
    QTemporaryDir dir;
    // The name has a semicolon, dots and percent-encoded slashes, but no real slash, so it is one
    // valid file name. None of it may reach the names of the files the parser writes.
    const QString file = dir.filePath(QStringLiteral("sample.mov; ..%2F..%2Fescape.mts"));
    ASSERT_TRUE(writeTestFile(file, packets(10001) + filler(300, 1)));
    const auto host = codecHost(file);
    AVCHDParser parser(host.get());
    parser.scanTestAllSizes(0, true);
    // The copy under its own name (the preview movie of no samples is not kept).
    EXPECT_EQ(QDir(host->repairFolder()).entryList(QDir::Files), QStringList{QStringLiteral("sample.mts")});
    // The shell may print the folder with symbolic links resolved, as when the temporary folder is
    // itself a link, so the canonical path is compared. Trimming takes off the newline.
    EXPECT_EQ(readAll(converter.dir.filePath(QStringLiteral("cwd.txt"))).trimmed(),
              QFile::encodeName(QDir(host->repairFolder()).canonicalPath()));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QFileInfo(file).fileName()})
        << "nothing is written beside the damaged file";
}

TEST(Converter, AMissingConverterIsAFindingAndNoMedia)
{
    // A path where no program can be found, set without FakeConverter because no script is wanted.
    defaults::setObject(DefaultsKey::FFmpegPath, QStringLiteral("/nonexistent/ffmpeg"));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("damaged.m2ts"));
    ASSERT_TRUE(writeTestFile(file, packets(10001) + filler(300, 1)));
    const auto host = codecHost(file);
    AVCHDParser parser(host.get());
    const QVariantMap result = parser.scanTestAllSizes(0, true);
    defaults::remove(DefaultsKey::FFmpegPath);
    EXPECT_EQ(result.value(ParsedStatus).toInt(), int(NoMedia));
    EXPECT_EQ(host->findings(), QStringList{QStringLiteral("Converter missing!")});
    EXPECT_TRUE(host->tasksRun.isEmpty());
    // The copy is complete although nothing could convert it: 10,000 packets of 192 bytes.
    EXPECT_EQ(readAll(QDir(host->repairFolder()).filePath(QStringLiteral("sample.mts"))).size(), 1920000);
}

TEST(Converter, AHangingConverterIsEndedAtTheLimit)
{
    QTemporaryDir notes;
    const QString pidFile = notes.filePath(QStringLiteral("pid"));
    // The shell notes its own process id, then `exec` turns that same process into the sleep.
    // Without `exec` the sleep would be a child with another id, and the check at the end would
    // look at the wrong process.
    FakeConverter converter("echo $$ > '" + QFile::encodeName(pidFile) + "'\nexec sleep 600\n");
    class Impatient : public AVCHDParser {
    public:
        using AVCHDParser::AVCHDParser;
        // Shortens the limit so that the test takes seconds; the host's noted timeouts show that
        // this value was the one used.
        int converterTimeLimitMs() const override { return 1500; }
    };
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("damaged.m2ts"));
    ASSERT_TRUE(writeTestFile(file, packets(10001) + filler(300, 1)));
    const auto host = codecHost(file);
    Impatient parser(host.get());
    QElapsedTimer clock;
    clock.start();
    const QVariantMap result = parser.scanTestAllSizes(0, true);
    EXPECT_LT(clock.elapsed(), 30000) << "the scan goes on after the limit";
    // The lower bound shows that the converter was really waited for, with 100 ms of slack under
    // the limit. The upper bound is far from the 600 seconds of the sleep.
    EXPECT_GE(clock.elapsed(), 1400);
    EXPECT_EQ(result.value(ParsedStatus).toInt(), int(NoMedia)) << "nothing was converted";
    EXPECT_EQ(host->timeouts, QList<int>{1500});
    const pid_t pid = pid_t(readAll(pidFile).trimmed().toInt());
    // An empty note converts to 0, and kill with 0 addresses the caller's own process group and
    // would succeed, so the id is checked first.
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and just asks whether the process exists. An ended process that was
    // not yet waited for still exists, so this needs it to be reaped as well.
    EXPECT_NE(::kill(pid, 0), 0) << "the converter was ended";
}

TEST(Converter, AStaleMovieNeverCountsAsMedia)
{
    FakeConverter converter;
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("damaged.mpg"));
    // Three MiB of filler, in which neither parser should find a stream to copy, so no new movie
    // can replace the stale one.
    ASSERT_TRUE(writeTestFile(file, filler(3 << 20, 3)));
    for (const bool avchd : {false, true}) {
        const auto host = codecHost(file);
        const QString stale = QDir(host->repairFolder()).filePath(QStringLiteral("sample.mov"));
        // A real movie is laid where the converter's output would be. If the parser looked just
        // for a file of that name, it would report media that did not come from this scan.
        ASSERT_TRUE(writeTestFile(stale, readAll(resources::pathForResource(QStringLiteral("generic"), QStringLiteral("mov")))));
        std::unique_ptr<VideoParser> parser;
        if (avchd)
            parser = std::make_unique<AVCHDParser>(host.get());
        else
            parser = std::make_unique<MPEGParser>(host.get());
        EXPECT_EQ(parser->scanTestAllSizes(20, true).value(ParsedStatus).toInt(), int(NoMedia)) << avchd;
        EXPECT_FALSE(QFileInfo::exists(stale)) << avchd;
        // The status alone could hide a preview that was tried and dropped, so the requests are
        // counted too.
        EXPECT_EQ(host->previewsAsked.size(), 0) << avchd;
    }
}

}  // namespace
