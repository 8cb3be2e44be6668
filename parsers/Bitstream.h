#pragma once
// Reading a VideoParser::BITSTREAM: bits most significant first, bytes in buffer
// order. Nothing here touches memory outside [pkstart, pkend); bits past the end
// read as 0, so a reader that runs off its buffer only ever sees zeros.
#include "parsers/VideoParser.h"

namespace bitstream {

using State = VideoParser::BITSTREAM;

inline void setBuffer(State& s, const unsigned char* bytes, int length)
{
    if (!bytes || length < 0)
        length = 0;
    s.pkstart = bytes;
    s.pkptr = bytes;
    s.pkend = bytes ? bytes + length : bytes;
    s.cache = 0;
    s.cacheBitsLeft = 0;
}

// The next n bits (0 <= n <= 25) without consuming them. Loads whole bytes only
// when fewer than n are cached, and never more than fit the 32-bit cache.
inline quint32 peek(State& s, unsigned n)
{
    if (n == 0)
        return 0;
    if (s.cacheBitsLeft < qint32(n)) {
        while (s.cacheBitsLeft < 25 && s.pkptr < s.pkend) {
            s.cache |= quint32(*s.pkptr++) << (24 - s.cacheBitsLeft);
            s.cacheBitsLeft += 8;
        }
    }
    return s.cache >> (32 - n);
}

// Drops n bits of the cache (the bits below the valid ones are always 0).
inline void consume(State& s, unsigned n)
{
    s.cache = n >= 32 ? 0 : s.cache << n;
    s.cacheBitsLeft = s.cacheBitsLeft > qint32(n) ? s.cacheBitsLeft - qint32(n) : 0;
}

inline void skipBits(State& s, unsigned n)
{
    while (n > 0) {
        const unsigned step = n < 24 ? n : 24;
        peek(s, step);
        consume(s, step);
        n -= step;
    }
}

// Up to 32 bits as a value; a longer read keeps its last 32 bits.
inline quint32 readBits(State& s, unsigned n)
{
    quint32 value = 0;
    while (n > 0) {
        const unsigned step = n < 24 ? n : 24;
        value = (value << step) | peek(s, step);
        consume(s, step);
        n -= step;
    }
    return value;
}

// Saturates instead of wrapping, so that a long run of escapes can never add up to
// a small plausible length.
inline quint32 readEscaped(State& s, unsigned n)
{
    if (n == 0 || n > 25)
        return 0;
    const quint32 escape = (1u << n) - 1;
    quint64 sum = 0;
    quint32 value = 0;
    do {
        value = readBits(s, n);
        sum += value;
    } while (value == escape && sum < 0xFFFFFFFFull);
    return sum < 0xFFFFFFFFull ? quint32(sum) : 0xFFFFFFFFu;
}

// Any distance: whole bytes are stepped over without loading them.
inline void skipMoreBits(State& s, quint64 n)
{
    if (n <= quint64(s.cacheBitsLeft)) {
        consume(s, unsigned(n));
        return;
    }
    n -= quint64(s.cacheBitsLeft);
    s.cache = 0;
    s.cacheBitsLeft = 0;
    const quint64 left = quint64(s.pkend - s.pkptr);
    s.pkptr += n / 8 < left ? n / 8 : left;
    skipBits(s, unsigned(n % 8));
}

}  // namespace bitstream
