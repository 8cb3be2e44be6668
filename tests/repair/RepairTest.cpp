// The repair kit run as it runs for users: a program of its own on recordings that
// ffmpeg makes here (x264 with its defaults, B-pictures and a key picture every 250,
// AAC) and then damages. What a repaired movie holds is judged by ffmpeg: every
// picture decodes to one of the original's pictures, without a single error, and as
// many come back as the kept bytes hold.
#include "tests/repair/ProgramRun.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

using repairtest::errorLines;
using repairtest::expectFaithful;
using repairtest::Outcome;
using repairtest::pictureHashes;
using repairtest::run;
using repairtest::sha256;
using repairtest::VideoPacket;
using repairtest::videoPackets;

Outcome repairkit(const QStringList& args)
{
    return run(QStringLiteral(REPAIRKIT_PROGRAM), args);
}

class RepairTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new QTemporaryDir();
        // Made once for all the tests (each runs in a process of its own), under a
        // name of their own first, so that tests starting together never see a part.
        QDir().mkpath(QStringLiteral(REPAIR_FIXTURES));
        auto encode = [](const QString& name, const QString& source, const QStringList& video) {
            if (QFileInfo::exists(fixture(name)))
                return;
            const QString partial = path(name);
            QStringList args{"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-f", "lavfi", "-i",
                             "sine=f=440:r=48000", "-t", "12"};
            args << video << QStringList{"-c:a", "aac", "-pix_fmt", "yuv420p", partial};
            ASSERT_EQ(run(QStringLiteral("ffmpeg"), args).exitCode, 0) << name.toStdString();
            ASSERT_EQ(std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(fixture(name)).constData()), 0);
        };
        encode("original.mov", "testsrc2=s=320x240:r=25", {"-c:v", "libx264"});
        encode("good.mov", "mandelbrot=s=320x240:r=25", {"-c:v", "libx264"});
        encode("slices.mov", "testsrc2=s=320x240:r=25", {"-c:v", "libx264", "-x264-params", "slices=4"});
        encode("slices-good.mov", "mandelbrot=s=320x240:r=25", {"-c:v", "libx264", "-x264-params", "slices=4"});
        encode("other.mov", "testsrc2=s=640x480:r=25", {"-c:v", "libx264", "-profile:v", "baseline"});
    }
    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }
    // A scratch file of this test, and a recording made for all of them.
    static QString path(const QString& name) { return folder_->filePath(name); }
    static QString fixture(const QString& name) { return QDir(QStringLiteral(REPAIR_FIXTURES)).filePath(name); }

    // A copy of `name` with its bytes from `at` on cut off, or `length` of them there
    // replaced by `fill` (0: pseudo-random bytes).
    static QString damaged(const QString& name, const QString& copy, qint64 at, qint64 length = -1, int fill = -1)
    {
        QFile in(fixture(name));
        EXPECT_TRUE(in.open(QIODevice::ReadOnly));
        QByteArray bytes = in.readAll();
        if (length < 0) {
            bytes.truncate(at);
        } else {
            quint32 x = 12345;
            for (qint64 i = at; i < at + length && i < bytes.size(); ++i) {
                x = x * 1103515245u + 12345u;
                bytes[i] = char(fill >= 0 ? fill : int(x >> 24));
            }
        }
        QFile out(path(copy));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        return path(copy);
    }

    static QTemporaryDir* folder_;
};

QTemporaryDir* RepairTest::folder_ = nullptr;

TEST_F(RepairTest, CutRecordingsComeBackAsFarAsTheirBytesGo)
{
    struct Case {
        const char* original;
        const char* good;
        double keep;
    } cases[] = {
        {"original.mov", "good.mov", 0.6},
        {"original.mov", "good.mov", 0.13},
        {"slices.mov", "slices-good.mov", 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.original) + " cut at " + std::to_string(c.keep));
        const qint64 size = QFileInfo(fixture(c.original)).size();
        const qint64 at = qint64(double(size) * c.keep);
        const QString cut = damaged(c.original, QStringLiteral("cut.mov"), at);
        int whole = 0;
        for (const VideoPacket& p : videoPackets(fixture(c.original)))
            whole += p.pos + p.size <= at;
        const QString out = path(QStringLiteral("cut-repaired.mov"));
        const Outcome r = repairkit({"--good", fixture(c.good), "-o", out, cut});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        // The last picture or two may wait for a reference that was cut off.
        expectFaithful(out, fixture(c.original), whole - 2, whole);
    }
}

TEST_F(RepairTest, PastDamageInTheMiddleTheWalkGoesOnFromTheNextKeyPicture)
{
    const std::vector<VideoPacket> packets = videoPackets(fixture("original.mov"));
    ASSERT_GT(packets.size(), 251u);
    ASSERT_TRUE(packets[250].key);
    // Damage from a third of the way in to before the second key picture.
    const qint64 from = packets[90].pos + 7, to = packets[240].pos;
    for (int fill : {-1, 0}) {
        SCOPED_TRACE(fill < 0 ? "garbage" : "zeros");
        const QString bad = damaged("original.mov", QStringLiteral("holed.mov"), from, to - from, fill);
        int intact = 0;
        bool resumed = false;
        for (const VideoPacket& p : packets) {
            resumed = resumed || (p.key && p.pos >= to);
            intact += p.pos + p.size <= from || resumed;
        }
        const QString out = path(QStringLiteral("holed-repaired.mov"));
        const Outcome r = repairkit({"--json", "--good", fixture("good.mov"), "-o", out, bad});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QJsonObject o = QJsonDocument::fromJson(r.out).object();
        ASSERT_EQ(o.value("damaged regions").toArray().size(), 1);
        const qint64 regionStart = qint64(o.value("damaged regions").toArray()[0].toObject().value("offset").toDouble());
        EXPECT_GE(regionStart, packets[89].pos);
        EXPECT_LE(regionStart, from + 1);
        // The picture the damage began in is lost with the damage.
        expectFaithful(out, fixture("original.mov"), intact - 2, intact);
        // Sound and pictures stay together: within a picture's time of each other.
        const QJsonArray tracks = o.value("tracks").toArray();
        ASSERT_EQ(tracks.size(), 2);
        EXPECT_NEAR(tracks[0].toObject().value("seconds").toDouble(), tracks[1].toObject().value("seconds").toDouble(),
                    0.04 + 0.022);
    }
}

// The sound packets of a movie's first sound track, as hashes, in decoding order.
QStringList soundHashes(const QString& movie)
{
    const Outcome r = run(QStringLiteral("ffmpeg"), {"-v", "error", "-i", movie, "-map", "0:a:0", "-c", "copy", "-f", "framemd5", "-"});
    QStringList hashes;
    for (const QByteArray& line : r.out.split('\n'))
        if (!line.startsWith('#') && line.count(',') >= 5)
            hashes << QString::fromLatin1(line.split(',').last().trimmed());
    return hashes;
}

// A copy of a movie with its header zeroed where it stands: the index is lost, every
// other byte kept.
QString indexZeroed(const QString& original, const QString& copy)
{
    QFile in(original);
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    QByteArray bytes = in.readAll();
    for (qint64 at = 0; at + 8 <= bytes.size();) {
        const auto be32 = [&](qint64 p) { return quint32(quint8(bytes[p])) << 24 | quint32(quint8(bytes[p + 1])) << 16 | quint32(quint8(bytes[p + 2])) << 8 | quint8(bytes[p + 3]); };
        qint64 size = be32(at);
        if (size == 1 && at + 16 <= bytes.size())
            size = qint64(be32(at + 8)) << 32 | be32(at + 12);
        if (size < 8 || at + size > bytes.size())
            break;
        if (bytes.mid(at + 4, 4) == "moov")
            bytes.replace(at, size, QByteArray(size, '\0'));
        at += size;
    }
    QFile out(copy);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    return copy;
}

// Real recordings with their index lost, each its own good file. A GoPro writes a
// sample of a description track between every two packets and a telemetry sample each
// second; an iPhone writes its first second of sound ahead of the pictures. The sound
// comes back, packet for packet the original's, and ends within a picture of the video.
TEST_F(RepairTest, SoundBetweenTelemetryAndAheadOfThePicturesComesBack)
{
    struct Case {
        const char* name;
        double frame;   // a picture's time, seconds
    } cases[] = {{"gopro_hero5_karma.mp4", 1 / 29.97}, {"iphone5_video.mov", 1 / 30.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString original = QStringLiteral(KESTROVA_REAL_SAMPLES "/") + QLatin1String(c.name);
        if (!QFileInfo::exists(original))
            GTEST_SKIP() << "no real recordings in " KESTROVA_REAL_SAMPLES;
        const QString bad = indexZeroed(original, path(QStringLiteral("no-index-") + QLatin1String(c.name)));
        const QString out = path(QStringLiteral("sound-") + QLatin1String(c.name));
        const Outcome r = repairkit({"--json", "--good", original, "-o", out, bad});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QStringList want = soundHashes(original), got = soundHashes(out);
        ASSERT_GT(want.size(), 40);
        EXPECT_GE(got.size(), want.size() - 1);
        EXPECT_LE(got.size(), want.size() + 1);
        // In order, the original's packets (a packet the original's edit leaves out may
        // come with them at the end).
        for (int i = 0; i < std::min(got.size(), want.size()); ++i)
            ASSERT_EQ(got[i], want[i]) << "sound packet " << i;
        const int pictures = int(videoPackets(original).size());
        expectFaithful(out, original, pictures, pictures);
        const QJsonArray tracks = QJsonDocument::fromJson(r.out).object().value("tracks").toArray();
        ASSERT_EQ(tracks.size(), 2);
        EXPECT_NEAR(tracks[0].toObject().value("seconds").toDouble(), tracks[1].toObject().value("seconds").toDouble(), c.frame);
        // The tracks left out are named, with why.
        if (QLatin1String(c.name).startsWith(QLatin1String("gopro"))) {
            EXPECT_TRUE(r.out.contains("stepped over by the good file's sizes")) << r.out.toStdString();
        }
    }
}

TEST_F(RepairTest, AGoodFileOfAnotherKindIsRefusedWithoutAMovie)
{
    const QString cut = damaged("original.mov", QStringLiteral("for-other.mov"), QFileInfo(fixture("original.mov")).size() / 2);
    const QString out = path(QStringLiteral("other-repaired.mov"));
    const Outcome r = repairkit({"--good", fixture("other.mov"), "-o", out, cut});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains("the good file does not match")) << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(out));
    EXPECT_TRUE(QDir(folder_->path()).entryList({"*.repairing"}, QDir::Hidden | QDir::Files).isEmpty());
}

TEST_F(RepairTest, AnOutputThatIsTheDamagedFileIsRefusedAndTheFileStaysAsItWas)
{
    const QString cut = damaged("original.mov", QStringLiteral("precious.mov"), QFileInfo(fixture("original.mov")).size() / 2);
    const QByteArray before = sha256(cut);
    ASSERT_FALSE(before.isEmpty());
    ASSERT_TRUE(QFile::link(cut, path(QStringLiteral("link-to-precious.mov"))));
    const QString hard = path(QStringLiteral("hard-link-to-precious.mov"));
    ASSERT_EQ(::link(QFile::encodeName(cut).constData(), QFile::encodeName(hard).constData()), 0);
    const QString viaDots = folder_->path() + QStringLiteral("/./../") + QFileInfo(folder_->path()).fileName()
        + QStringLiteral("/precious.mov");
    for (const QString& out : {cut, path(QStringLiteral("link-to-precious.mov")), hard, viaDots}) {
        SCOPED_TRACE(out.toStdString());
        const Outcome r = repairkit({"--good", fixture("good.mov"), "-o", out, cut});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.contains("is the damaged file itself")) << r.err.toStdString();
        EXPECT_EQ(sha256(cut), before);
    }
    // A real repair reads it and leaves it as it was too.
    ASSERT_EQ(repairkit({"--good", fixture("good.mov"), "-o", path("precious-repaired.mov"), cut}).exitCode, 0);
    EXPECT_EQ(sha256(cut), before);
}

TEST_F(RepairTest, TheSameInputsGiveTheSameBytes)
{
    const QString bad = damaged("slices.mov", QStringLiteral("twice.mov"), 200000, 30000, -1);
    const QString first = path(QStringLiteral("first.mov")), second = path(QStringLiteral("second.mov"));
    ASSERT_EQ(repairkit({"--good", fixture("slices-good.mov"), "-o", first, bad}).exitCode, 0);
    ASSERT_EQ(repairkit({"--good", fixture("slices-good.mov"), "-o", second, bad}).exitCode, 0);
    EXPECT_EQ(sha256(first), sha256(second));
    EXPECT_GT(QFileInfo(first).size(), 100000);
}

TEST_F(RepairTest, TheCommandLineRunsTheKitForEachFile)
{
    const qint64 size = QFileInfo(fixture("original.mov")).size();
    const QString a = damaged("original.mov", QStringLiteral("one.mov"), size / 2);
    const QString b = damaged("original.mov", QStringLiteral("two.mov"), size / 3);
    const QString outFolder = path(QStringLiteral("repaired"));
    ASSERT_TRUE(QDir().mkpath(outFolder));
    const Outcome r = run(QStringLiteral(KESTROVA_PROGRAM), {"repair", "--json", "--good", fixture("good.mov"), "-o", outFolder, a, b});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonArray outcomes = QJsonDocument::fromJson(r.out).array();
    ASSERT_EQ(outcomes.size(), 2);
    for (const QString& name : {QStringLiteral("one-repaired.mov"), QStringLiteral("two-repaired.mov")}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_GT(pictureHashes(QDir(outFolder).filePath(name)).size(), 50);
    }
    // One refusal among them makes the whole run a refusal.
    const Outcome refused = run(QStringLiteral(KESTROVA_PROGRAM), {"repair", "--good", fixture("other.mov"), a});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.contains("the good file does not match")) << refused.err.toStdString();
}

}  // namespace
