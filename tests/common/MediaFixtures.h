#pragma once
// Small movies made by ffmpeg at test time, and a look at the pixels of a picture.
#include "platform/foundation/Subprocess.h"
#include "platform/movie/Movie.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdlib>
#include <optional>

namespace fixtures {

// ffmpeg quietly, overwriting; true when it succeeded.
inline bool ffmpeg(const QStringList& arguments)
{
    int status = -1;
    const auto out = Subprocess::captureOutput(QStringLiteral("ffmpeg"),
                                               QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"),
                                                           QStringLiteral("error"), QStringLiteral("-y")} +
                                                   arguments,
                                               60000, &status);
    return out && status == 0;
}

// A clip whose first picture is red and every later one blue, so that a picture
// taken from it tells whether it is the first.
inline bool redThenBlue(const QString& path, const QString& size, double redSeconds, double blueSeconds,
                        const QStringList& codec)
{
    const QString graph = QStringLiteral("color=c=red:s=%1:r=25:d=%2[a];color=c=blue:s=%1:r=25:d=%3[b];"
                                         "[a][b]concat=n=2:v=1:a=0[v]")
                              .arg(size)
                              .arg(redSeconds)
                              .arg(blueSeconds);
    return ffmpeg(QStringList{QStringLiteral("-filter_complex"), graph, QStringLiteral("-map"),
                              QStringLiteral("[v]")} +
                  codec + QStringList{path});
}

// A small H.264 clip whose first picture is red.
inline bool redFirstPicture(const QString& path)
{
    return redThenBlue(path, QStringLiteral("64x48"), 0.04, 0.2,
                       {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"),
                        QStringLiteral("yuv420p")});
}

// A movie with a sound track only.
inline bool soundOnly(const QString& path)
{
    return ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("sine=d=0.2"),
                   QStringLiteral("-c:a"), QStringLiteral("aac"), path});
}

using Rgb = std::array<int, 3>;
inline const Rgb kRed{255, 0, 0};
inline const Rgb kBlue{0, 0, 255};

// The colour at (x, y) of any picture ffmpeg reads, decoded by ffmpeg.
inline std::optional<Rgb> pixelOf(const QString& picture, int x, int y)
{
    const auto raw = Subprocess::captureOutput(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), picture,
         QStringLiteral("-vf"), QStringLiteral("crop=1:1:%1:%2").arg(x).arg(y), QStringLiteral("-f"),
         QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"), QStringLiteral("-")},
        60000);
    if (!raw || raw->size() < 3)
        return std::nullopt;
    return Rgb{uchar(raw->at(0)), uchar(raw->at(1)), uchar(raw->at(2))};
}

// Colours after a trip through 4:2:0 video stay within this of what was encoded.
inline bool near(const Rgb& a, const Rgb& b, int tolerance = 24)
{
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tolerance)
            return false;
    return true;
}

// "codec_tag_string=...\nwidth=...\nheight=..." of a movie's first video track.
inline QString videoStreamFacts(const QString& movie)
{
    const auto out = Subprocess::captureOutput(
        QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), QStringLiteral("v:0"),
         QStringLiteral("-show_entries"), QStringLiteral("stream=codec_tag_string,width,height"),
         QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1"), movie},
        60000);
    return out ? QString::fromUtf8(*out).trimmed() : QString();
}

// The raw bytes of the first video sample description of the movie at path; empty
// when it has none.
inline QByteArray firstVideoDescription(const QString& path)
{
    auto m = movie::Movie::open(QFile::encodeName(path).toStdString());
    movie::Track* video = m ? m->indTrackType(1, movie::fourcc("vide")) : nullptr;
    if (!video)
        return {};
    const std::vector<std::uint8_t> bytes = video->firstSampleDescription().bytes();
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

}  // namespace fixtures
