#pragma once
// H.264 access units written with start codes (as MXF essence holds them, each
// picture the value of a packet): every unit must be one that the chains of a
// length-prefixed stream take (H264Parser::chainUnitKind), and the access unit is
// rewritten with 4-byte lengths, as the samples of the preview movie hold it.
#include "parsers/NalStream.h"
#include "platform/movie/Movie.h"

#include <QByteArray>
#include <QtGlobal>
#include <optional>
#include <vector>

namespace annexB {

struct AccessUnit {
    QByteArray lengthPrefixed;  // each unit after its 4-byte length
    // Its sequence and picture parameter sets, each after a start code; empty
    // unless it holds both.
    QByteArray parameterSets;
    int units = 0;
    int slices = 0;
    bool idr = false;                 // it holds an IDR picture's slices
    std::vector<quint32> sliceHeads;  // the header byte and the next three of each slice
};

// The access unit of [data, data + size): a start code at its first byte (after
// at most one zero), then units each behind one, none of them holding the three
// bytes an encoder escapes (00 00 00, 00 00 02) and every one of a kind the rule
// takes, one at least a slice. None otherwise.
std::optional<AccessUnit> h264AccessUnit(const unsigned char* data, std::size_t size);

// Adds an access unit's units to a chain of the stream (NalStream's rules of footage).
void extendChain(NalChain& chain, const AccessUnit& unit);

// A sample description ('avc1' with its 'avcC') made of an access unit's parameter
// sets, of the size its sequence set declares; empty when they do not parse.
movie::SampleDescription descriptionOf(const QByteArray& parameterSets);

}  // namespace annexB
