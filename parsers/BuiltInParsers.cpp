// The parser classes Kestrova ships, under their registry names.
#include "H264Parser.h"
#include "HEVCParser.h"
#include "VideoParser.h"

#include <mutex>

namespace parserRegistry {

void addBuiltIns()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Each parser class joins here: add<XParser>(QStringLiteral("X"));
        add<H264Parser>(QStringLiteral("H264"));
        add<HEVCParser>(QStringLiteral("HEVC"));
    });
}

}  // namespace parserRegistry
