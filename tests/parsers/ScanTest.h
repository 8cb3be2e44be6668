#pragma once
// The set-up shared by the scan tests over whole recordings: a damaged file (and a
// good file) given to a parser through the test kit's host, and scanned at a
// location as the media test scans it.
#include "parsers/ParseResult.h"
#include "tests/common/ParserTestHost.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QVariantMap>
#include <gtest/gtest.h>
#include <memory>

namespace parsertest {

class ScanTest : public ::testing::Test {
protected:
    // A power loss: the index was never written.
    static QString truncated(const QString& path)
    {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadWrite));
        const QByteArray bytes = f.readAll();
        const qsizetype moov = bytes.lastIndexOf("moov");
        EXPECT_GT(moov, 4);
        EXPECT_TRUE(f.resize(moov - 4));
        return path;
    }
    void analyze(const QString& damaged, const QString& good = {})
    {
        host_ = std::make_unique<Host>();
        host_->brokenPath = damaged;
        host_->good = good;
        host_->folder = dir_.filePath(QStringLiteral("repair"));
        ASSERT_TRUE(QDir().mkpath(host_->folder));
    }
    // description: the sample description the parser's samples had at the end.
    template <class Parser>
    QVariantMap scanWith(float location, QByteArray* description = nullptr)
    {
        host_->iterator = 0;  // the frame sizes from the most likely on, as at each location
        Parser parser(host_.get());
        const QVariantMap r = parser.scanTestAllSizes(location, true);
        if (description)
            *description = parser.vImageDesc_;
        return r;
    }
    QStringList events() { return host_->events; }

    QTemporaryDir dir_;
    std::unique_ptr<Host> host_;
};

}  // namespace parsertest
