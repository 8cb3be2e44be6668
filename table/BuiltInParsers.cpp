// The parser classes Kestrova ships, under their registry names.
#include "AVCHDParser.h"
#include "AVCIntraParser.h"
#include "AudioOnlyParser.h"
#include "CineformHDParser.h"
#include "DNxHDParser.h"
#include "DVCProHDParser.h"
#include "DVParser.h"
#include "H264Parser.h"
#include "HDVParser.h"
#include "HEVCParser.h"
#include "IntermediateParser.h"
#include "JPEGParser.h"
#include "MPEG4Parser.h"
#include "MPEGParser.h"
#include "ProRes422Parser.h"
#include "REDCODEParser.h"
#include "BuiltInParsers.h"
#include "VideoParser.h"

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
        // AudioOnly. The codec family's members (codecs/) join here too.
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
        add<AudioOnlyParser>(QStringLiteral("AudioOnly"));
    });
}

}  // namespace parserRegistry
