// The members of the codec family, under their registry names.
#include "AVCHDParser.h"
#include "CodecParser.h"
#include "HDVParser.h"
#include "IntermediateParser.h"
#include "JPEGParser.h"
#include "MPEG4Parser.h"
#include "MPEGParser.h"
#include "ProRes422Parser.h"

namespace codecs {

void addCodecParsers()
{
    // Each member joins here: parserRegistry::add<XParser>(QStringLiteral("X"));
    parserRegistry::add<MPEG4Parser>(QStringLiteral("MPEG4"));
    parserRegistry::add<JPEGParser>(QStringLiteral("JPEG"));
    parserRegistry::add<ProRes422Parser>(QStringLiteral("ProRes422"));
    parserRegistry::add<IntermediateParser>(QStringLiteral("Intermediate"));
    parserRegistry::add<HDVParser>(QStringLiteral("HDV"));
    parserRegistry::add<MPEGParser>(QStringLiteral("MPEG"));
    parserRegistry::add<AVCHDParser>(QStringLiteral("AVCHD"));
}

}  // namespace codecs
