#pragma once
// The walk of a damaged recording's bytes: every packet found by its codec's own
// structure, in file order, for the tracks a good file describes. Video leads: its
// length-prefixed NAL units chain from one to the next and their slice headers must
// fit the known parameter sets; audio is what lies between video chunks, AAC packets
// found by decoding them, PCM by the frame size. Bytes that are neither are damage:
// the walk looks for the next unit that chains and keeps going, from the next key
// picture on.
// ProRes, DNxHD, AVC-Intra and MPEG-2 video is found by its frame headers instead
// (repair/FrameWalker.h), each frame chained on as a unit.
#include "repair/GoodFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace repair {

struct Packet {
    int track = 0;               // index into GoodFile::tracks
    std::uint64_t offset = 0;    // in the damaged file
    std::uint32_t size = 0;
    bool sync = true;
    // Video: picture order within its run of pictures; a run starts at each reset.
    std::int32_t order = 0;
    bool orderReset = false;
};

struct Region {
    std::uint64_t offset = 0, length = 0;
};

struct WalkResult {
    std::vector<Packet> packets;
    std::vector<Region> damaged;   // bytes skipped as neither video nor audio
    std::uint64_t start = 0, end = 0;
    bool truncated = false;        // the last unit ran past the end of the bytes
    // Bytes that chained as units or audio, kept or not (before a key picture).
    std::uint64_t chained = 0;
    // Parameter sets in the damaged data that the good file's do not match: why.
    std::string mismatch;
};

// Walks `damaged` for the tracks of `good`. `progress` (may be empty) is called with
// the fraction walked now and then.
WalkResult walk(const GoodFile& good, std::shared_ptr<movie::ByteSource> damaged,
                const std::function<void(double)>& progress = {});

}  // namespace repair
