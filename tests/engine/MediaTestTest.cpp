/*
 * Runs the Analyzer's media test with two scripted parsers and checks which locations are tested,
 * which parser labels each, which frame sizes are offered, and what reaches the map and the
 * findings. The fixture registers the parsers and points a global at its Script. Each scripted
 * parser logs its call there, takes frame sizes from the analyzer and answers with the status set
 * for its name and location. performExtensiveMediaTestFrom visits several locations, while
 * performMediaTest handles the one set through AnalyzerStage. Loops that count calls must clear
 * the script first, because it lasts for the whole test.
 */
#include "table/BuiltInParsers.h"
#include "tests/common/AnalyzerStage.h"
#include "tests/engine/EngineFixture.h"

#include "parsers/VideoParser.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Resources.h"

#include <QMap>

namespace {

// Parsers whose answers the test scripts: per parser name and location, a status.
struct Script {
    // Locations are matched as exact floats. This works because the values used are multiples of
    // 12.5, which a float holds exactly.
    QMap<QString, QMap<float, int>> answers;  // absent: nothing found
    int sizesToTake = 1;                      // frame sizes a successful parser asks for
    QStringList calls;                        // "name@location"
    // Shows where the size list starts for each call, and so whether a size that worked was moved
    // to the front.
    QList<QSizeF> firstSizeOffered;           // per call
    QList<bool> testAllSizes;
    // Per parser, the byte runs its units cover in a window of 1,000,000 bytes at
    // the location; absent: the parser notes no units.
    QMap<QString, QList<std::pair<quint64, quint64>>> units;
};
// The registry creates parsers from their names, so the script can't be passed to them and is
// reached through this pointer. It is null outside a running MediaTest.
Script* script = nullptr;

// The number makes two distinct types with distinct names, which lets the order between parsers be
// tested.
template <int Id>
class ScriptedParser : public VideoParser {
public:
    using VideoParser::VideoParser;
    static QString name() { return QStringLiteral("Scripted%1").arg(Id); }
    float timeUnits() override { return Id == 1 ? 3 : 1; }
    QVariantMap scanTestAllSizes(float location, bool all) override
    {
        script->calls << QStringLiteral("%1@%2").arg(name()).arg(location);
        script->testAllSizes << all;
        // At least one size is always taken, even with sizesToTake at 1; the loop below takes the
        // rest.
        QSizeF size = myAnalyzer_->nextFrameSize();
        script->firstSizeOffered << size;
        for (int i = 1; i < script->sizesToTake; ++i)
            size = myAnalyzer_->nextFrameSize();
        // The last size taken counts as the one that worked, so sizesToTake = 3 means that two
        // sizes failed before it.
        vFrameSize_ = size;
        const QString label = QStringLiteral("Media: ") + name();
        // Asks whether an entry exists, not whether it is empty, because a parser that notes no
        // units is judged differently from one whose units cover little.
        if (script->units.contains(name())) {
            startPercentage_ = location;
            adjustScanToLength(1000000);
            startNotingUnits();
            // The script gives the start and the end of each run as file offsets, while noteUnit
            // takes a start and a length.
            for (const auto& [from, to] : script->units.value(name()))
                noteUnit(from, to - from);
        }
        // The numbers equal the statuses expected in the file map: 0 no media, 1 media, 2 media
        // with a preview, 3 media whose codec is missing.
        switch (script->answers.value(name()).value(location, 0)) {
        case 1:
            return mediaFound(label);
        case 2:
            return mediaFoundWithPreview(label, QImage(16, 9, QImage::Format_RGB32));
        case 3:
            return mediaFoundButNotCodec(label, QStringLiteral("ProRes 422"));
        default:
            return noMediaFound();
        }
    }
};

class MediaTest : public EngineTest {
protected:
    void SetUp() override
    {
        parserRegistry::addBuiltIns();  // the scripted ones join after the shipped ones
        parserRegistry::add<ScriptedParser<1>>(ScriptedParser<1>::name());
        parserRegistry::add<ScriptedParser<2>>(ScriptedParser<2>::name());
        script = &script_;
    }
    void TearDown() override
    {
        // The script belongs to the fixture and disappears with it. The parsers are also taken out
        // of the registry, so tests that run later don't meet them.
        script = nullptr;
        parserRegistry::remove(ScriptedParser<1>::name());
        parserRegistry::remove(ScriptedParser<2>::name());
    }

    Analyzer& analyzerWithScriptedParsers(const QString& fileName = QStringLiteral("clip.mov"))
    {
        // The size of 2,000,000 bytes makes percentages easy to convert: 25 % is byte 500,000.
        Analyzer& a = analyzerFor(makeFile(fileName, 2000000));
        // No parser is registered under the name in the middle. The call counts in the tests show
        // that such a name is skipped and doesn't end the sequence.
        AnalyzerStage(a).videoParsers({ScriptedParser<1>::name(), QStringLiteral("Missing"), ScriptedParser<2>::name()});
        return a;
    }
    static QList<float> mapLocations(Analyzer& a)
    {
        // Keeps the order of the file map, which runs from the highest location down.
        QList<float> out;
        for (const Record& e : a.fileMap())
            out << e.value(FindingLocationsKey).toFloat();
        return out;
    }

    // A one-piece page read straight from the corpus file: the style (all before
    // the first "**"), then the text between "**name**" and the next "**".
    static QString corpusPage(const QString& piece)
    {
        const QString text = resources::textOfResource(QStringLiteral("Corpus"), QStringLiteral("html"));
        const QString marker = QStringLiteral("**") + piece + QStringLiteral("**");
        const qsizetype at = text.indexOf(marker);
        // An ASSERT can't be used in a function that returns a value, so this check reports a
        // missing piece and continues.
        EXPECT_GE(at, 0) << qPrintable(piece);
        const qsizetype from = at + marker.size();
        // The search for the closing marker starts behind the opening one, or it would find the
        // opening marker again.
        return text.left(text.indexOf(QStringLiteral("**"))) + text.mid(from, text.indexOf(QStringLiteral("**"), from) - from);
    }

    Script script_;
};

}  // namespace

TEST_F(MediaTest, NothingFoundStopsAfterThreeTestsUnlessASlice)
{
    struct Case {
        bool slice;
        QString fileName;
        QList<float> tested;  // file map, highest first
        bool oneValue;        // the file's bytes all zero
    };
    // Nine locations from 0 to 100, 12.5 apart.
    const QList<float> everywhere = {100, 87.5f, 75, 62.5f, 50, 37.5f, 25, 12.5f, 0};
    // Both parsers are asked at every scanned place: 2 x 3 = 6 calls for clip.mov, 2 x 9 = 18 for
    // slice3 and 2 x 1 = 2 for clip.sbad. The slice of zeros gets all nine map entries with no
    // call.
    const Case cases[] = {
        {false, QStringLiteral("clip.mov"), {75, 25, 0}, true},
        {true, QStringLiteral("slice3"), everywhere, false},
        // An empty part of a disk: every place is no media without a parser's scan.
        {true, QStringLiteral("slice4"), everywhere, true},
        {false, QStringLiteral("clip.sbad"), {0}, true},
    };
    for (const Case& c : cases) {
        script_ = {};
        Analyzer& a = analyzerWithScriptedParsers(c.fileName);
        if (!c.oneValue) {
            QFile f(path(c.fileName));
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            // This is the last of the 2,000,000 bytes, so the write keeps the size and makes one
            // byte differ from the rest.
            f.seek(1999999);
            f.write("x");
        }
        controller_->setSlice(c.slice);
        a.performExtensiveMediaTestFrom(0, 9);
        EXPECT_EQ(mapLocations(a), c.tested) << c.fileName.toStdString();
        for (const Record& e : a.fileMap()) {
            EXPECT_EQ(e.string(FindingNameKey), NoMediaLabel);
            EXPECT_EQ(e.value(FindingStatusKey).toInt(), 0);
        }
        EXPECT_TRUE(a.findings().isEmpty());
        EXPECT_FALSE(a.anyMediaFound());
        EXPECT_TRUE(controller_->runningTasks().isEmpty());  // "searching media" ended
        // Both parsers at every location, all sizes tried while nothing was found.
        EXPECT_EQ(script_.calls.size(), c.slice && c.oneValue ? 0 : 2 * c.tested.size()) << c.fileName.toStdString();
        EXPECT_FALSE(script_.testAllSizes.contains(false));
    }
}

TEST_F(MediaTest, ASliceGoesUnscannedOnlyWhenAllItsBytesHoldOneValue)
{
    struct Case {
        std::string what;
        QByteArray bytes;
        bool unscanned;
    };
    // Slices are read a mebibyte at a time: a slice of one read and one of three.
    constexpr int kRead = 1 << 20;
    QList<Case> cases;
    // The second size is two mebibytes and 400,000 bytes, so its third read is a partial one.
    for (const int size : {4096, 2 * kRead + 400000}) {
        // Both values are tried because a slice counts as empty when its bytes are equal, not just
        // when they are zero.
        const QByteArray zeros(size, 0), ones(size, char(0xFF));
        const std::string of = " (" + std::to_string(size) + " bytes)";
        cases += {{"zeros throughout" + of, zeros, true},
                  {"0xFF throughout" + of, ones, true},
                  {"zeros after a first byte 0xFF" + of, QByteArray(1, char(0xFF)) + zeros.left(size - 1), false},
                  {"0xFF after a first byte zero" + of, QByteArray(1, 0) + ones.left(size - 1), false}};
        // Each read holds a single value here, but not the same one. Comparing bytes within one
        // read alone would wrongly call this slice empty.
        if (size > kRead)
            cases += {"zeros in the first read, 0xFF in the others", zeros.left(kRead) + ones.left(size - kRead), false};
    }
    const QList<float> everywhere = {100, 87.5f, 75, 62.5f, 50, 37.5f, 25, 12.5f, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script_ = {};
        Analyzer& a = analyzerWithScriptedParsers(QStringLiteral("slice7"));
        // The helper has already created the file, so the bytes of this case are written
        // afterwards and replace its content.
        ASSERT_TRUE(writeTestFile(path(QStringLiteral("slice7")), c.bytes));
        controller_->setSlice(true);
        a.performExtensiveMediaTestFrom(0, 9);
        // An unscanned slice still gets its nine map entries, so the map alone doesn't tell
        // whether parsers ran; the call count does.
        EXPECT_EQ(mapLocations(a), everywhere);
        EXPECT_EQ(script_.calls.size(), c.unscanned ? 0 : 2 * everywhere.size());
    }
}

TEST_F(MediaTest, MediaEverywhereNeedsEightOfNineLocations)
{
    for (int misses : {1, 2}) {
        script_ = {};
        Analyzer& a = analyzerWithScriptedParsers();
        // The misses fall on the end of this list: 50 in the first round, 100 and 50 in the
        // second.
        const float locations[] = {25, 75, 0, 12.5f, 62.5f, 37.5f, 87.5f, 100, 50};
        for (int i = 0; i < 9 - misses; ++i)
            script_.answers[ScriptedParser<2>::name()][locations[i]] = 1;
        // Eight hits of nine still count as media everywhere, seven don't. Testing goes on through
        // all nine locations in both rounds.
        a.performExtensiveMediaTestFrom(0, 9);
        EXPECT_EQ(a.mediaFoundEverywhere(), misses == 1) << misses;
        EXPECT_EQ(a.fileMap().size(), 9);
        const Record media = a.findingWithName(QStringLiteral("Media: Scripted2"));
        ASSERT_TRUE(media);
        EXPECT_EQ(media.value(FindingLocationsKey).toList().size(), 9 - misses);
        // Seven and eight sightings are both past the fifth, where the relevance stops at 5 x 0.7
        // = 3.5.
        EXPECT_FLOAT_EQ(media.value(FindingRelevanceKey).toFloat(), 3.5f);
        EXPECT_EQ(media.string(FindingTemplateKey), QStringLiteral("No information found"));
        // Only the first test tries every frame size.
        EXPECT_EQ(script_.testAllSizes.count(true), 2);
    }
}

TEST_F(MediaTest, TheParserAndFrameSizeThatWorkedAreTriedFirstNext)
{
    Analyzer& a = analyzerWithScriptedParsers();
    AnalyzerStage(a).guessSize(QSizeF(1440, 1080));  // from the file's own movie structure
    script_.sizesToTake = 3;            // 1440x1080, 1280x720, 640x480: the third works
    // Scripted1 has no answers, so at 25 it fails first and Scripted2 is asked after it.
    script_.answers[ScriptedParser<2>::name()] = {{25, 2}, {75, 2}};
    a.performExtensiveMediaTestFrom(0, 2);
    // Scripted1 is missing at 75: Scripted2 had moved to the front and found media again, so
    // nobody else was asked.
    EXPECT_EQ(script_.calls, (QStringList{QStringLiteral("Scripted1@25"), QStringLiteral("Scripted2@25"),
                                          QStringLiteral("Scripted2@75")}));
    // Each parser at 25 starts the list anew with 1440x1080. The size that worked for Scripted2
    // was the third, 640x480, and it is offered first at 75.
    EXPECT_EQ(script_.firstSizeOffered, (QList<QSizeF>{{1440, 1080}, {1440, 1080}, {640, 480}}));
    EXPECT_EQ(a.videoParsers().first(), ScriptedParser<2>::name());
    EXPECT_TRUE(a.hasPreview());
    // The map tells the size each location worked with: the third one offered.
    EXPECT_EQ(a.findingsAtLocation(25.0f).string(FindingTemplateKey), QStringLiteral("640x480"));
    // At 75 the list runs 640x480, 1440x1080, 1280x720, so the third size taken is now another
    // one.
    EXPECT_EQ(a.findingsAtLocation(75.0f).string(FindingTemplateKey), QStringLiteral("1280x720"));
    EXPECT_EQ(a.findingsAtLocation(75.0f).value(FindingStatusKey).toInt(), 2);
    EXPECT_TRUE(a.findingWithName(QStringLiteral("Frames Preview")));
    // A hint is left for each size that worked, not just for the latest.
    EXPECT_TRUE(a.hasHint(QStringLiteral("Dimensions: 640x480")));
    EXPECT_TRUE(a.hasHint(QStringLiteral("Dimensions: 1280x720")));
}

// A window across two media is labelled by the parser whose units cover more of
// the location's bytes; one covering most of them ends the sequence.
TEST_F(MediaTest, AWindowOfTwoMediaIsLabelledByTheUnitsCoveringMoreOfIt)
{
    using Runs = QList<std::pair<quint64, quint64>>;
    struct Case {
        const char* what;
        int firstStatus;              // Scripted1's answer; Scripted2 finds media (2)
        // No value means that the parser notes no units, which differs from units that cover
        // nothing.
        std::optional<Runs> first, second;
        QString label;                // the location's map entry
        int calls;                    // parsers asked
    };
    // At 25 % of 2,000,000 bytes: the location's bytes are 500,000 to 1,500,000.
    const Runs mostOfIt{{500000, 900000}, {1000000, 1450000}};  // 850,000 with a gap of sound
    // From 1,150,000 to 1,500,000 is 350,000 bytes, or 35 % of the window.
    const Runs aThird{{1150000, 1500000}};
    // 200,000 bytes, or 20 % of the window: less than the third above, so it loses to it.
    const Runs aFifth{{500000, 700000}};
    // 85 % covered settles the matter after one parser, and so does a success without units, which
    // can't be compared. With less, the next parser is asked and takes the label if its units
    // cover more. Scripted2 noting no units therefore changes nothing, while a run that ends
    // before byte 500,000 counts as zero and loses to 20 %.
    const Case cases[] = {
        {"the first covers most", 1, mostOfIt, aThird, "Media: Scripted1", 1},
        {"the second covers more", 1, aThird, mostOfIt, "Media: Scripted2", 2},
        {"neither most, the first more", 2, aThird, aFifth, "Media: Scripted1", 2},
        {"a run before the location counts for nothing", 1, Runs{{0, 499999}}, aFifth, "Media: Scripted2", 2},
        {"the first notes no units", 1, std::nullopt, mostOfIt, "Media: Scripted1", 1},
        {"a later one that notes none takes nothing", 1, aFifth, std::nullopt, "Media: Scripted1", 2},
        {"the first finds nothing", 0, mostOfIt, aFifth, "Media: Scripted2", 2},
    };
    for (const Case& c : cases) {
        script_ = {};
        Analyzer& a = analyzerWithScriptedParsers();
        script_.answers[ScriptedParser<1>::name()] = {{25, c.firstStatus}};
        script_.answers[ScriptedParser<2>::name()] = {{25, 2}};
        // The entry is left out when there is no value, since the parser tells the two situations
        // apart by its presence.
        if (c.first)
            script_.units[ScriptedParser<1>::name()] = *c.first;
        if (c.second)
            script_.units[ScriptedParser<2>::name()] = *c.second;
        // performMediaTest works on the current location, so it has to be set before the call.
        AnalyzerStage(a).location(25);
        EXPECT_TRUE(a.performMediaTest(true)) << c.what;
        EXPECT_EQ(a.findingsAtLocation(25.0f).string(FindingNameKey), c.label) << c.what;
        EXPECT_EQ(script_.calls.size(), c.calls) << c.what;
        // One label for the location: the other parser's is no finding.
        const QString other = c.label.endsWith(QLatin1Char('1')) ? QStringLiteral("Media: Scripted2")
                                                                  : QStringLiteral("Media: Scripted1");
        EXPECT_FALSE(a.findingWithName(other)) << c.what;
    }
}

TEST_F(MediaTest, MissingCodecEndsTheParserSequenceWithItsFinding)
{
    Analyzer& a = analyzerWithScriptedParsers();
    script_.answers[ScriptedParser<1>::name()] = {{50, 3}};
    // Scripted2 would find media with a preview here, so any sign of it would show that the
    // sequence had gone on.
    script_.answers[ScriptedParser<2>::name()] = {{50, 2}};
    AnalyzerStage(a).location(50);
    // A missing codec counts as media found, although no picture can be shown.
    EXPECT_TRUE(a.performMediaTest(true));
    EXPECT_EQ(script_.calls, QStringList{QStringLiteral("Scripted1@50")});
    const Record missing = a.findingWithName(QStringLiteral("Codec missing!"));
    ASSERT_TRUE(missing);
    EXPECT_FLOAT_EQ(missing.value(FindingRelevanceKey).toFloat(), 4.0f);
    EXPECT_EQ(missing.string(FindingTemplateKey), corpusPage(QStringLiteral("MissingCodec")));
    EXPECT_EQ(a.findingsAtLocation(50.0f).value(FindingStatusKey).toInt(), 3);
    EXPECT_FALSE(a.hasPreview());
}

TEST_F(MediaTest, FrameSizeServiceHandsOutTheListInOrder)
{
    Analyzer& a = analyzerWithScriptedParsers();
    for (int i = 0; i < 4; ++i)
        a.nextFrameSize();
    // Four of the thirteen sizes have been handed out, about 30.8 %.
    EXPECT_FLOAT_EQ(a.sizeProgress(), 4.0f / 13.0f * 100.0f);
    EXPECT_EQ(a.frameSizes().at(3), QSizeF(768, 576));
    a.promoteCurrentSizeToDefault();  // 768x576 goes first
    EXPECT_EQ(a.frameSizes().first(), QSizeF(768, 576));
    a.addFrameSize(QSizeF(1280, 720));  // moved to index iterator - 1
    // Four sizes were handed out, so the position is 4 and the size goes to index 3. It was in the
    // list already and is moved, not added twice.
    EXPECT_EQ(a.frameSizes().indexOf(QSizeF(1280, 720)), 3);
    EXPECT_EQ(a.frameSizes().count(QSizeF(1280, 720)), 1);
    // The empty size marks the end of the list and is what stops this loop.
    while (a.nextFrameSize() != QSizeF(0, 0)) {
    }
    EXPECT_EQ(a.nextFrameSize(), QSizeF(0, 0));  // past the end: the empty size again
}

TEST_F(MediaTest, PreviewMovieIsKeptOnlyWithKeepVideo)
{
    for (bool keep : {false, true}) {
        Analyzer& a = analyzerWithScriptedParsers();
        if (keep)
            defaults::setObject(DefaultsKey::KeepVideo, true);
        const QString movie = fsutil::join(a.repairFolder(), QStringLiteral("RepairedVideo.mov"));
        writeTestFile(movie, "movie");
        AnalyzerStage(a).location(12.5f);
        // With nothing scripted, both parsers find nothing. The movie in the repair folder is
        // removed all the same unless KeepVideo is set.
        a.performMediaTest(false);
        EXPECT_EQ(QFile::exists(movie), keep);
        // Settings outlast the analyzer, so the key is removed after each round to keep it from
        // reaching other tests.
        defaults::remove(DefaultsKey::KeepVideo);
    }
}

TEST_F(MediaTest, SizeProgressStaysWithinItsRangeWhenTheListGrows)
{
    Analyzer& a = analyzerWithScriptedParsers();
    // The movie structure's size, and two learnt from bitstreams: 16 sizes to try.
    AnalyzerStage(a).frameSizes(QList<QSizeF>{QSizeF(1440, 1080)} + a.frameSizes(), 1);
    a.addFrameSize(QSizeF(854, 480));
    a.addFrameSize(QSizeF(960, 540));
    // The list holds the 16 sizes to try and the empty size that closes it. Progress is measured
    // against the 16.
    ASSERT_EQ(a.frameSizes().size(), 17);
    // Starts handing out from the front again, so the loop sees the whole list after it has grown.
    AnalyzerStage(a).firstFrameSize();
    float last = 0;
    for (int handedOut = 1; a.nextFrameSize().width() > 0; ++handedOut) {
        const float p = a.sizeProgress();
        EXPECT_LE(p, 100.0f) << handedOut;
        // Each size must move the progress on, so a value that merely stuck at 100 would fail
        // here.
        EXPECT_GT(p, last) << handedOut;
        last = p;
    }
    // The sixteenth of 16 sizes gives exactly 100, so the closing empty size isn't counted as a
    // step.
    EXPECT_FLOAT_EQ(last, 100.0f);
    EXPECT_LE(a.sizeProgress(), 100.0f);  // the empty size handed out too
}

TEST_F(MediaTest, EveryParserTheAnalyzerTriesExists)
{
    Analyzer& a = analyzerFor(makeFile(QStringLiteral("clip.mov"), 1000));
    // A copy, because removeDuplicates below changes the list it is called on.
    QStringList names = a.videoParsers();
    ASSERT_FALSE(names.isEmpty());
    EXPECT_EQ(names.first(), QStringLiteral("H264"));
    for (const QString& name : names)
        EXPECT_TRUE(parserRegistry::create(name, &a)) << qPrintable(name);
    // Returns how many names it removed, so 0 means that no parser is listed, and tried, twice.
    EXPECT_EQ(names.removeDuplicates(), 0);
}
