#include "repair/Walker.h"

#include "platform/movie/Bytes.h"
#include "repair/ByteWindow.h"
#include "repair/Decoding.h"
#include "repair/FrameWalker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

namespace repair {

namespace {

constexpr std::uint32_t kLargestUnit = 32u << 20;

// One NAL unit of the video track, as far as its header tells.
struct Unit {
    std::uint64_t offset = 0;
    std::uint32_t total = 0;  // with its length prefix
    int type = -1;
    int layer = 0;
    int temporalId = 0;
    int refIdc = 0;
    bool slice = false;
    bool firstOfPicture = false;
    bool key = false;        // a picture the decoder can start from
    bool resetsOrder = false;
    std::uint32_t pocLsb = 0;
    std::uint32_t log2MaxPocLsb = 4;
    bool pocFromLsb = false;
    bool openGroup = false;  // frames: a key picture whose B-pictures refer to the one before it
};

bool isAvcSlice(int type) { return type == 1 || type == 5; }

class Walk {
public:
    Walk(const GoodFile& good, std::shared_ptr<movie::ByteSource> source)
        : good_(good), bytes_(std::move(source)), video_(good.videoTrack()), plan_(good.tracks[std::size_t(video_)]),
          hevc_(plan_.codec == Codec::HEVC), sets_(plan_.sets)
    {
        for (std::size_t i = 0; i < good.tracks.size(); ++i) {
            if (int(i) == video_)
                continue;
            audio_.push_back(int(i));
            decoders_.push_back(good.tracks[i].codec == Codec::AAC ? std::make_unique<Decoder>(good.tracks[i]) : nullptr);
        }
        if (frameCodec(plan_.description))
            frames_ = std::make_unique<FrameWalker>(good, plan_, [this](std::uint64_t at, std::size_t n) { return bytes_.get(at, n); });
    }

    WalkResult run(const std::function<void(double)>& progress);

private:
    std::optional<Unit> unitAt(std::uint64_t pos);
    bool parseAvcSlice(const std::uint8_t* p, std::size_t n, Unit& u) const;
    bool parseHevcSlice(const std::uint8_t* p, std::size_t n, Unit& u) const;
    bool confirmed(std::uint64_t pos);
    std::uint64_t audioAt(std::uint64_t pos, bool take);
    std::uint64_t foreignAt(std::uint64_t pos);
    bool signedAt(std::uint64_t pos);
    std::optional<bool> cutAt(std::uint64_t pos);
    void takeUnit(const Unit& u);
    void flushPicture();
    void add(Packet p);
    void noteSets(const Unit& u);

    const GoodFile& good_;
    ByteWindow bytes_;
    int video_;
    const TrackPlan& plan_;
    bool hevc_;
    ParameterSets sets_;
    std::vector<int> audio_;
    std::vector<std::unique_ptr<Decoder>> decoders_;
    std::unique_ptr<FrameWalker> frames_;  // video found by frame headers, not NAL units
    Bytes takenRun_;  // the bytes an audio decoder works on
    struct Answer {
        bool known = false;
        std::uint64_t pos = 0;
        bool chains = false;
    };
    std::array<Answer, 8> answers_{};
    std::size_t nextAnswer_ = 0;
    WalkResult result_;
    std::uint64_t end_ = 0;
    bool waitForKey_ = true;
    bool started_ = false;  // the first key picture was taken
    // The media data box's size is intact: what ends at its end is whole. A recording
    // cut off ends inside a packet.
    bool wholeMedia_ = false;
    bool droppingLeading_ = false;  // after starting at an open-GOP key picture

    // The picture being gathered.
    bool pictureOpen_ = false;
    std::uint64_t pictureStart_ = 0, pictureEnd_ = 0;
    std::optional<Unit> pictureSlice_;
    bool pictureKey_ = false;

    // Picture order count state.
    std::int64_t prevMsb_ = 0, prevLsb_ = 0;
};

std::optional<Unit> Walk::unitAt(std::uint64_t pos)
{
    if (frames_) {
        // A frame is a picture of one unit.
        const std::optional<Frame> f = frames_->frameAt(pos, end_);
        if (!f)
            return std::nullopt;
        return Unit{.offset = pos, .total = f->size, .refIdc = f->reference ? 1 : 0, .slice = true, .firstOfPicture = true,
                    .key = f->key, .resetsOrder = f->resetsOrder, .pocLsb = f->order.value_or(0), .log2MaxPocLsb = 10,
                    .pocFromLsb = f->order.has_value(), .openGroup = f->openGroup};
    }
    const int ls = plan_.nalLengthSize;
    const std::uint8_t* p = bytes_.get(pos, std::size_t(ls) + 2);
    if (!p)
        return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 0; i < ls; ++i)
        length = length << 8 | p[i];
    if (length < 2 || length > kLargestUnit || pos + ls + length > end_)
        return std::nullopt;
    Unit u;
    u.offset = pos;
    u.total = std::uint32_t(ls) + length;
    const std::uint8_t h0 = p[ls], h1 = p[ls + 1];
    if (h0 & 0x80)
        return std::nullopt;
    const std::size_t head = std::min<std::size_t>(length, 64);
    if (!hevc_) {
        u.type = h0 & 0x1F;
        u.refIdc = h0 >> 5;
        switch (u.type) {
        case 1: case 5: case 7: case 8:
            if ((u.type == 5 || u.type == 7 || u.type == 8) && u.refIdc == 0)
                return std::nullopt;
            break;
        case 6: case 9: case 10: case 11: case 12:
            if (u.refIdc != 0)
                return std::nullopt;
            break;
        default:
            return std::nullopt;
        }
        if (isAvcSlice(u.type)) {
            const std::uint8_t* q = bytes_.get(pos + ls, head);
            if (!q || !parseAvcSlice(q, head, u))
                return std::nullopt;
        }
        return u;
    }
    u.type = (h0 >> 1) & 0x3F;
    u.layer = ((h0 & 1) << 5) | (h1 >> 3);
    u.temporalId = (h1 & 7) - 1;
    if (u.temporalId < 0)
        return std::nullopt;
    const bool vcl = u.type <= 9 || (u.type >= 16 && u.type <= 21);
    const bool other = (u.type >= 32 && u.type <= 40) || u.type >= 62;
    if (!vcl && !other)
        return std::nullopt;
    if (vcl) {
        u.slice = true;
        const std::uint8_t* q = bytes_.get(pos + ls, head);
        if (!q)
            return std::nullopt;
        if (u.layer == 0) {
            if (!parseHevcSlice(q, head, u))
                return std::nullopt;
        } else {
            u.firstOfPicture = (q[2] & 0x80) != 0;
        }
    }
    return u;
}

bool Walk::parseAvcSlice(const std::uint8_t* p, std::size_t n, Unit& u) const
{
    const Bytes rbsp = h264::toRbsp(Bytes(p, p + n));
    h264::BitReader r(rbsp);
    const std::uint32_t firstMb = r.ue();
    const std::uint32_t sliceType = r.ue();
    const auto pps = sets_.avcPps.find(r.ue());
    if (!r.ok() || sliceType > 9 || pps == sets_.avcPps.end())
        return false;
    const auto sps = sets_.avcSps.find(pps->second.spsId);
    if (sps == sets_.avcSps.end())
        return false;
    const h264::Sps& s = sps->second;
    if (firstMb >= s.widthMbs * s.heightMbs())
        return false;
    if (u.type == 5 && sliceType % 5 != 2 && sliceType % 5 != 4)
        return false;  // an IDR picture is intra
    if (s.separateColourPlane)
        r.u(2);
    r.u(int(s.log2MaxFrameNum));
    bool field = false;
    if (!s.frameMbsOnly && (field = r.flag()))
        r.u(1);
    (void)field;
    if (u.type == 5 && r.ue() > 65535)
        return false;
    if (s.pocType == 0) {
        u.pocLsb = r.u(int(s.log2MaxPocLsb));
        u.log2MaxPocLsb = s.log2MaxPocLsb;
        u.pocFromLsb = true;
    }
    if (!r.ok())
        return false;
    u.slice = true;
    u.firstOfPicture = firstMb == 0;
    u.key = u.type == 5;
    u.resetsOrder = u.type == 5;
    return true;
}

bool Walk::parseHevcSlice(const std::uint8_t* p, std::size_t n, Unit& u) const
{
    const Bytes rbsp = hevc::toRbsp(Bytes(p, p + n));
    h264::BitReader r(rbsp);
    const bool first = r.flag();
    const bool irap = u.type >= 16 && u.type <= 23;
    if (irap)
        r.u(1);
    const auto pps = sets_.hevcPps.find(r.ue());
    if (!r.ok() || pps == sets_.hevcPps.end())
        return false;
    const auto sps = sets_.hevcSps.find(pps->second.spsId);
    if (sps == sets_.hevcSps.end())
        return false;
    u.firstOfPicture = first;
    u.key = irap;
    u.resetsOrder = u.type >= 16 && u.type <= 20;  // BLA and IDR
    if (!first)
        return true;
    r.u(int(pps->second.extraSliceHeaderBits));
    if (r.ue() > 2)
        return false;  // slice_type
    if (pps->second.outputFlag)
        r.u(1);
    if (sps->second.separateColourPlane)
        r.u(2);
    if (u.type != hevc::IDR_W_RADL && u.type != hevc::IDR_N_LP) {
        u.pocLsb = r.u(int(sps->second.log2MaxPocLsb));
        u.log2MaxPocLsb = sps->second.log2MaxPocLsb;
        u.pocFromLsb = true;
    }
    return r.ok();
}

// A unit that chains: the bytes after it are the end, another unit, or audio. The walk
// asks this of the same few places again and again (the end of an audio run, then the
// unit there): the last answers are kept until the parameter sets change.
bool Walk::confirmed(std::uint64_t pos)
{
    for (const Answer& a : answers_)
        if (a.known && a.pos == pos)
            return a.chains;
    const std::optional<Unit> u = unitAt(pos);
    bool chains = false;
    if (u) {
        const std::uint64_t next = pos + u->total;
        chains = next == end_ || unitAt(next) || audioAt(next, false) != 0 || foreignAt(next) != 0;
    }
    answers_[nextAnswer_++ % answers_.size()] = {true, pos, chains};
    return chains;
}

void Walk::add(Packet p)
{
    // Sound before the first picture of all is the recording's own start (a phone writes
    // its first second of sound ahead of the pictures): kept. After damage the walk
    // starts again at a key picture, and sound before that has no pictures to go with.
    if (waitForKey_ && (started_ || p.track == video_))
        return;
    result_.packets.push_back(p);
}

// Whether a sample of a track left out that has first bytes of its own starts here.
bool Walk::signedAt(std::uint64_t pos)
{
    for (const ForeignTrack& f : good_.foreign) {
        if (f.signature.size() < 2)
            continue;
        const std::uint8_t* p = bytes_.get(pos, f.signature.size());
        if (p && std::equal(f.signature.begin(), f.signature.end(), p))
            return true;
    }
    return false;
}

// A sample of a track left out (timecode, telemetry, metadata) of one of the good file's
// sizes for it: answers its size, 0 when none is here. A sample starts with what every
// sample of its track starts with, and media or the end follows it: a unit, sound, or
// another such sample. A track whose samples share no first bytes is stepped over only
// where a unit follows.
std::uint64_t Walk::foreignAt(std::uint64_t pos)
{
    for (const ForeignTrack& f : good_.foreign) {
        const bool isSigned = f.signature.size() >= 2;
        if (isSigned) {
            const std::uint8_t* p = bytes_.get(pos, f.signature.size());
            if (!p || !std::equal(f.signature.begin(), f.signature.end(), p))
                continue;
        }
        for (const std::uint32_t size : f.sizes) {
            if (size > end_ - pos)
                break;
            const std::uint64_t next = pos + size;
            if (next == end_ || unitAt(next) || (isSigned && (signedAt(next) || audioAt(next, false) != 0)))
                return size;
        }
    }
    return 0;
}

// The audio between video chunks: AAC packets as their decoder finds them, PCM frames
// up to where video goes on. Tracks that share one configuration share the run in
// proportion to their rates, in the good file's order. Answers where the audio ends
// (0: none here); `take` false only looks whether audio starts here.
std::uint64_t Walk::audioAt(std::uint64_t pos, bool take)
{
    for (std::size_t a = 0; a < audio_.size(); ++a) {
        const TrackPlan& plan = good_.tracks[std::size_t(audio_[a])];
        std::vector<int> sharing;
        for (std::size_t b = 0; b < audio_.size(); ++b) {
            const TrackPlan& other = good_.tracks[std::size_t(audio_[b])];
            if (other.codec == plan.codec && other.audioConfig == plan.audioConfig
                && other.pcmFrameBytes == plan.pcmFrameBytes)
                sharing.push_back(audio_[b]);
        }
        if (sharing.front() != audio_[a])
            continue;
        const std::uint64_t chunks = plan.largestChunk * 2 * sharing.size();
        // PCM has no structure to end it: no run longer than the good file's chunks is
        // taken for it. AAC ends where its packets stop decoding.
        const std::uint64_t most = chunks == 0 ? 1u << 20 : plan.codec == Codec::PCM ? chunks : std::max<std::uint64_t>(chunks, 1u << 16);
        const std::uint64_t limit = std::min<std::uint64_t>(end_ - pos, take ? most : std::min<std::uint64_t>(most, 1u << 16));
        if (limit == 0)
            continue;
        std::vector<std::uint32_t> sizes;
        if (plan.codec == Codec::PCM) {
            const std::uint32_t fb = plan.pcmFrameBytes;
            std::uint64_t q = pos + fb;
            for (; q <= pos + limit; q += fb)
                if (q == end_ || (take ? confirmed(q) || foreignAt(q) != 0 : unitAt(q).has_value()))
                    break;
            if (q > pos + limit) {
                if (pos + limit != end_)
                    continue;
                q = pos + (end_ - pos) / fb * fb;  // the last chunk, cut
                if (q == pos)
                    continue;
            }
            if (!take)
                return q;
            // PCM chunks are one sample per frame: split the run's frames between the
            // tracks by their rates.
            const std::uint64_t frames = (q - pos) / fb;
            double total = 0;
            for (int t : sharing)
                total += good_.tracks[std::size_t(t)].samplesPerSecond;
            std::uint64_t at = pos, given = 0;
            for (std::size_t k = 0; k < sharing.size(); ++k) {
                const double share = total > 0 ? good_.tracks[std::size_t(sharing[k])].samplesPerSecond / total : 1.0 / double(sharing.size());
                std::uint64_t count = k + 1 == sharing.size() ? frames - given : std::uint64_t(std::llround(double(frames) * share));
                count = std::min(count, frames - given);
                if (count > 0)
                    add({sharing[k], at, std::uint32_t(count * fb), true, 0, false});
                at += count * fb;
                given += count;
            }
            return q;
        }
        Decoder* decoder = decoders_[a].get();
        if (!decoder || !decoder->valid())
            continue;
        if (!take) {
            // One packet is at most 6144 bits a channel: no more is looked at.
            const std::size_t n = std::size_t(std::min<std::uint64_t>(limit, std::max<std::uint32_t>(8192, 768 * plan.channels)));
            const std::uint8_t* data = bytes_.get(pos, n);
            if (data && decoder->startsPacket(data, n))
                return pos + 1;
            continue;
        }
        // The run ends where video goes on, or a sample of a track left out.
        auto goesOn = [&](std::uint64_t at) { return confirmed(at) || foreignAt(at) != 0; };
        auto endsHere = [&](std::uint64_t at) { return (at == end_ && wholeMedia_) || goesOn(at); };
        // Most runs are a packet or two: a short look first, and all the run may be when
        // the packets found reach to within a packet of the look's end.
        const std::size_t longestPacket = std::max<std::uint32_t>(8192, 768 * plan.channels);
        for (std::uint64_t look = std::min<std::uint64_t>(limit, std::max<std::uint64_t>(chunks * 2, 2 * longestPacket));; look = limit) {
            const std::uint8_t* data = bytes_.get(pos, std::size_t(look));
            if (!data)
                break;
            // Copied: the video checks at packet boundaries move the window.
            takenRun_.assign(data, data + look);
            sizes = decoder->audioPackets(
                takenRun_.data(), takenRun_.size(), [&](std::size_t offset) { return endsHere(pos + offset); },
                [&](std::size_t offset) { return goesOn(pos + offset); });
            const std::uint64_t reach = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t(0));
            if (look == limit || reach + longestPacket < look)
                break;
        }
        const std::uint64_t runEnd = std::accumulate(sizes.begin(), sizes.end(), pos);
        if (runEnd == end_ && !wholeMedia_)
            sizes.pop_back();  // cut off: it decodes from the zeros that pad it
        // A run is audio when video goes on right after it: what the decoder takes from
        // other data may decode too.
        const std::uint64_t after = std::accumulate(sizes.begin(), sizes.end(), pos);
        // One packet alone decodes from too much else: it must be followed by video or
        // by a sample the good file knows.
        if (sizes.empty() || !endsHere(after) || (sizes.size() == 1 && !goesOn(after)))
            continue;
        std::uint64_t at = pos;
        std::size_t given = 0;
        for (std::size_t k = 0; k < sharing.size(); ++k) {
            const std::size_t count = k + 1 == sharing.size()
                ? sizes.size() - given
                : std::min(sizes.size() - given, std::size_t(std::llround(double(sizes.size()) / double(sharing.size()))));
            for (std::size_t i = 0; i < count; ++i) {
                add({sharing[k], at, sizes[given + i], true, 0, false});
                at += sizes[given + i];
            }
            given += count;
        }
        return at;
    }
    return 0;
}

// A unit whose length runs past the end, with a header that fits: the recording was
// cut inside it. Answers whether it is a later slice of the open picture; nullopt when
// no such unit is here.
std::optional<bool> Walk::cutAt(std::uint64_t pos)
{
    if (frames_)
        return std::nullopt;  // a frame cut off leaves no picture open
    const std::size_t ls = std::size_t(plan_.nalLengthSize);
    const std::uint8_t* p = bytes_.get(pos, ls + 2);
    if (!p)
        return std::nullopt;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < ls; ++i)
        length = length << 8 | p[i];
    if (length < 2 || length > kLargestUnit || pos + ls + length <= end_)
        return std::nullopt;
    // The unit as if it ended with the bytes: its header and slice header are there.
    const std::uint64_t realEnd = end_;
    end_ = pos + ls + length;
    const std::uint64_t available = realEnd - pos - ls;
    const std::optional<Unit> u = available >= 2 ? unitAt(pos) : std::nullopt;
    end_ = realEnd;
    if (!u)
        return std::nullopt;
    return u->slice && !u->firstOfPicture && pictureOpen_;
}

void Walk::noteSets(const Unit& u)
{
    const bool isSet = hevc_ ? (u.type == hevc::SPS_NUT || u.type == hevc::PPS_NUT) : (u.type == 7 || u.type == 8);
    if (!isSet || u.layer != 0 || u.total > 4096)
        return;
    const std::uint8_t* p = bytes_.get(u.offset + std::uint64_t(plan_.nalLengthSize), u.total - std::size_t(plan_.nalLengthSize));
    if (!p)
        return;
    const Bytes nal(p, p + (u.total - std::size_t(plan_.nalLengthSize)));
    answers_.fill({});
    if (!hevc_ && u.type == 7) {
        const auto s = h264::parseSps(nal);
        const auto& goodSets = plan_.sets.avcSps;
        if (s && !goodSets.empty() && result_.mismatch.empty()) {
            const h264::Sps& g = goodSets.begin()->second;
            if (g.profile != s->profile || g.chromaFormat != s->chromaFormat || g.bitDepthLuma != s->bitDepthLuma
                || g.width() != s->width() || g.height() != s->height())
                result_.mismatch = "the damaged data's sequence set is H.264 profile " + std::to_string(s->profile)
                    + ", " + std::to_string(s->width()) + " x " + std::to_string(s->height()) + "; the good file's is profile "
                    + std::to_string(g.profile) + ", " + std::to_string(g.width()) + " x " + std::to_string(g.height());
        }
        sets_.addAvc(nal);
    } else if (!hevc_) {
        sets_.addAvc(nal);
    } else if (u.type == hevc::SPS_NUT) {
        const auto s = hevc::parseSps(nal);
        const auto& goodSets = plan_.sets.hevcSps;
        if (s && !goodSets.empty() && result_.mismatch.empty()) {
            const hevc::Sps& g = goodSets.begin()->second;
            if (g.profileTierLevel.empty() || s->profileTierLevel.empty() || (g.profileTierLevel[0] & 0x1F) != (s->profileTierLevel[0] & 0x1F)
                || g.chromaFormat != s->chromaFormat || g.bitDepthLuma != s->bitDepthLuma || g.width != s->width
                || g.height != s->height)
                result_.mismatch = "the damaged data's HEVC sequence set is " + std::to_string(s->width) + " x "
                    + std::to_string(s->height) + ", " + std::to_string(s->bitDepthLuma) + "-bit; the good file's is "
                    + std::to_string(g.width) + " x " + std::to_string(g.height) + ", " + std::to_string(g.bitDepthLuma) + "-bit";
        }
        sets_.addHevc(nal);
    } else {
        sets_.addHevc(nal);
    }
}

void Walk::flushPicture()
{
    if (!pictureOpen_)
        return;
    pictureOpen_ = false;
    if (!pictureSlice_)
        return;  // parameter sets or SEI with no picture after them
    const Unit& s = *pictureSlice_;
    // A picture without its first slice (the walk resumed inside it) is not whole.
    const bool resuming = waitForKey_ && pictureKey_ && s.firstOfPicture;
    if (resuming)
        waitForKey_ = false;
    if (waitForKey_ || !s.firstOfPicture) {
        // Pictures are left out before the first key picture: the sound before them
        // would run ahead of the pictures kept.
        if (!started_)
            result_.packets.clear();
        return;
    }
    started_ = true;
    // Leading pictures of an open-GOP key picture refer to pictures before it: where the
    // walk resumed there, they cannot be decoded.
    const bool rasl = hevc_ ? (s.type == 8 || s.type == 9) : frames_ && s.refIdc == 0;
    if (pictureKey_)
        droppingLeading_ = resuming && (hevc_ ? !s.resetsOrder : s.openGroup);
    if (rasl && droppingLeading_)
        return;
    if (!rasl && !pictureKey_)
        droppingLeading_ = false;

    Packet p;
    p.track = video_;
    p.offset = pictureStart_;
    p.size = std::uint32_t(pictureEnd_ - pictureStart_);
    p.sync = pictureKey_;
    p.orderReset = s.resetsOrder || resuming;
    if (s.pocFromLsb) {
        const std::int64_t maxLsb = std::int64_t(1) << s.log2MaxPocLsb;
        const std::int64_t lsb = s.pocLsb;
        std::int64_t msb = prevMsb_;
        if (p.orderReset) {
            msb = 0;
        } else if (lsb < prevLsb_ && prevLsb_ - lsb >= maxLsb / 2) {
            msb = prevMsb_ + maxLsb;
        } else if (lsb > prevLsb_ && lsb - prevLsb_ > maxLsb / 2) {
            msb = prevMsb_ - maxLsb;
        }
        p.order = std::int32_t(msb + lsb);
        // The pictures the next count is reckoned from: references (H.264), or those of
        // the lowest temporal layer that are neither leading nor sub-layer non-reference.
        const bool anchor = hevc_ ? (s.temporalId == 0 && !(s.type >= 6 && s.type <= 9) && !(s.type <= 14 && s.type % 2 == 0))
                                  : s.refIdc != 0;
        if (anchor || p.orderReset) {
            prevMsb_ = msb;
            prevLsb_ = lsb;
        }
    } else {
        // No order count in the slices: pictures are shown in decoding order.
        const auto last = std::find_if(result_.packets.rbegin(), result_.packets.rend(),
                                       [&](const Packet& q) { return q.track == video_; });
        p.order = p.orderReset || last == result_.packets.rend() ? 0 : last->order + 2;
    }
    if (p.orderReset) {
        // An IDR's count is 0 whatever its slices say.
        if (!s.pocFromLsb || (hevc_ ? (s.type == hevc::IDR_W_RADL || s.type == hevc::IDR_N_LP) : s.type == 5))
            p.order = 0, prevMsb_ = 0, prevLsb_ = 0;
    }
    add(p);
}

void Walk::takeUnit(const Unit& u)
{
    bool starts = false;
    if (pictureOpen_ && pictureSlice_) {
        if (hevc_)
            starts = u.layer == 0
                && ((u.slice && u.firstOfPicture) || (u.type >= 32 && u.type <= 35) || u.type == hevc::PREFIX_SEI_NUT);
        else
            starts = (u.slice && u.firstOfPicture) || (u.type >= 6 && u.type <= 9);
    }
    // A unit after other data always starts anew: a sample is never split.
    if (starts || (pictureOpen_ && u.offset != pictureEnd_))
        flushPicture();
    if (!pictureOpen_) {
        pictureOpen_ = true;
        pictureStart_ = u.offset;
        pictureSlice_.reset();
        pictureKey_ = false;
    }
    pictureEnd_ = u.offset + u.total;
    result_.chained += u.total;
    if (u.slice && u.layer == 0 && !pictureSlice_) {
        pictureSlice_ = u;
        pictureKey_ = u.key;
    }
    noteSets(u);
}

WalkResult Walk::run(const std::function<void(double)>& progress)
{
    end_ = bytes_.size();
    // The media data box of the damaged file, when its header is still there.
    std::uint64_t pos = 0;
    for (std::uint64_t at = 0; at + 8 <= end_;) {
        const std::uint8_t* h = bytes_.get(at, 16 <= end_ - at ? 16 : 8);
        if (!h)
            break;
        std::uint64_t size = movie::bytes::be32(h);
        const movie::FourCC type = movie::bytes::be32(h + 4);
        std::uint64_t header = 8;
        if (size == 1 && end_ - at >= 16) {
            size = (std::uint64_t(movie::bytes::be32(h + 8)) << 32) | movie::bytes::be32(h + 12);
            header = 16;
        } else if (size == 0) {
            size = end_ - at;
        }
        if (type == movie::fourcc("mdat")) {
            pos = at + header;
            if (size >= header && size <= end_ - at) {
                end_ = at + size;
                wholeMedia_ = true;
            }
            break;
        }
        const bool known = type == movie::fourcc("ftyp") || type == movie::fourcc("wide") || type == movie::fourcc("free")
            || type == movie::fourcc("skip") || type == movie::fourcc("moov") || type == movie::fourcc("uuid")
            || type == movie::fourcc("pnot");
        if (!known || size < header || size > end_ - at)
            break;
        at += size;
    }
    result_.start = pos;
    const std::uint64_t foreignLimit = std::max<std::uint64_t>(good_.foreignChunk * 2, 4096);
    bool inRun = false;
    std::uint64_t reported = pos;
    // Told at every hundredth of the file, and at least every 16 MB of it.
    const std::uint64_t step = std::clamp<std::uint64_t>(end_ / 100, 1, 16u << 20);
    while (pos < end_) {
        bytes_.anchor(pos);
        if (progress && pos - reported >= step) {
            progress(double(pos) / double(end_));
            reported = pos;
        }
        if (const std::optional<Unit> u = unitAt(pos); u && (inRun || confirmed(pos))) {
            takeUnit(*u);
            pos += u->total;
            inRun = true;
            continue;
        }
        // A picture stays open across audio: it ends where the next one starts.
        inRun = false;
        if (const std::uint64_t next = audioAt(pos, true); next > pos) {
            result_.chained += next - pos;
            pos = next;
            continue;
        }
        if (const std::uint64_t size = foreignAt(pos)) {
            result_.chained += size;
            pos += size;
            continue;
        }
        // Neither: another track's data or damage, up to where a unit chains again.
        // A unit longer than the good file's largest chunk of video is taken for one
        // only where units chain on: else a length read in the damage could jump over
        // where the recording goes on.
        const std::uint64_t longest = std::max<std::uint64_t>(plan_.largestChunk, 1u << 16);
        auto resumes = [&](std::uint64_t at) {
            bytes_.anchor(at);
            const std::optional<Unit> u = unitAt(at);
            return u && (u->total <= longest ? confirmed(at) : unitAt(at + u->total).has_value());
        };
        std::uint64_t q = pos + 1;
        while (q < end_ && !resumes(q))
            ++q;
        if (q >= end_) {
            // Nothing chains to the end: the recording was cut there. A slice of the open
            // picture cut off leaves it incomplete.
            const std::optional<bool> sameCut = cutAt(pos);
            if (sameCut && *sameCut)
                pictureOpen_ = false;
            result_.truncated = true;
        } else if (q - pos > foreignLimit) {
            // Damage may have begun inside the open picture's last unit: it is dropped.
            pictureOpen_ = false;
            result_.damaged.push_back({pos, q - pos});
            waitForKey_ = true;
        }
        flushPicture();
        pos = q;
    }
    flushPicture();
    result_.end = end_;
    if (progress)
        progress(1.0);
    return std::move(result_);
}

}  // namespace

WalkResult walk(const GoodFile& good, std::shared_ptr<movie::ByteSource> damaged,
                const std::function<void(double)>& progress)
{
    if (good.videoTrack() < 0 || !damaged)
        return {};
    Walk w(good, std::move(damaged));
    return w.run(progress);
}

}  // namespace repair
