// The disk map of a damaged card against the card's layout: a 2 GiB FAT32 image
// holding one recording of each kind that encoders' defaults, phones, cameras and
// editors make (every second one fragmented, boot sector and FATs zeroed), and
// the byte ranges each recording was written to, read from the FAT before it was
// zeroed. What each map point says is compared with what lies there.
#include "platform/foundation/Subprocess.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Each recording, the media it is (the label the map gives it, without "Media: ")
// and the label its sound may have where a window holds that alone.
struct Recording {
    const char* name;
    const char* media;
    const char* sound;
};
const char* const kAAC = "AAC audio";
const Recording kRecordings[] = {
    {"healthy-defaults-x264-aac.mp4", "H264", kAAC},     {"healthy-defaults-x264-pcm.mov", "H264", ""},
    {"healthy-defaults-x264-frag.mp4", "H264", kAAC},    {"healthy-defaults-x264-phone.mov", "H264", kAAC},
    {"healthy-defaults-x265-aac.mp4", "HEVC", kAAC},     {"healthy-defaults-x265-pcm.mov", "HEVC", ""},
    {"healthy-defaults-x265-phone.mov", "HEVC", kAAC},   {"healthy-defaults-x265-main10.mp4", "HEVC", kAAC},
    {"healthy-2160p-crf23.mov", "H264", kAAC},           {"healthy-1080i-pcm.mov", "H264", ""},
    {"healthy-mjpeg-720p422.avi", "JPEG", ""},           {"healthy-mjpeg-1080p422.avi", "JPEG", ""},
    {"healthy-dv25-ntsc.mov", "DV NTSC", ""},            {"dv-pal.dv", "DV PAL", ""},
    {"healthy-dnxhr-hqx.mov", "DNxHR", ""},              {"healthy-dnxhd-220.mov", "DNxHD", ""},
    {"healthy-prores-4444-444.mov", "ProRes 4444", ""},  {"healthy-prores-hq.mov", "ProRes 422", ""},
    {"healthy-cineform-720p.mov", "CineForm RAW", ""},   {"healthy-avcintra50-1080p.mov", "AVC-Intra", ""},
    {"healthy-avcintra100-720p50.mov", "AVC-Intra", ""}, {"healthy-mxf-dnxhd-36.mxf", "DNxHD", ""},
    {"healthy-mxf-avcintra100.mxf", "AVC-Intra", ""},    {"healthy-mpeg4-cif.3gp", "MPEG4 Video", kAAC},
};
constexpr qint64 kPointBytes = 1 << 20;     // a point lies inside a recording when its megabyte does
constexpr qint64 kLongestWindow = 10000000;  // the widest scan window of a parser

struct Range {
    qint64 start = 0, end = 0;
};

QJsonObject scanOf(const QString& card, const QString& folder, const QString& home)
{
    SubprocessSpec launch;
    launch.program = QStringLiteral(KESTROVA_PROGRAM);
    launch.arguments = {QStringLiteral("scan"), QStringLiteral("--folder"), folder, QStringLiteral("--json"), card};
    launch.setEnvironment = {QStringLiteral("HOME=") + home,
                             QStringLiteral("XDG_CONFIG_HOME=") + home + QStringLiteral("/.config")};
    launch.standardOutput = StreamTarget::capture();
    launch.standardError = StreamTarget::capture();
    const SubprocessPtr p = Subprocess::start(launch);
    if (!p || !p->waitForFinished(900000) || p->exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(p->readAllStandardOutput()).object();
}

}  // namespace

TEST(CardLayout, MapPointsCarryTheMediaOfTheRecordingTheyLieIn)
{
    QTemporaryDir dir;
    const QString card = dir.filePath(QStringLiteral("card.img"));
    const QString manifest = dir.filePath(QStringLiteral("card.json"));
    QStringList arguments = {QStringLiteral(MAKE_CARD), card, QStringLiteral("2048"), manifest};
    for (const Recording& r : kRecordings)
        arguments << QStringLiteral(KESTROVA_FIXTURES_DIR "/") + QString::fromLatin1(r.name);
    int status = -1;
    Subprocess::captureOutput(QStringLiteral(PYTHON), arguments, 180000, &status);
    ASSERT_EQ(status, 0);

    // The layout: each recording's ranges on the card and its media.
    QFile f(manifest);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonArray recordings = QJsonDocument::fromJson(f.readAll()).object()[QStringLiteral("recordings")].toArray();
    ASSERT_EQ(recordings.size(), qsizetype(std::size(kRecordings)));
    QHash<QString, const Recording*> known;
    for (const Recording& r : kRecordings)
        known.insert(QString::fromLatin1(r.name), &r);
    struct Laid {
        QString source, media, sound;
        QList<Range> ranges;
    };
    QList<Laid> layout;
    for (const QJsonValue r : recordings) {
        Laid l{r[QStringLiteral("source")].toString(), {}, {}, {}};
        const Recording* what = known.value(l.source);
        ASSERT_TRUE(what) << l.source.toStdString();
        l.media = QString::fromLatin1(what->media);
        l.sound = QString::fromLatin1(what->sound);
        ASSERT_FALSE(l.media.isEmpty()) << l.source.toStdString();
        for (const QJsonValue range : r[QStringLiteral("ranges")].toArray())
            l.ranges.append({qint64(range[0].toDouble()), qint64(range[0].toDouble() + range[1].toDouble())});
        layout.append(l);
    }

    QDir(dir.path()).mkpath(QStringLiteral("kf"));
    QDir(dir.path()).mkpath(QStringLiteral("home"));
    const QJsonObject scan = scanOf(card, dir.filePath(QStringLiteral("kf")), dir.filePath(QStringLiteral("home")));
    ASSERT_FALSE(scan.isEmpty());
    const qint64 slice = qint64(scan[QStringLiteral("sliceSize")].toDouble());
    int inside = 0, own = 0;
    QStringList wrong;
    for (const QJsonValue v : scan[QStringLiteral("diskMap")].toArray()) {
        const qint64 at = qint64(v[QStringLiteral("slice")].toInt()) * slice +
                          qint64(v[QStringLiteral("location")].toDouble() / 100.0 * double(slice));
        const QString label = v[QStringLiteral("label")].toString();
        const QString where = QStringLiteral("%1 at %2").arg(label).arg(at);
        const auto in = std::find_if(layout.begin(), layout.end(), [at](const Laid& l) {
            return std::any_of(l.ranges.begin(), l.ranges.end(),
                               [at](const Range& r) { return r.start <= at && at + kPointBytes <= r.end; });
        });
        if (in != layout.end()) {
            ++inside;
            if (label == in->media)
                ++own;
            else if (label != QLatin1String("no media"))
                wrong << where + QStringLiteral(" inside ") + in->source;
            continue;
        }
        // Elsewhere a point names nothing, or the media (or sound) of a recording its
        // windows reach.
        const bool near = std::any_of(layout.begin(), layout.end(), [&](const Laid& l) {
            return (l.media == label || l.sound == label) && std::any_of(l.ranges.begin(), l.ranges.end(), [at](const Range& r) {
                       return at < r.end + kLongestWindow && at + kLongestWindow > r.start;
                   });
        });
        if (label != QLatin1String("no media") && !near)
            wrong << where;
    }
    // Enough points inside the recordings to speak of them, 95 % of them with their
    // recording's media and none with another.
    EXPECT_GE(inside, 20);
    EXPECT_GE(own * 100, inside * 95) << own << " of " << inside;
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join(QStringLiteral("; ")).toStdString();
}
