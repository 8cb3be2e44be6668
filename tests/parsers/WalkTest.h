#pragma once
// The walk of an H.264 or HEVC parser over made-up bytes: the stream written to a
// file, walked into a track of a movie of its own, and what came of it read back.
#include "platform/movie/Movie.h"
#include "tests/common/ParserTestHost.h"
#include "tests/common/TestSupport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSize>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace parsertest {

struct Walked {
    std::vector<std::uint32_t> samples;  // sizes
    QStringList events;
    bool sizeHint = false;
    QSize size;       // the parser's frame size
    QSize described;  // the size in the samples' description
};

template <class Parser>
class WalkTest : public ::testing::Test {
protected:
    // `sampleCodec`: the codec of the description the walk starts with.
    explicit WalkTest(movie::FourCC sampleCodec) : sampleCodec_(sampleCodec) {}

    Walked walk(const QByteArray& bytes, quint64 start = 0)
    {
        const QString path = dir_.filePath(QStringLiteral("stream.bin"));
        EXPECT_TRUE(writeTestFile(path, bytes));
        Host host(path);
        host.folder = dir_.filePath(QStringLiteral("repair"));
        EXPECT_TRUE(QDir().mkpath(host.folder));
        Parser parser(&host);
        const std::string moviePath = QFile::encodeName(dir_.filePath(QStringLiteral("walk.mov"))).toStdString();
        Walked out;
        {
            auto writer = movie::MovieWriter::create(moviePath);
            movie::TrackWriter* track = writer->newTrack(movie::fourcc("vide"), 90000, 64, 64);
            typename Parser::WalkState state;
            state.media = track;
            state.fileLen = quint64(bytes.size());
            const auto fallback = movie::SampleDescription::video(sampleCodec_, 64, 64);
            state.description = QByteArray(reinterpret_cast<const char*>(fallback.bytes().data()),
                                           qsizetype(fallback.bytes().size()));
            parser.walk(state, start, state.fileLen);
            if (track->sampleCount() > 0) {
                EXPECT_TRUE(track->insertMedia());
                EXPECT_TRUE(writer->finish());
                const auto movie = movie::Movie::open(moviePath);
                const movie::SampleTable& table = movie->track(0).samples();
                for (std::uint32_t i = 1; i <= table.sampleCount(); ++i)
                    out.samples.push_back(*table.sampleSize(i));
                const movie::SampleDescription d = movie->track(0).firstSampleDescription();
                out.described = QSize(d.width(), d.height());
            }
        }
        out.events = host.events;
        out.sizeHint = parser.sizeHint_;
        out.size = QSize(parser.wwidth_, parser.hheight_);
        return out;
    }

    QTemporaryDir dir_;

private:
    movie::FourCC sampleCodec_;
};

}  // namespace parsertest
