// DV25 with application ID 1: the 525-line DV of SMPTE 314M (ffmpeg's encoder
// writes its NTSC DV this way) and DVCPRO25 at 625 lines (4:1:1), told apart from
// DVCPRO50 and DVCPRO HD, which share the header blocks' ID.
#include "parsers/DVParser.h"
#include "table/BuiltInParsers.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/ParserTestHost.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(DV25Bits, HeaderBlocksOfBothApplicationIDsStartFrames)
{
    const struct {
        quint32 w1;
        bool starts;
    } cases[] = {
        {0xF8787878, true},   // consumer DV
        {0xF9797979, true},   // DVCPRO25, DV25 of 525 lines
        {0x79797979, true},   // byte 4 is not looked at
        {0xF9787979, false},  // the three application IDs disagree
        {0xF9797978, false},
        {0xF97A7A7A, false},  // application ID 2: none of DV25's
        {0xF97F7F7F, false},
        {0xF9F9F9F9, false},  // the transmitting flags set
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DVParser::startsFrame(0x1F07003F, c.w1), c.starts) << std::hex << c.w1;
        EXPECT_EQ(DVParser::startsFrame(0x1F0700BF, c.w1), c.starts) << std::hex << c.w1;
    }
}

TEST(DV25Bits, ApplicationIDOneIsDV25OnlyByItsSourcePacksSignalType)
{
    const struct {
        quint32 w1, sourcePack;
        bool dv25;
    } cases[] = {
        {0xF9797979, 0x60FFFFC0, true},   // 525 lines, as ffmpeg writes it
        {0xF9797979, 0x60FFFFE0, true},   // 625 lines
        {0xF9797979, 0x60FFFF00, true},
        {0xF9797979, 0x60FFFFE4, false},  // DVCPRO50 PAL
        {0xF9797979, 0x60FFFFC4, false},  // DVCPRO50 NTSC
        {0xF9797979, 0x60FFFFF4, false},  // DVCPRO HD 1080i50
        {0xF9797979, 0x60FFFFD8, false},  // DVCPRO HD 720p60
        {0xF9797979, 0xFFFFFFFF, false},  // no source pack there
        {0xF9797979, 0x61FFFFC0, false},  // another pack
        // Consumer DV as it always was: its header blocks alone.
        {0xF8787878, 0xFFFFFFFF, true},
        {0xF8787878, 0x60FFFFE4, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DVParser::isDV25(c.w1, c.sourcePack), c.dv25) << std::hex << c.w1 << " " << c.sourcePack;
}

class DV25Recordings : public ::testing::Test {
protected:
    // DV by ffmpeg's encoder as it writes it: 4:1:1, application ID 1 throughout.
    QByteArray dv411(const QString& size, const QString& rate)
    {
        const QString path = dir_.filePath(size + QStringLiteral(".dv"));
        EXPECT_TRUE(fixtures::ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                      QStringLiteral("testsrc2=size=%1:rate=%2").arg(size, rate), QStringLiteral("-t"),
                                      QStringLiteral("0.5"), QStringLiteral("-vf"), QStringLiteral("noise=alls=16:allf=t"),
                                      QStringLiteral("-pix_fmt"), QStringLiteral("yuv411p"), QStringLiteral("-c:v"),
                                      QStringLiteral("dvvideo"), QStringLiteral("-f"), QStringLiteral("dv"), path}));
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QVariantMap scan(const char* parser, const QByteArray& bytes)
    {
        const QString path = dir_.filePath(QStringLiteral("clip.bin"));
        EXPECT_TRUE(writeTestFile(path, bytes));
        host_ = std::make_unique<parsertest::Host>();
        host_->brokenPath = path;
        host_->folder = repair_.path();
        parserRegistry::addBuiltIns();
        return parserRegistry::create(QLatin1String(parser), host_.get())->scanTestAllSizes(0, true);
    }
    QTemporaryDir dir_, repair_;
    std::unique_ptr<parsertest::Host> host_;
};

QString labelOf(const QVariantMap& r)
{
    return r.value(ParsedStatus).toInt() >= 1 ? r.value(ParsedDescription).toString() : QString();
}

TEST_F(DV25Recordings, EachLineSystemIsFoundByItsOwnParserWithThePicture)
{
    const QByteArray ntsc = dv411(QStringLiteral("720x480"), QStringLiteral("30000/1001"));
    const QByteArray pal = dv411(QStringLiteral("720x576"), QStringLiteral("25"));
    ASSERT_GT(ntsc.size(), 8);
    ASSERT_GT(pal.size(), 8);
    // What the encoder wrote: application ID 1 in the first header block.
    EXPECT_EQ(quint8(ntsc[5]), 0x79);
    EXPECT_EQ(quint8(pal[5]), 0x79);
    const struct {
        const char* parser;
        const QByteArray* bytes;
        const char* label;
        QSizeF size;
    } cases[] = {
        {"DVNTSC", &ntsc, "Media: DV NTSC", {720, 480}},
        {"DVPAL", &pal, "Media: DV PAL", {720, 576}},
        {"DVNTSC", &pal, "", {}},
        {"DVPAL", &ntsc, "", {}},
        {"DVCProHD", &ntsc, "", {}},
        {"DVCProHD", &pal, "", {}},
    };
    for (const auto& c : cases) {
        const QVariantMap r = scan(c.parser, *c.bytes);
        EXPECT_EQ(labelOf(r), QLatin1String(c.label)) << c.parser << " " << c.size.width();
        if (!*c.label)
            continue;
        EXPECT_EQ(r.value(ParsedStatus).toInt(), int(MediaWithPreview)) << c.parser;
        EXPECT_EQ(r.value(ParsedSize).toSizeF(), c.size) << c.parser;
        EXPECT_GT(greySpread(r.value(ParsedImage).value<QImage>()), 10) << c.parser;
    }
}

}  // namespace
