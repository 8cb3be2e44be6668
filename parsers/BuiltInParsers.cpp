// The parser classes Kestrova ships, under their registry names.
#include "VideoParser.h"

#include <mutex>

namespace parserRegistry {

void addBuiltIns()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Each parser class joins here: add<XParser>(QStringLiteral("X"));
    });
}

}  // namespace parserRegistry
