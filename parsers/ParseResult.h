#pragma once
// Keys of the parse result every scan answers.
#include "platform/foundation/RecordKeys.h"

KESTROVA_KEY(ParsedStatus)
KESTROVA_KEY(ParsedDescription)
KESTROVA_KEY(ParsedImage)
KESTROVA_KEY(ParsedCodec)
KESTROVA_KEY(ParsedSize)
KESTROVA_KEY(ParsedHint)

// ParsedStatus values
enum ParsedStatusValue { NoMedia = 0, MediaFound = 1, MediaWithPreview = 2, CodecMissing = 3 };
