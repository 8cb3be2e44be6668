// The H.264 frame-size search, the sample walk and the probes with the bundle tools.
#include "parsers/H264Parser.h"

#include "parsers/AVCIntraUnits.h"
#include "parsers/HEVCParser.h"
#include "parsers/NalStream.h"
#include "parsers/PreviewJudgement.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/RecordKeys.h"
#include "platform/foundation/Resources.h"
#include "platform/foundation/Subprocess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtEndian>
#include <algorithm>
#include <array>

namespace {

const QString kLabel = QStringLiteral("Media: H264");
constexpr quint32 kDelimiter = 0x209;        // 00 00 02 09 (or 00 00 03 09 with the mask)
constexpr quint32 kDelimiterMask = 0xFFFFFEFF;
constexpr int kProbePolls = 2100;             // 21 polls of 0.1 s
constexpr int kMaxConfigurations = 4;         // dumper runs per walk
// Sound that the AAC check does not confirm (PCM, mono or other audio) may lie
// between a key frame and the next picture: up to this many bytes before each of
// the next kPicturesPastSound pictures are looked past.
constexpr quint64 kSoundSpan = 65536;
constexpr int kPicturesPastSound = 3;
// A real window needs a few looks (one per key frame it holds, and the rare chance
// match in slice data); bytes made to look like key frames everywhere get no more.
constexpr int kMaxSoundLookups = 64;
// Key frames of high-bitrate recordings (1080p at 20 Mbit/s and more, 4K) pass the
// length mask; below 4 MiB they are taken on evidence of their own.
constexpr quint32 kLargeFrameMask = 0xFFC00000;
// Units of a chain: pictures between key frames stay far below this.
constexpr quint32 kChainMaxUnit = 0x100000;
constexpr quint64 kLargeFrameLimit = 4u << 20;
// Encoders number their picture parameter sets from 0 and use one or two.
constexpr int kMaxLargeFramePps = 3;

bool plausible(quint32 length, quint32 mask)
{
    return (length & mask) == 0;
}

qint32 asSigned(quint32 v)
{
    return qint32(v);
}

QByteArray readAll(const QString& path)
{
    // Our own tools' output: never read through a link or from a FIFO.
    return fsutil::readTrusted(path).value_or(QByteArray());
}

int leadingInt(QStringView text)
{
    qsizetype n = 0;
    while (n < text.size() && text[n].isSpace())
        ++n;
    const qsizetype from = n;
    while (n < text.size() && text[n].isDigit())
        ++n;
    return text.mid(from, n - from).toInt();
}

}  // namespace

// ---------------------------------------------------------------- bit-level rules

std::optional<int> H264Parser::firstMacroblock(quint32 bits24)
{
    int zeros = 0;
    while (zeros < 24 && !(bits24 & (0x800000u >> zeros)))
        ++zeros;
    if (zeros > 11)
        return std::nullopt;
    const int width = 2 * zeros + 1;  // at most 23 bits
    const quint32 code = (bits24 >> (24 - width)) & ((1u << width) - 1);
    return int(code - 1);
}

std::optional<QSize> H264Parser::frameSizeForMacroblocks(int estimate)
{
    static const struct {
        int mbs, width, height;
    } table[] = {{300, 320, 240},   {345, 360, 240},   {576, 512, 288},   {690, 480, 360},    {920, 640, 360},
                 {1000, 640, 400},  {1170, 720, 405},  {1200, 640, 480},  {1296, 768, 432},   {1350, 720, 480},
                 {1530, 720, 540},  {1620, 854, 480},  {1900, 800, 600},  {2304, 1024, 576},  {3072, 1024, 768},
                 {3600, 1280, 720}, {4488, 1440, 1080}, {5100, 1920, 1080}};
    const int even = estimate + (estimate & 1);
    for (const auto& row : table)
        if (row.mbs == even)
            return QSize(row.width, row.height);
    return std::nullopt;
}

std::optional<H264Parser::DominantPair> H264Parser::dominantPair(const std::array<int, 256>& c)
{
    DominantPair p;
    if (c[0x61] > c[0x21] + c[0x41])
        p = {0x61, 0x65};
    else if (c[0x41] > c[0x21] + c[0x61])
        p = {0x41, 0x65};
    else if (c[0x21] > c[0x41] + c[0x61])
        p = {0x21, 0x25};
    if (p.nonIdr == 0 || c[size_t(p.idr)] <= 2)
        return std::nullopt;
    p.threshold = c[11] != 0 ? int(c[size_t(p.idr)] * 0.8) : 3 * c[size_t(p.idr)];
    return p;
}

QString H264Parser::tokenString(const std::array<int, 256>& c)
{
    const std::optional<DominantPair> p = dominantPair(c);
    if (!p)
        return {};
    const int n = c[size_t(p->nonIdr)], i = c[size_t(p->idr)];
    QString s = QStringLiteral("[%1] [%2]").arg(p->nonIdr).arg(p->idr);
    if (c[1] > p->threshold && c[1] <= 3 * i)
        s += QStringLiteral(" [1] 1bkf");
    else if (c[1] > 3 * i)
        s += QStringLiteral(" [1]");
    else
        s += QStringLiteral(" ![1]");
    s += (c[6] > i - 2 && ((i > 1 && c[6] > 1) || c[6] > 10)) ? QStringLiteral(" [6]") : QStringLiteral(" ![6]");
    s += (c[9] > n - 2 && c[9] > 1) ? QStringLiteral(" [9]") : QStringLiteral(" ![9]");
    s += c[12] > n ? QStringLiteral(" composite") : QStringLiteral(" !composite");
    return s;
}

std::optional<QSize> H264Parser::dumpedFrameSize(const QByteArray& avcText)
{
    const QStringList lines = QString::fromLatin1(avcText).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.size() <= 1)
        return std::nullopt;
    const QString& first = lines[0];
    const QString& second = lines[1];
    const int width = leadingInt(QStringView(first).mid(first.lastIndexOf(QLatin1Char('(')) + 1));
    const qsizetype colon = second.lastIndexOf(QLatin1String(": "));
    int height = colon < 0 ? leadingInt(second) : leadingInt(QStringView(second).mid(colon + 2));
    if (height == 1088)
        height = 1080;
    return QSize(width, height);
}

int H264Parser::lastMacroblockOfTrace(const QByteArray& trace)
{
    if (trace.isEmpty())
        return -1;
    const qsizetype at = trace.lastIndexOf("MB ");
    if (at < 0)
        return leadingInt(QString::fromLatin1(trace));
    return leadingInt(QString::fromLatin1(trace.mid(at + 3, 16)));
}

std::optional<H264Parser::SliceStart> H264Parser::sliceStart(const unsigned char* bytes, int size)
{
    int bit = 0;
    const int bits = 8 * size;
    auto ue = [&]() -> std::optional<quint32> {
        int zeros = 0;
        while (bit < bits && !((bytes[bit >> 3] >> (7 - (bit & 7))) & 1)) {
            ++zeros;
            ++bit;
        }
        if (zeros > 20 || bit + zeros + 1 > bits)
            return std::nullopt;
        quint32 v = 0;
        for (int k = 0; k <= zeros; ++k, ++bit)
            v = (v << 1) | ((bytes[bit >> 3] >> (7 - (bit & 7))) & 1);
        return v - 1;
    };
    const std::optional<quint32> firstMb = ue();
    const std::optional<quint32> sliceType = firstMb ? ue() : std::nullopt;
    const std::optional<quint32> pps = sliceType ? ue() : std::nullopt;
    // 139264 macroblocks is the largest picture of any level.
    if (!pps || *firstMb >= 139264 || *sliceType > 9 || *pps > 255)
        return std::nullopt;
    bool zeros = bit + 4 <= bits;
    for (int k = 0; zeros && k < 4; ++k, ++bit)
        zeros = !((bytes[bit >> 3] >> (7 - (bit & 7))) & 1);
    return SliceStart{int(*firstMb), int(*sliceType), int(*pps), zeros};
}

NalUnitKind H264Parser::chainUnitKind(const unsigned char* unit, quint32 length)
{
    const int h = unit[0];
    const int type = h & 0x1F;
    const bool reference = h & 0x60;
    if (h & 0x80)
        return NalUnitKind::None;
    switch (type) {
    case 1:
    case 5: {
        const std::optional<SliceStart> s = sliceStart(unit + 1, 7);
        if (!s || (type == 5 && (!reference || (s->sliceType % 5 != 2 && s->sliceType % 5 != 4))))
            return NalUnitKind::None;
        return NalUnitKind::Slice;
    }
    case 6:  // SEI: never a reference
        return reference ? NalUnitKind::None : NalUnitKind::Other;
    case 7: {
        // The profiles a recorder's sequence parameter set names.
        static constexpr int kProfiles[] = {66, 77, 88, 100, 110, 122, 144, 244, 44, 83, 86, 118, 128};
        const bool known = std::find(std::begin(kProfiles), std::end(kProfiles), int(unit[1])) != std::end(kProfiles);
        return reference && length >= 4 && known ? NalUnitKind::Other : NalUnitKind::None;
    }
    case 8:
        return reference ? NalUnitKind::Other : NalUnitKind::None;
    case 9:  // a delimiter: primary_pic_type and the stop bit
        return !reference && length == 2 && (unit[1] & 0x1F) == 0x10 ? NalUnitKind::Other : NalUnitKind::None;
    case 12:  // filler of a constant bit rate
        return !reference && unit[1] == 0xFF ? NalUnitKind::Other : NalUnitKind::None;
    default:
        return NalUnitKind::None;
    }
}

bool H264Parser::windowHoldsStream()
{
    // HEVC's units hold H.264 look-alikes one byte into each (a small length and a
    // non-reference slice's header): a window of HEVC is none of ours.
    return windowHoldsNalChain(*this, chainUnitKind, kChainMaxUnit) &&
           !windowHoldsNalChain(*this, HEVCParser::chainUnitKind, HEVCParser::kMaxUnit);
}

std::optional<std::vector<Region>> H264Parser::unitsFound()
{
    // Media found by its key frames where no chain of units was made out (a camera's
    // stream the chain rules do not follow): where it lies is not known.
    const auto [start, end] = scanWindow();
    std::vector<Region> runs = nalChainRuns(reader(), start, end, chainUnitKind, kChainMaxUnit);
    if (runs.empty())
        return std::nullopt;
    return runs;
}

// ---------------------------------------------------------------- size search

QVariantMap H264Parser::scanTestAllSizes(float location, bool testAllSizes)
{
    startPercentage_ = location;
    myAnalyzer_->reportProgress(myAnalyzer_->sizeProgress());
    withHint_ = validateHintFile(QStringLiteral("avc1|h264"));
    const bool hintAtEntry = sizeHint_;

    QSizeF candidate = myAnalyzer_->nextFrameSize();
    if (candidate.width() <= 0) {
        if (sizeHint_)
            myAnalyzer_->promoteCurrentSizeToDefault();
        return mediaFound(kLabel);
    }
    if (withHint_) {
        candidate = QSizeF(wwidth_, hheight_);
    } else if (sizeHint_ && candidate != QSizeF(wwidth_, hheight_)) {
        candidate = QSizeF(wwidth_, hheight_);
        myAnalyzer_->addFrameSize(candidate);
    }
    const int width = int(candidate.width());
    const int height = int(candidate.height());
    adjustScanToLength(int(std::min(16.0f * float(width) * float(height), 4000000.0f)));
    // Access units of AVC-Intra's fixed sizes are the AVC-Intra parser's to name.
    if (const auto [start, end] = scanWindow(); avcIntra::holdsLengthPrefixedUnits(reader(), start, end, 3))
        return noMediaFound();

    const FrameRect frame{0, 0, qint16(height), qint16(width)};
    const QString movie = createMovieWithFrame(frame);
    if (movie.isEmpty()) {
        // No key frame within reach: the stream's units themselves say what it is.
        if (!mediaFound_)
            mediaFound_ = windowHoldsStream();
        return mediaFound_ ? mediaFound(kLabel) : noMediaFound();
    }

    mediaFound_ = true;
    // Parameter sets in the window declare the stream's size: an attempt at another
    // size is made again at that one.
    if (!withHint_ && !sizeHint_ && streamSize_ && QSizeF(*streamSize_) != candidate) {
        wwidth_ = streamSize_->width();
        hheight_ = streamSize_->height();
        sizeHint_ = true;
    }
    // The walk learnt the frame size from the bitstream: the attempt is made again at
    // that size, and this attempt's picture would be thrown away unseen.
    if (sizeHint_ && !hintAtEntry)
        return scanTestAllSizes(location, true);
    std::optional<QImage> image = myAnalyzer_->getPreviewSafely(movie);
    // Where the stream gives its own size (the good file's, or its parameter sets'),
    // a picture described at another size is no picture of it: the decode failed.
    // The size the good file or the stream's own sets give; invalid (-1 x -1) when neither does.
    const QSizeF ownSize = withHint_ ? QSizeF(wwidth_, hheight_) : streamSize_ ? QSizeF(*streamSize_) : QSizeF();
    if (!preview::showsRecordedPicture(image, nalJpegThreshold(frame)) || (ownSize.isValid() && vFrameSize_ != ownSize)) {
        // A good file that does not decode these frames makes them no media of its
        // kind, unless it is the file's own structure: a disk's slice holds several
        // recordings, and the stream's units say what these are.
        if (withHint_)
            return goodFileIsOwnStructure() && windowHoldsStream() ? mediaFound(kLabel) : noMediaFound();
        if (testAllSizes && !sizeHint_)
            return scanTestAllSizes(location, true);
        if (sizeHint_)
            myAnalyzer_->promoteCurrentSizeToDefault();
        return mediaFound(kLabel);
    }
    if (myAnalyzer_->hasHint(QStringLiteral("Canon")) && movie::SampleDescription(
            std::vector<std::uint8_t>(vImageDesc_.begin(), vImageDesc_.end())).height() != 720)
        myAnalyzer_->addBrandToFindings(QStringLiteral("Canon EOS"));
    if (withHint_)
        image->setText(QStringLiteral("Name"), QStringLiteral("withHint"));
    QVariantMap found = mediaFoundWithPreview(kLabel, image);
    notePictureOffset(found, firstKeyFrame_);
    return found;
}

// ---------------------------------------------------------------- probes

int H264Parser::runProbe(const QString& tool, const QStringList& arguments, QByteArray* output)
{
    const QString program = resources::toolPath(tool);
    if (program.isEmpty() || myRepairFolder_.isEmpty())
        return -1;
    SubprocessSpec launch;
    launch.program = program;
    launch.arguments = arguments;
    launch.workingDirectory = myRepairFolder_;
    launch.standardOutput = output ? StreamTarget::capture() : StreamTarget::null();
    const SubprocessPtr child = myAnalyzer_->runTask(launch, tool, kProbePolls);
    if (!child)
        return -1;
    if (output)
        *output = child->readAllStandardOutput();
    return child->exitCode();
}

int H264Parser::decodeWithProfile(const QByteArray& profile, const QByteArray& frame)
{
    return decodeWithProfiles({profile}, frame).front();
}

std::vector<int> H264Parser::decodeWithProfiles(const QList<QByteArray>& profiles, const QByteArray& frame)
{
    std::vector<int> answers(size_t(profiles.size()), -1);
    if (myRepairFolder_.isEmpty())
        return answers;
    // The decoder answers the same stream the same way: within one diagnostic it is
    // asked once (a probe that passed its limit is asked again).
    // The question names the frame by its digest, taken once for all the profiles: the
    // frame is the bulk of every stream asked about.
    struct Probe {
        size_t index;
        QByteArray question;
        QByteArray parameterSets;
        QString folder;
    };
    const QByteArray slices = frame.mid(4);
    const QByteArray frameDigest = QCryptographicHash::hash(slices, QCryptographicHash::Sha256);
    QList<Probe> probes;
    for (qsizetype i = 0; i < profiles.size(); ++i) {
        const QByteArray& profile = profiles[i];
        if (profile.isEmpty())
            continue;
        const QByteArray sets = profile.mid(1, uchar(profile[0]));
        const QByteArray question = "ldecod " + sets + frameDigest;
        bool unknown = false;
        const int known = myAnalyzer_->rememberedAnswer(question, [&]() -> std::optional<int> {
            unknown = true;
            return std::nullopt;
        });
        if (unknown)
            probes.append({size_t(i), question, sets, {}});
        else
            answers[size_t(i)] = known;
    }
    // The probes run side by side, each in a folder of its own: the last in the
    // repair subfolder, where a probe leaves its files, the others in "tmp".
    QList<ParserHost::ToolRequest> requests;
    QList<Probe> asked;
    for (qsizetype k = 0; k < probes.size(); ++k) {
        Probe& p = probes[k];
        p.folder = k + 1 == probes.size()
                       ? myRepairFolder_
                       : fsutil::join(myRepairFolder_, QStringLiteral("tmp/probe%1").arg(k + 1));
        if (p.folder.isEmpty() || !QDir().mkpath(p.folder))
            continue;
        // An old trace must never answer for this run.
        QFile::remove(fsutil::join(p.folder, QStringLiteral("trace_dec.txt")));
        if (!fsutil::replaceFile(fsutil::join(p.folder, QStringLiteral("frame.264")), p.parameterSets + slices))
            continue;
        requests.append({{QStringLiteral("-i"), QStringLiteral("frame.264"), QStringLiteral("-o"),
                          QStringLiteral("/dev/null")},
                         p.folder});
        asked.append(p);
    }
    const QList<ToolWorker::Outcome> outcomes = myAnalyzer_->runTools(QStringLiteral("ldecod"), requests, kProbePolls);
    for (qsizetype k = 0; k < asked.size() && k < outcomes.size(); ++k) {
        const int reached = lastMacroblockOfTrace(readAll(fsutil::join(asked[k].folder, QStringLiteral("trace_dec.txt"))));
        const bool timedOut = outcomes[k] == ToolWorker::Outcome::TimedOut;
        answers[asked[k].index] = myAnalyzer_->rememberedAnswer(asked[k].question, [&]() -> std::optional<int> {
            return timedOut ? std::nullopt : std::optional<int>(reached);
        });
    }
    return answers;
}

QByteArray H264Parser::configureH264With(const QByteArray& parameterSets)
{
    if (parameterSets.size() > 330 || parameterSets.size() < 8 || myRepairFolder_.isEmpty())
        return {};
    QByteArray sets = parameterSets;
    const int a = uchar(sets[3]);
    if (a + 8 > sets.size())
        return {};
    const int b = uchar(sets[a + 7]);
    if (a + b + 8 > sets.size())
        return {};
    QByteArray annexB = sets.left(a + b + 8);
    annexB[3] = 1;
    annexB[a + 7] = 1;
    if (!fsutil::replaceFile(fsutil::join(myRepairFolder_, QStringLiteral("avc.264")), annexB))
        return {};
    const QString avcText = fsutil::join(myRepairFolder_, QStringLiteral("avc.txt"));
    QFile::remove(avcText);
    QByteArray dumped;
    qInfo("Kestrova: h264DumpConfig avc.264");
    runProbe(QStringLiteral("h264DumpConfig"), {QStringLiteral("avc.264")}, &dumped);
    static const QRegularExpression keep(QStringLiteral("(width|height:|tick|time)"));
    QByteArray kept;
    for (const QByteArray& line : dumped.split('\n'))
        if (keep.match(QString::fromLatin1(line)).hasMatch())
            kept += line + '\n';
    (void)fsutil::replaceFile(avcText, kept);
    const QByteArray text = readAll(avcText);
    if (text.isEmpty())
        return {};
    const std::optional<QSize> size = dumpedFrameSize(text);
    if (!size)
        return {};

    QByteArray movieBytes = readAll(resources::pathForResource(QStringLiteral("generic"), QStringLiteral("mov")));
    if (movieBytes.size() < 2597)
        return {};
    auto put32 = [&](int at, quint32 v) { qToBigEndian(v, movieBytes.data() + at); };
    QByteArray config;
    config += char(0);
    config += char(a);
    config += sets.mid(4, a);
    config += char(1);
    config += char(0);
    config += char(b);
    config += sets.mid(a + 8, b);
    config += QByteArray(4, 0);
    movieBytes.replace(996, config.size(), config);
    put32(880, quint32(a + b + 121));
    put32(896, quint32(a + b + 105));
    put32(928, quint32(size->height()));
    put32(926, quint32(size->width()));
    put32(982, quint32(a + b + 19));
    put32(a + b + 1001, quint32(1717 - (a + b + 121)));
    movieBytes.replace(a + b + 1005, 4, "free");

    const QString synth = fsutil::join(myRepairFolder_, QStringLiteral("synthGood.mov"));
    if (!fsutil::replaceFile(synth, movieBytes))
        return {};
    const auto synthetic = movie::Movie::open(QFile::encodeName(synth).toStdString());
    if (!synthetic || synthetic->trackCount() == 0)
        return {};
    const movie::SampleDescription d = synthetic->track(0).firstSampleDescription();
    if (d.empty())
        return {};
    streamSize_ = *size;
    myAnalyzer_->addHintToFindings(QStringLiteral("avcC Inside"));
    myAnalyzer_->addHintToFindings(QStringLiteral("%1*%2").arg(size->width()).arg(size->height()), DimensionsItemKey);
    return QByteArray(reinterpret_cast<const char*>(d.bytes().data()), qsizetype(d.bytes().size()));
}

// ---------------------------------------------------------------- sample walk

bool H264Parser::aacFollows(quint64 address, bool tolerant)
{
    return confirmAACinFile(brokenFileDescriptor(), address, tolerant);
}

void H264Parser::recordPCMBefore(quint64 address, int length, int minBlockSize)
{
    confirmPCMinFile(brokenFileDescriptor(), address, length, minBlockSize);
}

void H264Parser::choose(WalkState& state, const QByteArray& description, const QString& name)
{
    if (description.size() < 16)
        return;
    vImageDesc_ = description;
    state.description = description;
    if (!name.isEmpty())
        state.chosen << name;
    if (state.media)
        state.media->setSampleDescription(
            movie::SampleDescription(std::vector<std::uint8_t>(description.begin(), description.end())));
}

movie::SampleDescription H264Parser::chooseReference(WalkState& state, const QString& name)
{
    const movie::SampleDescription d = getSampleDescriptionFrom(name);
    if (!d.empty())
        choose(state, QByteArray(reinterpret_cast<const char*>(d.bytes().data()), qsizetype(d.bytes().size())), name);
    return d;
}

void H264Parser::QTVideo_AddVideoSamplesToMedia(movie::TrackWriter& media, const FrameRect& frame)
{
    if (brokenFileDescriptor() < 0)
        return;
    WalkState state;
    state.media = &media;
    state.right = frame.right;
    state.fileLen = reader().size();
    if (!vImageDesc_.isEmpty()) {
        // The good file's or the stream's own description: no black frame is encoded.
        state.description = vImageDesc_;
        sampleBuffer_ = frameBufferFor(frame);
    } else {
        const CompressedFrame record = QTVideo_CompressFrame(frame, movie::fourcc("avc1"));
        state.description = QByteArray(reinterpret_cast<const char*>(record.description.bytes().data()),
                                       qsizetype(record.description.bytes().size()));
        sampleBuffer_ = record.data;
    }
    const auto [start, end] = scanWindow();
    recognizeFromHeader(state);
    walk(state, start, end);
    // No key frame in the window: the nearest one within reach, once the stream's
    // description is known (a size search would walk the reach at every size).
    if (state.frames == 0 && (withHint_ || sizeHint_)) {
        state.reaching = true;
        state.maxFrames = 1;
        reachForKeyFrame(start, end, state.fileLen, state.frames,
                         [&](quint64 from, quint64 to) { walk(state, from, to); });
    }
    sampleBuffer_.clear();
}

void H264Parser::lookForStop(quint64 pos, quint64& nextCheck)
{
    // A stop takes effect at a progress report: one per mebibyte walked, at the
    // progress the size search stands at.
    nextCheck = pos + (1u << 20);
    myAnalyzer_->reportProgress(myAnalyzer_->sizeProgress());
}

void H264Parser::skipHintPacket(quint64& pos)
{
    const quint32 k = (word(pos) >> 16) & 0xF;
    const quint64 r = word(pos + 24) == movie::fourcc("rtpo") ? 16 : 0;
    quint64 skip = 0;
    for (quint64 j = 0; j < k; ++j) {
        const quint32 q = word(pos + 28 * j + r * (j + 1) + 16);
        if (q >> 16 != 0x2FF)
            break;
        skip += q & 0xFFFF;
        if (j == 0)
            skip += word(pos + r + 24);
    }
    pos += skip == 0 ? 1 : skip;
}

void H264Parser::walk(WalkState& state, quint64 start, quint64 end)
{
    const int fd = brokenFileDescriptor();
    if (fd < 0 || start >= end)
        return;
    // Room for the largest key frame the walk takes, with its length prefix.
    if (sampleBuffer_.capacity() < qsizetype(kLargeFrameLimit + 4))
        sampleBuffer_ = FrameBuffer(qsizetype(kLargeFrameLimit + 4));
    int layout = 0, slices = 0, lastSlices = 0, configurations = 0;

    // A window that opens on zeros holds no frames.
    const bool zeros = windowOpensOnZeros(*this, start, end, state.fileLen);

    quint64 pos = start;
    quint64 stopCheck = start;
    while (!zeros && pos < end && state.frames < state.maxFrames) {
        if (pos >= stopCheck)
            lookForStop(pos, stopCheck);
        // Whatever the walk takes (a hint packet, a parameter set, a length within
        // the mask) starts with a zero byte: the bytes before the next one are passed.
        if (const quint64 zero = reader().nextZeroByte(pos, std::min(end, stopCheck)); zero != pos) {
            pos = zero;
            continue;
        }
        quint32 L = word(pos);
        quint32 N = word(pos + 4);
        if ((L & 0xFFF0FFFF) == 0 && ((L >> 16) & 0xF) > 0 && N == 0) {
            skipHintPacket(pos);
            if (pos >= end)
                break;
            L = word(pos);
            N = word(pos + 4);
        }
        if (asSigned(L) > 0 && L <= 255 && ((N >> 24) & 0xBF) == 0x27 && configurations < kMaxConfigurations) {
            const quint32 L2 = word(pos + L + 4);
            const quint32 N2 = word(pos + L + 8);
            if (asSigned(L2) > 0 && L2 <= 63 && ((N2 >> 24) & 0xBF) == 0x28) {
                QByteArray sets(int(L + L2 + 8), 0);
                readBufferInFile(fd, pos, sets.data(), int(sets.size()));
                ++configurations;
                choose(state, configureH264With(sets));
            }
        }
        quint64 next = pos + 1;
        const bool keyFrame = ((N >> 24) & 0xBF) == 0x25;
        const bool small = plausible(L, state.flags.lengthMask);
        if (keyFrame
            && (small ? acceptFrame(state, pos, L, int(N >> 24), layout, slices, next)
                      : plausible(L, kLargeFrameMask) && acceptLargeFrame(state, pos, L, int(N >> 24), next))) {
            lastSlices = slices;
            // A frame that ends where it began must not hold the scan in place.
            pos = std::max(next, pos + 1);
            continue;
        }
        pos += 1;
    }
    if (state.frames > 0 && !state.reaching) {
        recognizeAfterScan(state);
        tokenPass(state, start, end, lastSlices);
    }
}

bool H264Parser::acceptFrame(WalkState& state, quint64 pos, quint32 length, int header, int& layout, int& slices,
                             quint64& next)
{
    const int fd = brokenFileDescriptor();
    const quint32 mask = state.flags.lengthMask;
    const quint64 fileLen = state.fileLen;
    int evidence = 0, firstKind = 0;
    quint64 firstOff = 0;
    quint64 walkPos = pos;
    quint64 soundAt = 0;  // where the walk first met bytes that are no NAL unit of the frame
    quint64 match = 0;
    if (findPattern(kDelimiter, kDelimiterMask, fd, pos, -300, &match)) {
        // Delimited access units: the key frame is its NAL unit alone.
        evidence = 8;
        walkPos = pos + length + 4;
        quint64 q = walkPos;
        int hits = 0;
        for (int i = 0; i < 11 && q < fileLen; ++i) {
            quint64 m = 0;
            if (!findPattern(kDelimiter, kDelimiterMask, fd, q, 1500, &m))
                break;
            if (m == q)
                ++hits;
            quint32 r = word(m);
            while ((r >> 8) <= 59 && (r & 0xFF) <= 9 && m < fileLen) {
                m += (r >> 8) + 4;
                r = word(m);
            }
            q = m + (r >> 8) + 4;  // past the first large NAL unit
        }
        if (hits > 1)
            myAnalyzer_->addHintToFindings(QStringLiteral("HighFPS"));
    } else {
        quint64 n = length;
        while (n > 6) {
            walkPos += n + 4;
            if (fileLen < 4 || walkPos >= fileLen - 4)
                break;
            n = word(walkPos);
            if (!plausible(quint32(n), mask)) {
                if (soundAt == 0)
                    soundAt = walkPos;
                // Lost step: a stream padded to blocks resumes at a block boundary.
                evidence -= 1;
                const bool mayResync = layout == 0 || layout == 1;
                n = 0;
                if (mayResync) {
                    for (const quint64 o : {2048, 4096, 1024}) {
                        const quint32 a = word(walkPos + o);
                        const int type = int(word(walkPos + o + 4) >> 24) & 0x1F;
                        if (a != 0 && plausible(a, mask) && (type == 1 || type == 5 || type == 6)) {
                            n = o - 4;
                            break;
                        }
                    }
                    layout = 1;
                }
            } else {
                const quint32 m = word(walkPos + 4);
                if (evidence > 0 && (m >> 24) == 6 && layout <= 2) {
                    layout = 2;
                    evidence = 8;
                }
                const int t = int(m >> 24) & 0x3F;
                if (t != 6 && t != 1 && t != 0x25 && t != 0x21) {
                    if (soundAt == 0)
                        soundAt = walkPos;
                    break;
                }
                if (evidence == 0) {
                    firstOff = walkPos - pos;
                    if (t != 6)
                        firstKind = t & 0xDF;
                    evidence += 2;
                    slices += 1;
                } else {
                    if (t == 0x25) {
                        if (const std::optional<int> mb = firstMacroblock(m & 0xFFFFFF); mb && *mb > state.maxMB) {
                            state.estMB = 2 * *mb - state.maxMB;
                            state.maxMB = *mb;
                        }
                    }
                    if (t != 6 && (t & 0xDF) != firstKind)
                        break;
                    evidence += 2;
                    slices += 1;
                }
            }
            if ((n & 0xFFF0FFFF) == 0 || evidence == 9)
                n = 0;
        }
    }
    if (evidence <= 7 && (layout == 0 || layout == 1 || layout == 3)
        && aacFollows(walkPos, state.flags.aacTolerant)) {
        layout = 3;
        evidence = 8;
    }
    if (evidence <= 7) {
        // The next pictures of this stream past sound the AAC check does not know.
        const quint64 frameEnd = soundAt != 0 ? soundAt : walkPos;
        const std::optional<SliceStart> key = sliceStartAt(pos + 5);
        if (frameEnd > pos + 4 && key && slicesFollowSound(state, frameEnd, *key, state.soundLookups)) {
            walkPos = frameEnd;
            evidence = 8;
        }
    }
    if (evidence <= 7)
        return false;

    if (layout == 1 && vImageDesc_.isNull())
        chooseReference(state, QStringLiteral("refCasioH264"));
    next = walkPos;
    takeFrame(state, pos, firstOff >= 40001 ? firstOff : walkPos - pos, header);
    return true;
}

bool H264Parser::acceptLargeFrame(WalkState& state, quint64 pos, quint32 length, int header, quint64& next)
{
    // A chance length in other data is as likely large as small, and the evidence
    // chain of a small frame does not tell the two apart there. A large key frame
    // must open a picture, hold no start code and be followed by its stream. Inside
    // a stream's own data such a length is followed by real pictures wherever it
    // ends, so its slice header must also begin as an IDR picture's does.
    quint64 end = pos + 4 + quint64(length);
    if (state.fileLen < 16 || end > state.fileLen - 8)
        return false;
    const std::optional<SliceStart> key = sliceStartAt(pos + 5);
    if (!key || key->firstMb != 0 || key->sliceType % 5 != 2 || key->pps > kMaxLargeFramePps
        || !key->frameNumMayBeZero)
        return false;
    const std::optional<StreamUnit> after = streamUnitAt(state, end, *key);
    if (!after && !slicesFollowSound(state, end, *key, state.largeFrameLookups))
        return false;
    if (!escapedThroughout(reader(), pos + 4, end))
        return false;
    // The other slices of its picture (an encoder that cuts pictures into slices)
    // belong to the sample.
    for (std::optional<StreamUnit> u = after; u && u->sameIdrPicture && u->end - pos <= kLargeFrameLimit + 4;
         u = streamUnitAt(state, end, *key))
        end = u->end;
    next = end;
    takeFrame(state, pos, end - pos, header);
    return true;
}

std::optional<H264Parser::StreamUnit> H264Parser::streamUnitAt(const WalkState& state, quint64 at,
                                                               const SliceStart& key)
{
    // Parameter sets, SEI and a delimiter may come before the next slice.
    for (int unit = 0; unit < 4; ++unit) {
        const quint32 n = word(at);
        if (n < 2 || !plausible(n, kLargeFrameMask) || at + 4 + n > state.fileLen)
            return std::nullopt;
        const int h = int(word(at + 4) >> 24);
        const int type = h & 0x1F;
        if (h & 0x80)
            return std::nullopt;
        if (type >= 6 && type <= 9) {
            at += 4 + n;
            continue;
        }
        // The next picture's first slice, or another slice of the key frame's picture.
        const std::optional<SliceStart> s = type == 1 || (type == 5 && (h & 0x60)) ? sliceStartAt(at + 5) : std::nullopt;
        if (!s || s->pps != key.pps || (type == 1 && s->firstMb != 0) || (type == 5 && s->sliceType % 5 != 2))
            return std::nullopt;
        return StreamUnit{at + 4 + n, unit == 0 && type == 5 && s->firstMb > 0};
    }
    return std::nullopt;
}

void H264Parser::takeFrame(WalkState& state, quint64 pos, quint64 frameLength, int header)
{
    const int fd = brokenFileDescriptor();
    if (pos >= 200000)
        recordPCMBefore(pos - 200000, 200000, 80000);
    state.frames += 1;
    if (state.frames == 1)
        firstKeyFrame_ = pos;
    if (frameLength == 0 || frameLength > quint64(sampleBuffer_.capacity()))
        return;
    readBufferInFile(fd, pos, sampleBuffer_.room(qsizetype(frameLength)), int(frameLength));
    if (state.frames == 1)
        recognizeFirstFrame(state, QByteArray(sampleBuffer_.constData(), qsizetype(frameLength)), header);
    state.histogram[size_t(header)] += 1;
    if (state.media) {
        const movie::SampleDescription d(std::vector<std::uint8_t>(state.description.begin(), state.description.end()));
        state.media->addSample(sampleBuffer_.constData(), size_t(frameLength), 3003, d.empty() ? nullptr : &d, 1, true);
    }
}

std::optional<H264Parser::SliceStart> H264Parser::sliceStartAt(quint64 address)
{
    unsigned char bytes[8] = {};
    reader().read(address, bytes, sizeof bytes);
    return sliceStart(bytes, int(sizeof bytes));
}

bool H264Parser::slicesFollowSound(WalkState& state, quint64 from, const SliceStart& key, int& lookups)
{
    // Only the first slice of an intra picture opens a frame the walk can cut out.
    if (key.firstMb != 0 || key.sliceType % 5 != 2 || state.fileLen < 16 || lookups >= kMaxSoundLookups)
        return false;
    ++lookups;
    quint64 at = from;
    // Successive pictures differ in frame_num or picture order count, both within
    // the four bytes after the NAL header; the same bytes at each "picture" are the
    // repeating blocks of another format (DV's subcode), not a stream.
    std::array<quint32, kPicturesPastSound> headers{};
    for (int picture = 0; picture < kPicturesPastSound; ++picture) {
        const quint64 last = std::min(state.fileLen - 16, at + kSoundSpan);
        bool found = false;
        // A length within the mask starts with a zero byte.
        for (quint64 p = reader().nextZeroByte(at, last); p < last && !found; p = reader().nextZeroByte(p + 1, last)) {
            const quint32 length = word(p);
            if (length < 16 || !plausible(length, state.flags.lengthMask) || p + 4 + length > state.fileLen)
                continue;
            const int h = int(word(p + 4) >> 24);
            const int type = h & 0x1F;
            // A slice: forbidden bit clear; an IDR slice is always a reference.
            if ((h & 0x80) || !(type == 1 || (type == 5 && (h & 0x60))))
                continue;
            const std::optional<SliceStart> s = sliceStartAt(p + 5);
            if (!s || s->firstMb != 0 || s->pps != key.pps || (type == 5 && s->sliceType % 5 != 2))
                continue;
            // Quiet sound holds slice look-alikes; a real slice is escaped, and one
            // taken in sound would reach over the sample lengths that follow it.
            if (!escapedThroughout(reader(), p + 5, p + 4 + length))
                continue;
            at = p + 4 + length;
            headers[size_t(picture)] = word(p + 5);
            found = true;
        }
        if (!found)
            return false;
    }
    return std::any_of(headers.begin() + 1, headers.end(), [&](quint32 h) { return h != headers[0]; });
}

void H264Parser::estimateFrameSize(WalkState& state)
{
    const std::optional<QSize> size = frameSizeForMacroblocks(state.estMB);
    if (!size || sizeHint_)
        return;
    myAnalyzer_->addHintToFindings(QStringLiteral("%1*%2").arg(size->width()).arg(size->height()), DimensionsItemKey);
    if (state.flags.wirecast)
        myAnalyzer_->addBrandToFindings(QStringLiteral("Wirecast"));
    wwidth_ = size->width();
    hheight_ = size->height();
    sizeHint_ = true;
}

void H264Parser::tokenPass(WalkState& state, quint64 start, quint64 end, int lastSlices)
{
    std::array<int, 256>& c = state.histogram;
    c.fill(0);
    int prevHeader = 0, prevTop = 0;
    auto isSlice = [](int h) { return h == 1 || h == 0x21 || h == 0x25 || h == 0x41 || h == 0x61 || h == 0x65; };
    auto count = [&](int h) {
        c[size_t(h)] += 1;
        if ((h & 0x3F) == 0x25 && prevHeader == 1)
            c[11] += 1;
        prevHeader = h;
    };
    quint64 stopCheck = start;
    for (quint64 pos = start; pos < end;) {
        pos += 1;
        if (pos >= stopCheck)
            lookForStop(pos, stopCheck);
        // A length below 1 MiB starts with a zero byte.
        if (const quint64 zero = reader().nextZeroByte(pos, std::min(end, stopCheck)); zero != pos) {
            pos = zero - 1;
            continue;
        }
        const quint32 L = word(pos);
        if (!(asSigned(L) > 1 && L < 0x100000))
            continue;
        const quint32 N = word(pos + 4);
        const bool first = N & 0x800000;
        const int h = int(N >> 24);
        if (!(h == 9 || h == 6 || (first && isSlice(h))))
            continue;
        if (pos + L + 4 >= end)
            continue;
        const quint32 M = word(pos + L + 4);
        const int top = int(M >> 24);
        if (asSigned(M) > 1 && M < 0x100000) {
            const quint32 N2 = word(pos + L + 8);
            const bool first2 = N2 & 0x800000;
            const int h2 = int(N2 >> 24);
            if (h2 == 9 || h2 == 6 || isSlice(h2)) {
                if (h == h2 && !first2 && h2 != 6 && h2 != 9)
                    c[12] += 1;
                count(h);
            }
        } else if (top == 1 || (top >= 0x20 && top <= 0x23)) {
            if (top == prevTop)
                count(h);
            prevTop = top;
        }
    }

    QString tokens = tokenString(c);
    if (tokens.isEmpty())
        return;
    if (state.flags.contour2021) {
        QString brand;
        if ((state.flags.mdatPos & 0xFFF) == 4)
            brand = QStringLiteral("ContourHD");
        else if (movie::SampleDescription(std::vector<std::uint8_t>(state.description.begin(), state.description.end()))
                     .height() == 720)
            brand = QStringLiteral("Kodak Z series");
        else if (c[1] > dominantPair(c)->threshold)
            brand = QStringLiteral("Kodak Z series");
        else
            brand = QStringLiteral("Drift");
        myAnalyzer_->addBrandToFindings(brand);
    }
    myAnalyzer_->addHintToFindings(tokens, TmpH264TokenItemKey);
    if (14 * state.frames <= lastSlices && tokens == QLatin1String("[97] [101] ![1] ![6] ![9] !composite"))
        myAnalyzer_->addHintToFindings(QStringLiteral("30FPS"));
}
