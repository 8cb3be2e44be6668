// The parser table against the documented family: names, order, sample sizes and
// progress shares, and that every entry makes its parser.
#include "H264Parser.h"
#include "ParserTestHost.h"
#include "VideoParser.h"

#include <QMap>
#include <gtest/gtest.h>

namespace {

struct Documented {
    const char* name;
    int optimalChunkSize;
    float timeUnits;
};
// The order in which the media test tries the parsers, with each class's sample
// size and share of the progress bar, as the parser family is documented; HEVC,
// built the way H.264 is, is tried right after it.
const Documented kFamily[] = {
    {"H264", 31457280, 3},     {"HEVC", 31457280, 3},        {"MPEG4", 31457280, 3},       {"JPEG", 10485760, 1},
    {"DVPAL", 10485760, 1},    {"DVNTSC", 10485760, 1},      {"DVCProHD", 52428800, 1},
    {"ProRes422", 83886080, 1}, {"Intermediate", 83886080, 1}, {"HDV", 41943040, 1},
    {"MPEG", 20971520, 1},     {"AVCHD", 31457280, 1},       {"REDCODE", 83886080, 1},
    {"CineformHD", 83886080, 1}, {"AVCIntra", 41943040, 1},  {"DNxHD", 83886080, 1},
    {"AudioOnly", 5242880, 1},
};

}  // namespace

TEST(ParserTable, FollowsTheDocumentedOrderAndValues)
{
    parserRegistry::addBuiltIns();
    const QList<parserRegistry::Entry> table = parserRegistry::entries();
    ASSERT_FALSE(table.isEmpty());
    // Parsers not built yet are simply absent; those present keep the family's order.
    int familyIndex = 0;
    parsertest::Host host;
    for (const parserRegistry::Entry& e : table) {
        SCOPED_TRACE(qPrintable(e.name));
        while (familyIndex < int(std::size(kFamily)) && e.name != QLatin1String(kFamily[familyIndex].name))
            ++familyIndex;
        ASSERT_LT(familyIndex, int(std::size(kFamily))) << "not in the family, or out of its order";
        const Documented& d = kFamily[familyIndex++];
        EXPECT_EQ(e.optimalChunkSize, d.optimalChunkSize);
        EXPECT_EQ(e.timeUnits, d.timeUnits);
        const std::unique_ptr<VideoParser> made = parserRegistry::create(e.name, &host);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->timeUnits(), d.timeUnits);
    }
    EXPECT_EQ(parserRegistry::names().value(0), QStringLiteral("H264"));
    EXPECT_TRUE(dynamic_cast<H264Parser*>(parserRegistry::create(QStringLiteral("H264"), &host).get()));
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
