#pragma once
// The repair kit's tests run programs (the kit, ffmpeg) and compare files by hash and
// by what ffmpeg decodes from them.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QStringList>

#include <vector>

namespace repairtest {

struct Outcome {
    int exitCode = -1;
    QByteArray out, err;
};

inline Outcome run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(180000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

inline QByteArray sha256(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

// The pictures' hashes in presentation order, as ffmpeg decodes them.
inline QStringList pictureHashes(const QString& movie)
{
    const Outcome r = run(QStringLiteral("ffmpeg"), {"-v", "error", "-i", movie, "-map", "0:v", "-f", "framemd5", "-"});
    QStringList hashes;
    for (const QByteArray& line : r.out.split('\n'))
        if (!line.startsWith('#') && line.count(',') >= 5)
            hashes << QString::fromLatin1(line.split(',').last().trimmed());
    return hashes;
}

inline int errorLines(const QString& movie)
{
    const Outcome r = run(QStringLiteral("ffmpeg"), {"-v", "error", "-i", movie, "-f", "null", "-"});
    return int(r.err.count('\n'));
}

struct VideoPacket {
    qint64 pos = 0, size = 0;
    bool key = false;
};

// The video packets of a movie in decoding order, where they lie in its file.
inline std::vector<VideoPacket> videoPackets(const QString& movie)
{
    const Outcome r = run(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", "v", "-show_entries",
                                                  "packet=pos,size,flags", "-of", "csv=p=0", movie});
    std::vector<VideoPacket> packets;
    for (const QByteArray& line : r.out.split('\n')) {
        const QList<QByteArray> f = line.split(',');
        if (f.size() >= 3)
            packets.push_back({f[1].toLongLong(), f[0].toLongLong(), f[2].startsWith('K')});
    }
    return packets;
}

// Every repaired picture is one of the original's, none with a decoding error, and at
// least `least` of them come back.
inline void expectFaithful(const QString& repaired, const QString& original, int least, int most)
{
    const QStringList got = pictureHashes(repaired);
    const QStringList want = pictureHashes(original);
    const QSet<QString> known(want.begin(), want.end());
    int identical = 0;
    for (const QString& h : got)
        identical += known.contains(h);
    EXPECT_EQ(identical, got.size()) << "pictures that are not the original's";
    EXPECT_GE(got.size(), least);
    EXPECT_LE(got.size(), most);
    EXPECT_EQ(errorLines(repaired), 0);
}

}  // namespace repairtest
