// The HEVC frame-size search, the sample walk and the brands of the recorders.
#include "parsers/HEVCParser.h"

#include "parsers/NalStream.h"
#include "parsers/PreviewJudgement.h"
#include "platform/bitstream/HEVCSyntax.h"
#include "platform/foundation/RecordKeys.h"

#include <QtEndian>
#include <algorithm>
#include <set>

namespace {

const QString kLabel = QStringLiteral("Media: HEVC");
// NAL units shorter than their own header and trailing byte are no units.
constexpr quint32 kMinUnit = 3;
constexpr quint32 kMaxUnit = HEVCParser::kMaxUnit;
constexpr quint32 kMaxParameterSet = 0x10000;
constexpr int kSampleBuffer = 2 * kMaxUnit;  // a key picture in a few slice segments
constexpr int kMaxConfigurations = 4;  // descriptions built per walk
constexpr int kFollowingPictures = 2;  // pictures after a key frame that make it one
constexpr int kFollowingUnits = 4;     // the same past sound, counted in units
constexpr int kMaxUnitsPerFrame = 256;
constexpr int kHeaderBytes = 262144;  // looked at for brands, at each end of the file
// The frame of a walk before parameter sets have told the size.
const QSize kProvisionalSize(1920, 1080);

bool plausible(quint32 length, quint32 limit = kMaxUnit)
{
    return length >= kMinUnit && length < limit;
}

hevc::Bytes bytesOf(const QByteArray& a)
{
    return hevc::Bytes(a.begin(), a.end());
}

}  // namespace

// ---------------------------------------------------------------- rules

std::optional<QSize> HEVCParser::frameSizeOfSps(const QByteArray& sps)
{
    const std::optional<hevc::Sps> s = hevc::parseSps(bytesOf(sps));
    if (!s || s->width > 32767 || s->height > 32767)
        return std::nullopt;
    return QSize(int(s->width), int(s->height));
}

QByteArray HEVCParser::descriptionFor(const QByteArray& vps, const QByteArray& sps, const QByteArray& pps)
{
    const std::optional<QSize> size = frameSizeOfSps(sps);
    const hevc::Bytes config = hevc::configuration(bytesOf(vps), bytesOf(sps), bytesOf(pps));
    if (!size || config.empty())
        return {};
    const movie::SampleDescription d = movie::SampleDescription::video(
        movie::fourcc("hvc1"), std::uint16_t(size->width()), std::uint16_t(size->height()), 24, {},
        movie::makeBox(movie::fourcc("hvcC"), config));
    return QByteArray(reinterpret_cast<const char*>(d.bytes().data()), qsizetype(d.bytes().size()));
}

QString HEVCParser::tokenString(const std::array<int, 64>& c)
{
    int key = 0;
    for (const int t : {int(hevc::IDR_W_RADL), int(hevc::IDR_N_LP), int(hevc::CRA_NUT)})
        if (c[size_t(t)] > c[size_t(key)] || (key == 0 && c[size_t(t)] > 0))
            key = t;
    if (key == 0)
        return {};
    int pictures = 0;
    for (int t = hevc::TRAIL_N; t <= hevc::RASL_R; ++t)
        pictures += c[size_t(t)];
    // The kinds of the other pictures that make a tenth of them or more.
    QStringList kinds;
    for (int t = hevc::TRAIL_N; t <= hevc::RASL_R; ++t)
        if (c[size_t(t)] > 0 && 10 * c[size_t(t)] >= pictures)
            kinds << QString::number(t);
    QString s = QStringLiteral("HEVC NAL [%1]").arg(key);
    s += kinds.isEmpty() ? QStringLiteral(" ![]") : QStringLiteral(" [%1]").arg(kinds.join(QLatin1Char(' ')));
    for (const int marker : {int(hevc::AUD_NUT), int(hevc::PREFIX_SEI_NUT), int(hevc::VPS_NUT)})
        s += c[size_t(marker)] > 0 ? QStringLiteral(" [%1]").arg(marker) : QStringLiteral(" ![%1]").arg(marker);
    return s;
}

QString HEVCParser::brandOfHeader(const QByteArray& head)
{
    // ftyp brands that only one maker writes.
    static const std::pair<const char*, const char*> kFileBrands[] = {{"CAEP", "Canon EOS"}};
    // Names of the media handlers, written by the recorder's own software: the
    // beginning of the name, or all of it.
    static const struct {
        const char* name;
        bool whole;
        const char* maker;
    } kHandlers[] = {
        {"Core Media", false, "iPhone Video Recording"},
        {"GoPro", false, "GoPro HERO"},
        {"VideoHandle", true, "Android"},
        {"SoundHandle", true, "Android"},
    };
    if (head.mid(4, 4) == "ftyp") {
        const qsizetype size = std::min<qsizetype>(qFromBigEndian<quint32>(head.constData()), head.size());
        for (qsizetype at = 8; at + 4 <= size; at += 4) {
            if (at == 12)
                continue;  // the minor version
            for (const auto& [brand, maker] : kFileBrands)
                if (head.mid(at, 4) == brand)
                    return QString::fromLatin1(maker);
        }
    }
    for (qsizetype at = head.indexOf("hdlr"); at >= 0; at = head.indexOf("hdlr", at + 4)) {
        // version and flags, component type, subtype, 12 reserved bytes, then the
        // name: a counted string in QuickTime files, ended by a zero in MP4 files.
        QByteArray name = head.mid(at + 28, 64);
        if (!name.isEmpty() && uchar(name[0]) < 0x20)
            name = name.mid(1, uchar(name[0]));
        name.truncate(name.indexOf('\0') < 0 ? name.size() : name.indexOf('\0'));
        for (const auto& h : kHandlers)
            if (h.whole ? name == h.name : name.startsWith(h.name))
                return QString::fromLatin1(h.maker);
    }
    return {};
}

NalUnitKind HEVCParser::chainUnitKind(const unsigned char* unit, quint32 length)
{
    const std::optional<hevc::NalHeader> header = hevc::nalHeader(quint16(unit[0] << 8 | unit[1]));
    if (!header)
        return NalUnitKind::None;
    const int t = header->type;
    // Trailing, sub-layer switching, leading (RADL, RASL) and intra random access
    // (BLA, IDR, CRA: TemporalId 0) pictures.
    if (t <= hevc::RASL_R || (t >= hevc::BLA_W_LP && t <= hevc::CRA_NUT && header->temporalId == 0))
        return NalUnitKind::Slice;
    if ((t >= hevc::VPS_NUT && t <= hevc::SPS_NUT) && header->temporalId != 0)
        return NalUnitKind::None;
    // A delimiter is its header and one byte; the ends of a sequence or stream, the header alone.
    if ((t == hevc::AUD_NUT && length != 3) || ((t == hevc::EOS_NUT || t == hevc::EOS_NUT + 1) && length != 2))
        return NalUnitKind::None;
    return t >= hevc::VPS_NUT && t <= hevc::SUFFIX_SEI_NUT ? NalUnitKind::Other : NalUnitKind::None;
}

// ---------------------------------------------------------------- size search

std::optional<std::vector<Region>> HEVCParser::unitsFound()
{
    // Media found by its key frames where no chain of units was made out (a camera's
    // stream the chain rules do not follow): where it lies is not known.
    const auto [start, end] = scanWindow();
    std::vector<Region> runs = nalChainRuns(reader(), start, end, chainUnitKind, kMaxUnit);
    if (runs.empty())
        return std::nullopt;
    return runs;
}

QVariantMap HEVCParser::scanTestAllSizes(float location, bool)
{
    startPercentage_ = location;
    myAnalyzer_->reportProgress(myAnalyzer_->sizeProgress());
    withHint_ = validateHintFile(QStringLiteral("hvc1|hev1"));
    // HEVC frames decode only with the parameter sets of their encoder: the good
    // file's, or those the stream repeats. No frame size is guessed: other sets
    // lose the decoder a few rows into the picture, and what it leaves behind can
    // look like a picture of any size.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool described = withHint_ || sizeHint_;
        const QSize size = described ? QSize(wwidth_, hheight_) : kProvisionalSize;
        adjustScanToLength(kScanLength);
        const FrameRect frame{0, 0, qint16(size.height()), qint16(size.width())};
        const QString movie = createMovieWithFrame(frame);
        if (movie.isEmpty()) {
            // No key frame within reach: the stream's units themselves say what it is.
            if (!mediaFound_)
                mediaFound_ = windowHoldsNalChain(*this, chainUnitKind, kMaxUnit);
            return mediaFound_ ? mediaFound(kLabel) : noMediaFound();
        }
        // The recorder is named only for a file whose frames are HEVC.
        if (!mediaFound_)
            recognizeFromHeader(reader().size());
        mediaFound_ = true;
        if (!withHint_ && !sizeHint_)
            return mediaFound(kLabel);  // a good file is needed for a preview
        // The walk met parameter sets of another size: the movie is made again.
        if (!described && QSize(wwidth_, hheight_) != size)
            continue;
        std::optional<QImage> image = myAnalyzer_->getPreviewSafely(movie);
        if (preview::showsRecordedPicture(image, nalJpegThreshold(frame))) {
            if (withHint_)
                image->setText(QStringLiteral("Name"), QStringLiteral("withHint"));
            QVariantMap found = mediaFoundWithPreview(kLabel, image);
            notePictureOffset(found, firstKeyFrame_);
            return found;
        }
        // A good file that does not decode these frames makes them no media of its
        // kind, unless it is the file's own structure (see H264Parser).
        return !withHint_ || (goodFileIsOwnStructure() && windowHoldsNalChain(*this, chainUnitKind, kMaxUnit))
                   ? mediaFound(kLabel)
                   : noMediaFound();
    }
    return mediaFound(kLabel);
}

// ---------------------------------------------------------------- sample walk

quint32 HEVCParser::word(quint64 address)
{
    quint32 v = 0;
    readLongInFile(brokenFileDescriptor(), address, &v);
    return v;
}

QByteArray HEVCParser::unitAt(quint64 address, quint32 length)
{
    QByteArray unit(int(length), 0);
    readBufferInFile(brokenFileDescriptor(), address + 4, unit.data(), int(length));
    return unit;
}

void HEVCParser::recognizeFromHeader(quint64 fileLen)
{
    const int fd = brokenFileDescriptor();
    const quint64 each = std::min<quint64>(fileLen, kHeaderBytes);
    QByteArray ends(int(each), 0);
    readBufferInFile(fd, 0, ends.data(), int(each));
    QString brand = brandOfHeader(ends);
    if (brand.isEmpty() && fileLen > each) {
        // A movie index written last holds the handler names.
        readBufferInFile(fd, fileLen - each, ends.data(), int(each));
        brand = brandOfHeader(ends);
    }
    if (!brand.isEmpty())
        myAnalyzer_->addBrandToFindings(brand);
}

void HEVCParser::QTVideo_AddVideoSamplesToMedia(movie::TrackWriter& media, const FrameRect& frame)
{
    if (brokenFileDescriptor() < 0)
        return;
    WalkState state;
    state.media = &media;
    state.fileLen = reader().size();
    // Until parameter sets are known the samples have a description without them:
    // such a movie is never shown.
    const movie::SampleDescription bare = movie::SampleDescription::video(
        movie::fourcc("hvc1"), std::uint16_t(frame.width()), std::uint16_t(frame.height()));
    state.description = !vImageDesc_.isEmpty()
                            ? vImageDesc_
                            : QByteArray(reinterpret_cast<const char*>(bare.bytes().data()), qsizetype(bare.bytes().size()));
    const auto [start, end] = scanWindow();
    walk(state, start, end);
    // No key frame in the window: the nearest one within reach, once the stream's
    // description is known.
    if (state.frames == 0 && (withHint_ || sizeHint_)) {
        state.reaching = true;
        state.maxFrames = 1;
        reachForKeyFrame(start, end, state.fileLen, state.frames,
                         [&](quint64 from, quint64 to) { walk(state, from, to); });
    }
    sampleBuffer_.clear();
}

quint64 HEVCParser::takeParameterSets(WalkState& state, quint64 pos)
{
    QByteArray sets[3];  // VPS, SPS, PPS: the first of each in the run
    quint64 at = pos;
    for (int units = 0; units < 16 && at + 6 <= state.fileLen; ++units) {
        const quint32 n = word(at);
        const auto header = hevc::nalHeader(quint16(word(at + 4) >> 16));
        if (!plausible(n, kMaxParameterSet) || !header || at + 4 + n > state.fileLen)
            break;
        const int t = header->type;
        if (t >= hevc::VPS_NUT && t <= hevc::PPS_NUT) {
            if (sets[t - hevc::VPS_NUT].isEmpty())
                sets[t - hevc::VPS_NUT] = unitAt(at, n);
        } else if (t != hevc::AUD_NUT && t != hevc::PREFIX_SEI_NUT) {
            break;
        }
        at += 4 + n;
    }
    if (sets[0].isEmpty() || sets[1].isEmpty() || sets[2].isEmpty() || sets[1] == state.lastSps
        || state.configurations >= kMaxConfigurations)
        return at;
    const QByteArray description = descriptionFor(sets[0], sets[1], sets[2]);
    if (description.isEmpty())
        return at;
    ++state.configurations;
    state.lastSps = sets[1];
    vImageDesc_ = description;
    state.description = description;
    if (state.media)
        state.media->setSampleDescription(
            movie::SampleDescription(std::vector<std::uint8_t>(description.begin(), description.end())));
    const QSize size = *frameSizeOfSps(sets[1]);
    myAnalyzer_->addHintToFindings(QStringLiteral("hvcC Inside"));
    myAnalyzer_->addHintToFindings(QStringLiteral("%1*%2").arg(size.width()).arg(size.height()), DimensionsItemKey);
    if (!sizeHint_ || QSize(wwidth_, hheight_) != size) {
        wwidth_ = size.width();
        hheight_ = size.height();
        sizeHint_ = true;
    }
    return at;
}

void HEVCParser::walk(WalkState& state, quint64 start, quint64 end)
{
    const int fd = brokenFileDescriptor();
    if (fd < 0 || start >= end || windowOpensOnZeros(*this, start, end, state.fileLen))
        return;
    quint64 pos = start;
    while (pos < end && state.frames < state.maxFrames) {
        const quint32 L = word(pos);
        if (!plausible(L)) {
            ++pos;
            continue;
        }
        const quint32 N = word(pos + 4);
        const auto header = hevc::nalHeader(quint16(N >> 16));
        if (header && header->type >= hevc::VPS_NUT && header->type <= hevc::PPS_NUT && L < kMaxParameterSet) {
            pos = std::max(takeParameterSets(state, pos), pos + 1);
            continue;
        }
        quint64 next = pos + 1;
        // A key frame's first slice segment: TemporalId 0, first_slice_segment_in_pic_flag set.
        if (header && hevc::isKeyFrame(header->type) && header->temporalId == 0 && (N & 0x8000)
            && acceptFrame(state, pos, L, header->type, next)) {
            pos = std::max(next, pos + 1);
            continue;
        }
        ++pos;
    }
    if (state.frames > 0 && !state.reaching) {
        tokenPass(state, start, end);
        myAnalyzer_->addHintToFindings(tokenString(state.types));
    }
}

void HEVCParser::tokenPass(WalkState& state, quint64 start, quint64 end)
{
    // Units that a unit before them ends at, or whose successor starts where their
    // length says, or pictures that sound follows: the stream's own structure,
    // however finely the recorder interleaves it with sound.
    state.types.fill(0);
    std::set<quint64> expected;  // where the units seen so far end
    auto isUnit = [&](quint64 at, quint32* length, quint32* head) {
        *length = word(at);
        *head = word(at + 4);
        return plausible(*length) && hevc::nalHeader(quint16(*head >> 16)) && at + 4 + *length <= end;
    };
    for (quint64 pos = start; pos + 8 < end; ++pos) {
        while (!expected.empty() && *expected.begin() < pos)
            expected.erase(expected.begin());
        quint32 L = 0, N = 0, M = 0, N2 = 0;
        if (!isUnit(pos, &L, &N))
            continue;
        const int type = hevc::nalHeader(quint16(N >> 16))->type;
        const bool picture = hevc::isSlice(type) && (N & 0x8000);
        // A picture counts once, by its first slice segment.
        if (hevc::isSlice(type) && !picture)
            continue;
        const bool chained = expected.erase(pos) > 0 || (pos + 12 + L <= end && isUnit(pos + 4 + L, &M, &N2))
                             || (picture && confirmAACinFile(brokenFileDescriptor(), pos + 4 + L, false));
        expected.insert(pos + 4 + L);
        if (chained)
            state.types[size_t(type)] += 1;
    }
}

bool HEVCParser::acceptFrame(WalkState& state, quint64 pos, quint32 length, int type, quint64& next)
{
    const int fd = brokenFileDescriptor();
    quint64 q = pos + 4 + length;
    if (q > state.fileLen)
        return false;
    quint64 pictureEnd = q;
    bool inPicture = true;
    int following = 0;
    for (int units = 0; units < kMaxUnitsPerFrame && following < kFollowingPictures && q + 6 <= state.fileLen;
         ++units) {
        const quint32 n = word(q);
        const quint32 m = word(q + 4);
        const auto header = hevc::nalHeader(quint16(m >> 16));
        if (!plausible(n) || !header || q + 4 + n > state.fileLen)
            break;
        const int t = header->type;
        const bool firstSegment = m & 0x8000;
        if (inPicture) {
            // Further slice segments of the key picture, and what closes it.
            const bool belongs = (t == type && !firstSegment) || t == hevc::SUFFIX_SEI_NUT
                                 || t == hevc::FD_NUT || t == hevc::EOS_NUT;
            if (belongs)
                pictureEnd = q + 4 + n;
            inPicture = belongs;
        }
        if (!inPicture) {
            if (hevc::isSlice(t) && t <= hevc::CRA_NUT && firstSegment)
                ++following;
            else if (!hevc::startsAccessUnit(t) && !(hevc::isSlice(t) && t <= hevc::CRA_NUT)
                     && t != hevc::SUFFIX_SEI_NUT && t != hevc::FD_NUT)
                break;
        }
        q += 4 + n;
    }
    // Pictures that follow in the same stream, or the sound a recorder writes
    // between frames (AAC, or other sound with the stream's pictures past it).
    if (following < kFollowingPictures && !confirmAACinFile(fd, q, false)
        && !streamFollows(reader(), q, state.fileLen, chainUnitKind, kMaxUnit, kFollowingUnits))
        return false;

    if (pos >= 200000)
        confirmPCMinFile(fd, pos - 200000, 200000, 80000);
    state.frames += 1;
    if (state.frames == 1)
        firstKeyFrame_ = pos;
    next = pictureEnd;
    const quint64 frameLength = pictureEnd - pos;
    // A frame larger than the sample buffer still counts.
    if (frameLength > quint64(kSampleBuffer))
        return true;
    if (frameLength > quint64(sampleBuffer_.size()))
        sampleBuffer_.resize(qsizetype(frameLength));
    readBufferInFile(fd, pos, sampleBuffer_.data(), int(frameLength));
    if (state.media) {
        const movie::SampleDescription d(std::vector<std::uint8_t>(state.description.begin(), state.description.end()));
        state.media->addSample(sampleBuffer_.constData(), size_t(frameLength), 3003, d.empty() ? nullptr : &d, 1, true);
    }
    return true;
}
