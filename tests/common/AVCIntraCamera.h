#pragma once
// What an AVC-Intra camera records, made of an encoder's stream: the access units
// in Annex B with the parameter sets (and the filler before the SEI) left out, so
// that each is of its class's fixed size.
#include <QByteArray>
#include <algorithm>

namespace fixtures {

// `keepFirst`: the first access unit keeps its parameter sets (a clip's first
// frame, which a decoder then starts from).
inline QByteArray avcIntraCameraUnits(const QByteArray& stream, bool keepFirst = false)
{
    const QByteArray delimiter("\x00\x00\x00\x01\x09", 5);
    const QByteArray sei("\x00\x00\x00\x01\x06\x05", 6);
    QByteArray out;
    for (qsizetype at = stream.indexOf(delimiter); at >= 0;) {
        const qsizetype next = stream.indexOf(delimiter, at + 1);
        const QByteArray unit = stream.mid(at, next < 0 ? -1 : next - at);
        out += keepFirst && out.isEmpty() ? unit : unit.left(6) + unit.mid(std::max<qsizetype>(unit.indexOf(sei), 6));
        at = next;
    }
    return out;
}

}  // namespace fixtures
