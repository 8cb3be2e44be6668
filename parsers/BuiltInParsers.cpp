// The parser classes Kestrova ships, under their registry names.
#include "AudioOnlyParser.h"
#include "DVCProHDParser.h"
#include "DVParser.h"
#include "H264Parser.h"
#include "HEVCParser.h"
#include "VideoParser.h"

#include <mutex>

namespace codecs {
void addCodecParsers();  // the codec family (codecs/)
}

namespace parserRegistry {

void addBuiltIns()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Each parser class joins here: add<XParser>(QStringLiteral("X"));
        add<H264Parser>(QStringLiteral("H264"));
        add<DVPALParser>(QStringLiteral("DVPAL"));
        add<DVNTSCParser>(QStringLiteral("DVNTSC"));
        add<DVCProHDParser>(QStringLiteral("DVCProHD"));
        add<AudioOnlyParser>(QStringLiteral("AudioOnly"));
        codecs::addCodecParsers();
        add<HEVCParser>(QStringLiteral("HEVC"));
    });
}

}  // namespace parserRegistry
