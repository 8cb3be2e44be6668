// The members of the codec family, under their registry names.
#include "AVCIntraParser.h"
#include "CineformHDParser.h"
#include "CodecParser.h"
#include "DNxHDParser.h"
#include "JPEGParser.h"
#include "MPEG4Parser.h"
#include "ProRes422Parser.h"
#include "REDCODEParser.h"

namespace codecs {

void addCodecParsers()
{
    // Each member joins here: parserRegistry::add<XParser>(QStringLiteral("X"));
    parserRegistry::add<MPEG4Parser>(QStringLiteral("MPEG4"));
    parserRegistry::add<JPEGParser>(QStringLiteral("JPEG"));
    parserRegistry::add<ProRes422Parser>(QStringLiteral("ProRes422"));
    parserRegistry::add<REDCODEParser>(QStringLiteral("REDCODE"));
    parserRegistry::add<CineformHDParser>(QStringLiteral("CineformHD"));
    parserRegistry::add<AVCIntraParser>(QStringLiteral("AVCIntra"));
    parserRegistry::add<DNxHDParser>(QStringLiteral("DNxHD"));
}

}  // namespace codecs
