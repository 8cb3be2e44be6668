// The parser classes Kestrova ships, under their registry names.
#include "H264Parser.h"
#include "VideoParser.h"

#include <mutex>

namespace parserRegistry {

void addBuiltIns()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The parser table, in the order the media test tries the parsers. Each
        // class joins with one line, add<XParser>(QStringLiteral("X")), at its place
        // in that order: H264, MPEG4, JPEG, DVPAL, DVNTSC, DVCProHD, ProRes422,
        // Intermediate, HDV, MPEG, AVCHD, REDCODE, CineformHD, AVCIntra, DNxHD,
        // AudioOnly.
        add<H264Parser>(QStringLiteral("H264"));
    });
}

}  // namespace parserRegistry
