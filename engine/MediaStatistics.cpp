// Media statistics, brands and hints: the findings read as "which media, which
// brand", brand findings, and the audio and H.264 observations condensed into hints.
#include "engine/Analyzer.h"

#include "engine/ApplicationInterface.h"
#include "platform/foundation/Resources.h"

#include <QSet>
#include <algorithm>
#include <cstdlib>

namespace {

const QString BrandLabelPrefix = QStringLiteral("Brand: ");
constexpr int kPrefixLength = 7;  // "Media: " and "Brand: "

// Audio block lengths of the cameras we know, in bytes.
constexpr int kKnownBlockLengths[] = {
    5880,   7688,   8820,   9600,   11760,  15376,  16000,  46080,  49152,  70416,  72072,  72192,
    86400,  88200,  92000,  92160,  92672,  94032,  96000,  96096,  96256,  98304,  138240, 144144,
    144384, 172800, 176400, 180180, 184320, 191920, 192000, 192192, 192512, 196608, 207872, 208000,
    216576, 230400, 288768, 288288, 345600, 460800, 576576, 577536, 1155072};
constexpr qint64 kBlockTolerance = 25;
constexpr int kMXFRunLength = 524288;

bool near(qint64 a, qint64 b)
{
    return std::llabs(a - b) < kBlockTolerance;
}

// The first known block length within tolerance of `length`; 0 when none.
int knownBlockLength(qint64 length)
{
    for (int known : kKnownBlockLengths)
        if (near(known, length))
            return known;
    return 0;
}

qint64 snapToKnown(qint64 length)
{
    const int known = knownBlockLength(length);
    return known ? known : length;
}

// The text with the highest count; among equals the first one in `order`.
QString mostFrequent(const QStringList& order, const QHash<QString, int>& counts)
{
    QString best;
    int bestCount = 0;
    for (const QString& text : order)
        if (counts.value(text) > bestCount) {
            best = text;
            bestCount = counts.value(text);
        }
    return best;
}

// A counted set that remembers the order in which texts first came.
class CountedTexts {
public:
    void add(const QString& text)
    {
        if (!counts_.contains(text))
            order_.append(text);
        ++counts_[text];
    }
    QString commonest() const { return mostFrequent(order_, counts_); }

private:
    QStringList order_;
    QHash<QString, int> counts_;
};

// "NotIdentified", the one name, or "Multiple" for the findings with `prefix`.
QString soleName(const RecordList& findings, const QString& prefix)
{
    QString name;
    int count = 0;
    for (const Record& f : findings) {
        const QString n = f.string(FindingNameKey);
        if (n.startsWith(prefix)) {
            name = n.mid(kPrefixLength);
            ++count;
        }
    }
    if (count == 0)
        return QStringLiteral("NotIdentified");
    return count == 1 ? name : QStringLiteral("Multiple");
}

}  // namespace

// ---------------------------------------------------------------- statistics

QString Analyzer::mediaFound()
{
    return soleName(findings(), MediaLabelPrefix);
}

QString Analyzer::brandFound()
{
    return soleName(findings(), BrandLabelPrefix);
}

std::optional<QString> Analyzer::brandFoundOrNil()
{
    std::optional<QString> brand;
    for (const Record& f : findings()) {
        const QString n = f.string(FindingNameKey);
        if (n.startsWith(BrandLabelPrefix))
            brand = n.mid(kPrefixLength);
    }
    return brand;
}

int Analyzer::specificFlagsFor(const QString& text)
{
    int flags = 0;
    for (const Record& f : findings())
        if (f.string(FindingNameKey).contains(text))
            flags = f.value(FindingFlagKey).toInt();
    return flags;
}

// ---------------------------------------------------------------- brands

void Analyzer::addBrandToFindings(const QString& brand)
{
    if (brand.isEmpty())
        return;
    std::optional<QVariantMap> entry;
    if (ApplicationInterface* app = ApplicationInterface::shared())
        entry = app->brandWithName(brand);
    // A brand the catalogue does not know, or knows without a display name,
    // is shown under the name it was reported with.
    QString fullName = entry ? entry->value(QStringLiteral("fullName")).toString() : QString();
    if (fullName.isEmpty())
        fullName = brand;

    QString page;
    const QString guidePage = entry ? entry->value(QStringLiteral("guidePage")).toString() : QString();
    if (!guidePage.isEmpty())  // the lookup keeps the name inside the guide folder
        page = resources::textOfResource(guidePage, QString(), QStringLiteral("FootageHandbook"));
    if (page.isNull())
        page = QStringLiteral("No information found");
    addFinding(BrandLabelPrefix + fullName, page, 4.5f);
}

void Analyzer::sizeInfoDidChangeTo(const QString& text)
{
    if (Record summary = findingWithName(QStringLiteral("Repair")))
        summary.setValue(FindingSizeKey, text);
}

// ---------------------------------------------------------------- PCM runs

void Analyzer::addPCMInfo(const PCMInfo& info)
{
    if (pcmInfos_.size() >= kMaxPCMInfos)
        return;
    // The same region reported twice in a row (two passes over one gap) counts once.
    if (!pcmInfos_.isEmpty() && pcmInfos_.last().address == info.address)
        return;
    pcmInfos_.append(info);
    pcmIndex_ = int(pcmInfos_.size());
}

QList<Analyzer::PCMInfo> Analyzer::pcmInfos() const
{
    return pcmInfos_;
}

void Analyzer::analyzePCMInfos()
{
    const QList<PCMInfo> runs = pcmInfos();
    if (runs.isEmpty())  // nothing heard: no audio hints, and no word on silence either
        return;

    bool mxf = false;
    bool allSilent = true;
    int tally[10] = {};
    int highestTally = 0;
    std::optional<qint32> mode;
    bool knownLengthSeen = false;
    CountedTexts types;
    for (const PCMInfo& r : runs) {
        if (r.runLength == kMXFRunLength || (r.flags & 1))
            mxf = true;
        if (!(r.flags & 2) && !(r.flags & 4))
            allSilent = false;
        if (r.blockCount >= 0 && r.blockCount <= 9 && ++tally[r.blockCount] > highestTally) {
            highestTally = tally[r.blockCount];
            mode = r.blockCount;
            types.add(r.type);
        }
        for (int known : kKnownBlockLengths)
            if (near(known, r.blockLength)) {
                knownLengthSeen = true;
                if (!mode) {
                    mode = r.blockCount;
                    types.add(r.type);
                }
            }
    }

    QString firstLine;
    const int modeTally = (mode && *mode >= 0 && *mode <= 9) ? tally[*mode] : 0;
    if (mxf) {
        firstLine = QStringLiteral("MXF");
    } else if ((mode && 2 * modeTally >= runs.size()) || knownLengthSeen) {
        QList<PCMInfo> modeRuns;
        for (const PCMInfo& r : runs)
            if (mode && r.blockCount == *mode)
                modeRuns.append(r);

        // A region length that repeats between frames.
        qint64 frequentLength = 0;
        bool severalLengths = false;
        std::optional<qint64> previousLength;
        for (const PCMInfo& r : modeRuns) {
            if (previousLength && *previousLength == r.runLength) {
                if (frequentLength > 0 && frequentLength != r.runLength)
                    severalLengths = true;
                frequentLength = r.runLength;
            }
            previousLength = r.runLength;
        }

        // A block length that repeats, or blocks that are a multiple of one.
        qint64 previous = 0, frequentBlock = 0, multiple = 0;
        bool multipleNoted = false, severalBlocks = false;
        for (const PCMInfo& r : modeRuns) {
            const qint64 b = r.blockLength;
            if (previous > 400 && qint64(double(b) + 0.02 * double(previous)) % previous < 0.04 * double(previous) &&
                double(b) > 1.5 * double(previous)) {
                if (std::llabs(multiple - previous) < 10)
                    multipleNoted = true;
                multiple = previous;
            }
            if (near(b, previous)) {
                if (frequentBlock > 0 && !near(b, frequentBlock))
                    severalBlocks = true;
                frequentBlock = previous;
            }
            if (frequentBlock == 0)
                frequentBlock = knownBlockLength(b);
            previous = b;
        }
        multiple = snapToKnown(multiple);
        frequentLength = snapToKnown(frequentLength);
        frequentBlock = snapToKnown(frequentBlock);

        const QString type = types.commonest();
        if (!severalLengths && !severalBlocks && (frequentLength > 0 || frequentBlock > 0))
            firstLine = frequentBlock > 0 ? QStringLiteral("%1* %2xEach").arg(type).arg(frequentBlock)
                                          : type + QLatin1Char('*');
        else if (!multipleNoted)
            firstLine = type + QLatin1Char('*');
        else
            firstLine = QStringLiteral("%1* %2each").arg(type).arg(multiple);
    }
    // Otherwise no block count holds in most runs: the first line stays empty.

    const QStringList words = firstLine.split(QLatin1Char(' '));
    for (const QString& word : words)
        addHintToFindings(word, word.endsWith(QLatin1String("ach")) ? AudioBlockItemKey : AudioSubtypeItemKey);

    const QString media = mediaFound();
    if (media.startsWith(QLatin1String("DV ")) && !allSilent)
        addBrandToFindings(QStringLiteral("DV + Audio"));
    if (allSilent && media.startsWith(QLatin1String("DV")))
        addHintToFindings(QStringLiteral("silent"));
    if (hasHint(QStringLiteral("iSight")) && words.contains(QLatin1String("in24*")))
        addBrandToFindings(QStringLiteral("iMovie recording"));
}

// ---------------------------------------------------------------- H.264 tokens

void Analyzer::analyzeH264TokenInfos()
{
    const QHash<QString, int> tokens = h264Tokens();
    if (tokens.isEmpty())
        return;
    // The counted set keeps no order; among equal counts the smallest text wins,
    // so that the same file always gives the same hints.
    QStringList texts = tokens.keys();
    std::sort(texts.begin(), texts.end());
    const QString token = mostFrequent(texts, tokens);

    if (mediaFound() != QLatin1String("H264"))
        addHintToFindings(QStringLiteral("H264"), VideoFormatItemKey);
    const QStringList words = token.split(QLatin1Char(' '));
    addHintToFindings(words.value(0), H264TokenItemKey);
    for (qsizetype i = 2; i < words.size(); ++i)
        addHintToFindings(words[i]);
}
