/*
 * Turns a damaged recording into a new movie through stages that can each end the work. rebuild
 * checks the paths, hands containers that remuxedContainer knows to remux, and otherwise takes the
 * track plans from the good file and lets walk find the packets. endTogether trims that packet
 * list, the pictures in it are then collected by pointer, and frameOffsets turns their order
 * counts into presentation times. An end before MovieWriter::create leaves no file behind; after
 * it, a failure also removes the temporary file. The packet list must not change once pointers
 * into it are taken.
 */
#include "repair/Rebuild.h"

#include "platform/foundation/FileSystemPosix.h"
#include "repair/ByteWindow.h"
#include "repair/Decoding.h"
#include "repair/GoodFile.h"
#include "repair/Output.h"
#include "repair/Remux.h"
#include "repair/Walker.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace repair {

namespace {

// These names go into messages and the JSON alike, so changing one changes both. A codec without a
// case gives an empty text.
const char* kindName(Codec c)
{
    switch (c) {
    case Codec::H264: return "H.264";
    case Codec::HEVC: return "HEVC";
    case Codec::AAC: return "AAC";
    case Codec::PCM: return "PCM";
    case Codec::ProRes: return "ProRes";
    case Codec::DNxHD: return "DNxHD";
    case Codec::AVCIntra: return "AVC-Intra";
    case Codec::MPEG2: return "MPEG-2";
    }
    return "";
}

// Presentation minus decoding time of each picture, in frames, from the pictures' order
// counts: within each run that starts at a reset, the k-th smallest count is shown k-th.
// All are shifted by the largest reordering delay, which the edit takes off again.
std::vector<std::uint32_t> frameOffsets(const std::vector<const Packet*>& pictures, std::uint32_t& delay)
{
    // Decoding order I P B B with counts 0, 6, 2, 4 gives shown = 0, 3, 1, 2. Each B is decoded
    // one place later than it is shown, so delay is 1 and the offsets are 1, 3, 0, 0: the pictures
    // appear at 1, 4, 2, 3.
    const std::size_t n = pictures.size();
    std::vector<std::int64_t> shown(n);
    // A run takes its first picture whether or not that one carries orderReset, so the very first
    // run needs no reset. Counts are compared only within a run, since they begin anew at a reset.
    for (std::size_t start = 0; start < n;) {
        std::size_t stop = start + 1;
        while (stop < n && !pictures[stop]->orderReset)
            ++stop;
        std::vector<std::size_t> byOrder(stop - start);
        std::iota(byOrder.begin(), byOrder.end(), start);
        // Stable, so that pictures with equal counts keep their decoding order.
        std::stable_sort(byOrder.begin(), byOrder.end(),
                         [&](std::size_t a, std::size_t b) { return pictures[a]->order < pictures[b]->order; });
        for (std::size_t k = 0; k < byOrder.size(); ++k)
            shown[byOrder[k]] = std::int64_t(start + k);
        start = stop;
    }
    std::int64_t most = 0;
    for (std::size_t i = 0; i < n; ++i)
        most = std::max(most, std::int64_t(i) - shown[i]);
    // The cap of 64 pictures keeps one wild count from pushing the whole movie late. Offsets that
    // would then fall below zero are held at 0, as the result is unsigned.
    delay = std::uint32_t(std::min<std::int64_t>(most, 64));
    std::vector<std::uint32_t> offsets(n);
    for (std::size_t i = 0; i < n; ++i)
        offsets[i] = std::uint32_t(std::max<std::int64_t>(0, shown[i] - std::int64_t(i) + delay));
    return offsets;
}

// The tracks end within a picture's time of each other: the walk stops where the bytes
// do, and one track's last chunk may reach further than the others'. Whole packets
// go from the end of the longer tracks (PCM frames one by one), pictures only within
// the last second.
void endTogether(const GoodFile& good, std::vector<Packet>& packets)
{
    const int video = good.videoTrack();
    const TrackPlan& v = good.tracks[std::size_t(video)];
    const double frame = double(v.sampleDuration) / v.timeScale;
    // Summed anew from the packet list on each call, because dropLast changes the list in between.
    // A PCM packet counts by its frames, another codec's packet as one sample.
    auto length = [&](int track) {
        const TrackPlan& plan = good.tracks[std::size_t(track)];
        double units = 0;
        for (const Packet& p : packets)
            if (p.track == track)
                units += plan.codec == Codec::PCM ? double(p.size / plan.pcmFrameBytes) : 1.0;
        return units * plan.sampleDuration / plan.timeScale;
    };
    // Shortens a track at its end by one packet at most; the loop below measures again and calls
    // it as often as needed.
    auto dropLast = [&](int track, double seconds) {
        const TrackPlan& plan = good.tracks[std::size_t(track)];
        for (auto it = packets.rbegin(); it != packets.rend(); ++it) {
            if (it->track != track)
                continue;
            if (plan.codec == Codec::PCM) {
                const std::uint64_t frames = it->size / plan.pcmFrameBytes;
                // Rounded up, so that the cut does not fall short of the time asked for. At 48000
                // frames a second, 0.05 s is 2400 frames: a last packet of 4000 keeps 1600, while
                // one of 2000 goes whole and a later round looks at the rest.
                const std::uint64_t cut = std::min<std::uint64_t>(
                    frames, std::uint64_t(std::ceil(seconds * plan.timeScale / plan.sampleDuration)));
                if (cut < frames) {
                    it->size = std::uint32_t((frames - cut) * plan.pcmFrameBytes);
                    return;
                }
            }
            // next(it).base() is the forward iterator to the packet that `it` points at. The erase
            // spoils the iterators in use, hence the return straight after it.
            packets.erase(std::next(it).base());
            return;
        }
    };
    // A round either shortens a track or returns; the bound only stops a loop that does not
    // settle.
    for (int round = 0; round < 100000; ++round) {
        const double pictures = length(video);
        double longestSound = 0;
        bool changed = false;
        for (std::size_t t = 0; t < good.tracks.size(); ++t) {
            if (int(t) == video)
                continue;
            const double sound = length(int(t));
            if (sound > pictures + frame) {
                // Aims at half a picture past the pictures' end, inside the tolerance of one
                // picture, so one cut is enough for a PCM track with a long last packet. With
                // pictures of 0.04 s, sound of 10.10 s against 10.00 s loses about 0.08 s.
                dropLast(int(t), sound - pictures - frame / 2);
                changed = true;
            }
            longestSound = std::max(longestSound, sound);
        }
        // Pictures go only for the last chunk's worth: sound lost elsewhere is no reason.
        if (!changed && longestSound > 0 && pictures > longestSound + frame && pictures < longestSound + 1.0) {
            // One picture at a time, with both lengths measured again before the next, so the cut
            // does not overshoot. With no sound at all longestSound is 0 and the pictures stay as
            // they are.
            dropLast(video, frame);
            changed = true;
        }
        if (!changed)
            return;
    }
}

}  // namespace

RebuildOutcome rebuild(const RebuildRequest& request, const std::function<void(double)>& progress)
{
    const RebuildRequest& r = request;
    // The damaged file: read only, a regular file.
    const int fd = fsutil::openRegular(r.damaged.c_str());
    if (fd < 0)
        return refusal(r, Refused, "cannot open the damaged file " + r.damaged + ": " + std::strerror(errno));
    std::shared_ptr<movie::ByteSource> damaged = movie::ByteSource::fromDescriptor(fd, true);
    struct stat in {};
    if (!damaged || ::fstat(fd, &in) != 0)
        return refusal(r, Refused, "cannot read the damaged file " + r.damaged);

    // With no good file named, the damaged one serves as both, and goodStat stays equal to in.
    std::shared_ptr<movie::ByteSource> goodSource = damaged;
    struct stat goodStat = in;
    if (!r.good.empty()) {
        const int g = fsutil::openRegular(r.good.c_str());
        if (g < 0)
            return refusal(r, Refused, "cannot open the good file " + r.good + ": " + std::strerror(errno));
        goodSource = movie::ByteSource::fromDescriptor(g, true);
        if (!goodSource || ::fstat(g, &goodStat) != 0)
            return refusal(r, Refused, "cannot read the good file " + r.good);
    }

    // The output: never one of the inputs, by whatever name or link it is reached.
    if (r.output.empty())
        return refusal(r, Refused, "no output file named");
    // stat follows links, and device and inode together name the file itself, so another spelling,
    // a hard link or a symbolic link to an input is caught. An output that does not exist yet has
    // nothing to be compared with.
    struct stat out {};
    if (::stat(r.output.c_str(), &out) == 0) {
        if ((out.st_dev == in.st_dev && out.st_ino == in.st_ino))
            return refusal(r, Refused, "the output " + r.output + " is the damaged file itself: it is never written");
        if (out.st_dev == goodStat.st_dev && out.st_ino == goodStat.st_ino)
            return refusal(r, Refused, "the output " + r.output + " is the good file");
        if (S_ISDIR(out.st_mode))
            return refusal(r, Refused, "the output " + r.output + " is a folder");
    }
    const std::string folder = folderOf(r.output);
    struct stat folderStat {};
    if (::stat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode))
        return refusal(r, Refused, "the output's folder " + folder + " does not exist");
    // Containers whose packets describe themselves need no good file.
    if (const std::optional<Container> kind = remuxedContainer(*damaged))
        return remux(*kind, r, damaged, progress);

    std::string why;
    const std::optional<GoodFile> good = readGoodFile(goodSource, &why);
    if (!good)
        return refusal(r, Refused,
                       r.good.empty() ? "a good file of the same camera is needed: " + why : why);

    WalkResult found = walk(*good, damaged, progress);
    const int video = good->videoTrack();
    const TrackPlan& videoPlan = good->tracks[std::size_t(video)];
    if (!found.mismatch.empty())
        return refusal(r, Refused, "the good file does not match: " + found.mismatch);
    // Comes before the pointers into found.packets are taken: an erase after that would leave them
    // on the wrong packets.
    endTogether(*good, found.packets);
    std::vector<const Packet*> pictures;
    for (const Packet& p : found.packets)
        if (p.track == video)
            pictures.push_back(&p);
    if (pictures.empty())
        return refusal(r, Refused, std::string("the good file does not match: no ") + kindName(videoPlan.codec)
                                       + " picture in the damaged data fits its parameter sets");
    std::uint64_t packetBytes = 0, passedOver = 0;
    for (const Packet& p : found.packets)
        packetBytes += p.size;
    for (const Region& g : found.damaged)
        passedOver += g.length;
    // With the right parameter sets units chain on for long stretches between damaged
    // regions: a walk that passes over ten times what chains was led by the wrong ones.
    if (passedOver > found.chained * 10)
        return refusal(r, Refused, "the good file does not match: most of the damaged data does not follow its parameter sets");
    // The good file's sets must decode the first picture found (a key picture, all its
    // slices), not merely parse. (One: the first pictures of a noisy 1080p recording
    // take a tenth of a second each.)
    {
        // Runs before anything is made on disk, so sets that do not fit cost no written file. A
        // decoder that is not valid leaves the test out instead of refusing the movie.
        Decoder check(videoPlan);
        Bytes first(pictures.front()->size);
        if (!damaged->read(pictures.front()->offset, first.data(), first.size()))
            return refusal(r, Failed, "cannot read the damaged file");
        if (check.valid() && !check.decodesCleanly({first}))
            return refusal(r, Refused, "the good file does not match: its parameter sets do not decode the damaged pictures");
    }

    struct statvfs space {};
    // A fiftieth more than the media, and 4 MiB on top: 1,000,000,000 bytes of packets ask for
    // 1,024,194,304, told as 976 MB. When statvfs itself fails, the rebuild goes on.
    const std::uint64_t needed = packetBytes + packetBytes / 50 + (4u << 20);
    if (::statvfs(folder.c_str(), &space) == 0 && std::uint64_t(space.f_bavail) * space.f_frsize < needed)
        return refusal(r, Refused, "not enough free space in " + folder + " for the repaired movie ("
                                       + std::to_string(needed >> 20) + " MB needed)");

    // Made under a temporary name, renamed once whole.
    const std::string temporary = folder + "/." + nameOf(r.output) + ".repairing";
    movie::Error e;
    std::unique_ptr<movie::MovieWriter> writer = movie::MovieWriter::create(temporary, &e);
    if (!writer)
        return refusal(r, Failed, e.message);
    // The writer goes first, so that it no longer works on the file being unlinked. Every failure
    // from here to the rename has to leave this way, or the temporary file stays behind.
    auto failed = [&](const std::string& message) {
        writer.reset();
        ::unlink(temporary.c_str());
        return refusal(r, Failed, message);
    };
    writer->setTimeScale(good->movieTimeScale);
    // In the order of good->tracks, so that a packet's track number indexes both. The pointers are
    // not used after writer.reset().
    std::vector<movie::TrackWriter*> tracks;
    for (const TrackPlan& plan : good->tracks) {
        const bool isVideo = isVideoCodec(plan.codec);
        movie::TrackWriter* t = writer->newTrack(isVideo ? movie::fourcc("vide") : movie::fourcc("soun"), plan.timeScale,
                                                 plan.width, plan.height, isVideo ? 0.0 : 1.0);
        t->setSampleDescription(plan.description);
        tracks.push_back(t);
    }
    std::uint32_t delay = 0;
    const std::vector<std::uint32_t> offsets = frameOffsets(pictures, delay);
    const std::uint32_t frame = videoPlan.sampleDuration;
    // The packets lie in file order, nearly: read in big blocks, not one by one.
    ByteWindow source(damaged);
    std::size_t pictureIndex = 0;
    for (const Packet& p : found.packets) {
        const TrackPlan& plan = good->tracks[std::size_t(p.track)];
        source.anchor(p.offset);
        const std::uint8_t* data = source.get(p.offset, p.size);
        if (!data)
            return failed("cannot read the damaged file at " + std::to_string(p.offset));
        std::uint32_t duration = plan.sampleDuration, count = 1;
        // A PCM packet goes in as many samples with one call; duration stays that of a single
        // frame.
        if (plan.codec == Codec::PCM)
            count = p.size / plan.pcmFrameBytes;
        // The && stops at another track's packet, so pictureIndex counts pictures only and reaches
        // the total exactly at the last one.
        if (p.track == video && ++pictureIndex == pictures.size())
            duration += delay * frame;  // the last picture is shown after the reordering delay
        if (!tracks[std::size_t(p.track)]->addSample(data, p.size, duration, nullptr, count, p.sync, &e))
            return failed(e.message);
    }
    std::vector<std::uint32_t> ctts(offsets.size());
    // frameOffsets counts in pictures, while the track is given its own time units.
    std::transform(offsets.begin(), offsets.end(), ctts.begin(), [&](std::uint32_t o) { return o * frame; });
    tracks[std::size_t(video)]->setCompositionOffsets(std::move(ctts));

    std::string tracksJson, summary;
    double videoSeconds = 0, audioSeconds = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        movie::TrackWriter* t = tracks[i];
        const TrackPlan& plan = good->tracks[i];
        // A track of the good file for which no packet was found gets no edit and is not reported.
        if (t->sampleCount() == 0)
            continue;
        const bool isVideo = int(i) == video;
        // With a sampleDuration of 1001 and a delay of 1, ten pictures fill 11 * 1001 units, the
        // last one being lengthened. The edit starts at 1001 and is 10 * 1001 long, so the movie
        // begins with its first shown picture and runs ten pictures' time.
        const std::uint64_t start = isVideo ? std::uint64_t(delay) * frame : 0;
        if (!t->insertMedia(0, start, t->mediaDuration() - start, 1.0, &e))
            return failed(e.message);
        const double seconds = double(t->mediaDuration() - start) / plan.timeScale;
        (isVideo ? videoSeconds : audioSeconds) = std::max(isVideo ? videoSeconds : audioSeconds, seconds);
        std::uint32_t keys = 0;
        for (const Packet& p : found.packets)
            keys += p.track == int(i) && p.sync;
        if (!tracksJson.empty())
            tracksJson += ", ";
        char secondsText[32];
        std::snprintf(secondsText, sizeof secondsText, "%.3f", seconds);
        tracksJson += "{\"good track\": " + std::to_string(plan.goodTrackId) + ", \"codec\": " + jsonText(kindName(plan.codec))
            + ", \"samples\": " + std::to_string(t->sampleCount()) + (isVideo ? ", \"key pictures\": " + std::to_string(keys) : std::string())
            + ", \"seconds\": " + secondsText + "}";
        summary += std::string(summary.empty() ? "" : ", ") + kindName(plan.codec) + " " + std::to_string(t->sampleCount())
            + (isVideo ? " pictures" : plan.codec == Codec::PCM ? " frames" : " packets") + " (" + secondsText + " s)";
    }
    if (!writer->finish(&e))
        return failed(e.message);
    // The writer lets go of the movie before it gets its final name.
    writer.reset();
    // putInPlace removes the temporary file itself when it fails, so this path does not need
    // failed().
    if (const std::string reason = putInPlace(temporary, r.output); !reason.empty())
        return refusal(r, Failed, "cannot put the repaired movie at " + r.output + ": " + reason);

    std::string regions;
    for (const Region& g : found.damaged)
        regions += std::string(regions.empty() ? "" : ", ") + "{\"offset\": " + std::to_string(g.offset)
            + ", \"bytes\": " + std::to_string(g.length) + "}";
    std::string skipped;
    for (const std::string& s : good->skipped)
        skipped += std::string(skipped.empty() ? "" : ", ") + jsonText(s);
    RebuildOutcome o;
    o.status = Repaired;
    o.message = summary;
    if (!found.damaged.empty())
        o.message += "; " + std::to_string(found.damaged.size()) + " damaged region(s) of " + std::to_string(passedOver)
            + " bytes passed over";
    if (found.truncated)
        o.message += "; the recording was cut off inside a packet";
    // When the damaged file served as its own good file, its path stands under both keys.
    o.json = "{\"damaged\": " + jsonText(r.damaged) + ", \"good\": " + jsonText(r.good.empty() ? r.damaged : r.good)
        + ", \"output\": " + jsonText(r.output) + ", \"status\": \"repaired\", \"tracks\": [" + tracksJson
        + "], \"damaged regions\": [" + regions + "], \"cut off\": " + (found.truncated ? "true" : "false")
        + ", \"left out\": [" + skipped + "]}";
    return o;
}

}  // namespace repair
