#pragma once
// Where a rebuilt movie goes, and how the outcome is told: a message and one JSON object.
#include "repair/Rebuild.h"

#include <string>

namespace repair {

// A text as a JSON string, quotes included.
std::string jsonText(const std::string& s);

// The folder of a path ("." when it names none) and its last name.
std::string folderOf(const std::string& path);
std::string nameOf(const std::string& path);

// Gives the whole movie at `temporary` the user's usual permissions and renames it to
// `output`; on failure removes it and answers why.
std::string putInPlace(const std::string& temporary, const std::string& output);

// The outcome of a rebuild that wrote nothing.
RebuildOutcome refusal(const RebuildRequest& r, RebuildStatus status, const std::string& message);

}  // namespace repair
