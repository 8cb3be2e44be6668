/*
 * Learns from a good recording what a rebuild needs to know of its tracks. readGoodFile opens the
 * movie and gives each track a TrackPlan: chunk measures and timing first, then what the codec's
 * description yields, such as parameter sets, an AAC configuration, a PCM frame size or common
 * frame sizes. A track that yields too little is named in the skipped list, and its sample sizes
 * are kept as a foreign track when they are few. The record parsers check each length against the
 * buffer before using it. At the end one video track remains, and a file without one is refused.
 */
#include "repair/GoodFile.h"

#include "repair/FrameWalker.h"

#include <algorithm>
#include <numeric>

namespace repair {

using movie::fourcc;

// Type 7 is a sequence set and type 8 a picture set; other types return false and change nothing.
// A later set with the same id replaces the earlier one.
bool ParameterSets::addAvc(const Bytes& nal)
{
    const int type = h264::nalType(nal);
    if (type == 7) {
        const std::optional<h264::Sps> sps = h264::parseSps(nal);
        if (!sps)
            return false;
        avcSps[sps->id] = *sps;
        return true;
    }
    if (type == 8) {
        // The set names its sequence set before anything that depends on it.
        const Bytes rbsp = h264::toRbsp(nal);
        h264::BitReader r(rbsp);
        // The first value is the picture set's own id, read only to get past it; the second names
        // the sequence set. That one must already be in avcSps, because parsePps needs it, so a
        // picture set that comes before its sequence set is refused, not held back.
        r.ue();
        const auto sps = avcSps.find(r.ue());
        if (!r.ok() || sps == avcSps.end())
            return false;
        const std::optional<h264::Pps> pps = h264::parsePps(nal, sps->second);
        if (!pps)
            return false;
        avcPps[pps->id] = *pps;
        return true;
    }
    return false;
}

// Keeps a whole parsed sequence set, but of a picture set just the leading fields. Unlike addAvc
// it does not ask whether the named sequence set is known, so the two may come in either order.
bool ParameterSets::addHevc(const Bytes& nal)
{
    if (nal.size() < 3)
        return false;
    // The type sits in bits 1 to 6 of the first header byte: 0x42 >> 1 is 0x21, type 33, a
    // sequence set.
    const int type = (nal[0] >> 1) & 0x3F;
    if (type == hevc::SPS_NUT) {
        const std::optional<hevc::Sps> sps = hevc::parseSps(nal);
        if (!sps)
            return false;
        hevcSps[sps->id] = *sps;
        return true;
    }
    if (type == hevc::PPS_NUT) {
        const Bytes rbsp = hevc::toRbsp(nal);
        h264::BitReader r(rbsp);
        const std::uint32_t id = r.ue();
        HevcPps p;
        p.spsId = r.ue();
        p.dependentSlices = r.flag();
        p.outputFlag = r.flag();
        p.extraSliceHeaderBits = r.u(3);
        // One test after all the reads covers a unit that ended early. HEVC allows picture set ids
        // up to 63 and sequence set ids up to 15.
        if (!r.ok() || id > 63 || p.spsId > 15)
            return false;
        hevcPps[id] = p;
        return true;
    }
    return false;
}

// Names the sound codecs, so a codec added to the enum counts as video until it is listed here.
bool isVideoCodec(Codec c)
{
    return c != Codec::AAC && c != Codec::PCM;
}

int GoodFile::videoTrack() const
{
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (isVideoCodec(tracks[i].codec))
            return int(i);
    return -1;
}

namespace {

// An MPEG-4 descriptor's length: up to four bytes of seven bits each.
bool descriptorLength(const Bytes& b, std::size_t& p, std::size_t& length)
{
    length = 0;
    for (int i = 0; i < 4; ++i) {
        if (p >= b.size())
            return false;
        const std::uint8_t c = b[p++];
        // Each byte adds seven bits, and its top bit says another follows: 0x81 0x05 gives 1 << 7
        // | 5 = 133. On success p stands on the first content byte and the whole content lies
        // inside b; a fourth byte that still announces another is refused.
        length = length << 7 | (c & 0x7F);
        if (!(c & 0x80))
            return p + length <= b.size();
    }
    return false;
}

// The units of an 'avcC' record, and its length-prefix size; false when malformed.
bool readAvcC(const Bytes& c, int& lengthSize, std::vector<Bytes>& units)
{
    // Seven bytes are the least possible: five fixed ones and the two list counts.
    if (c.size() < 7 || c[0] != 1)
        return false;
    lengthSize = (c[4] & 3) + 1;
    std::size_t p = 5;
    for (int list = 0; list < 2; ++list) {
        if (p >= c.size())
            return false;
        // The sequence sets come first, their count in the low five bits (0xE1 means one); the
        // picture sets' count uses its whole byte. This order is what lets addAvc take the units
        // one after another.
        const int count = list == 0 ? (c[p] & 0x1F) : c[p];
        ++p;
        for (int i = 0; i < count; ++i) {
            if (p + 2 > c.size())
                return false;
            const std::size_t n = std::size_t(c[p] << 8 | c[p + 1]);
            p += 2;
            if (n == 0 || p + n > c.size())
                return false;
            units.emplace_back(c.begin() + long(p), c.begin() + long(p + n));
            p += n;
        }
    }
    return true;
}

// The HEVC counterpart of readAvcC. Units come in arrays, each headed by a type byte and a
// two-byte count; the type byte is passed over because addHevc reads the type from the unit
// itself. An empty unit is left out here, where readAvcC refuses the record.
bool readHvcC(const Bytes& c, int& lengthSize, std::vector<Bytes>& units)
{
    if (c.size() < 23)
        return false;
    lengthSize = (c[21] & 3) + 1;
    const int arrays = c[22];
    std::size_t p = 23;
    for (int a = 0; a < arrays; ++a) {
        if (p + 3 > c.size())
            return false;
        const int count = c[p + 1] << 8 | c[p + 2];
        p += 3;
        for (int i = 0; i < count; ++i) {
            if (p + 2 > c.size())
                return false;
            const std::size_t n = std::size_t(c[p] << 8 | c[p + 1]);
            p += 2;
            if (p + n > c.size())
                return false;
            if (n > 0)
                units.emplace_back(c.begin() + long(p), c.begin() + long(p + n));
            p += n;
        }
    }
    return true;
}

bool isPcm(movie::FourCC codec)
{
    const movie::FourCC kinds[] = {fourcc("lpcm"), fourcc("sowt"), fourcc("twos"), fourcc("in24"),
                                   fourcc("in32"), fourcc("fl32"), fourcc("fl64"), fourcc("raw ")};
    return std::find(std::begin(kinds), std::end(kinds), codec) != std::end(kinds);
}

// The bytes of the largest run of contiguous samples, and the samples per second.
void measureChunks(const movie::Track& track, TrackPlan& plan)
{
    std::uint64_t chunk = 0, end = 0;
    for (const movie::SampleRun& run : track.samples().runs()) {
        const std::uint64_t bytes = std::uint64_t(run.count) * run.sampleSize;
        // Runs that touch are summed: 400 bytes at 1000 followed by 200 bytes at 1400 make a chunk
        // of 600. The step is taken over the single runs, here gcd(400, 200) = 200; it starts at
        // 0, and gcd(0, n) is n.
        chunk = run.offset == end ? chunk + bytes : bytes;
        end = run.offset + bytes;
        plan.largestChunk = std::max(plan.largestChunk, chunk);
        plan.chunkStep = std::gcd(plan.chunkStep, bytes);
    }
    const double seconds = track.mediaTimeScale() ? double(track.mediaDuration()) / track.mediaTimeScale() : 0;
    if (seconds > 0)
        plan.samplesPerSecond = track.samples().sampleCount() / seconds;
}

// The sizes of a track's samples, the most frequent first (at most eight, from its
// first thousand samples).
std::vector<std::uint32_t> commonSampleSizes(const movie::Track& track)
{
    std::map<std::uint32_t, int> counts;
    for (std::uint32_t s = 1; s <= std::min<std::uint32_t>(track.samples().sampleCount(), 1000); ++s)
        if (const auto size = track.samples().sampleSize(s); size && *size > 0)
            ++counts[*size];
    // Counts are negated so that an ascending sort puts the most frequent first, the smaller size
    // winning a tie: 900 and 700 seen five times each and 800 twice give 700, 900, 800.
    std::vector<std::pair<int, std::uint32_t>> byCount;
    for (const auto& [size, count] : counts)
        byCount.emplace_back(-count, size);
    std::sort(byCount.begin(), byCount.end());
    std::vector<std::uint32_t> sizes;
    for (std::size_t i = 0; i < std::min<std::size_t>(byCount.size(), 8); ++i)
        sizes.push_back(byCount[i].second);
    return sizes;
}

// The sizes and the common first bytes of a left-out track's samples, when they are few
// enough to step by; nullopt for a track of many sizes.
std::optional<ForeignTrack> foreignTrack(const movie::Track& track, const movie::ByteSource& source)
{
    ForeignTrack f;
    bool first = true;
    std::uint32_t looked = 0;
    for (const movie::SampleRun& run : track.samples().runs()) {
        if (run.sampleSize == 0)
            continue;
        // A size beyond the first kMostSizes distinct ones gives up on the whole track.
        if (std::find(f.sizes.begin(), f.sizes.end(), run.sampleSize) == f.sizes.end()) {
            if (f.sizes.size() == ForeignTrack::kMostSizes)
                return std::nullopt;
            f.sizes.push_back(run.sampleSize);
        }
        // The first bytes of a few samples of each run.
        for (std::uint32_t k = 0; k < std::min<std::uint32_t>(run.count, 4) && looked < 256; ++k, ++looked) {
            // At most four samples of a run and 256 of the track are read, so the signature is
            // what these have in common.
            std::uint8_t head[4];
            const std::size_t n = std::min<std::size_t>(4, run.sampleSize);
            if (!source.read(run.offset + std::uint64_t(k) * run.sampleSize, head, n))
                return std::nullopt;
            if (first) {
                f.signature.assign(head, head + n);
                first = false;
            }
            // The signature starts as the first sample's head and can only shrink to the shared
            // prefix: 00 00 01 2C and then 00 00 02 10 leave 00 00. It may end up empty.
            std::size_t same = 0;
            while (same < std::min(n, f.signature.size()) && head[same] == f.signature[same])
                ++same;
            f.signature.resize(same);
        }
    }
    if (f.sizes.empty())
        return std::nullopt;
    std::sort(f.sizes.begin(), f.sizes.end());
    return f;
}

}  // namespace

Bytes decoderConfigOfEsds(const Bytes& esds)
{
    // Version and flags, then the ES descriptor holding the decoder configuration.
    std::size_t p = 4, length = 0;
    if (p >= esds.size() || esds[p++] != 3 || !descriptorLength(esds, p, length) || p + 3 > esds.size())
        return {};
    const std::uint8_t flags = esds[p + 2];
    p += 3;
    // Optional fields, each announced by a flag: a two-byte stream id, a text with its length in
    // front, a two-byte clock id. They may carry p past the end, which the test before the next
    // tag catches.
    if (flags & 0x80)
        p += 2;
    if (flags & 0x40) {
        if (p >= esds.size())
            return {};
        p += 1 + esds[p];
    }
    if (flags & 0x20)
        p += 2;
    if (p >= esds.size() || esds[p++] != 4 || !descriptorLength(esds, p, length) || length < 13)
        return {};
    // The decoder descriptor's fixed fields take 13 bytes; the length test above makes sure they
    // are there. The configuration follows under tag 5.
    p += 13;
    if (p >= esds.size() || esds[p++] != 5 || !descriptorLength(esds, p, length))
        return {};
    return Bytes(esds.begin() + long(p), esds.begin() + long(p + length));
}

// On failure the reason goes to `error` without a null test, so callers must pass a string.
std::optional<GoodFile> readGoodFile(std::shared_ptr<movie::ByteSource> source, std::string* error)
{
    movie::Error e;
    // A second reference, since `source` is moved into the movie; foreignTrack reads sample bytes
    // through it later.
    const std::shared_ptr<movie::ByteSource> bytes = source;
    std::unique_ptr<movie::Movie> good = movie::Movie::open(std::move(source), &e);
    if (!good) {
        *error = "the good file holds no readable movie (" + e.message + ")";
        return std::nullopt;
    }
    GoodFile file;
    file.movieTimeScale = good->timeScale();
    for (std::size_t i = 0; i < good->trackCount(); ++i) {
        const movie::Track& track = good->track(i);
        const movie::SampleDescription d = track.firstSampleDescription();
        const std::string name = "track " + std::to_string(track.id()) + " (" + movie::fourccText(track.mediaType())
            + (d.empty() ? std::string() : " " + movie::fourccText(d.codecType())) + ")";
        TrackPlan plan;
        // Measured before any decision to skip, because the chunks of a left-out track count
        // towards foreignChunk.
        measureChunks(track, plan);
        if (d.empty() || track.samples().sampleCount() == 0 || track.mediaTimeScale() == 0) {
            file.skipped.push_back(name + ": no samples to learn from");
            file.foreignChunk = std::max(file.foreignChunk, plan.largestChunk);
            continue;
        }
        plan.goodTrackId = track.id();
        plan.mediaType = track.mediaType();
        plan.description = d;
        plan.timeScale = track.mediaTimeScale();
        plan.sampleDuration = track.samples().decodeDuration(1).value_or(0);
        plan.width = track.width();
        plan.height = track.height();
        const movie::FourCC codec = d.codecType();
        // Stays false until the description has given all this codec needs; a false value sends
        // the track to the skipped list below.
        bool known = false;
        if (track.mediaType() == fourcc("vide")) {
            if (codec == fourcc("avc1") || codec == fourcc("avc3")) {
                plan.codec = Codec::H264;
                const auto avcC = d.extension(fourcc("avcC"));
                known = avcC && readAvcC(*avcC, plan.nalLengthSize, plan.configUnits);
                for (const Bytes& u : plan.configUnits)
                    plan.sets.addAvc(u);
                // One picture set is proof enough, as addAvc accepts none without its sequence
                // set. The HEVC branch has to test both maps.
                known = known && !plan.sets.avcPps.empty();
            } else if (codec == fourcc("hvc1") || codec == fourcc("hev1")) {
                plan.codec = Codec::HEVC;
                const auto hvcC = d.extension(fourcc("hvcC"));
                known = hvcC && readHvcC(*hvcC, plan.nalLengthSize, plan.configUnits);
                for (const Bytes& u : plan.configUnits)
                    plan.sets.addHevc(u);
                known = known && !plan.sets.hevcPps.empty() && !plan.sets.hevcSps.empty();
            } else if (const std::optional<Codec> framed = frameCodec(d)) {
                plan.codec = *framed;
                plan.frameSizes = commonSampleSizes(track);
                known = true;
            }
            // The median frame: one long first frame of a variable-rate phone recording
            // would slow the whole movie down.
            std::vector<std::uint32_t> durations;
            for (std::uint32_t s = 1; s <= std::min<std::uint32_t>(track.samples().sampleCount(), 1000); ++s)
                durations.push_back(track.samples().decodeDuration(s).value_or(0));
            // The list is not empty, since a track without samples was skipped above. Durations
            // 9000, 1001, 1001 put 1001 in the middle; an even count takes the upper of the two
            // middle values.
            std::nth_element(durations.begin(), durations.begin() + long(durations.size() / 2), durations.end());
            plan.sampleDuration = durations[durations.size() / 2];
        } else if (track.mediaType() == fourcc("soun")) {
            plan.channels = d.channelCount();
            plan.sampleRate = d.sampleRate();
            if (codec == fourcc("mp4a")) {
                plan.codec = Codec::AAC;
                if (const auto esds = d.extension(fourcc("esds")))
                    plan.audioConfig = decoderConfigOfEsds(*esds);
                known = !plan.audioConfig.empty();
            } else if (isPcm(codec)) {
                plan.codec = Codec::PCM;
                // Bits are rounded up to whole bytes: two channels of 24 bits give 2 * ((24 + 7) /
                // 8) = 6.
                plan.pcmFrameBytes = plan.channels * ((d.sampleSizeBits() + 7) / 8);
                // Every sample of a PCM track is one frame of the good file's size.
                const auto size = track.samples().sampleSize(1);
                // The sample table's size wins when it is a multiple of the computed one and at
                // most 64 bytes: 4 replaces a computed 2, while 8 does not replace 6. The max
                // keeps the remainder from dividing by zero when the description gives no channels
                // or bits.
                if (size && *size > 0 && *size % std::max<std::uint32_t>(plan.pcmFrameBytes, 1) == 0
                    && *size <= 64)
                    plan.pcmFrameBytes = *size;
                known = plan.pcmFrameBytes > 0 && plan.pcmFrameBytes <= 64;
            }
        }
        // Also reached by a known codec whose configuration is missing or unreadable, and by a
        // track whose samples have no duration.
        if (!known || plan.sampleDuration == 0) {
            std::optional<ForeignTrack> f = foreignTrack(track, *bytes);
            file.skipped.push_back(name + (f ? ": not a kind of track the rebuild knows; its samples between the packets are stepped over by the good file's sizes"
                                             : ": not a kind of track the rebuild knows"));
            file.foreignChunk = std::max(file.foreignChunk, plan.largestChunk);
            if (f)
                file.foreign.push_back(std::move(*f));
            continue;
        }
        file.tracks.push_back(std::move(plan));
    }
    // One video track leads the walk; further ones are left out.
    for (std::size_t i = file.tracks.size(); i-- > 0;) {
        // Going from the back keeps the indices still to visit valid after an erase. What is
        // erased lies behind the first video track, so videoTrack() gives the same answer
        // throughout.
        const bool video = isVideoCodec(file.tracks[i].codec);
        if (video && int(i) != file.videoTrack()) {
            file.skipped.push_back("track " + std::to_string(file.tracks[i].goodTrackId) + ": a second video track");
            file.tracks.erase(file.tracks.begin() + long(i));
        }
    }
    if (file.videoTrack() < 0) {
        *error = "the good file has no H.264, HEVC, ProRes, DNxHD, AVC-Intra or MPEG-2 video track to rebuild from";
        return std::nullopt;
    }
    return file;
}

}  // namespace repair
