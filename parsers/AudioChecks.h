#pragma once
// The audio checks every parser uses between video frames, over any bytes: give
// them a ByteReader over a file, a window or memory (ByteReader(bytes, size)).
#include "parsers/ByteReader.h"
#include "parsers/ParserHost.h"

namespace audio {

// Whether the bytes at address start an AAC raw data block (or an ADIF header);
// address 0 never does. Implemented in AACParser.cpp.
bool confirmAAC(ByteReader& bytes, quint64 address, bool tolerant);

// One pass over [address, address + length): subtype 0 looks for 16-bit PCM, 1 for
// 24-bit. Implemented, like the rest below, in PCMParser.cpp.
PCMInfo confirmPCM(ByteReader& bytes, quint64 address, int length, int subtype);
// Both passes; the better one.
PCMInfo bestPCM(ByteReader& bytes, quint64 address, int length);
// Whether a detection is worth recording: its longest stretch covers more than a
// tenth of the region and more than minBlockSize bytes. The audio-only parser's
// 100000-byte probe never is.
bool isSignificantPCM(const PCMInfo& info, int length, int minBlockSize);
// Whether the audio blocks of the DV DIF sequences in the region are nearly silent.
bool isEmbeddedAudioSilent(ByteReader& bytes, quint64 address, int length);

}  // namespace audio
