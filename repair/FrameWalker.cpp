#include "repair/FrameWalker.h"

#include "platform/bitstream/FrameHeaders.h"
#include "repair/Decoding.h"

#include <algorithm>
#include <iterator>
#include <numeric>

namespace repair {

using movie::fourcc;

namespace {

// MPEG-2 pictures are looked for in blocks of this size: the walk's window stays put.
constexpr std::size_t kScanBlock = 64u << 10;
// At most this many lengths of an MPEG-2 picture are tried where other data follows it.
constexpr int kMostTries = 64;
// The zero bytes that may close an MPEG-2 picture's last slice.
constexpr std::uint64_t kPadding = 8;

bool startsWith(movie::FourCC code, const char (&two)[3])
{
    return (code >> 16) == (std::uint32_t(std::uint8_t(two[0])) << 8 | std::uint8_t(two[1]));
}

}  // namespace

std::optional<Codec> frameCodec(const movie::SampleDescription& d)
{
    const movie::FourCC c = d.codecType();
    const movie::FourCC proRes[] = {fourcc("apco"), fourcc("apcs"), fourcc("apcn"),
                                    fourcc("apch"), fourcc("ap4h"), fourcc("ap4x")};
    if (std::find(std::begin(proRes), std::end(proRes), c) != std::end(proRes))
        return Codec::ProRes;
    if (c == fourcc("AVdn") || c == fourcc("AVdh"))
        return Codec::DNxHD;
    // QuickTime's AVC-Intra codes hold their access units with start codes and their
    // parameter sets in the units, not in a configuration.
    if ((startsWith(c, "ai") || c == fourcc("AVin")) && !d.extension(fourcc("avcC")))
        return Codec::AVCIntra;
    // MPEG-2 of XDCAM (xd..), HDV (hd..), IMX (mx..) and the plain codes.
    if (c == fourcc("m2v1") || c == fourcc("mp2v") || startsWith(c, "xd") || startsWith(c, "hd")
        || startsWith(c, "mx"))
        return Codec::MPEG2;
    return std::nullopt;
}

FrameWalker::FrameWalker(const GoodFile& good, const TrackPlan& plan, Read read)
    : plan_(plan), read_(std::move(read))
{
    longest_ = std::clamp<std::uint64_t>(plan.largestChunk * 2, 1u << 20, 64u << 20);
    for (const TrackPlan& t : good.tracks)
        if (t.codec == Codec::PCM)
            otherStep_ = std::gcd(otherStep_, std::max<std::uint64_t>(t.chunkStep, t.pcmFrameBytes));
        else if (t.codec == Codec::AAC && plan.codec == Codec::MPEG2) {
            packetDecoders_.push_back(std::make_unique<Decoder>(t));
            // The damaged recording's chunks may be longer than the good one's.
            packetReach_ = std::max(packetReach_, std::clamp<std::uint64_t>(t.largestChunk * 2, 512, 1u << 16));
        }
    if (plan.codec == Codec::MPEG2)
        decoder_ = std::make_unique<Decoder>(plan);
}

FrameWalker::~FrameWalker() = default;

std::optional<Frame> FrameWalker::frameAt(std::uint64_t pos, std::uint64_t end)
{
    if (pos >= end)
        return std::nullopt;
    for (const Answer& a : answers_)
        if (a.pos == pos && a.end == end)
            return a.frame;
    // Only answers that took a scan are kept: the many places that do not begin with
    // a header would push them out.
    scanned_ = false;
    std::optional<Frame> f = find(pos, end);
    if (scanned_)
        answers_[nextAnswer_++ % answers_.size()] = {pos, end, f};
    return f;
}

std::optional<Frame> FrameWalker::find(std::uint64_t pos, std::uint64_t end)
{
    switch (plan_.codec) {
    case Codec::ProRes: return proRes(pos, end);
    case Codec::DNxHD: return dnx(pos, end);
    case Codec::AVCIntra: return avcIntra(pos, end);
    case Codec::MPEG2: return mpeg2(pos, end);
    default: return std::nullopt;
    }
}

bool FrameWalker::fitsRaster(int width, int height) const
{
    return width == plan_.description.width() && height == plan_.description.height();
}

std::optional<Frame> FrameWalker::proRes(std::uint64_t pos, std::uint64_t end)
{
    const std::uint8_t* p = read_(pos, 21);
    if (!p || frames::be32(p + 4) != frames::prores::kSignature)
        return std::nullopt;
    // 4:4:4 frames are of the 4444 codes: a good file of the other chroma would have
    // them decoded at the wrong one.
    const movie::FourCC code = plan_.description.codecType();
    if (frames::prores::fullChroma(p[20]) != (code == fourcc("ap4h") || code == fourcc("ap4x")))
        return std::nullopt;
    const std::uint32_t size = frames::prores::frameLength(frames::be32(p));
    const std::uint32_t dimensions = frames::be32(p + 16);
    if (size < frames::prores::kSmallestFrame || size > end - pos || !frames::prores::validDimensions(dimensions)
        || !fitsRaster(int(dimensions >> 16), int(dimensions & 0xFFFF)))
        return std::nullopt;
    return Frame{.size = size};
}

std::optional<Frame> FrameWalker::dnx(std::uint64_t pos, std::uint64_t end)
{
    const std::uint8_t* p = read_(pos, frames::dnx::kHeaderBytes);
    if (!p || !frames::dnx::isHeader(p))
        return std::nullopt;
    const int width = p[frames::dnx::kWidthAt] << 8 | p[frames::dnx::kWidthAt + 1];
    const int height = (p[frames::dnx::kLinesAt] << 8 | p[frames::dnx::kLinesAt + 1]) * (frames::dnx::interlaced(p) ? 2 : 1);
    const std::uint32_t cid = frames::be32(p + frames::dnx::kCompressionIdAt);
    if (!fitsRaster(width, height))
        return std::nullopt;
    // The good file's sizes first, then those the compression ID gives; the right one
    // ends with the end marker.
    std::vector<std::uint32_t> sizes = plan_.frameSizes;
    if (const std::uint32_t hr = frames::dnx::hrFrameSize(cid, width, height))
        sizes.push_back(hr);
    sizes.insert(sizes.end(), frames::dnx::kFrameSizes.begin(), frames::dnx::kFrameSizes.end());
    for (const std::uint32_t size : sizes) {
        if (size < frames::dnx::kHeaderBytes + 4 || size > end - pos)
            continue;
        const std::uint8_t* tail = read_(pos + size - 4, 4);
        if (tail && frames::be32(tail) == frames::dnx::kEndMarker)
            return Frame{.size = size};
    }
    return std::nullopt;
}

std::optional<Frame> FrameWalker::avcIntra(std::uint64_t pos, std::uint64_t end)
{
    // The unit begins with its start code's leading zero, where there is one.
    auto startsAt = [&](std::uint64_t at) {
        const std::uint8_t* p = read_(at, 13);
        if (!p)
            return false;
        const std::size_t lead = p[0] == 0 && frames::avcintra::isDelimiter(frames::be32(p + 1)) ? 1 : 0;
        return frames::avcintra::isAccessUnitStart(frames::be32(p + lead), frames::be32(p + lead + 8));
    };
    if (!startsAt(pos))
        return std::nullopt;
    // The units are of the good file's size: the one after which another begins, else
    // the most frequent that fits.
    std::optional<std::uint32_t> fitting;
    for (const std::uint32_t size : plan_.frameSizes) {
        if (size > end - pos)
            continue;
        if (pos + size == end || startsAt(pos + size))
            return Frame{.size = size};
        if (!fitting)
            fitting = size;
    }
    if (!fitting)
        return std::nullopt;
    return Frame{.size = *fitting};
}

bool FrameWalker::decodesCleanly(std::uint64_t pos, std::uint64_t length, bool key, bool reference)
{
    if (!decoder_ || !decoder_->valid())
        return true;  // nothing to tell by: the length the start codes give
    const std::uint8_t* p = read_(pos, std::size_t(length));
    if (!p || (!key && lastKey_.empty()))
        return false;
    Bytes unit(p, p + length);
    // A picture that refers to others is decoded after the last key picture: alone,
    // the decoder takes it for a broken stream. A B-picture needs two pictures before
    // it, else the decoder passes over it unread.
    if (key && !decoder_->decodesCleanly({unit}))
        return false;
    if (!key && !decoder_->decodesCleanly(reference ? std::vector<Bytes>{lastKey_, unit} : std::vector<Bytes>{lastKey_, lastKey_, unit}))
        return false;
    if (key)
        lastKey_ = std::move(unit);
    return true;
}

std::optional<Frame> FrameWalker::mpeg2(std::uint64_t pos, std::uint64_t end)
{
    namespace mv = frames::mpegvideo;
    const std::uint8_t* p = read_(pos, 8);
    if (!p || !mv::isPrefix(p) || !mv::beginsPicture(p[3]))
        return std::nullopt;
    const bool ownSequence = p[3] == mv::kSequence;
    if (ownSequence && !fitsRaster(mv::sequenceWidth(p), mv::sequenceHeight(p)))
        return std::nullopt;
    scanned_ = true;
    Frame f;
    f.resetsOrder = p[3] != mv::kPicture;
    // The start codes up to the next picture's: its picture header, its slices.
    std::uint64_t picture = 0, lastSlice = 0, extentEnd = 0;
    const std::uint64_t limit = std::min(end, pos + longest_);
    for (std::uint64_t block = pos; block + 3 < limit && extentEnd == 0;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(kScanBlock, limit - block));
        const std::uint8_t* b = read_(block, n);
        if (!b)
            return std::nullopt;
        std::size_t i = 0;
        for (; i + 3 < n; ++i) {
            if (b[i + 2] > 1) {
                i += 2;  // no start code's prefix reaches over this byte
                continue;
            }
            if (!mv::isPrefix(b + i))
                continue;
            const std::uint8_t code = b[i + 3];
            const std::uint64_t at = block + i;
            if (code == mv::kPicture && picture == 0) {
                if (i + 6 > n)
                    break;  // read again from here
                picture = at;
                f.order = mv::temporalReference(b + i);
                const int type = mv::codingType(b + i);
                if (type < 1 || type > 3)
                    return std::nullopt;
                // A picture decodes on its own with the sequence header before it.
                f.key = type == 1 && ownSequence;
                f.reference = type != 3;
            } else if (code == mv::kGroup && picture == 0) {
                if (i + 8 > n)
                    break;
                f.openGroup = !mv::closedGroup(b + i);
            } else if (code >= 1 && code <= mv::kLastSlice && picture != 0) {
                lastSlice = at;
            } else if (mv::beginsPicture(code) && picture != 0) {
                // The next picture's headers; before a slice of this one, not a picture.
                if (lastSlice == 0)
                    return std::nullopt;
                extentEnd = at;
                break;
            }
        }
        if (extentEnd == 0 && block + i + 3 >= limit)
            break;
        block += std::max<std::size_t>(i, 1);
    }
    if (extentEnd == 0) {
        if (limit != end || lastSlice == 0)
            return std::nullopt;
        extentEnd = end;
    }
    // Other data (sound) may lie between this picture and the next: in the steps its
    // chunks come in, the picture is as long as decodes without an error. The lengths
    // of sound found after the last pictures are tried first: a recorder interleaves
    // alike all through.
    const std::uint64_t step = otherStep_ ? otherStep_ : extentEnd - pos;
    std::vector<std::uint64_t> backs = recentBacks_;
    auto consider = [&](std::uint64_t back) {
        if (std::find(backs.begin(), backs.end(), back) == backs.end())
            backs.push_back(back);
    };
    for (int k = 0; k < kMostTries; ++k)
        consider(std::uint64_t(k) * step);
    // Packets of sound (AAC) come in no steps: where one may start, nearest the next
    // picture first.
    const std::uint64_t reach = std::min(packetReach_, extentEnd - lastSlice);
    for (std::uint64_t back = 1; back < reach && !packetDecoders_.empty(); ++back) {
        const std::uint8_t* q = read_(extentEnd - back, std::size_t(back));
        if (!q)
            break;
        for (const std::unique_ptr<Decoder>& d : packetDecoders_)
            if (d->valid() && d->startsPacket(q, std::size_t(back))) {
                consider(back);
                break;
            }
    }
    auto fits = [&](std::uint64_t back) {
        return (back % step == 0 || !packetDecoders_.empty()) && back < extentEnd - pos && extentEnd - back > lastSlice + 4;
    };
    for (std::uint64_t back : backs) {
        if (!fits(back) || !decodesCleanly(pos, extentEnd - back - pos, f.key, f.reference))
            continue;
        // A picture a zero byte short decodes as cleanly: the longest that does is it.
        for (const std::uint64_t shorter : backs)
            if (shorter < back && shorter + kPadding >= back && fits(shorter)
                && decodesCleanly(pos, extentEnd - shorter - pos, f.key, f.reference))
                back = shorter;
        f.size = std::uint32_t(extentEnd - back - pos);
        recentBacks_.erase(std::remove(recentBacks_.begin(), recentBacks_.end(), back), recentBacks_.end());
        recentBacks_.insert(recentBacks_.begin(), back);
        recentBacks_.resize(std::min<std::size_t>(recentBacks_.size(), 4));
        return f;
    }
    return std::nullopt;
}

}  // namespace repair
