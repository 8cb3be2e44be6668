/*
 * Tests the recognition of files that hold sound alone, first through the static bit rules and
 * then through whole scans. The fixture writes files into a temporary folder, either encoded by
 * ffmpeg or put together byte by byte, and scan() runs the registered parser over one of them at a
 * given location. labelOf() reduces the result to its label, with an empty string for nothing
 * found, which is what the tables compare. The last tests build their inputs so that only the
 * frame count or the location decides the outcome.
 */
#include "parsers/AudioOnlyParser.h"
#include "platform/movie/Movie.h"
#include "table/BuiltInParsers.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/ParserTestHost.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Each rule is tried on both sides of its limits: a refused row mostly differs from an accepted
// one in a single field, so a failure points at the bits concerned.
TEST(AudioOnlyBits, FrameHeadersAndThresholds)
{
    const struct {
        quint32 w, next;
        bool lossless;
    } lossless[] = {
        {0x00000000, 0x00130000, true},   // mono element
        {0x20000000, 0x00130000, true},   // stereo element
        {0x20000004, 0x00130000, true},
        {0x00000004, 0x06131800, true},   // the free bits of weight and order set
        {0x20000400, 0x00130000, false},  // extra bytes of 24-bit samples
        {0x20000001, 0x00130000, false},
        {0x40000000, 0x00130000, false},  // neither mono nor stereo
        {0x20000000, 0x000F0C01, false},  // another quantisation
        {0x20000000, 0x00130010, false},
        {0x20000000, 0x01130000, false},
    };
    for (const auto& c : lossless)
        EXPECT_EQ(AudioOnlyParser::startsLosslessFrame(c.w, c.next), c.lossless) << std::hex << c.w << " " << c.next;

    // Runs through all 256 byte values, so a rule that lets a fifth value through fails as surely
    // as one that loses one of the four.
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(AudioOnlyParser::mayStartAACBlock(quint8(b)), b == 0x00 || b == 0x01 || b == 0x20 || b == 0x21) << b;

    // In a window of 100000 bytes a run of 90000 is just too short and 90001 is enough. Flag 1
    // does no harm, while 2 or 4 refuses even a run that fills the window.
    const struct {
        qint32 blockLength, flags;
        bool pcm;
    } pcm[] = {{90001, 0, true}, {90000, 0, false}, {100000, 1, true}, {100000, 2, false}, {100000, 4, false},
               {100000, 6, false}, {0, 0, false}};
    for (const auto& c : pcm) {
        PCMInfo info;
        info.blockLength = c.blockLength;
        info.flags = c.flags;
        EXPECT_EQ(AudioOnlyParser::isLinearPCM(info, 100000), c.pcm) << c.blockLength << " " << c.flags;
    }
}

class AudioOnly : public ::testing::Test {
protected:
    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString p = dir_.filePath(name);
        EXPECT_TRUE(writeTestFile(p, bytes));
        return p;
    }
    // The options for two channels follow the source and precede the output path, so every
    // recording is stereo. The extension in the name makes ffmpeg choose the container.
    QString record(const QString& name, const QStringList& source, const QStringList& codec)
    {
        const QString p = dir_.filePath(name);
        EXPECT_TRUE(fixtures::ffmpeg(source + QStringList{QStringLiteral("-ac"), QStringLiteral("2")} + codec + QStringList{p}));
        return p;
    }
    static QStringList tone(int seconds)
    {
        return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("sine=frequency=440:sample_rate=48000"), QStringLiteral("-t"), QString::number(seconds)};
    }
    // The fixed seed gives the same bytes on every run. Only whole 32-bit words are filled, so up
    // to three bytes at the end stay zero when n is no multiple of 4.
    static QByteArray randomBytes(qsizetype n)
    {
        QByteArray b(n, '\0');
        QRandomGenerator rng(11);
        rng.fillRange(reinterpret_cast<quint32*>(b.data()), n / 4);
        return b;
    }
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Every scan gets a new host, so neither hints nor noted PCM runs carry over from the one
    // before. The hint has to be in place before the parser scans, and the host stays in host_ so
    // that a test can still look at it afterwards.
    QVariantMap scan(const QString& damaged, float location, const QString& hint = {})
    {
        host_ = std::make_unique<parsertest::Host>();
        host_->brokenPath = damaged;
        if (!hint.isEmpty())
            host_->addHintToFindings(hint, {});
        parserRegistry::addBuiltIns();
        return parserRegistry::create(QStringLiteral("AudioOnly"), host_.get())->scanTestAllSizes(location, false);
    }
    static QString labelOf(const QVariantMap& r)
    {
        return r.value(ParsedStatus).toInt() >= 1 ? r.value(ParsedDescription).toString() : QString();
    }

    QTemporaryDir dir_;
    std::unique_ptr<parsertest::Host> host_;
};

TEST_F(AudioOnly, EachKindOfSoundIsNamed)
{
    // Noise for the Apple Lossless row. That row asks for 16-bit samples, which matters because
    // startsLosslessFrame refuses the extra bytes of 24-bit ones.
    const QStringList noise{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                            QStringLiteral("anoisesrc=color=white:amplitude=0.2:sample_rate=48000"),
                            QStringLiteral("-af"), QStringLiteral("lowpass=f=16000:p=1"), QStringLiteral("-t"),
                            QStringLiteral("6")};
    // The rows are evaluated from top to bottom, and short.wav depends on it: the first row must
    // have written pcm.wav before it is read back and cut to 60000 bytes.
    const struct {
        QString path;
        const char* label;
    } cases[] = {
        {record(QStringLiteral("pcm.wav"), tone(4), {QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")}),
         "Media: Linear PCM audio"},
        {record(QStringLiteral("pcm.aiff"), tone(4), {QStringLiteral("-c:a"), QStringLiteral("pcm_s16be")}),
         "Media: Linear PCM audio"},
        {record(QStringLiteral("aac.m4a"), tone(30), {QStringLiteral("-c:a"), QStringLiteral("aac")}),
         "Media: AAC audio"},
        {record(QStringLiteral("alac.m4a"), noise,
                {QStringLiteral("-c:a"), QStringLiteral("alac"), QStringLiteral("-sample_fmt"), QStringLiteral("s16p"),
                 QStringLiteral("-min_prediction_order"), QStringLiteral("4"), QStringLiteral("-max_prediction_order"),
                 QStringLiteral("4")}),
         "Media: Apple Lossless audio"},
        // A window shorter than the probe's 100000 bytes: the whole of a cut file.
        {file(QStringLiteral("short.wav"), read(dir_.filePath(QStringLiteral("pcm.wav"))).left(60000)),
         "Media: Linear PCM audio"},
        {file(QStringLiteral("zeros.bin"), QByteArray(1 << 20, '\0')), ""},  // silence is no PCM
        {file(QStringLiteral("random.bin"), randomBytes(1 << 20)), ""},
        {file(QStringLiteral("empty.bin"), QByteArray()), ""},
    };
    for (const auto& c : cases) {
        const QVariantMap r = scan(c.path, 50);
        EXPECT_EQ(labelOf(r), QLatin1String(c.label)) << c.path.toStdString();
        // The probe's window is no run between frames, whatever its length.
        EXPECT_TRUE(host_->pcmInfos.isEmpty()) << c.path.toStdString();
        if (r.value(ParsedStatus).toInt() >= 1) {
            // Status 2 with no picture: the label and nothing after it.
            EXPECT_EQ(r.value(ParsedStatus).toInt(), int(MediaWithPreview));
            // A QVariantMap returns its keys sorted, so the expected list must be in sorted order
            // too. Comparing the whole list also catches an extra key, such as a size or an image.
            EXPECT_EQ(r.keys(), (QStringList{ParsedDescription, ParsedStatus}));
        }
    }
}

TEST_F(AudioOnly, ACanonCamerasFileIsNeverSoundAlone)
{
    const QString wav = record(QStringLiteral("pcm.wav"), tone(4), {QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")});
    // The control: without a hint the same file is recognised, so the empty labels below can only
    // come from the hint.
    EXPECT_EQ(labelOf(scan(wav, 50)), QStringLiteral("Media: Linear PCM audio"));
    for (const char* hint : {"Canon", "Canon EOS"})
        EXPECT_EQ(labelOf(scan(wav, 50, QLatin1String(hint))), QString()) << hint;
}

// More than 5 lossless frame headers, more than 100 AAC blocks, in a window of
// bytes that are neither (0xFF: silence to the PCM check, no block start).
TEST_F(AudioOnly, KindsNeedMoreThanTheirThresholdOfFrames)
{
    const QString m4a = record(QStringLiteral("aac.m4a"), tone(10), {QStringLiteral("-c:a"), QStringLiteral("aac")});
    // The movie's sample table gives the place of each AAC block, so real blocks can be cut out of
    // the file without parsing the stream here.
    const auto movie = movie::Movie::open(QFile::encodeName(m4a).toStdString());
    const movie::Track* sound = movie ? movie->indTrackType(1, movie::fourcc("soun")) : nullptr;
    ASSERT_NE(sound, nullptr);
    const QByteArray bytes = read(m4a);
    // A block of the stream in which only its start passes the AAC check, so that
    // each copy counts once.
    QByteArray block;
    // Samples are numbered from 1, and the loop ends with the first block that fits.
    for (std::uint32_t n = 1; n <= sound->samples().sampleCount() && block.isEmpty(); ++n) {
        const QByteArray candidate =
            bytes.mid(qsizetype(*sound->samples().sampleOffset(n)), qsizetype(*sound->samples().sampleSize(n)));
        // The block lies at offset 7 with 0xFF on both sides, the same surroundings its copies get
        // in the windows below.
        const QByteArray padded = QByteArray(7, '\xff') + candidate + QByteArray(1100, '\xff');
        const QString alone = file(QStringLiteral("block.bin"), padded);
        host_ = std::make_unique<parsertest::Host>();
        host_->brokenPath = alone;
        // The reader points to the host, so it is made after the host is replaced and goes away at
        // the end of each round, before the next replacement.
        VideoParser reader(host_.get());
        QList<int> passes;
        // Tries each position up to the end of the block. The padding behind it needs no try,
        // since 0xFF is no block start; the cheap byte test also spares most positions the check
        // in the file.
        for (int p = 0; p < 7 + candidate.size(); ++p)
            if (AudioOnlyParser::mayStartAACBlock(quint8(padded.at(p)))
                && reader.confirmAACinFile(reader.brokenFileDescriptor(), quint64(p), false))
                passes << p;
        // Only a block whose one pass is its own start will do: a second pass inside it would make
        // 100 copies count as more. A size below 900 leaves over 80 bytes of 0xFF between copies
        // that are 980 apart.
        if (passes == QList<int>{7} && candidate.size() < 900)
            block = candidate;
    }
    ASSERT_FALSE(block.isEmpty()) << "no block of the stream counts once";

    const struct {
        QByteArray frame;
        int stride, copies;
        const char* label;
    } cases[] = {
        {QByteArray::fromHex("2000000000130000"), 4000, 5, ""},
        {QByteArray::fromHex("2000000000130000"), 4000, 6, "Media: Apple Lossless audio"},
        {block, 980, 100, ""},
        {block, 980, 101, "Media: AAC audio"},
    };
    for (const auto& c : cases) {
        QByteArray window(100000, '\xff');
        // As many bytes are replaced as are put in, so the window keeps its 100000 bytes. The last
        // of 101 AAC copies starts at 100 * 980 + 7 = 98007 and, being shorter than 900 bytes,
        // still ends inside.
        for (int k = 0; k < c.copies; ++k)
            window.replace(k * c.stride + 7, c.frame.size(), c.frame);
        EXPECT_EQ(labelOf(scan(file(QStringLiteral("w.bin"), window), 0)), QLatin1String(c.label))
            << c.copies << " copies of " << c.frame.left(4).toHex().toStdString();
    }
}

// The window follows the location: sound only in the second half is found there only.
TEST_F(AudioOnly, EachLocationScansItsOwnWindow)
{
    const QByteArray pcm = read(record(QStringLiteral("pcm.wav"), tone(6), {QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")}));
    // The random part is as long as the recording, so the sound begins exactly at half of the
    // file: locations 0 and 25 must miss it, 60 and above must find it.
    const QString damaged = file(QStringLiteral("half.bin"), randomBytes(pcm.size()) + pcm);
    const struct {
        float location;
        bool found;
    } cases[] = {{0, false}, {25, false}, {60, true}, {90, true}, {100, true}};
    for (const auto& c : cases)
        EXPECT_EQ(!labelOf(scan(damaged, c.location)).isEmpty(), c.found) << c.location;
}

}  // namespace
