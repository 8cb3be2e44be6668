// The repair kit on recordings whose packets describe themselves (DV, MJPEG AVI, MPEG
// transport and program streams, fragmented MP4), made here by ffmpeg as devices
// write them and taken from real cameras, then cut or zeroed in the middle. No good
// file is given. A repaired movie holds only the original's pictures, as many as the
// kept bytes hold, ffmpeg reports no error in it and every packet decodes.
#include "repair/MovieCheck.h"
#include "tests/repair/ProgramRun.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <cctype>
#include <ostream>
#include <cstdio>
#include <unistd.h>

namespace {

using repairtest::errorLines;
using repairtest::Outcome;
using repairtest::pictureHashes;
using repairtest::run;
using repairtest::sha256;
using repairtest::VideoPacket;
using repairtest::videoPackets;

const QString kRealSamples = QStringLiteral(KESTROVA_REAL_SAMPLES);

Outcome repairkit(const QStringList& args)
{
    return run(QStringLiteral(REPAIRKIT_PROGRAM), args);
}

QString fixture(const QString& name)
{
    return QDir(QStringLiteral(REPAIR_FIXTURES)).filePath(name);
}

// A two-second recording with sound at ffmpeg's defaults for its kind (or a real
// camera's sample: a path), made once for all tests under a name of its own first.
struct Recording {
    QString name, picture;
    QStringList codecs;
};

QString recording(const Recording& rec)
{
    const QString& name = rec.name;
    if (name.startsWith('/'))
        return name;
    const QString made = fixture(name);
    if (QFileInfo::exists(made))
        return made;
    QDir().mkpath(QStringLiteral(REPAIR_FIXTURES));
    const QString partial = fixture(QStringLiteral(".part%1.%2").arg(::getpid()).arg(name));
    QStringList args{"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", rec.picture, "-f", "lavfi", "-i",
                     "sine=f=440:r=48000", "-ac", "2", "-t", "2"};
    args << rec.codecs << partial;
    const Outcome r = run(QStringLiteral("ffmpeg"), args);
    EXPECT_EQ(r.exitCode, 0) << name.toStdString() << ": " << r.err.toStdString();
    EXPECT_EQ(std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(made).constData()), 0);
    return made;
}

enum class Damage { Cut, Zeros };

struct Case {
    const char* label;
    Recording original;
    Damage damage;
    double at, length;  // fractions of the file
    bool sound;         // the repaired movie has sound
    bool intra;         // every picture decodes on its own
    // Pictures share the container's units (an MPEG-PS pack holds one picture's tail and
    // the next one's head, and not every picture's start has a position): what the kept
    // bytes hold is then what ffmpeg itself decodes of the damaged file as the original.
    bool sharedUnits = false;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.label;
}

// The bytes of `original` with those from at on cut off, or `length` of them zeroed.
QByteArray damagedBytes(const QByteArray& bytes, const Case& c)
{
    const qint64 at = qint64(double(bytes.size()) * c.at);
    if (c.damage == Damage::Cut)
        return bytes.left(at);
    QByteArray out = bytes;
    const qint64 length = qint64(double(bytes.size()) * c.length);
    out.replace(at, length, QByteArray(length, '\0'));
    return out;
}

// The pictures the kept bytes hold: packets wholly kept (a packet ends at the latest
// where the next one starts), and for pictures predicted from others only those
// decoded from a kept key picture with nothing lost between.
int picturesHeld(const std::vector<VideoPacket>& packets, qint64 fileSize, const Case& c)
{
    const qint64 at = qint64(double(fileSize) * c.at);
    const qint64 stop = c.damage == Damage::Cut ? fileSize : at + qint64(double(fileSize) * c.length);
    int held = 0;
    bool chain = false;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const qint64 end = i + 1 < packets.size() ? std::max(packets[i + 1].pos, packets[i].pos + packets[i].size)
                                                   : fileSize;
        const bool kept = end <= at || (c.damage == Damage::Zeros && packets[i].pos >= stop);
        chain = kept && (c.intra || packets[i].key || chain);
        held += chain;
    }
    return held;
}

int identicalTo(const QSet<QString>& original, const QStringList& pictures)
{
    int identical = 0;
    for (const QString& h : pictures)
        identical += original.contains(h);
    return identical;
}

class RemuxTest : public ::testing::TestWithParam<Case> {
protected:
    QTemporaryDir folder_;
};

TEST_P(RemuxTest, PicturesComeBackAsFarAsTheKeptBytesHoldThem)
{
    const Case& c = GetParam();
    const QString original = recording(c.original);
    if (c.original.name.startsWith('/') && !QFileInfo::exists(original))
        GTEST_SKIP() << "no real recording " << original.toStdString();
    ASSERT_TRUE(QFileInfo::exists(original)) << original.toStdString();
    QFile in(original);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray bytes = in.readAll();
    const QString bad = folder_.filePath(QStringLiteral("damaged.") + QFileInfo(original).suffix());
    {
        QFile out(bad);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(damagedBytes(bytes, c));
    }
    const QByteArray before = sha256(bad);
    const QString repaired = folder_.filePath(QStringLiteral("repaired.mov"));
    const Outcome r = repairkit({"--json", "-o", repaired, bad});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(sha256(bad), before) << "the damaged file was written";

    const QStringList want = pictureHashes(original);
    const QSet<QString> known(want.begin(), want.end());
    const QStringList got = pictureHashes(repaired);
    const int identical = identicalTo(known, got);
    const int held = c.sharedUnits ? identicalTo(known, pictureHashes(bad)) : picturesHeld(videoPackets(original), bytes.size(), c);
    std::printf("[ %s ] %lld pictures of %lld, the kept bytes hold %d\n", c.label, qint64(got.size()),
                qint64(want.size()), held);
    EXPECT_EQ(identical, got.size()) << "pictures that are not the original's";
    EXPECT_GE(got.size(), held);
    EXPECT_LE(got.size(), want.size());
    EXPECT_EQ(errorLines(repaired), 0);
    // What the kit's completion calls consistent: every packet decodes without an error.
    const repair::MovieCheck check = repair::checkMovie(QFile::encodeName(repaired).toStdString(), {});
    EXPECT_TRUE(check.consistent()) << check.why;
    const Outcome sound = run(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", "a", "-show_entries",
                                                          "stream=index", "-of", "csv=p=0", repaired});
    EXPECT_EQ(!sound.out.trimmed().isEmpty(), c.sound) << sound.out.toStdString();
}

const Recording kDV{"remux-ntsc.dv", "testsrc2=s=720x480:r=30000/1001", {"-pix_fmt", "yuv411p"}};
const Recording kPalDV{"remux-pal.dv", "testsrc2=s=720x576:r=25", {"-pix_fmt", "yuv420p"}};
const Recording kDVMovie{"remux-dv.mov", "testsrc2=s=720x480:r=30000/1001",
                         {"-c:v", "dvvideo", "-pix_fmt", "yuv411p", "-c:a", "pcm_s16le"}};
const Recording kAVI{"remux-mjpeg.avi", "testsrc2=s=320x240:r=25", {"-c:v", "mjpeg", "-c:a", "pcm_s16le"}};
const Recording kTS{"remux-mpeg2.ts", "testsrc2=s=320x240:r=25", {}};
// As AVCHD cameras write: H.264 in short groups of pictures, AC-3.
const Recording kAVCHD{"remux-avchd.mts", "testsrc2=s=1280x720:r=25", {"-c:v", "libx264", "-g", "12", "-c:a", "ac3"}};
const Recording kPS{"remux-program.mpg", "testsrc2=s=320x240:r=25", {}};
const Recording kFragmented{"remux-fragmented.mp4", "testsrc2=s=320x240:r=25",
                            {"-c:v", "libx264", "-g", "25", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov"}};
const Recording kSony{kRealSamples + "/sony_dcr-trv460_good_quality_5frames.dv", {}, {}};
const Recording kCamAVI{kRealSamples + "/unknown_cam_100_0306.avi", {}, {}};

const Case kCases[] = {
    {"raw DV cut", kDV, Damage::Cut, 0.6, 0, true, true},
    {"raw DV zeros", kDV, Damage::Zeros, 0.33, 0.12, true, true},
    {"raw DV zeros at the start", kDV, Damage::Zeros, 0.0, 0.02, true, true},
    {"PAL DV cut mid-frame", kPalDV, Damage::Cut, 0.55, 0, true, true},
    {"DV in MOV cut, header lost", kDVMovie, Damage::Cut, 0.6, 0, false, true},
    {"DV in MOV zeros", kDVMovie, Damage::Zeros, 0.33, 0.12, false, true},
    {"MJPEG AVI cut, index lost", kAVI, Damage::Cut, 0.6, 0, true, true},
    {"MJPEG AVI zeros", kAVI, Damage::Zeros, 0.33, 0.12, true, true},
    {"MPEG-TS cut", kTS, Damage::Cut, 0.6, 0, true, false},
    {"MPEG-TS zeros", kTS, Damage::Zeros, 0.33, 0.12, true, false},
    {"AVCHD cut", kAVCHD, Damage::Cut, 0.6, 0, true, false},
    {"AVCHD zeros", kAVCHD, Damage::Zeros, 0.33, 0.12, true, false},
    {"AVCHD zeros at the start", kAVCHD, Damage::Zeros, 0.0, 0.1, true, false},
    {"MPEG-PS cut", kPS, Damage::Cut, 0.6, 0, true, false, true},
    {"MPEG-PS zeros", kPS, Damage::Zeros, 0.33, 0.12, true, false, true},
    {"fragmented MP4 cut", kFragmented, Damage::Cut, 0.6, 0, true, false},
    {"Sony DV camcorder cut", kSony, Damage::Cut, 0.7, 0, true, true},
    {"Sony DV camcorder zeros", kSony, Damage::Zeros, 0.2, 0.2, true, true},
    {"camera MJPEG AVI cut", kCamAVI, Damage::Cut, 0.5, 0, true, true},
    {"camera MJPEG AVI zeros", kCamAVI, Damage::Zeros, 0.4, 0.1, true, true},
};

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name;
    for (const char* p = info.param.label; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Containers, RemuxTest, ::testing::ValuesIn(kCases), caseName);

class RemuxSafetyTest : public ::testing::Test {
protected:
    QTemporaryDir folder_;
    QString copy(const QString& from, const QString& name)
    {
        const QString to = folder_.filePath(name);
        EXPECT_TRUE(QFile::copy(from, to));
        return to;
    }
};

// Through the movie writer (DV) and through FFmpeg's muxer (a transport stream).
TEST_F(RemuxSafetyTest, TheSameDamagedFileGivesTheSameBytes)
{
    for (const QString& original : {recording(kDV), recording(kAVCHD)}) {
        const QString bad = copy(original, QStringLiteral("again.") + QFileInfo(original).suffix());
        const QString first = folder_.filePath("first.mov"), second = folder_.filePath("second.mov");
        ASSERT_EQ(repairkit({"-o", first, bad}).exitCode, 0);
        ASSERT_EQ(repairkit({"-o", second, bad}).exitCode, 0);
        EXPECT_EQ(sha256(first), sha256(second)) << original.toStdString();
        QFile::remove(bad);
    }
}

TEST_F(RemuxSafetyTest, AnOutputThatIsTheDamagedFileIsRefused)
{
    const QString bad = copy(recording(kAVI), "precious.avi");
    const QString link = folder_.filePath("link.mov");
    ASSERT_TRUE(QFile::link(bad, link));
    const QByteArray before = sha256(bad);
    for (const QString& out : {bad, link}) {
        const Outcome r = repairkit({"-o", out, bad});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.contains("is the damaged file itself")) << r.err.toStdString();
    }
    EXPECT_EQ(sha256(bad), before);
}

// A real camera's fragment of one damaged picture and an AC-3 stream cut before its
// first frame: nothing decodes, and no movie is made.
TEST_F(RemuxSafetyTest, AStreamWithNothingThatDecodesGivesNoMovie)
{
    const QString sample = kRealSamples + "/panasonic_ag_hmc151_fragment.mts";
    if (!QFileInfo::exists(sample))
        GTEST_SKIP() << "no real recording " << sample.toStdString();
    const QString out = folder_.filePath("nothing.mov");
    const Outcome r = repairkit({"-o", out, sample});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("no packet of the MPEG transport stream")) << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(out));
    EXPECT_TRUE(QDir(folder_.path()).entryList(QDir::Files | QDir::Hidden).isEmpty()) << "a temporary file was left";
}

}  // namespace
