// The members of the codec family, under their registry names.
#include "CodecParser.h"
#include "JPEGParser.h"
#include "MPEG4Parser.h"
#include "ProRes422Parser.h"

namespace codecs {

void addCodecParsers()
{
    // Each member joins here: parserRegistry::add<XParser>(QStringLiteral("X"));
    parserRegistry::add<MPEG4Parser>(QStringLiteral("MPEG4"));
    parserRegistry::add<JPEGParser>(QStringLiteral("JPEG"));
    parserRegistry::add<ProRes422Parser>(QStringLiteral("ProRes422"));
}

}  // namespace codecs
