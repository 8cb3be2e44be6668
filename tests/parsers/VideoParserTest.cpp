/*
 * Checks what the parser base class offers to the codec parsers: placing the scan window, reading
 * words and buffers through a cache, searching for patterns, building result maps and taking hints
 * from a good file. Most tests write a small file, wrap it in a host and compare reads with values
 * computed from the offset alone. The byte reader is also tested on plain memory and on a window
 * cut out of a larger file. Cache behaviour is observed through bufferPos(), because the bytes
 * returned are the same whether or not they came from the cache.
 */
#include "parsers/VideoParser.h"
#include "platform/foundation/Subprocess.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/ParserTestHost.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

class Parsers : public ::testing::Test {
protected:
    // A damaged file whose byte at offset i is i % 251 (so every word tells its place).
    QString makeCountingFile(qint64 size)
    {
        // 251 does not divide the cache size of 16384, so a read that is off by one cache length
        // gives other bytes: 16384 % 251 is 69, not 0.
        QByteArray bytes(size, '\0');
        for (qint64 i = 0; i < size; ++i)
            bytes[i] = char(i % 251);
        const QString p = dir_.filePath(QStringLiteral("clip.mov"));
        writeTestFile(p, bytes);
        return p;
    }
    // Each call replaces the host and the parser, so a reference from an earlier call must not be
    // used afterwards.
    VideoParser& parserFor(const QString& file, const QString& good = {})
    {
        host_ = std::make_unique<parsertest::Host>();
        host_->brokenPath = file;
        host_->good = good;
        parser_ = std::make_unique<VideoParser>(host_.get());
        return *parser_;
    }
    // The big-endian word the counting file holds at an offset. At 250 the bytes are 250, 0, 1, 2,
    // giving 0xFA000102.
    static quint32 wordAt(quint64 offset)
    {
        quint32 w = 0;
        for (int k = 0; k < 4; ++k)
            w = (w << 8) | quint32((offset + k) % 251);
        return w;
    }

    QTemporaryDir dir_;
    std::unique_ptr<parsertest::Host> host_;
    // Declared after host_, so it is destroyed first and the host outlives the parser that points
    // to it.
    std::unique_ptr<VideoParser> parser_;
};

}  // namespace

TEST_F(Parsers, ScanWindowIsCutAtTheEndAndMovedBackOnlyPastEightyPercent)
{
    // With 100000 bytes, 1000 bytes are one percent, which keeps the table easy to check.
    const QString file = makeCountingFile(100000);
    struct Case {
        float start;
        int length;
        float expectedStart, expectedEnd;
    };
    // From 90, 20000 bytes would end at 110 percent, so the window moves back to 80 to 100. A
    // start of exactly 80 stays, and its end is cut from 110 to 100. From 81, a length of the
    // whole file moves the start back to 0.
    const Case cases[] = {{90, 20000, 80, 100}, {80, 30000, 80, 100}, {50, 20000, 50, 70},
                          {81, 100000, 0, 100}, {0, 100, 0, 0.1f}};
    for (const Case& c : cases) {
        VideoParser& p = parserFor(file);
        p.startPercentage_ = c.start;
        p.adjustScanToLength(c.length);
        EXPECT_EQ(p.brokenFileSize_, 100000u);
        EXPECT_FLOAT_EQ(p.startPercentage_, c.expectedStart) << c.start;
        EXPECT_FLOAT_EQ(p.percentage_, c.expectedEnd) << c.start;
    }
    // An empty file is its own whole window, never a division by zero.
    writeTestFile(file, QByteArray());
    VideoParser& empty = parserFor(file);
    empty.startPercentage_ = 25;
    empty.adjustScanToLength(4000000);
    EXPECT_FLOAT_EQ(empty.percentage_, 100);
}

TEST_F(Parsers, ReadCacheServesWordsUntilItsLastThreeBytes)
{
    VideoParser& p = parserFor(makeCountingFile(100000));
    const int fd = p.brokenFileDescriptor();
    ASSERT_GE(fd, 0);
    // Each read after a load at 1000: whether it is served from the cache (the cache
    // stays at 1000) or makes the cache load at its own address.
    struct Case {
        quint64 offset;  // after 1000
        bool fromCache;
    };
    // The cache holds 16384 bytes and a word needs four of them. Offset 16380 uses the last four;
    // 16381 would need one byte more, so the cache is loaded again.
    const Case cases[] = {{0, true},      {1, true},      {8000, true},   {16380, true},
                          {16381, false}, {16382, false}, {16383, false}, {16384, false}};
    for (const Case& c : cases) {
        quint32 w = 0;
        // Reading far away first drives the cache off, so the next read has to load it at exactly
        // 1000, whatever the previous case left behind.
        p.readLongInFile(fd, 50000, &w);
        p.readLongInFile(fd, 1000, &w);
        ASSERT_EQ(p.reader().bufferPos(), 1000u);
        p.readLongInFile(fd, 1000 + c.offset, &w);
        EXPECT_EQ(w, wordAt(1000 + c.offset)) << c.offset;
        EXPECT_EQ(p.reader().bufferPos(), c.fromCache ? 1000u : 1000u + c.offset) << c.offset;
    }
    // The walk's own reads are the same cache.
    ByteReader& r = p.reader();
    // The last case left the cache at 17384, so this read loads it at 2000, the start the loop
    // counts from.
    r.word(2000);
    for (const quint64 back : {3, 2, 1}) {
        const quint64 at = 2000 + 16384 - back;
        EXPECT_EQ(r.word(at), wordAt(at)) << back;
        EXPECT_EQ(r.bufferPos(), at) << back;
        // Back to 2000 for the next round, as the read above moved the cache to its own address.
        r.word(2000);
    }
    quint32 w = 0;
    // Past the end of the file the bytes read as zero.
    p.readLongInFile(fd, 99998, &w);
    // Two bytes are left in the file at 99998, so the upper half of the word is real and the lower
    // half is zero.
    EXPECT_EQ(w, (wordAt(99998) & 0xFFFF0000u));

    // A buffer inside the cache is copied from it; one that is not is read directly,
    // leaving the cache where it was.
    char bytes[100];
    // Puts the cache at 0, covering offsets 0 to 16383, for the buffer reads that follow.
    p.readLongInFile(fd, 0, &w);
    p.readBufferInFile(fd, 200, bytes, 100);
    EXPECT_EQ(uchar(bytes[0]), 200u);
    p.readBufferInFile(fd, 16284, bytes, 100);  // its last byte is the cache's last
    EXPECT_EQ(uchar(bytes[99]), uchar(16383 % 251));
    p.readBufferInFile(fd, 16285, bytes, 100);  // one byte past the cache
    EXPECT_EQ(uchar(bytes[99]), uchar(16384 % 251));
    p.readBufferInFile(fd, 50000, bytes, 100);
    EXPECT_EQ(uchar(bytes[0]), uchar(50000 % 251));
    // Still 0 after the reads at 16285 and 50000, so neither of them loaded the cache.
    EXPECT_EQ(p.reader().bufferPos(), 0u);
}

TEST(ByteReader, ReadsMemoryAndZerosPastItsEnd)
{
    const QByteArray bytes = QByteArray::fromHex("0102030405060708");
    ByteReader r(bytes.constData(), size_t(bytes.size()));
    EXPECT_EQ(r.size(), 8u);
    EXPECT_EQ(r.word(0), 0x01020304u);
    // Bytes 6 and 7 are followed by two zeros from past the end.
    EXPECT_EQ(r.word(6), 0x07080000u);
    EXPECT_EQ(r.word(quint64(1) << 40), 0u);
    quint64 match = 0;
    // The mask compares the upper two bytes alone, so the word 0x05060708 at offset 4 matches.
    EXPECT_TRUE(r.findPattern(0x05060000, 0xFFFF0000, 0, 8, &match));
    EXPECT_EQ(match, 4u);
    ByteReader none;
    EXPECT_FALSE(none.isOpen());
    EXPECT_EQ(none.word(0), 0u);
}

TEST_F(Parsers, AWindowOfAFileIsTheDamagedFile)
{
    // As a disk scan hands a slice of its device to the parsers: offset 0 of the
    // parser's bytes is offset 1000 of the file, and the window ends 5000 later.
    const QString file = makeCountingFile(100000);
    parsertest::Host host;
    // The host gets a byte source here in place of a path; the numbers are the window's start and
    // its length.
    host.bytes = movie::ByteSource::window(movie::ByteSource::openFile(QFile::encodeName(file).toStdString()), 1000, 5000);
    VideoParser p(&host);
    EXPECT_EQ(p.reader().size(), 5000u);
    EXPECT_EQ(p.reader().word(0), wordAt(1000));
    // The file goes on after offset 5999, but those bytes lie outside the window and must read as
    // zeros.
    EXPECT_EQ(p.reader().word(4998), wordAt(5998) & 0xFFFF0000u);  // its end reads as the end of a file
    p.startPercentage_ = 50;
    p.adjustScanToLength(1000);
    EXPECT_EQ(p.brokenFileSize_, 5000u);
    // 1000 of the window's 5000 bytes are 20 percent, so the scan runs from 50 to 70. Measured
    // against the whole file it would end at 51.
    EXPECT_FLOAT_EQ(p.percentage_, 70);
}

TEST_F(Parsers, PatternSearchFindsMaskedWordsAndTheDelimiterSyncWord)
{
    // The filler contains none of the patterns sought, so a match can come only from the three
    // words put in below.
    QByteArray bytes(20000, '\x55');
    auto put = [&](int at, quint32 word) {
        for (int k = 0; k < 4; ++k)
            bytes[at + k] = char(word >> (24 - 8 * k));
    };
    put(3000, 0x000001B3);
    put(9000, 0x00000209);
    put(15000, 0x12345678);
    const QString file = dir_.filePath(QStringLiteral("clip.mov"));
    writeTestFile(file, bytes);
    VideoParser& p = parserFor(file);
    const int fd = p.brokenFileDescriptor();
    struct Case {
        quint32 pattern, mask;
        quint64 address;
        int length;
        bool found;
        quint64 match;
    };
    // A negative length makes the window end at the address: 15004 with -4 covers 15000 to 15003,
    // just the word, while 15003 covers 14999 to 15002 and cuts off its last byte. The longest
    // window accepted is 16384 bytes, one cache load. Where a search within bounds fails, the
    // match is the start of its window, as 14999 and 15001 show.
    const Case cases[] = {
        {0x000001B3, 0xFFFFFFFF, 0, 5000, true, 3000},
        {0x000001B0, 0xFFFFFFF0, 0, 5000, true, 3000},      // masked
        {0xDEADBEEF, 0xFFFFFFFF, 5000, 5000, true, 9000},   // 00 00 02 09 matches anything
        {0x12345678, 0xFFFFFFFF, 15004, -4, true, 15000},   // window before the address
        {0x12345678, 0xFFFFFFFF, 15003, -4, false, 14999},  // the word does not fit
        {0x12345678, 0xFFFFFFFF, 15001, 6, false, 15001},
        {0x000001B3, 0xFFFFFFFF, 50, -100, false, 0},       // reaches before the file
        {0x000001B3, 0xFFFFFFFF, 0, 0, false, 0},
        {0x000001B3, 0xFFFFFFFF, 0, 16385, false, 0},
        {0x000001B3, 0xFFFFFFFF, 0, 16384, true, 3000},
    };
    for (const Case& c : cases) {
        quint64 match = 0;
        EXPECT_EQ(p.findPattern(c.pattern, c.mask, fd, c.address, c.length, &match), c.found)
            << c.address << " " << c.length;
        // The match is not compared for failed searches whose expected value is 0, so the table
        // makes no promise about it there.
        if (c.found || c.match) {
            EXPECT_EQ(match, c.match) << c.address << " " << c.length;
        }
    }
}

TEST_F(Parsers, ParseResultsEndAtTheFirstNilEntry)
{
    VideoParser& p = parserFor(makeCountingFile(10));
    // Size and flag are set first because the result maps below take them from the parser.
    p.vFrameSize_ = QSizeF(720, 576);
    p.specificFlags_ = 1;
    struct Case {
        QVariantMap result;
        QStringList keys;
        int status;
    };
    const QString label = QStringLiteral("Media: DV PAL");
    // Entries go in the order listed, up to the first one without a value. With no preview image,
    // the status and description stay but the size and flag after the image are dropped too; with
    // a null description the status alone is left.
    const Case cases[] = {
        {p.noMediaFound(), {ParsedStatus}, 0},
        {p.mediaFound(label), {ParsedStatus, ParsedDescription, ParsedSize, FindingFlagKey}, 1},
        {p.mediaFoundWithPreview(label, QImage(4, 4, QImage::Format_RGB32)),
         {ParsedStatus, ParsedDescription, ParsedImage, ParsedSize, FindingFlagKey}, 2},
        {p.mediaFoundWithPreview(label, std::nullopt), {ParsedStatus, ParsedDescription}, 2},
        {p.mediaFoundWithPreview(QString(), QImage(4, 4, QImage::Format_RGB32)), {ParsedStatus}, 2},
        {p.mediaFoundButNotCodec(label, QStringLiteral("DVCPro HD")),
         {ParsedStatus, ParsedDescription, ParsedCodec, ParsedSize, FindingFlagKey}, 3},
    };
    for (const Case& c : cases) {
        // Both lists are sorted, since only which keys are present matters and a map does not keep
        // the order of insertion.
        QStringList keys = c.result.keys();
        QStringList expected = c.keys;
        keys.sort();
        expected.sort();
        EXPECT_EQ(keys, expected) << c.status;
        EXPECT_EQ(c.result.value(ParsedStatus).toInt(), c.status);
    }
    EXPECT_EQ(cases[1].result.value(ParsedSize).toSizeF(), QSizeF(720, 576));
    EXPECT_EQ(cases[1].result.value(FindingFlagKey).toInt(), 1);
    EXPECT_TRUE(p.scan(10).isEmpty());  // the base class recognises nothing
}

TEST_F(Parsers, GoodFileHintsOnlyForItsOwnCodec)
{
    const QString good = dir_.filePath(QStringLiteral("good.mov"));
    ASSERT_TRUE(fixtures::ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("testsrc2=size=320x240:rate=25"), QStringLiteral("-frames:v"),
                                  QStringLiteral("3"), QStringLiteral("-c:v"), QStringLiteral("libx264"), good}));
    // Ten bytes are enough as the damaged file, and the last case also offers it as a good file
    // that is no movie.
    const QString file = makeCountingFile(10);
    struct Case {
        QString good, codecs;
        bool accepted;
    };
    // The accepted codes are separated by bars and each must match in full: "avc" does not accept
    // a file whose codec is avc1.
    const Case cases[] = {{good, QStringLiteral("avc1|h264"), true},
                          {good, QStringLiteral("mp4v"), false},
                          {good, QStringLiteral("avc"), false},
                          {QString(), QStringLiteral("avc1"), false},
                          {file, QStringLiteral("avc1"), false}};  // not a movie
    for (const Case& c : cases) {
        VideoParser& p = parserFor(file, c.good);
        EXPECT_EQ(p.validateHintFile(c.codecs), c.accepted) << c.codecs.toStdString();
        // A refused file must leave the description, size and compressor unset, so that nothing
        // from it reaches a scan.
        EXPECT_EQ(p.vImageDesc_.isNull(), !c.accepted);
        EXPECT_EQ(p.wwidth_, c.accepted ? 320 : 0);
        EXPECT_EQ(p.hheight_, c.accepted ? 240 : 0);
        // 0x61766331 is "avc1" as four ASCII bytes.
        EXPECT_EQ(p.compressor_, c.accepted ? 0x61766331u : 0u);
    }
}
