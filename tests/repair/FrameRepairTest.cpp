// The repair kit on the intra-frame editing and camera codecs, whose pictures it finds
// by their frame headers: ProRes, DNxHD, DNxHR, AVC-Intra and MPEG-2 (with and without
// B-pictures), each in MOV with PCM sound as ffmpeg writes them (MPEG-2 with AAC too), cut, with its index
// zeroed and with a mebibyte of zeros in the middle. Every picture that comes back must
// be one of the original's, as many as the damage left whole, with no decoding error
// and the sound within a picture's time of the pictures.
#include "tests/repair/ProgramRun.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>
#include <ostream>

namespace {

using repairtest::expectFaithful;
using repairtest::Outcome;
using repairtest::run;
using repairtest::VideoPacket;
using repairtest::videoPackets;

struct Codec {
    const char* name;
    const char* raster;
    const char* rate;
    double frameSeconds;
    QStringList video;  // ffmpeg's video options
    const char* sound = "pcm_s16le";
};

const Codec kCodecs[] = {
    {"prores", "640x480", "25", 0.04, {"-c:v", "prores_ks", "-pix_fmt", "yuv422p10le"}},
    {"dnxhd", "1920x1080", "24000/1001", 1001.0 / 24000, {"-c:v", "dnxhd", "-b:v", "36M", "-pix_fmt", "yuv422p"}},
    {"dnxhr", "1280x720", "25", 0.04, {"-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt", "yuv422p"}},
    {"mpeg2", "720x576", "25", 0.04, {"-c:v", "mpeg2video", "-b:v", "12M"}},
    {"mpeg2-bframes", "1440x1080", "25", 0.04, {"-c:v", "mpeg2video", "-b:v", "25M", "-bf", "2"}},
    // AAC packets come in no fixed steps: the picture ends where one begins.
    {"mpeg2-aac", "1440x1080", "25", 0.04, {"-c:v", "mpeg2video", "-b:v", "25M"}, "aac"},
    // libx264's AVC-Intra writes only start-code streams: they are put into MOV as such.
    {"avcintra", "1440x1080", "25", 0.04, {"-c:v", "libx264", "-avcintra-class", "50", "-pix_fmt", "yuv420p10le"}},
};

void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }

enum class Damage { Cut, IndexZeroed, ZerosInTheMiddle };

QString fixtures() { return QStringLiteral(REPAIR_FIXTURES); }

// Two seconds of a moving test picture ("testsrc2", the original) or of another one
// ("mandelbrot", the good file) with a sine tone, made once for all runs under a
// name of its own first (this process's), so that tests starting together never see
// or take each other's part.
QString recording(const Codec& c, const char* source)
{
    const QString name = QDir(fixtures()).filePath(QStringLiteral("frames-%1-%2.mov").arg(c.name, source));
    if (QFileInfo::exists(name))
        return name;
    QDir().mkpath(fixtures());
    const QString partial = name + QStringLiteral(".part%1").arg(::getpid());
    const QString picture = QStringLiteral("%1=s=%2:r=%3").arg(source, c.raster, c.rate);
    const QStringList sound{"-f", "lavfi", "-i", "sine=f=440:r=48000"};
    QStringList args{"-nostdin", "-v", "error", "-y"};
    if (QLatin1String(c.name) == QLatin1String("avcintra")) {
        const QString stream = partial + QStringLiteral(".h264");
        const Outcome r = run(QStringLiteral("ffmpeg"), args + QStringList{"-f", "lavfi", "-i", picture, "-t", "2"} + c.video
                                            + QStringList{"-f", "h264", stream});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        args << QStringList{"-r", c.rate, "-i", stream} << sound << QStringList{"-t", "2", "-c:v", "copy"};
    } else {
        args << QStringList{"-f", "lavfi", "-i", picture} << sound << QStringList{"-t", "2"} << c.video;
    }
    args << QStringList{"-c:a", c.sound, "-f", "mov", partial};
    const Outcome r = run(QStringLiteral("ffmpeg"), args);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QFile::remove(partial + QStringLiteral(".h264"));
    EXPECT_EQ(std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(name).constData()), 0);
    return name;
}

// Where the movie box lies in a file.
std::pair<qint64, qint64> movieBox(const QByteArray& bytes)
{
    for (qint64 at = 0; at + 8 <= bytes.size();) {
        const qint64 size = qint64(quint32(quint8(bytes[at]) << 24 | quint8(bytes[at + 1]) << 16
                                           | quint8(bytes[at + 2]) << 8 | quint8(bytes[at + 3])));
        if (bytes.mid(at + 4, 4) == "moov")
            return {at, size};
        if (size < 8)
            break;
        at += size;
    }
    return {-1, 0};
}

class FrameRepairTest : public ::testing::TestWithParam<Codec> {
protected:
    QTemporaryDir folder_;
};

TEST_P(FrameRepairTest, PicturesComeBackByTheirFrameHeaders)
{
    const Codec& c = GetParam();
    const QString original = recording(c, "testsrc2");
    const QString good = recording(c, "mandelbrot");
    QFile in(original);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray bytes = in.readAll();
    const std::vector<VideoPacket> packets = videoPackets(original);
    ASSERT_GE(packets.size(), 48u);
    const auto [moov, moovSize] = movieBox(bytes);
    ASSERT_GT(moov, packets.back().pos) << "the index follows the media";

    for (const Damage d : {Damage::Cut, Damage::IndexZeroed, Damage::ZerosInTheMiddle}) {
        QByteArray damaged = bytes;
        // The pictures the damaged bytes still hold whole, the walk resuming past the
        // zeros at the first key picture.
        qint64 from = 0, to = 0;
        const char* what = "";
        switch (d) {
        case Damage::Cut:
            what = "cut";
            from = qint64(double(moov) * 0.6), to = bytes.size();
            damaged.truncate(from);
            break;
        case Damage::IndexZeroed:
            what = "index zeroed";
            from = moov, to = moov + moovSize;
            damaged.replace(from, moovSize, QByteArray(moovSize, 0));
            break;
        case Damage::ZerosInTheMiddle:
            what = "1 MiB of zeros";
            from = moov / 2 - (1 << 19), to = from + (1 << 20);
            ASSERT_GT(from, packets[10].pos);
            damaged.replace(from, 1 << 20, QByteArray(1 << 20, 0));
            break;
        }
        SCOPED_TRACE(std::string(c.name) + ", " + what);
        int whole = 0;
        bool resumed = false;
        for (const VideoPacket& p : packets) {
            resumed = resumed || (p.key && p.pos >= to);
            whole += p.pos + p.size <= from || resumed;
        }
        const QString bad = folder_.filePath(QStringLiteral("damaged.mov"));
        QFile out(bad);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(damaged);
        out.close();
        const QString repaired = folder_.filePath(QStringLiteral("repaired.mov"));
        QFile::remove(repaired);
        const Outcome r = run(QStringLiteral(REPAIRKIT_PROGRAM), {"--json", "--good", good, "-o", repaired, bad});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        // The walk trusts a picture where what follows it chains on: the last one or two
        // before the damage may go with it, and the sound ending with the pictures, the
        // last one or two pictures past the sound. After the zeros, the B-pictures that
        // refer to a picture before them go too.
        const bool bPictures = QLatin1String(c.name).contains(QLatin1String("bframes"));
        int lost = bPictures ? 3 : 2;
        if (d == Damage::ZerosInTheMiddle)
            lost += bPictures ? 4 : 2;
        expectFaithful(repaired, original, whole - lost, whole);
        const QJsonObject o = QJsonDocument::fromJson(r.out).object();
        const QJsonArray tracks = o.value("tracks").toArray();
        ASSERT_EQ(tracks.size(), 2) << r.out.toStdString();
        // An AAC packet is 1024 samples: the tracks end within a picture and a packet.
        const double packet = QLatin1String(c.sound) == QLatin1String("aac") ? 1024.0 / 48000 : 0;
        EXPECT_NEAR(tracks[0].toObject().value("seconds").toDouble(), tracks[1].toObject().value("seconds").toDouble(),
                    c.frameSeconds + packet);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, FrameRepairTest, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<Codec>& info) {
                             QString name = QString::fromLatin1(info.param.name);
                             return name.remove('-').toStdString();
                         });

// A good file of the other chroma format would have the pictures decoded wrongly:
// it is refused, and no movie is written.
TEST(FrameRepairRefusal, AProResGoodFileOfAnotherChromaFormatIsRefused)
{
    const Codec fourFourFour{"prores4444", "640x480", "25", 0.04, {"-c:v", "prores_ks", "-pix_fmt", "yuv444p10le"}};
    const QString original = recording(kCodecs[0], "testsrc2");
    const QString good = recording(fourFourFour, "mandelbrot");
    QTemporaryDir folder;
    const QString cut = folder.filePath(QStringLiteral("cut.mov"));
    QFile in(original);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    QFile out(cut);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(in.read(in.size() / 2));
    out.close();
    const QString repaired = folder.filePath(QStringLiteral("repaired.mov"));
    const Outcome r = run(QStringLiteral(REPAIRKIT_PROGRAM), {"--good", good, "-o", repaired, cut});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains("the good file does not match")) << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(repaired));
}

}  // namespace
