// A window across two recordings, as a card's slice holds them: 1.5 MB of one
// recording's frames, then another recording. The parser table finds both there;
// the location is labelled with the one whose frames lie at it, even where the
// other's parser comes first in the table.
#include "engine/LocationHost.h"
#include "parsers/ParseResult.h"
#include "parsers/VideoParser.h"
#include "table/BuiltInParsers.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/ParserTestHost.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct Recording {
    const char* name;
    QStringList video;  // ffmpeg's output options
    double seconds;
};

QStringList args(std::initializer_list<const char*> list)
{
    QStringList out;
    for (const char* a : list)
        out << QString::fromLatin1(a);
    return out;
}

bool make(const QString& path, const QString& size, int rate, const Recording& r)
{
    return fixtures::ffmpeg(QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                        QStringLiteral("testsrc2=size=%1:rate=%2").arg(size).arg(rate),
                                        QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                        QStringLiteral("sine=sample_rate=48000"), QStringLiteral("-t"),
                                        QString::number(r.seconds)} +
                            r.video + QStringList{path});
}

QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(TwoMediaWindow, IsLabelledByTheRecordingAtTheLocation)
{
    struct Case {
        Recording at;        // the recording whose frames the location's first 1.5 MB hold
        QString size;
        int rate;
        Recording after;     // the one that follows it
        QString afterParser; // a parser that finds the second there (most come before the first's)
        QString label;       // the location's label starts with this
    };
    const Case cases[] = {
        {{"dnxhr.mov", args({"-c:v", "dnxhd", "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p", "-an"}), 1},
         QStringLiteral("1280x720"), 25,
         {"prores4444.mov", args({"-s", "1280x720", "-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le", "-an"}), 1},
         QStringLiteral("ProRes422"), QStringLiteral("Media: DNxHR")},
        {{"mjpeg.mov", args({"-c:v", "mjpeg", "-q:v", "3", "-c:a", "pcm_s16le"}), 4},
         QStringLiteral("640x480"), 30,
         {"mpeg4.mp4", args({"-s", "640x480", "-c:v", "mpeg4", "-g", "15", "-q:v", "4", "-c:a", "aac"}), 3},
         QStringLiteral("MPEG4"), QStringLiteral("Media: JPEG")},
        {{"dvcprohd.dv", args({"-c:v", "dvvideo", "-pix_fmt", "yuv422p", "-an", "-f", "dv"}), 1},
         QStringLiteral("960x720"), 50,
         {"prores.mov", args({"-s", "1280x720", "-c:v", "prores_ks", "-profile:v", "3", "-an"}), 1},
         QStringLiteral("ProRes422"), QStringLiteral("Media: DVCPRO HD")},
        {{"h264.mov", args({"-c:v", "libx264", "-b:v", "6M", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"}), 3},
         QStringLiteral("1280x720"), 25,
         {"dvpal.dv", args({"-s", "720x576", "-c:v", "dvvideo", "-pix_fmt", "yuv420p", "-ar", "48000", "-ac", "2", "-f", "dv"}), 2},
         QStringLiteral("DVPAL"), QStringLiteral("Media: H264")},
    };
    parserRegistry::addBuiltIns();
    QTemporaryDir dir;
    for (const Case& c : cases) {
        const QString first = dir.filePath(QString::fromLatin1(c.at.name));
        const QString second = dir.filePath(QString::fromLatin1(c.after.name));
        ASSERT_TRUE(make(first, c.size, c.rate, c.at)) << c.at.name;
        ASSERT_TRUE(make(second, c.size, c.rate, c.after)) << c.after.name;
        const QByteArray a = bytesOf(first);
        ASSERT_GT(a.size(), 1600000) << c.at.name;
        // Past the first recording's header, into its frames.
        const QString window = dir.filePath(QStringLiteral("window-") + QString::fromLatin1(c.at.name));
        QFile out(window);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(a.mid(a.size() - 1500000) + bytesOf(second));
        out.close();

        parsertest::Host host;
        host.brokenPath = window;
        host.folder = dir.filePath(QStringLiteral("repair"));
        ASSERT_TRUE(QDir().mkpath(host.folder));
        // The second recording's parser, alone, finds its media in the window.
        {
            std::unique_ptr<VideoParser> other = parserRegistry::create(c.afterParser, &host);
            ASSERT_TRUE(other);
            EXPECT_GE(other->scanTestAllSizes(0, true).value(ParsedStatus).toInt(), 1) << c.after.name;
        }
        host.iterator = 0;
        const ParserPass pass = runParsers(
            host, parserRegistry::names(), 0, true, [](unsigned, unsigned) {}, [&host]() -> int& { return host.iterator; });
        EXPECT_TRUE(pass.found.value(ParsedDescription).toString().startsWith(c.label))
            << c.at.name << ": " << pass.found.value(ParsedDescription).toString().toStdString() << " by "
            << pass.foundBy.toStdString();
    }
}
