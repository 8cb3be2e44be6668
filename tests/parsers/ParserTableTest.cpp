// The parser table against the documented family: exactly its members, in its
// order, each making a parser of its own class, with its sample size and
// progress share.
#include "codecs/AVCHDParser.h"
#include "codecs/AVCIntraParser.h"
#include "codecs/CineformHDParser.h"
#include "codecs/DNxHDParser.h"
#include "codecs/HDVParser.h"
#include "codecs/IntermediateParser.h"
#include "codecs/JPEGParser.h"
#include "codecs/MPEG4Parser.h"
#include "codecs/MPEGParser.h"
#include "codecs/MXFH264Parser.h"
#include "codecs/ProRes422Parser.h"
#include "codecs/REDCODEParser.h"
#include "parsers/AudioOnlyParser.h"
#include "parsers/DVCProHDParser.h"
#include "parsers/DVParser.h"
#include "parsers/H264Parser.h"
#include "parsers/HEVCParser.h"
#include "parsers/VideoParser.h"
#include "table/BuiltInParsers.h"
#include "tests/common/ParserTestHost.h"

#include <QMap>
#include <gtest/gtest.h>
#include <typeinfo>

namespace {

struct Documented {
    const char* name;
    const std::type_info& kind;
    int optimalChunkSize;
    float timeUnits;
};
// The order in which the media test tries the parsers, with each class's sample
// size and share of the progress bar, as the parser family is documented; HEVC,
// built the way H.264 is, is tried right after it, and H.264 in MXF's packets after
// the intra-frame codecs that MXF wraps too.
const Documented kFamily[] = {
    {"H264", typeid(H264Parser), 31457280, 3},
    {"HEVC", typeid(HEVCParser), 31457280, 3},
    {"MPEG4", typeid(MPEG4Parser), 31457280, 3},
    {"JPEG", typeid(JPEGParser), 10485760, 1},
    {"DVPAL", typeid(DVPALParser), 10485760, 1},
    {"DVNTSC", typeid(DVNTSCParser), 10485760, 1},
    {"DVCProHD", typeid(DVCProHDParser), 52428800, 1},
    {"ProRes422", typeid(ProRes422Parser), 83886080, 1},
    {"Intermediate", typeid(IntermediateParser), 83886080, 1},
    {"HDV", typeid(HDVParser), 41943040, 1},
    {"MPEG", typeid(MPEGParser), 20971520, 1},
    {"AVCHD", typeid(AVCHDParser), 31457280, 1},
    {"REDCODE", typeid(REDCODEParser), 83886080, 1},
    {"CineformHD", typeid(CineformHDParser), 83886080, 1},
    {"AVCIntra", typeid(AVCIntraParser), 41943040, 1},
    {"DNxHD", typeid(DNxHDParser), 83886080, 1},
    {"MXFH264", typeid(MXFH264Parser), 31457280, 1},
    {"AudioOnly", typeid(AudioOnlyParser), 5242880, 1},
};

}  // namespace

TEST(ParserTable, HoldsExactlyTheDocumentedFamilyInItsOrder)
{
    parserRegistry::addBuiltIns();
    std::string family;
    for (const Documented& d : kFamily)
        family += std::string(family.empty() ? "" : " ") + d.name;
    // A member missing, one too many or one out of place shows in the names.
    ASSERT_EQ(parserRegistry::names().join(QLatin1Char(' ')).toStdString(), family);
    const QList<parserRegistry::Entry> table = parserRegistry::entries();
    ASSERT_EQ(table.size(), qsizetype(std::size(kFamily)));
    parsertest::Host host;
    for (qsizetype i = 0; i < table.size(); ++i) {
        const parserRegistry::Entry& e = table[i];
        const Documented& d = kFamily[i];
        SCOPED_TRACE(d.name);
        EXPECT_EQ(e.optimalChunkSize, d.optimalChunkSize);
        EXPECT_EQ(e.timeUnits, d.timeUnits);
        const std::unique_ptr<VideoParser> made = parserRegistry::create(e.name, &host);
        ASSERT_TRUE(made);
        const VideoParser& parser = *made;
        EXPECT_EQ(typeid(parser), d.kind) << typeid(parser).name();  // its own class, not a stand-in
        EXPECT_EQ(made->timeUnits(), d.timeUnits);
    }
    EXPECT_FALSE(parserRegistry::create(QStringLiteral("NoSuch"), &host));
}

TEST(ParserTable, EntriesJoinAtTheEndAndReplaceInPlace)
{
    parserRegistry::addBuiltIns();
    const QStringList before = parserRegistry::names();
    parserRegistry::add<VideoParser>(QStringLiteral("Plain"));
    EXPECT_EQ(parserRegistry::names(), before + QStringList{QStringLiteral("Plain")});
    EXPECT_EQ(parserRegistry::find(QStringLiteral("Plain"))->optimalChunkSize, 20971520);
    EXPECT_EQ(parserRegistry::find(QStringLiteral("Plain"))->timeUnits, 1);
    parserRegistry::add<H264Parser>(QStringLiteral("Plain"));  // replaced where it stands
    EXPECT_EQ(parserRegistry::names(), before + QStringList{QStringLiteral("Plain")});
    EXPECT_EQ(parserRegistry::find(QStringLiteral("Plain"))->timeUnits, 3);
    parserRegistry::remove(QStringLiteral("Plain"));
    EXPECT_EQ(parserRegistry::names(), before);
}
