#include "parsers/AudioChecks.h"
#include "parsers/VideoParser.h"
#include "platform/movie/Movie.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/ParserTestHost.h"
#include "tests/common/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <optional>
#include <random>

namespace {

// 16-bit samples of a quiet tone (peak 3000), in either byte order.
QByteArray tone16(int bytes, bool littleEndian)
{
    QByteArray out;
    for (int n = 0; out.size() < bytes; ++n) {
        const auto v = quint16(qint16(std::lround(3000 * std::sin(n * 0.0628))));
        const char hi = char(v >> 8), lo = char(v & 0xFF);
        out.append(littleEndian ? lo : hi);
        out.append(littleEndian ? hi : lo);
    }
    return out.left(bytes);
}

// Bytes that look like nothing: never 0x00 or 0xFF.
QByteArray noise(int bytes, unsigned seed)
{
    std::mt19937 random(seed);
    QByteArray out(bytes, '\0');
    for (char& c : out)
        c = char(1 + random() % 254);
    return out;
}

QByteArray repeated(const QByteArray& pattern, int bytes)
{
    return pattern.repeated(bytes / int(pattern.size()) + 1).left(bytes);
}

// The high bytes of quiet 24-bit samples land every third byte; the other two
// bytes are close to them, so that 16-bit evidence is strong as well.
QByteArray rhythm24(int bytes)
{
    return repeated(QByteArray("\x0E\x12\x12", 3), bytes);
}

QByteArray withLabels(QByteArray bytes, int labels)
{
    for (int k = 0; k < labels; ++k)
        bytes.replace(100 + 200 * k, 4, QByteArray("\x06\x0E\x2B\x34", 4));
    return bytes;
}

class PCM : public ::testing::Test {
protected:
    // Regions laid one after another in one damaged file, each at its own offset.
    quint64 add(const QByteArray& bytes)
    {
        const quint64 at = quint64(file_.size());
        file_.append(bytes);
        file_.append(QByteArray(64, '\x55'));  // a gap, so that no region runs on into the next
        return at;
    }
    VideoParser& parser(const QString& path = {})
    {
        const QString file = path.isEmpty() ? dir_.filePath(QStringLiteral("regions.mov")) : path;
        if (path.isEmpty())
            writeTestFile(file, file_);
        host_ = std::make_unique<parsertest::Host>();
        host_->brokenPath = file;
        parser_ = std::make_unique<VideoParser>(host_.get());
        fd_ = parser_->brokenFileDescriptor();
        EXPECT_GE(fd_, 0);
        return *parser_;
    }

    QByteArray file_{"head"};
    QTemporaryDir dir_;
    std::unique_ptr<parsertest::Host> host_;
    std::unique_ptr<VideoParser> parser_;
    int fd_ = -1;
};

}  // namespace

TEST_F(PCM, OnePassFindsStretchesByByteOrderAndRhythm)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        int subtype;
        QString type;
        int blockCount;
        int shortest, longest;      // bounds of blockLength
        std::optional<int> length = std::nullopt;  // region length, when not the bytes' own
        quint64 at = 0;
    };
    const QString sowt = QStringLiteral("sowt16"), twos = QStringLiteral("twos16"), in24 = QStringLiteral("in24");
    Case cases[] = {
        // Open up to the last position: closed there, L - 4 long less the score's lag.
        {"little-endian", tone16(4000, true), 0, sowt, 1, 3996, 3996},
        {"big-endian", tone16(4000, false), 0, twos, 1, 3994, 3996},
        // The byte order is told from the end of the region.
        {"little-endian, odd length", tone16(4000, true) + "x", 0, twos, 1, 3995, 3997},
        // Closed when the evidence dies away; the lag of the score is taken off.
        {"tone then noise", tone16(4000, true) + noise(4000, 1), 0, sowt, 1, 3990, 4020},
        {"two tones", tone16(3000, false) + noise(3000, 2) + tone16(3000, false), 0, twos, 2, 2990, 3020},
        {"noise", noise(8000, 3), 0, QString(), 0, 0, 0},
        {"noise, 24-bit pass", noise(8000, 3), 1, QString(), 0, 0, 0},
        {"24-bit rhythm", rhythm24(6000), 1, in24, 1, 5994, 5996},
        // No three-byte rhythm: a 24-bit type without a stretch.
        {"flat bytes, 24-bit pass", repeated("\x01", 6000), 1, in24, 0, 5996, 5996},
        {"16-bit pass ignores 24-bit rhythm", rhythm24(6000), 0, sowt, 1, 5996, 5996},
        {"empty", QByteArray(), 0, QString(), 0, 0, 0, 0},
        {"three bytes", tone16(4000, true), 0, QString(), 0, 0, 0, 3},
        {"negative length", tone16(4000, true), 1, QString(), 0, 0, 0, -5},
    };
    for (Case& c : cases)
        c.at = add(c.bytes);
    VideoParser& p = parser();
    for (const Case& c : cases) {
        const int length = c.length.value_or(int(c.bytes.size()));
        const PCMInfo info = p.confirmPCMinFileSubtype(fd_, c.at, length, c.subtype);
        EXPECT_EQ(info.type, c.type) << c.name;
        EXPECT_EQ(info.blockCount, c.blockCount) << c.name;
        EXPECT_GE(info.blockLength, c.shortest) << c.name;
        EXPECT_LE(info.blockLength, c.longest) << c.name;
        if (c.longest == 0) {
            EXPECT_EQ(info.minBlockLength, 9999999) << c.name;
        }
        EXPECT_EQ(info.runLength, length) << c.name;
        EXPECT_EQ(info.address, c.at) << c.name;
        // The same bytes in memory, checked on their own.
        ByteReader memory(c.bytes.constData(), size_t(c.bytes.size()));
        const PCMInfo alone = audio::confirmPCM(memory, 0, length, c.subtype);
        EXPECT_EQ(alone.type, c.type) << c.name;
        EXPECT_EQ(alone.blockCount, c.blockCount) << c.name;
        EXPECT_GE(alone.blockLength, c.shortest) << c.name;
        EXPECT_LE(alone.blockLength, c.longest) << c.name;
    }
}

TEST_F(PCM, FlagsForLabelsSilenceAndZeros)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        int flags;
        int silentRuns;
        quint64 at = 0;
    };
    Case cases[] = {
        {"three labels", withLabels(noise(1000, 4), 3), 1, 0},
        {"two labels", withLabels(noise(1000, 4), 2), 0, 0},
        // 0xFF leads every word of the run, but only zero bytes make pairs.
        {"three quarters 0xFF", QByteArray(750, '\xFF') + noise(250, 5), 2, 1},
        {"less than three quarters 0xFF", QByteArray(749, '\xFF') + noise(251, 5), 0, 1},
        {"zero byte every 4th", repeated(QByteArray("\x00\x55\x55\x55", 4), 1000), 4, 0},
        {"zero byte every 8th", repeated(QByteArray("\x00\x55\x55\x55\x55\x55\x55\x55", 8), 1000), 0, 0},
        {"zeros", QByteArray(1000, '\0'), 2 | 4, 1},
        {"two silences", QByteArray(200, '\xFF') + noise(300, 6) + QByteArray(200, '\xFF') + noise(300, 7), 0, 2},
    };
    for (Case& c : cases)
        c.at = add(c.bytes);
    VideoParser& p = parser();
    for (const Case& c : cases) {
        for (int subtype : {0, 1}) {
            const PCMInfo info = p.confirmPCMinFileSubtype(fd_, c.at, int(c.bytes.size()), subtype);
            EXPECT_EQ(info.flags, c.flags) << c.name << " " << subtype;
            EXPECT_EQ(info.silentRuns, c.silentRuns) << c.name << " " << subtype;
        }
    }
}

TEST_F(PCM, BetterPassIsReturnedAndRecordedOnlyWhenSignificant)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        int minBlockSize;
        QString type;
        bool recorded;
        quint64 at = 0;
    };
    const QString sowt = QStringLiteral("sowt16"), twos = QStringLiteral("twos16"), in24 = QStringLiteral("in24");
    Case cases[] = {
        {"tone", tone16(8000, true), 1000, sowt, true},
        // The audio-only probe length is never recorded.
        {"probe length", tone16(100000, true), 1000, sowt, false},
        {"probe length and two", tone16(100002, true), 1000, sowt, true},
        {"big-endian tone", tone16(8000, false), 1000, twos, true},
        {"block at the minimum", tone16(8000, true), 7996, sowt, false},
        {"block above the minimum", tone16(8000, true), 7995, sowt, true},
        // 4000 bytes of audio in 44000 do not reach a tenth; in 34000 they do.
        {"short block, long region", tone16(4000, true) + noise(40000, 8), 100, sowt, false},
        {"short block, shorter region", tone16(4000, true) + noise(30000, 9), 100, sowt, true},
        // Both passes as long (the last word is 24-bit evidence too): the 24-bit one wins the tie.
        {"tie", rhythm24(6001), 100, in24, true},
        // The 24-bit pass has no stretch after its rhythm test: the 16-bit one is kept.
        {"no rhythm", repeated("\x01", 6000), 100, sowt, true},
        {"noise", noise(6000, 10), 0, QString(), false},
        {"nothing", QByteArray(3, '\x01'), -1, QString(), false},
    };
    for (Case& c : cases)
        c.at = add(c.bytes);
    VideoParser& p = parser();
    for (const Case& c : cases) {
        const qsizetype before = host_->pcmInfos.size();
        const PCMInfo info = p.confirmPCMinFile(fd_, c.at, int(c.bytes.size()), c.minBlockSize);
        EXPECT_EQ(info.type, c.type) << c.name;
        const QList<PCMInfo> stored = host_->pcmInfos;
        ASSERT_EQ(stored.size(), before + (c.recorded ? 1 : 0)) << c.name;
        if (c.recorded) {
            EXPECT_EQ(stored.last().address, c.at) << c.name;
            EXPECT_EQ(stored.last().type, info.type) << c.name;
            EXPECT_EQ(stored.last().blockLength, info.blockLength) << c.name;
        }
    }
}

TEST_F(PCM, BothPassesInOneWalkAgreeWithEachPassAlone)
{
    // The better of the two walks over regions made of pieces of every kind that
    // feeds the passes' shared and own counts, at random lengths and offsets.
    std::mt19937 random(7);
    const QByteArray kinds[] = {tone16(6000, true), tone16(6000, false), rhythm24(6000), noise(6000, 11),
                                QByteArray(6000, '\0'), QByteArray(6000, '\xFF'), withLabels(noise(6000, 12), 20)};
    int withStretch = 0;
    for (int n = 0; n < 300; ++n) {
        QByteArray bytes;
        for (int piece = 0, pieces = 1 + int(random() % 5); piece < pieces; ++piece)
            bytes += kinds[random() % std::size(kinds)].left(int(random() % 3000));
        ByteReader in(bytes.constData(), size_t(bytes.size()));
        const quint64 at = random() % quint64(bytes.size() + 1);
        const int length = int(bytes.size() - qsizetype(at)) + int(random() % 9) - 4;
        const PCMInfo p16 = audio::confirmPCM(in, at, length, 0);
        const PCMInfo p24 = audio::confirmPCM(in, at, length, 1);
        const PCMInfo& better =
            p16.blockCount != 0 && (p24.blockCount == 0 || p16.blockLength > p24.blockLength) ? p16 : p24;
        const PCMInfo best = audio::bestPCM(in, at, length);
        EXPECT_EQ(best.type, better.type) << n;
        EXPECT_EQ(best.blockCount, better.blockCount) << n;
        EXPECT_EQ(best.blockLength, better.blockLength) << n;
        EXPECT_EQ(best.minBlockLength, better.minBlockLength) << n;
        EXPECT_EQ(best.silentRuns, better.silentRuns) << n;
        EXPECT_EQ(best.flags, better.flags) << n;
        EXPECT_EQ(best.runLength, length) << n;
        EXPECT_EQ(best.address, at) << n;
        withStretch += best.blockCount > 0 && p16.blockCount > 0 && p24.blockCount > 0;
    }
    // Both passes found stretches often enough for the choice between them to matter.
    EXPECT_GT(withStretch, 30);
}

TEST_F(PCM, EncodedSixteenBitAudioIsFoundAndRecorded)
{
    struct Clip {
        const char* codec;
        QString type;
    };
    const Clip clips[] = {{"pcm_s16le", QStringLiteral("sowt16")}, {"pcm_s16be", QStringLiteral("twos16")}};
    for (const Clip& clip : clips) {
        const QString file = dir_.filePath(QStringLiteral("%1.mov").arg(QLatin1String(clip.codec)));
        ASSERT_TRUE(fixtures::ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                      QStringLiteral("sine=frequency=440:sample_rate=48000:duration=0.5"),
                                      QStringLiteral("-c:a"), QLatin1String(clip.codec), file}));
        const auto movie = movie::Movie::open(QFile::encodeName(file).toStdString());
        ASSERT_TRUE(movie);
        const movie::Track* sound = movie->indTrackType(1, movie::fourcc("soun"));
        ASSERT_TRUE(sound);
        const auto runs = sound->samples().runs(1);
        ASSERT_EQ(runs.size(), 1u);
        const quint64 at = runs[0].offset;
        const int length = int(runs[0].sampleSize * runs[0].count);
        ASSERT_GT(length, 20000) << clip.codec;

        VideoParser& p = parser(file);
        const PCMInfo info = p.confirmPCMinFile(fd_, at, length, 10000);
        EXPECT_EQ(info.type, clip.type) << clip.codec;
        EXPECT_EQ(info.blockCount, 1) << clip.codec;
        EXPECT_GE(info.blockLength, length - 6) << clip.codec;
        EXPECT_LE(info.blockLength, length - 4) << clip.codec;
        const QList<PCMInfo> stored = host_->pcmInfos;
        ASSERT_EQ(stored.size(), 1) << clip.codec;
        EXPECT_EQ(stored[0].type, clip.type);
        EXPECT_EQ(stored[0].address, at);
        EXPECT_EQ(stored[0].runLength, length);
        EXPECT_EQ(stored[0].blockLength, info.blockLength);
    }
}

TEST_F(PCM, DVAudioSilenceCountsNearSilentSamples)
{
    // DIF sequences whose bytes never read as near silence, with `silent` samples
    // made silent in the audio blocks.
    auto sequences = [](int count, int silent) {
        QByteArray bytes = noise(12000 * count, 11);
        for (int n = 0; n < silent; ++n) {
            const int sequence = n / (9 * 36), block = n / 36 % 9, sample = n % 36;
            const int at = sequence * 12000 + 480 + block * 1280 + 8 + 2 * sample;
            bytes[at] = char(n % 2 ? 0xFF : 0x00);
            bytes[at + 1] = char(n % 3 == 0 ? 0x02 : 0xFE);
        }
        return bytes;
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        bool silent;
        quint64 at = 0;
    };
    Case cases[] = {
        {"less than a sequence of zeros", QByteArray(11999, '\0'), false},
        {"one sequence, one silent sample", sequences(1, 1), true},
        {"one sequence, none silent", sequences(1, 0), false},
        {"ten sequences, 2000 silent", sequences(10, 2000), false},
        {"ten sequences, 2001 silent", sequences(10, 2001), true},
        {"ten sequences of zeros", QByteArray(120000, '\0'), true},
    };
    for (Case& c : cases)
        c.at = add(c.bytes);
    VideoParser& p = parser();
    for (const Case& c : cases)
        EXPECT_EQ(p.isEmbeddedAudioSilent(fd_, c.at, int(c.bytes.size())), c.silent) << c.name;
}

TEST_F(PCM, RegionsPastTheFileReadAsZeros)
{
    const quint64 at = add(tone16(8000, true));
    VideoParser& p = parser();
    const quint64 end = quint64(file_.size());
    struct Case {
        const char* name;
        quint64 address;
        int length;
        QString type;
        bool silent;  // zeros are near-silent DV audio
    };
    const Case cases[] = {
        {"tone running past the end", at, 8 << 20, QStringLiteral("sowt16"), true},
        {"beyond the end", end + 1000, 1 << 20, QString(), true},
        {"at the top of the offsets", ~quint64(0) - 100, 100, QString(), false},
        {"most negative length", at, INT_MIN, QString(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p.confirmPCMinFile(fd_, c.address, c.length, 0).type, c.type) << c.name;
        EXPECT_EQ(p.isEmbeddedAudioSilent(fd_, c.address, c.length), c.silent) << c.name;
    }
    // Everything past the end is zeros: silence, and no 16-bit audio in it.
    const PCMInfo past = p.confirmPCMinFileSubtype(fd_, end + 1000, 1 << 20, 0);
    EXPECT_EQ(past.flags, 2 | 4);
    EXPECT_EQ(past.silentRuns, 1);
}
