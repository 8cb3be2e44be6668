#pragma once
// A codec parser's sample adder run over bytes written to a file of their own,
// with what it added and traced kept for the test.
#include "CodecTestSupport.h"
#include "TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace codectest {

// A parser's sample adder over the whole of `bytes`, written to a file of its own.
// (A start code at the very start of the window only marks where the first frame
// begins for JPEG and MPEG-4, and is not seen at all: those cases lead with junk.)
template <class Parser>
struct Scan {
    QTemporaryDir dir;
    std::unique_ptr<Host> host;
    std::unique_ptr<Parser> parser;
    QStringList traces;

    explicit Scan(const QByteArray& bytes, const QString& good = {})
    {
        const QString file = dir.filePath(QStringLiteral("damaged.mov"));
        EXPECT_TRUE(writeTestFile(file, bytes));
        host = std::make_unique<Host>(file, good);
        host->realPreviews_ = false;
        parser = std::make_unique<Parser>(host.get());
        parser->traceSink_ = [this](const QString& line) { traces << line; };
        parser->startPercentage_ = 0;
        parser->percentage_ = 100;
        parser->runSampleAdder(nullptr, FrameRect{0, 0, 1080, 1920});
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

}  // namespace codectest
