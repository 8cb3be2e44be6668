#pragma once
// Recordings whose packets describe themselves, rebuilt without a good file: raw DV and
// DV in a movie (frames found by their DIF blocks), MJPEG AVI (its movi chunks walked,
// the index left aside), MPEG transport and program streams (their packets), and a
// fragmented MP4 that lost its tail (the fragments that are whole). FFmpeg's demuxers
// read the packets and resynchronise past damage; each packet is decoded before it is
// kept, so that the movie holds none that fails.
#include "platform/movie/Movie.h"
#include "repair/Rebuild.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace repair {

enum class Container { DV, DVInMovie, AVI, TransportStream, ProgramStream, FragmentedMP4 };

// The kind of `damaged` when it is one of those above; nullopt for a plain movie (the
// walk with a good file rebuilds those) and for what is not known.
std::optional<Container> remuxedContainer(const movie::ByteSource& damaged);

// Writes `request.output` from `damaged` (already checked to be a readable file that
// the output is not). The good file, when one is named, is not needed and not read.
RebuildOutcome remux(Container kind, const RebuildRequest& request, std::shared_ptr<movie::ByteSource> damaged,
                     const std::function<void(double)>& progress);

}  // namespace repair
