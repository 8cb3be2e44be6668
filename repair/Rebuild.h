#pragma once
// A damaged recording rebuilt into a new movie file: the good file's tracks and
// descriptions, the packets the walk found, the timing worked out from the pictures'
// order. The damaged file is only read; the movie is made under a temporary name
// beside its output and renamed into place once whole.
#include <functional>
#include <string>

namespace repair {

struct RebuildRequest {
    std::string damaged;
    std::string good;    // empty: the damaged file's own header, when it is readable
    std::string output;
};

enum RebuildStatus { Repaired = 0, Failed = 1, Refused = 2 };

struct RebuildOutcome {
    RebuildStatus status = Failed;
    std::string message;  // the refusal or failure, or a summary of the movie
    std::string json;     // the whole outcome as one JSON object
};

RebuildOutcome rebuild(const RebuildRequest& request, const std::function<void(double)>& progress = {});

}  // namespace repair
