// The parser classes Kestrova ships, under their registry names.
#include "codecs/AVCHDParser.h"
#include "codecs/AVCIntraParser.h"
#include "codecs/CineformHDParser.h"
#include "codecs/DNxHDParser.h"
#include "codecs/HDVParser.h"
#include "codecs/IntermediateParser.h"
#include "codecs/JPEGParser.h"
#include "codecs/MPEG4Parser.h"
#include "codecs/MPEGParser.h"
#include "codecs/MXFH264Parser.h"
#include "codecs/ProRes422Parser.h"
#include "codecs/REDCODEParser.h"
#include "parsers/AudioOnlyParser.h"
#include "parsers/DVCProHDParser.h"
#include "parsers/DVParser.h"
#include "parsers/H264Parser.h"
#include "parsers/HEVCParser.h"
#include "parsers/VideoParser.h"
#include "table/BuiltInParsers.h"

#include <mutex>

namespace parserRegistry {

void addBuiltIns()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The parser table, in the order the media test tries the parsers. Each
        // class joins with one line, add<XParser>(QStringLiteral("X")), at its place
        // in that order: H264, HEVC, MPEG4, JPEG, DVPAL, DVNTSC, DVCProHD, ProRes422,
        // Intermediate, HDV, MPEG, AVCHD, REDCODE, CineformHD, AVCIntra, DNxHD,
        // MXFH264, AudioOnly. The codec family's members (codecs/) join here too.
        add<H264Parser>(QStringLiteral("H264"));
        add<HEVCParser>(QStringLiteral("HEVC"));
        add<MPEG4Parser>(QStringLiteral("MPEG4"));
        add<JPEGParser>(QStringLiteral("JPEG"));
        add<DVPALParser>(QStringLiteral("DVPAL"));
        add<DVNTSCParser>(QStringLiteral("DVNTSC"));
        add<DVCProHDParser>(QStringLiteral("DVCProHD"));
        add<ProRes422Parser>(QStringLiteral("ProRes422"));
        add<IntermediateParser>(QStringLiteral("Intermediate"));
        add<HDVParser>(QStringLiteral("HDV"));
        add<MPEGParser>(QStringLiteral("MPEG"));
        add<AVCHDParser>(QStringLiteral("AVCHD"));
        add<REDCODEParser>(QStringLiteral("REDCODE"));
        add<CineformHDParser>(QStringLiteral("CineformHD"));
        add<AVCIntraParser>(QStringLiteral("AVCIntra"));
        add<DNxHDParser>(QStringLiteral("DNxHD"));
        add<MXFH264Parser>(QStringLiteral("MXFH264"));
        add<AudioOnlyParser>(QStringLiteral("AudioOnly"));
    });
}

}  // namespace parserRegistry
