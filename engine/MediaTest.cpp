// The media test: the registered parsers tried in turn at locations spread over
// the file; what they find becomes findings, file map entries and hints.
#include "Analyzer.h"

#include "ApplicationInterface.h"
#include "Defaults.h"
#include "FileSystem.h"
#include "ParseResult.h"
#include "Resources.h"
#include "VideoParser.h"

#include <QFile>

namespace {

// Whether the file holds one byte value throughout (an empty part of a disk),
// read in big sequential reads; false when it cannot be read.
bool holdsOneByteValue(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    int value = -1;
    for (;;) {
        const qint64 n = file.read(chunk.data(), chunk.size());
        if (n < 0)
            return false;
        if (n == 0)
            return value >= 0;
        const char first = value < 0 ? chunk[0] : char(value);
        value = quint8(first);
        for (qint64 i = 0; i < n; ++i)
            if (chunk[i] != first)
                return false;
    }
}

// Percent of the file, in the order tested; -1 ends the table.
constexpr float kTestLocations[] = {25, 75, 0, 12.5f, 62.5f, 37.5f, 87.5f, 100, 50, -1};
constexpr int kTestLocationCount = int(sizeof(kTestLocations) / sizeof(kTestLocations[0]));
constexpr qsizetype kParserFamily = 16;

QString guidePageFor(const QString& mediaName)
{
    if (ApplicationInterface* app = ApplicationInterface::shared())
        if (const auto brand = app->brandWithName(mediaName)) {
            const QString page = resources::textOfResource(brand->value(QStringLiteral("guidePage")).toString(), {},
                                                           QStringLiteral("FootageHandbook"));
            if (!page.isNull())
                return page;
        }
    return QStringLiteral("No information found");
}

}  // namespace

void Analyzer::performExtensiveMediaTestFrom(int from, int locs)
{
    // An activity without a process: the window shows it, nothing can end it.
    myController_->registerTask(nullptr, QStringLiteral("searching media"), this);
    struct EndActivity {
        ControllerInterface* c;
        ~EndActivity() { c->taskEnded(nullptr); }
    } endActivity{myController_};

    sampleSize_ = VideoParser::optimalChunkSize();
    if (guessSize_.width() > 0)
        frameSizes_.prepend(guessSize_);
    pushProgressLayer();
    // The disk map asks of an empty slice only that its pictures say "no media".
    uniformSlice_ = myController_->isSlice() && holdsOneByteValue(brokenFile());
    const bool sbad = brokenFile().endsWith(QLatin1String("sbad"));
    int successes = 0;
    for (int i = from; i < kTestLocationCount && kTestLocations[i] >= 0 && i < locs; ++i) {
        const int n = i + 1;
        location_ = sbad ? 0 : kTestLocations[i];
        if (n == 1)
            setProgressLayer(0, 40);
        else
            setProgressLayer(unsigned(40 + (n - 2) * 7.5), 7);
        if (performMediaTest(successes == 0))
            ++successes;
        if (n == 3 && successes == 0 && !myController_->isSlice())
            break;
        if (sbad)
            break;
    }
    if (!pcmInfos_.isEmpty())
        analyzePCMInfos();
    analyzeH264TokenInfos();
    popProgressLayer();

    const QString media = mediaFound();
    if (media != QLatin1String("NotIdentified") && media != QLatin1String("Multiple"))
        addHintToFindings(media, VideoFormatItemKey);
    mediaFoundEverywhere_ = successes > 7;
}

bool Analyzer::performMediaTest(bool allFrameSizes)
{
    if (uniformSlice_) {
        // No parser finds media in bytes of one value; the picture still says so.
        reportProgress(100);
        addToMap(QString(), QString(), QImage(), location_, 0);
        return false;
    }
    pushProgressLayer();
    // The parsers together take about two thirds of the range, shared as among the
    // sixteen of the family even while not all of them are in the table, so that a
    // short table never pushes a parser past the end of the range.
    const double share = 66.66666666 / double(std::max<qsizetype>(videoParsers_.size(), kParserFamily));
    int start = 0;
    QVariantMap found;
    QString foundBy;
    for (const QString& name : QStringList(videoParsers_)) {
        std::unique_ptr<VideoParser> parser = parserRegistry::create(name, this);
        if (!parser)
            continue;  // an unknown class finds nothing
        const double units = parser->timeUnits() * share;
        setProgressLayer(unsigned(start), unsigned(units));
        start = int(start + units);
        iterator_ = 0;
        const QVariantMap result = parser->scanTestAllSizes(location_, allFrameSizes);
        parser.reset();
        if (result.value(ParsedStatus).toInt() >= 1) {
            found = result;
            foundBy = name;
            break;
        }
    }

    const int status = found.value(ParsedStatus).toInt();
    if (status >= 1) {
        const QString label = found.value(ParsedDescription).toString();
        const QVariant flag = found.value(FindingFlagKey);
        if (status == CodecMissing)
            addFinding(QStringLiteral("Codec missing!"), buildPageWithRecipe(QStringLiteral("MissingCodec")), 4);
        addFinding(label, guidePageFor(label.mid(MediaLabelPrefix.size())), 3.5f, location_, flag);
        mediaFound_ = true;
        if (const auto entry = parserRegistry::find(foundBy))
            sampleSize_ = entry->optimalChunkSize;
        if (!found.contains(ParsedImage)) {
            addToMap(label, QStringLiteral(""), QImage(), location_, status);
        } else {
            const QImage image = found.value(ParsedImage).value<QImage>();
            addFinding(QStringLiteral("Frames Preview"), QStringLiteral(""), 5, location_, flag);
            hasPreview_ = true;
            const QSizeF size = found.value(ParsedSize).toSizeF();
            const QString description =
                QString::asprintf("%.0fx%.0f", double(size.width()), double(size.height()));
            addToMap(label, description, image, location_, status);
            myController_->asyncSetPreviewImage(image, location_);
            // What worked here is tried first at the next location.
            videoParsers_.removeAll(foundBy);
            videoParsers_.prepend(foundBy);
            if (iterator_ > 0 && iterator_ - 1 < frameSizes_.size())
                frameSizes_.move(iterator_ - 1, 0);
            addHintToFindings(QStringLiteral("Dimensions: ") + description, DimensionsItemKey);
        }
        if (found.contains(ParsedHint))
            addHintToFindings(found.value(ParsedHint).toString());
    }
    popProgressLayer();
    if (status < 1)
        addToMap(QString(), QString(), QImage(), location_, 0);
    if (!defaults::contains(DefaultsKey::KeepVideo))
        fsutil::removeTree(fsutil::join(repairFolder(), QStringLiteral("RepairedVideo.mov")));
    return status >= 1;
}

QSizeF Analyzer::nextFrameSize()
{
    if (iterator_ < 0 || iterator_ >= frameSizes_.size())
        return QSizeF(0, 0);
    return frameSizes_.at(iterator_++);
}

float Analyzer::sizeProgress()
{
    // Thirteen sizes make the whole range; a list that has grown (a size from the
    // file's movie structure, one learnt from a bitstream) shares it among all its
    // sizes, so that the parser never reports past the end of its range.
    const qsizetype sizes = std::count_if(frameSizes_.cbegin(), frameSizes_.cend(),
                                          [](const QSizeF& s) { return s.width() > 0; });
    const float handedOut = float(std::min<qsizetype>(std::max(iterator_, 0), sizes));
    return handedOut / float(std::max<qsizetype>(13, sizes)) * 100.0f;
}

void Analyzer::addFrameSize(QSizeF size)
{
    frameSizes_.removeAll(size);
    frameSizes_.insert(std::clamp<qsizetype>(iterator_ - 1, 0, frameSizes_.size()), size);
}

void Analyzer::promoteCurrentSizeToDefault()
{
    if (iterator_ >= 1 && iterator_ - 1 < frameSizes_.size())
        frameSizes_.move(iterator_ - 1, 0);
}
