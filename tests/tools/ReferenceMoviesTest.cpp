// The reference movies of the cameras: every one the camera rules name is in
// share/kestrova, opens with our reader, and its first sample description is an
// H.264 description of the mode's frame size whose parameter sets decode its
// own frames.
#include "platform/bitstream/H264Syntax.h"
#include "platform/foundation/Resources.h"
#include "platform/foundation/Subprocess.h"
#include "platform/movie/Movie.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// `name` is the resource name without its "mov" extension. The size is that of the sample
// description, so 1080 here even where the coded height is 1088.
struct Mode {
    QString name;
    int width, height;
};

std::vector<Mode> referenceModes()
{
    std::vector<Mode> modes = {
        {"refNikon1080", 1920, 1080},   {"refNikon720", 1280, 720},      {"refCanon1080", 1920, 1080},
        {"refCanon720", 1280, 720},     {"refXACTI1080", 1920, 1080},    {"refXACTI720", 1280, 720},
        {"refXACTI480", 640, 480},      {"refSamsung480", 720, 480},     {"refSamsung576", 720, 576},
        {"refSamsung720", 1280, 720},   {"refGoPro1080", 1920, 1080},    {"refGoPro960", 1280, 960},
        {"refContourHD720", 1280, 720}, {"refContourHD480", 848, 480},   {"refKodak1080", 1920, 1080},
        {"refCasioH264", 1280, 720},    {"refH264Mobile0", 1280, 720},   {"refH264Mobile1", 720, 480},
        {"refH264Mobile4", 1280, 720},  {"refiPhone3GS", 640, 480},      {"refPhotoBoothSL", 640, 480},
        {"refQuickTime", 1280, 720},
    };
    // The upper bound is inclusive: refFlip0 to refFlip13, fourteen movies.
    for (int i = 0; i <= 13; ++i)
        modes.push_back({QStringLiteral("refFlip%1").arg(i), 1280, 720});
    return modes;
}

struct Outcome {
    // Stays -1 when the program did not start or did not end in time, so a check for exit code 0
    // covers both.
    int exitCode = -1;
    QByteArray output, errors;
};

// Returns without waiting, which lets many children run side by side; `finish` collects the result
// later.
SubprocessPtr start(const QString& program, const QStringList& arguments)
{
    SubprocessSpec launch;
    launch.program = program;
    launch.arguments = arguments;
    launch.standardOutput = StreamTarget::capture();
    launch.standardError = StreamTarget::capture();
    return Subprocess::start(launch);
}

// Accepts a null process and then returns the defaults, so callers can pass on a failed start
// unchecked.
Outcome finish(const SubprocessPtr& p)
{
    Outcome r;
    if (p && p->waitForFinished(30000)) {
        r.exitCode = p->exitCode();
        r.output = p->readAllStandardOutput();
        r.errors = p->readAllStandardError();
    }
    return r;
}

// The avcC payload's first sequence and picture parameter sets, as the Annex B
// stream the decoding profiles are written as (a start code before each and one
// at the end).
QByteArray parameterSets(const std::vector<uint8_t>& avcC)
{
    QByteArray out;
    // The five bytes before hold the version, profile, compatibility flags, level and NAL length
    // size; byte 5 is the count of sequence sets.
    size_t at = 5;
    // Each round starts at a count byte, which is skipped unread, followed by a 16-bit big-endian
    // length. With a 10-byte sequence set, its data starts at 8, the picture set's count byte is
    // at 18 and its data starts at 21. The second round finds the picture set only if there is
    // exactly one sequence set.
    for (int kind = 0; kind < 2; ++kind) {
        if (at + 3 > avcC.size())
            return {};
        const size_t length = size_t(avcC[at + 1]) << 8 | avcC[at + 2];
        at += 3;
        // A length running past the payload gives an empty result, which the caller can tell from
        // a good one, since that holds at least the start codes.
        if (at + length > avcC.size())
            return {};
        out += QByteArray("\0\0\0\1", 4) + QByteArray(reinterpret_cast<const char*>(avcC.data() + at), qsizetype(length));
        at += length;
    }
    return out + QByteArray("\0\0\0\1", 4);
}

TEST(ReferenceMovies, EveryCameraModeHasAHealthyMovieOfItsFrameSize)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // ffmpeg decodes all movies at once while our own reader looks at them.
    const std::vector<Mode> modes = referenceModes();
    std::vector<SubprocessPtr> decoders;
    for (const Mode& mode : modes) {
        const QString path = resources::pathForResource(mode.name, QStringLiteral("mov"));
        // A missing movie still takes a place in the list, so that `decoders[i]` belongs to
        // `modes[i]`. The missing path itself is reported in the loop below.
        decoders.push_back(path.isEmpty() ? nullptr
                                          : start(QStringLiteral("ffmpeg"), {"-nostdin", "-threads", "1", "-v", "error",
                                                                             "-i", path, "-f", "framemd5", "-"}));
    }
    for (size_t i = 0; i < modes.size(); ++i) {
        const Mode& mode = modes[i];
        SCOPED_TRACE(mode.name.toStdString());
        const QString path = resources::pathForResource(mode.name, QStringLiteral("mov"));
        ASSERT_FALSE(path.isEmpty());
        movie::Error error;
        auto m = movie::Movie::open(QFile::encodeName(path).toStdString(), &error);
        ASSERT_TRUE(m) << error.message;
        ASSERT_EQ(m->trackCount(), 1u);
        movie::Track* video = m->indTrackType(1, movie::fourcc("vide"));
        ASSERT_TRUE(video);
        const movie::SampleDescription d = video->firstSampleDescription();
        EXPECT_EQ(d.codecType(), movie::fourcc("avc1"));
        EXPECT_EQ(d.width(), mode.width);
        EXPECT_EQ(d.height(), mode.height);
        EXPECT_GE(video->samples().sampleCount(), 2u);

        // The parameter sets give the mode's size through the dumper, read as
        // the parser reads it (a height of 1088 stands for 1080).
        const auto avcC = d.extension(movie::fourcc("avcC"));
        ASSERT_TRUE(avcC);
        const QByteArray sets = parameterSets(*avcC);
        ASSERT_FALSE(sets.isEmpty());
        // One file for all modes, written again each time; that works because the dumper is waited
        // for within the same round.
        const QString annexB = QDir(dir.path()).filePath(QStringLiteral("avc.264"));
        ASSERT_TRUE(writeTestFile(annexB, sets));
        // The dumper gets the full path here, as `start` sets no working directory.
        const Outcome dumped = finish(start(resources::toolPath(QStringLiteral("h264DumpConfig")), {annexB}));
        ASSERT_EQ(dumped.exitCode, 0);
        const QList<QByteArray> lines = dumped.output.split('\n');
        ASSERT_GE(lines.size(), 3);
        // The lines are not filtered here, so the positions are those of the raw output: width on
        // the second line, height on the third.
        EXPECT_TRUE(lines[1].endsWith("(" + QByteArray::number(mode.width) + ")")) << lines[1].constData();
        // The rest of the line must be a number as a whole; anything else after it makes `toInt`
        // return 0 and the check fail.
        const int height = lines[2].mid(lines[2].lastIndexOf(": ") + 2).toInt();
        EXPECT_EQ(height == 1088 ? 1080 : height, mode.height) << lines[2].constData();

        // ffmpeg decodes every frame with these parameter sets, without a complaint.
        const Outcome decoded = finish(decoders[i]);
        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_TRUE(decoded.errors.isEmpty()) << decoded.errors.constData();
        // The framemd5 output has a line per frame that begins with the stream index, here "0,".
        // Its header lines begin with "#" and come first, so the first frame also has a newline
        // before it and is counted.
        EXPECT_EQ(uint32_t(decoded.output.count("\n0,")), video->samples().sampleCount());
    }
}

// Compares the sets byte by byte, because the size alone does not tell cameras apart: refFlip5 and
// refFlip8 share their sequence set and differ only in the picture set, 28ee3a80 against 28ee0b8a.
TEST(ReferenceMovies, CameraModesCarryTheCamerasOwnParameterSets)
{
    const struct {
        const char* name;
        const char* sets;
    } cases[] = {
        {"refCanon720", "00000001 6742e029 da014016 e9b80808 30100100 00000168 ce3c8000 000001"},
        {"refSamsung576", "00000001 6742001e a680b412 64010000 000168ce 38800000 0001"},
        {"refFlip5", "00000001 274d0028 f402802d c8010000 000128ee 3a800000 0001"},
        {"refFlip8", "00000001 274d0028 f402802d c8010000 000128ee 0b8a0000 0001"},
        {"refH264Mobile4", "00000001 6742001f 8d680500 5ba6a0c0 20c04001 00000001 68ce09e8 00000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = movie::Movie::open(
            QFile::encodeName(resources::pathForResource(QString::fromLatin1(c.name), QStringLiteral("mov")))
                .toStdString());
        ASSERT_TRUE(m);
        const auto avcC = m->track(0).firstSampleDescription().extension(movie::fourcc("avcC"));
        ASSERT_TRUE(avcC);
        // `toHex` writes lowercase digits without separators, so the table has to be lowercase and
        // loses its spaces here. The expected text includes the closing start code that
        // `parameterSets` adds.
        EXPECT_EQ(parameterSets(*avcC).toHex(), QByteArray(c.sets).replace(' ', ""));
    }
}

}  // namespace
