// The repair kit on a recording of more than 4 GiB (long: it writes twice that much).
// The damaged file is a movie's media data written over and over behind one 64-bit
// media data header and no index; the repaired movie must reach its chunks past 4 GiB
// with 64-bit offsets, and hold every picture the bytes hold.
#include "tests/repair/ProgramRun.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

namespace {

using repairtest::Outcome;
using repairtest::run;

quint64 be(const QByteArray& b, qint64 at, int n)
{
    quint64 v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | quint8(b[at + i]);
    return v;
}

// The top-level boxes of a file: type, offset and size, read from their headers alone.
struct Box {
    QByteArray type;
    qint64 offset = 0, size = 0, header = 8;
};

std::vector<Box> topBoxes(const QString& path)
{
    std::vector<Box> boxes;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return boxes;
    for (qint64 at = 0; at + 8 <= f.size();) {
        f.seek(at);
        const QByteArray h = f.read(16);
        Box b{h.mid(4, 4), at, qint64(be(h, 0, 4))};
        if (b.size == 1 && h.size() == 16)
            b.size = qint64(be(h, 8, 8)), b.header = 16;
        if (b.size < b.header || at + b.size > f.size())
            break;
        boxes.push_back(b);
        at += b.size;
    }
    return boxes;
}

QStringList pictureHashes(const QStringList& input)
{
    const Outcome r = run(QStringLiteral("ffmpeg"), QStringList{"-v", "error"} + input + QStringList{"-map", "0:v", "-f", "framemd5", "-"});
    QStringList hashes;
    for (const QByteArray& line : r.out.split('\n'))
        if (!line.startsWith('#') && line.count(',') >= 5)
            hashes << QString::fromLatin1(line.split(',').last().trimmed());
    return hashes;
}

TEST(RepairLongTest, AMovieOfMoreThan4GiBIsRebuiltWith64BitChunkOffsets)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString original = dir.filePath(QStringLiteral("original.mov"));
    // Noise at a high rate, so that few copies make 4 GiB.
    ASSERT_EQ(run(QStringLiteral("ffmpeg"), {"-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                             "testsrc2=s=1280x720:r=25,noise=alls=20:allf=t", "-f", "lavfi", "-i",
                                             "sine=f=440:r=48000", "-t", "4", "-c:v", "libx264", "-preset", "veryfast",
                                             "-b:v", "40M", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac", original})
                  .exitCode,
              0);
    QByteArray media;
    for (const Box& b : topBoxes(original)) {
        if (b.type == "mdat") {
            QFile f(original);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            f.seek(b.offset + b.header);
            media = f.read(b.size - b.header);
        }
    }
    ASSERT_GT(media.size(), 1 << 20);
    const qint64 copies = ((qint64(4) << 30) + (qint64(64) << 20)) / media.size() + 1;

    // ftyp, then one media data box of 64-bit size holding the copies, and no index.
    const QString damaged = dir.filePath(QStringLiteral("big.mov"));
    {
        QFile out(damaged);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray::fromHex("0000001466747970717420200000020071742020"));
        const quint64 mdat = 16 + quint64(copies) * quint64(media.size());
        QByteArray header = QByteArray::fromHex("000000016d646174");
        for (int i = 7; i >= 0; --i)
            header += char((mdat >> (8 * i)) & 0xFF);
        out.write(header);
        for (qint64 i = 0; i < copies; ++i)
            ASSERT_EQ(out.write(media), media.size());
    }
    ASSERT_GT(QFileInfo(damaged).size(), qint64(4) << 30);

    const QString repaired = dir.filePath(QStringLiteral("repaired.mov"));
    const Outcome r = run(QStringLiteral(REPAIRKIT_PROGRAM), {"--json", "--good", original, "-o", repaired, damaged});
    QFile::remove(damaged);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    // Every picture of every copy (the last one or two may wait for the next copy's).
    const QStringList want = pictureHashes({"-i", original});
    const QJsonArray tracks = QJsonDocument::fromJson(r.out).object().value("tracks").toArray();
    ASSERT_EQ(tracks.size(), 2);
    const int pictures = tracks[0].toObject().value("samples").toInt();
    EXPECT_GE(pictures, int(copies) * want.size() - 2);
    EXPECT_LE(pictures, int(copies) * want.size());
    EXPECT_NEAR(tracks[0].toObject().value("seconds").toDouble(), tracks[1].toObject().value("seconds").toDouble(), 0.04);

    // The movie header comes after more than 4 GiB of media and names its chunks with
    // 64-bit offsets.
    const std::vector<Box> boxes = topBoxes(repaired);
    ASSERT_FALSE(boxes.empty());
    ASSERT_EQ(boxes.back().type, QByteArray("moov"));
    EXPECT_GT(boxes.back().offset, qint64(4) << 30);
    QFile movie(repaired);
    ASSERT_TRUE(movie.open(QIODevice::ReadOnly));
    movie.seek(boxes.back().offset);
    EXPECT_TRUE(movie.read(boxes.back().size).contains("co64"));

    // Its last seconds, past 4 GiB, decode to the original's pictures without an error.
    const Outcome tail = run(QStringLiteral("ffmpeg"), {"-v", "error", "-sseof", "-3", "-i", repaired, "-f", "null", "-"});
    EXPECT_EQ(tail.err.count('\n'), 0) << tail.err.toStdString();
    const QSet<QString> known(want.begin(), want.end());
    const QStringList got = pictureHashes({"-sseof", "-3", "-i", repaired});
    EXPECT_GE(got.size(), 50);
    for (const QString& h : got)
        ASSERT_TRUE(known.contains(h));
}

}  // namespace
