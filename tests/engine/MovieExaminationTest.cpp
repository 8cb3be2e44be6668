/*
 * Checks what the analyzer reads out of movies, whole and damaged. Test files come from ffmpeg,
 * from the program's own movie writer or from hand-laid bytes, and the fixture supplies an
 * Analyzer for each. Movies meant to open go through analyzeMovieWithPath and are judged by their
 * table rows and by the controller's goodFile. Damaged ones go through
 * performExtremitiesInspection and are judged by the code, size and stsd box it recovers, and by
 * the synthGood.mov left in the repair folder. The template test fixes the offsets (880 for stsd,
 * 2597 for what follows) that the synthetic movie is later checked against.
 */
#include "tests/common/AnalyzerStage.h"
#include "tests/engine/EngineFixture.h"

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Resources.h"
#include "platform/movie/Movie.h"
#include "tests/common/MediaFixtures.h"

#include <QRegularExpression>
#include <QtEndian>

namespace {

// A file that can't be opened gives the same empty array as an empty file, so the tests check the
// size before they read at fixed offsets.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Box sizes are stored big-endian. Nothing is checked here: the caller must know that four bytes
// exist from `at` on.
quint32 be32(const QByteArray& b, qsizetype at)
{
    return qFromBigEndian<quint32>(b.constData() + at);
}

// Puts one row on each line for the failure messages of expectRows, where a wrong shape is easier
// to read as a whole table.
QString show(const TableRows& rows)
{
    QStringList lines;
    for (const QStringList& row : rows)
        lines << row.join(QLatin1String(" | "));
    return lines.join(QLatin1Char('\n'));
}

// Each cell of each row must match its pattern, and the shapes must agree.
void expectRows(const TableRows& rows, const QList<QStringList>& patterns)
{
    // The shape is asserted first because the loops index `patterns` with the rows' own indices. A
    // fatal failure leaves this helper only; the calling test goes on.
    ASSERT_EQ(rows.size(), patterns.size()) << show(rows).toStdString();
    for (qsizetype r = 0; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), patterns[r].size()) << show(rows).toStdString();
        // The anchors make a cell match as a whole. They are simply glued on, so a pattern with
        // alternatives needs its own group, and dots or parentheses meant literally must be
        // escaped.
        for (qsizetype c = 0; c < rows[r].size(); ++c)
            EXPECT_TRUE(QRegularExpression(QLatin1Char('^') + patterns[r][c] + QLatin1Char('$'))
                            .match(rows[r][c])
                            .hasMatch())
                << rows[r][c].toStdString() << " !~ " << patterns[r][c].toStdString();
    }
}

// Input arguments for a source that ffmpeg generates itself, so the tests need no media files of
// their own.
QStringList lavfi(const QString& source)
{
    return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), source};
}

// At 25 frames a second, 0.4 s gives 10 frames.
const QStringList kSmallVideo = lavfi(QStringLiteral("testsrc=s=64x48:r=25:d=0.4"));
// The sine source is mono; -ac 2 makes the two channels that the rows expect as Stereo.
const QStringList kStereo = lavfi(QStringLiteral("sine=d=0.4:sample_rate=48000")) + QStringList{QStringLiteral("-ac"), QStringLiteral("2")};
const QStringList kH264 = {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"),
                           QStringLiteral("yuv420p")};

// A movie of our own writer with one video track of a given code and size.
bool writeVideoMovie(const QString& path, const char (&code)[5], quint16 width, quint16 height)
{
    // The calls follow a fixed order: track, description, sample, insertMedia, finish. The &&
    // chain below stops at the first step that fails and returns false.
    std::unique_ptr<movie::MovieWriter> w = movie::MovieWriter::create(QFile::encodeName(path).toStdString());
    if (!w)
        return false;
    movie::TrackWriter* t = w->newTrack(movie::fourcc("vide"), 600, width, height);
    t->setSampleDescription(movie::SampleDescription::video(movie::fourcc(code), width, height));
    // Sixteen zero bytes stand for the picture. No decoder has to read them, since the tests using
    // this movie look at its description.
    const char frame[16] = {};
    return t->addSample(frame, sizeof frame, 20) && t->insertMedia() && w->finish();
}

}  // namespace

using MovieInspection = EngineTest;

// Follows the boxes from the outside in: stsd at 880, its one avc1 entry at 896, avcC inside that
// at 982, then a free box up to 2597. Each size must lead exactly to the next box, or a
// description written over this area would leave the movie unreadable.
TEST_F(MovieInspection, TemplateMovieHasItsDocumentedLayoutAndPlays)
{
    const QString templ = resources::pathForResource(QStringLiteral("generic"), QStringLiteral("mov"));
    ASSERT_FALSE(templ.isEmpty());
    const QByteArray m = readAll(templ);
    // QByteArray::mid copes with an array that is too short, but be32 does not.
    ASSERT_GT(m.size(), 2597);
    // A box starts with its size and has its type four bytes later, hence 880 here and 884 for the
    // name.
    const quint32 stsd = be32(m, 880);
    EXPECT_EQ(m.mid(884, 4), "stsd");
    EXPECT_EQ(be32(m, 888 + 4), 1u);  // one description
    // Size, type, version with flags, and entry count take 4 bytes each, so the entry starts 16
    // bytes into the box and fills the rest of it.
    EXPECT_EQ(be32(m, 896), stsd - 16);
    EXPECT_EQ(m.mid(900, 4), "avc1");
    // The fixed part of a video entry is 86 bytes long with its header: 896 + 86 = 982. The avcC
    // box takes what remains.
    EXPECT_EQ(be32(m, 982), stsd - 16 - 86);
    EXPECT_EQ(m.mid(986, 4), "avcC");
    // The sequence parameter set's length, where the patch writes it.
    EXPECT_EQ(quint8(m[998]) & 0x1f, 7);
    // Description and filler share 1717 bytes. A stsd of 100 bytes leaves a free box of 1617, and
    // both together end at 880 + 1717 = 2597 whatever the split.
    EXPECT_EQ(be32(m, 880 + stsd), 1717 - stsd);
    EXPECT_EQ(m.mid(880 + stsd + 4, 4), "free");
    // Past the rewritable area the sample table goes on.
    EXPECT_EQ(m.mid(2597 + 4, 4), "stts");

    // With -count_frames ffprobe decodes the stream, so the number is that of frames really read,
    // not one copied from the header.
    const auto frames = Subprocess::captureOutput(
        QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                                    QStringLiteral("-show_entries"), QStringLiteral("stream=nb_read_frames"),
                                    QStringLiteral("-of"), QStringLiteral("csv=p=0"), templ});
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->trimmed(), "5");
}

TEST_F(MovieInspection, RowsOfMoviesThatOpen)
{
    const QStringList prores = {QStringLiteral("-c:v"), QStringLiteral("prores"), QStringLiteral("-profile:v"),
                                QStringLiteral("2"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv422p10le")};
    struct Case {
        // The extension also tells ffmpeg which container to write.
        const char* name;
        QStringList arguments;
        // Regular expressions, one per cell. In a video row the third cell is a frame's duration
        // over the time scale: 512/12800 is 1/25 s.
        QList<QStringList> rows;
        // Whether the movie should become the controller's goodFile; one with sound alone must
        // leave it empty.
        bool video;
    };
    // Accepts whatever fraction the ProRes movie is written with.
    const QString rate = QStringLiteral("\\d+/\\d+");
    const Case cases[] = {
        {"avc-aac.mp4", kSmallVideo + kStereo + kH264 + QStringList{QStringLiteral("-c:a"), QStringLiteral("aac")},
         {{"Video", "H\\.264, 64 x 48, Millions 'avc1'", "512/12800"},
          {"Audio", "AAC, Stereo \\(L R\\), 48\\.000 kHz"}},
         true},
        {"avc-pcm.mov", kSmallVideo + kStereo + kH264 + QStringList{QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")},
         {{"Video", "H\\.264, 64 x 48, Millions 'avc1'", "512/12800"},
          {"Audio", "16-bit Integer \\(Little Endian\\), Stereo, 48\\.000 kHz", "\\d+each"}},
         true},
        {"prores.mov", kSmallVideo + prores, {{"Video", "Apple ProRes 422, 64 x 48, .* 'apcn'", rate}}, true},
        {"dv.mov",
         lavfi(QStringLiteral("testsrc=s=720x576:r=25:d=0.12")) +
             QStringList{QStringLiteral("-c:v"), QStringLiteral("dvvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")},
         {{"Video", "DV - PAL, 720 x 576, Millions 'dvcp'", "512/12800"}},
         true},
        {"timecode.mov", kSmallVideo + kH264 + QStringList{QStringLiteral("-timecode"), QStringLiteral("01:00:00:00")},
         {{"Video", "H\\.264, 64 x 48, Millions 'avc1'", "512/12800"}, {"TimeCode", ""}},
         true},
        {"sound.m4a", kStereo + QStringList{QStringLiteral("-c:a"), QStringLiteral("aac")},
         {{"Audio", "AAC, Stereo \\(L R\\), 48\\.000 kHz"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString movie = path(QString::fromLatin1(c.name));
        ASSERT_TRUE(fixtures::ffmpeg(c.arguments + QStringList{movie}));
        Analyzer& a = analyzerFor(movie);
        expectRows(a.analyzeMovieWithPath(movie), c.rows);
        EXPECT_TRUE(a.opensInQT());
        // The sound-only case comes last and expects an empty string, so a goodFile set by an
        // earlier case must not carry over to it.
        EXPECT_EQ(controller_->goodFile(), c.video ? movie : QString());
    }
}

TEST_F(MovieInspection, NoRowsForFilesThatDoNotOpen)
{
    const QString junk = path("junk.mov");
    // Read as a box header, these bytes claim a size of 0x6b6b6b6b, far more than the 5000 bytes
    // there are.
    ASSERT_TRUE(writeTestFile(junk, QByteArray(5000, 'k')));
    Analyzer& a = analyzerFor(junk);
    // The flag is set beforehand, so that finding it false afterwards proves the analysis cleared
    // it and not merely that it began that way.
    AnalyzerStage(a).opensInQT(true);
    EXPECT_TRUE(a.analyzeMovieWithPath(junk).isEmpty());
    EXPECT_FALSE(a.opensInQT());
    EXPECT_TRUE(controller_->goodFile().isEmpty());
}

// The code zzzz belongs to no known codec, which leaves the size to decide: 640 x 480 still gets a
// plain row, while a width of 5000 or a height of 2561 gives no row and an error in the log.
TEST_F(MovieInspection, TrackThatNoCodecSummarises)
{
    struct Case {
        quint16 width, height;
        QList<QStringList> rows;
        // Text the log must contain; when empty, the log must not mention an error at all.
        const char* printed;
    };
    const Case cases[] = {
        {640, 480, {{"Video", "zzzz, 640 x 480, Millions\n"}}, ""},
        {5000, 100, {}, "Error 23433, visual track 1\n"},
        {640, 2561, {}, "Error 23433, visual track 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const QString movie = path(QStringLiteral("unknown.mov"));
        ASSERT_TRUE(writeVideoMovie(movie, "zzzz", c.width, c.height));
        Analyzer& a = analyzerFor(movie);
        // The condition goes to the log channel (standard error), never to standard output.
        testing::internal::CaptureStdout();
        // Both captures have to be ended before expectRows runs, or its failure messages would be
        // swallowed with the output.
        testing::internal::CaptureStderr();
        const TableRows rows = a.analyzeMovieWithPath(movie);
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        if (*c.printed)
            EXPECT_NE(logged.find(c.printed), std::string::npos) << logged;
        else
            EXPECT_EQ(logged.find("Error"), std::string::npos) << logged;
        expectRows(rows, c.rows);
    }
}

// Two equal sound tracks show that the block size is a sum and not the value of one track.
TEST_F(MovieInspection, AudioBlockSizeIsCountedOverTheSoundTracks)
{
    const QString movie = path("two-tracks.mov");
    {
        // The writer lives in a scope of its own and is destroyed before the analyzer opens the
        // file.
        std::unique_ptr<movie::MovieWriter> w = movie::MovieWriter::create(QFile::encodeName(movie).toStdString());
        ASSERT_TRUE(w);
        // A sample of 16-bit stereo takes 4 bytes, so this holds 256 of them.
        const QByteArray block(256 * 4, '\x11');
        for (int track = 0; track < 2; ++track) {
            movie::TrackWriter* t = w->newTrack(movie::fourcc("soun"), 48000, 0, 0, 1.0);
            t->setSampleDescription(movie::SampleDescription::sound(movie::fourcc("sowt"), 2, 16, 48000));
            ASSERT_TRUE(t->addSample(block.constData(), block.size(), 1, nullptr, 256));
            ASSERT_TRUE(t->insertMedia());
        }
        ASSERT_TRUE(w->finish());
    }
    Analyzer& a = analyzerFor(movie);
    const QString pcm = QStringLiteral("16-bit Integer \\(Little Endian\\), Stereo, 48\\.000 kHz");
    // 256 samples x 2 bytes x 2 channels per track: only the last row carries the total.
    expectRows(a.analyzeMovieWithPath(movie), {{"Audio", pcm}, {"Audio", pcm, "2048each"}});
    EXPECT_TRUE(controller_->goodFile().isEmpty());
}

// Wipes the first 100,000 bytes of a recording and expects the description to be found near its
// end, then placed in a copy of the template movie.
TEST_F(MovieInspection, ExtremitiesOfAFileWhoseHeadIsGone)
{
    const QString intact = path("intact.mp4");
    // Key frames only, so that the recording passes the 100,000 bytes of the head.
    ASSERT_TRUE(fixtures::ffmpeg(lavfi(QStringLiteral("testsrc2=s=320x240:r=25:d=1")) + kH264 +
                                 QStringList{QStringLiteral("-g"), QStringLiteral("1"), intact}));
    QByteArray bytes = readAll(intact);
    ASSERT_GT(bytes.size(), 100000);
    // The name is searched from the end because ffmpeg writes the movie header after the media
    // data, where the same four letters could occur by chance. The box itself starts 4 bytes
    // earlier, at its size.
    const qsizetype stsdAt = bytes.lastIndexOf("stsd") - 4;
    // Copied before the damage, to be compared with what the analyzer recovers.
    const QByteArray stsd = bytes.mid(stsdAt, be32(bytes, stsdAt));
    bytes.replace(0, 100000, QByteArray(100000, '\0'));  // the header of the recording is lost
    const QString damaged = path("damaged.mp4");
    ASSERT_TRUE(writeTestFile(damaged, bytes));

    Analyzer& a = analyzerFor(damaged);
    EXPECT_TRUE(a.performExtremitiesInspection());
    EXPECT_EQ(a.fileSize(), quint64(bytes.size()));
    EXPECT_EQ(movie::fourccText(a.fourcc()), "avc1");
    EXPECT_EQ(a.guessSize(), QSizeF(320, 240));
    EXPECT_EQ(a.stsdAtom(), stsd);
    const QString synth = fsutil::join(controller_->repairFolder(), QStringLiteral("synthGood.mov"));
    const QByteArray synthBytes = readAll(synth);
    ASSERT_FALSE(synthBytes.isEmpty());
    // The recovered box replaces the template's at 880, and the filler after it is resized so that
    // the rest of the sample table stays at 2597.
    EXPECT_EQ(synthBytes.mid(880, stsd.size()), stsd);
    EXPECT_EQ(be32(synthBytes, 880 + stsd.size()), quint32(1717 - stsd.size()));
    const Record finding = a.findingWithName(QStringLiteral("Video track definition"));
    ASSERT_TRUE(finding);
    EXPECT_TRUE(finding.string(FindingTemplateKey).contains(QLatin1String("H.264, 320 x 240, Millions 'avc1'")));
    EXPECT_TRUE(a.vTrack());
    // The synthetic movie is the reference for the parsers.
    EXPECT_EQ(controller_->goodFile(), synth);
}

// An AVI has no stsd box: its code and size come from the stream header, and there is nothing to
// build a synthetic movie from. The two mp4v movies differ in size alone, which decides whether
// the description is kept.
TEST_F(MovieInspection, VideoStreamHeaderOfAnAviAndSizeRules)
{
    struct Case {
        const char* name;
        QStringList arguments;
        const char* fourcc;
        QSizeF size;
        // Answers for two things at once: a non-null stsdAtom and a synthGood.mov in the repair
        // folder.
        bool keepsDescription;
    };
    const QStringList mpeg4 = {QStringLiteral("-c:v"), QStringLiteral("mpeg4")};
    const Case cases[] = {
        {"clip.avi", lavfi(QStringLiteral("testsrc=s=176x144:r=25:d=0.2")) + mpeg4, "FMP4", {176, 144}, false},
        {"sd.mov", lavfi(QStringLiteral("testsrc=s=640x480:r=25:d=0.2")) + mpeg4, "mp4v", {640, 480}, true},
        // Large MPEG-4 Visual descriptions are not trusted as references.
        {"hd.mov", lavfi(QStringLiteral("testsrc=s=1280x720:r=25:d=0.08")) + mpeg4, "mp4v", {1280, 720}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(QString::fromLatin1(c.name));
        ASSERT_TRUE(fixtures::ffmpeg(c.arguments + QStringList{file}));
        Analyzer& a = analyzerFor(file);
        EXPECT_TRUE(a.performExtremitiesInspection());
        EXPECT_EQ(movie::fourccText(a.fourcc()), c.fourcc);
        EXPECT_EQ(a.guessSize(), c.size);
        EXPECT_EQ(!a.stsdAtom().isNull(), c.keepsDescription);
        EXPECT_EQ(fsutil::exists(fsutil::join(controller_->repairFolder(), QStringLiteral("synthGood.mov"))),
                  c.keepsDescription);
    }
}

// Each crafted file holds a single stsd box that is sound or breaks one rule, so a case that fails
// points at the rule concerned.
TEST_F(MovieInspection, DescriptionBoxesAreTakenOnlyWhole)
{
    // A video description box of `size` bytes claiming `width` x 480, at offset 20.
    auto file = [](quint32 size, quint16 width, int length) {
        QByteArray b(length, '\x55');
        // At least 70 bytes are reserved whatever size is claimed, since the width and height are
        // written at 48 to 51 even for the box that claims 7.
        QByteArray box(std::max<int>(size, 70), '\0');
        qToBigEndian<quint32>(size, box.data());
        memcpy(box.data() + 4, "stsd", 4);
        // Offset 20 is the entry's code: 16 bytes of box fields, then the entry's own size, left
        // at zero.
        memcpy(box.data() + 20, "zzzz", 4);
        qToBigEndian<quint16>(width, box.data() + 48);
        qToBigEndian<quint16>(480, box.data() + 50);
        // The box is cut where the file ends, so the length stays as asked. With 68 bytes, 48 of
        // the box fit and the file stops just before the width.
        b.replace(20, std::min<qsizetype>(box.size(), length - 20), box.left(length - 20));
        return b;
    };
    struct Case {
        const char* what;
        QByteArray bytes;
        bool found;
        // Differs from `found` for the box of 1800 bytes: it is read, but exceeds the 1717 bytes
        // the template can give up.
        bool synthetic;
    };
    const Case cases[] = {
        {"a whole box", file(100, 640, 4000), true, true},
        {"too long for the template", file(1800, 640, 4000), true, false},
        {"shorter than its header", file(7, 640, 4000), false, false},
        {"longer than the file", file(5000, 640, 4000), false, false},
        {"zero width", file(100, 0, 4000), false, false},
        {"wider than any frame", file(100, 4097, 4000), false, false},
        {"a file of 68 bytes", file(40, 640, 68), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString damaged = path(QStringLiteral("crafted.mov"));
        ASSERT_TRUE(writeTestFile(damaged, c.bytes));
        Analyzer& a = analyzerFor(damaged);
        // The cases share one file name, so a synthGood.mov from an earlier case could otherwise
        // answer for this one.
        QFile::remove(fsutil::join(controller_->repairFolder(), QStringLiteral("synthGood.mov")));
        // Finding no description is not a failure of the inspection, which returns true in each of
        // these cases.
        EXPECT_TRUE(a.performExtremitiesInspection());
        EXPECT_EQ(a.fourcc() != 0, c.found);
        EXPECT_EQ(a.guessSize().width() != 0, c.found);
        EXPECT_EQ(fsutil::exists(fsutil::join(controller_->repairFolder(), QStringLiteral("synthGood.mov"))),
                  c.synthetic);
    }
}

// A card that claims more room than it has makes its data wrap round. The inspection must report
// such repetition, and stay silent for noise and for files too small to judge.
TEST_F(MovieInspection, CounterfeitCardPattern)
{
    // Data that comes back every `period` bytes from `from` on, each 16-byte run
    // differing from the next one.
    auto wrapping = [](qint64 size, qint64 from, qint64 period) {
        QByteArray b(size, '\0');
        // A fixed seed gives the same noise on each run, and unsigned arithmetic wraps without
        // undefined behaviour.
        quint32 noise = 12345;
        for (qint64 i = 0; i < size; ++i) {
            noise = noise * 1103515245 + 12345;
            // The noise uses bits 16 and up because the low bits of such a generator repeat
            // quickly. In the wrapping part a byte is the number of its 16-byte run, cut to one
            // byte: offsets 0 to 15 give 0, 16 to 31 give 1.
            b[i] = i < from ? char(noise >> 16) : char(((i - from) % period) / 16);
        }
        return b;
    };
    struct Case {
        const char* what;
        QByteArray bytes;
        bool counterfeit;
    };
    // In the second case 8,000,000 bytes follow the noise, almost four periods of 2 MiB. In the
    // last one `from` equals the size, so no byte reaches the wrapping part and the period of 1
    // has no effect.
    const Case cases[] = {
        {"head repeats every 64 KiB", wrapping(3000000, 0, 65536), true},
        {"tail repeats every 2 MiB", wrapping(9000000, 1000000, 2097152), true},
        {"too small to be tested", wrapping(2000000, 0, 65536), false},
        {"no repetition", wrapping(3000000, 3000000, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString damaged = path(QStringLiteral("card.mov"));
        ASSERT_TRUE(writeTestFile(damaged, c.bytes));
        Analyzer& a = analyzerFor(damaged);
        // The result is inverted: the inspection returns false when it recognises the pattern.
        EXPECT_EQ(a.performExtremitiesInspection(), !c.counterfeit);
        EXPECT_EQ(bool(a.findingWithName(QStringLiteral("Counterfeit SDHC Card"))), c.counterfeit);
        EXPECT_EQ(a.hasHint(QStringLiteral("Counterfeit")), c.counterfeit);
    }
}
