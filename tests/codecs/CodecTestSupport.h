#pragma once
// The host the codec parsers are tested with, and frames of each codec made byte by byte.
#include "engine/Analyzer.h"
#include "parsers/ParserHost.h"
#include "parsers/PreviewMovie.h"
#include "tests/common/ParserTestHost.h"
#include "tests/common/TestSupport.h"

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>
#include <QSizeF>
#include <QStringList>
#include <QTemporaryDir>
#include <QtEndian>
#include <cmath>
#include <gtest/gtest.h>

namespace codectest {

// The analyzer as a codec test sees it: the one parser test host, with a repair
// folder of its own, the frame sizes a camera most likely records, and pictures
// from the real safe opener.
inline std::unique_ptr<parsertest::Host> codecHost(QString file = {}, QString good = {})
{
    auto host = std::make_unique<parsertest::Host>(std::move(file), std::move(good));
    host->useTemporaryFolder();
    host->frameSizes = {{1280, 720}, {640, 480}, {320, 240}, {176, 144}, {0, 0}};
    host->fixedFrameSizes = true;
    host->previews = parsertest::Host::Previews::Safe;
    host->safePreview = [](const QString& movie, const QString& folder) {
        return Analyzer::getPreviewSafely(movie, folder);
    };
    return host;
}

// Bytes that hold no marker, start code or signature of any codec here, and no
// zeros: what entropy-coded picture data looks like to a scan.
inline QByteArray filler(int length, quint32 seed = 7)
{
    QRandomGenerator random(seed);
    QByteArray b(length, 0);
    for (char& c : b)
        c = char(1 + random.bounded(0xFE));  // 0x01 ... 0xFE
    return b;
}

// 16-bit stereo PCM of a tone, as a recorder puts it between two frames.
inline QByteArray pcm(int bytes)
{
    QByteArray b(bytes & ~3, 0);
    for (int i = 0; i + 3 < b.size(); i += 4) {
        // Kept positive: no byte pair of the sound reads as a JPEG marker.
        const qint16 v = qint16(2000 + 1500 * std::sin(i / 4 * 2 * M_PI * 440 / 48000));
        qToLittleEndian(v, b.data() + i);
        qToLittleEndian(v, b.data() + i + 2);
    }
    return b;
}

// A parser's sample adder over the whole of `bytes`, written to a file of its own.
// (A start code at the very start of the window only marks where the first frame
// begins for JPEG and MPEG-4, and is not seen at all: those cases lead with junk.)
template <class Parser>
struct Scan {
    QTemporaryDir dir;
    std::unique_ptr<parsertest::Host> host;
    std::unique_ptr<Parser> parser;
    QStringList traces;

    explicit Scan(const QByteArray& bytes, const QString& good = {}, FrameRect frame = FrameRect{0, 0, 1080, 1920})
    {
        const QString file = dir.filePath(QStringLiteral("damaged.mov"));
        EXPECT_TRUE(writeTestFile(file, bytes));
        host = codecHost(file, good);
        host->previews = parsertest::Host::Previews::Nil;
        parser = std::make_unique<Parser>(host.get());
        parser->traceSink_ = [this](const QString& line) { traces << line; };
        parser->startPercentage_ = 0;
        parser->percentage_ = 100;
        parser->runSampleAdder(nullptr, frame);
    }
    std::vector<quint64> offsets() const
    {
        std::vector<quint64> out;
        for (const auto& f : parser->addedFrames())
            out.push_back(f.offset);
        return out;
    }
    std::vector<quint32> lengths() const
    {
        std::vector<quint32> out;
        for (const auto& f : parser->addedFrames())
            out.push_back(f.length);
        return out;
    }
};

inline QByteArray be32(quint32 v)
{
    QByteArray b(4, 0);
    qToBigEndian(v, b.data());
    return b;
}

inline QByteArray be16(quint16 v)
{
    QByteArray b(2, 0);
    qToBigEndian(v, b.data());
    return b;
}

// A ProRes frame of `length` bytes: size word (with a top byte), "icpf", header, size.
inline QByteArray proresFrame(quint32 length, int width, int height, quint8 topByte = 0, quint32 seed = 1)
{
    QByteArray f = be32((quint32(topByte) << 24) | (length & 0xFFFFFF)) + "icpf" + QByteArray("\0\x94\0\0apl0", 8) +
                   be16(quint16(width)) + be16(quint16(height));
    return f + filler(int(length) - f.size(), seed);
}

struct JpegShape {
    int width = 640, height = 480;
    quint32 frameHeader = 0xFFC00011;  // SOF0; 0xFFC20011 for a progressive one
    bool restartBeforeHeader = false;
    bool quantisationFirst = false;  // no application segment: DQT right after SOI
};

// A JPEG frame of `length` bytes, from its start of image to its end of image.
inline QByteArray jpegFrame(int length, const JpegShape& shape = {}, quint32 seed = 3)
{
    QByteArray f("\xFF\xD8", 2);
    if (shape.quantisationFirst)
        f += QByteArray("\xFF\xDB\x00\x43\x00", 5) + filler(64, seed);
    else
        f += QByteArray("\xFF\xE0\x00\x10JFIF\x00\x01\x02\x00\x00\x01\x00\x01\x00\x00", 18);
    if (shape.restartBeforeHeader)
        f += QByteArray("\xFF\xDD\x00\x04\x00\x10", 6);
    f += be32(shape.frameHeader) + QByteArray(1, 8) + be16(quint16(shape.height)) + be16(quint16(shape.width)) +
         QByteArray("\x03\x01\x21\x00\x02\x11\x01\x03\x11\x01", 10);
    f += QByteArray("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14);
    return f + filler(length - f.size() - 2, seed) + QByteArray("\xFF\xD9", 2);
}

// An MPEG-4 VOP of `length` bytes; `codingType` 0 is intra, 1 predicted.
inline QByteArray vop(int length, int codingType = 0, quint32 seed = 5)
{
    QByteArray f = be32(0x000001B6) + QByteArray(1, char((codingType << 6) | 0x10));
    return f + filler(length - f.size(), seed);
}

}  // namespace codectest
