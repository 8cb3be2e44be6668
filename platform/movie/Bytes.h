#pragma once
// Big-endian field access and box building shared by the reader and the writer.
#include "platform/movie/Movie.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace movie::bytes {

// Sets *error (when asked for) and answers false.
inline bool fail(Error* error, ErrorCode code, std::string message)
{
    if (error)
        *error = Error{code, std::move(message)};
    return false;
}

inline std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

// Appends big-endian values to a byte vector.
class Writer {
public:
    std::vector<std::uint8_t> out;
    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) { u8(std::uint8_t(v >> 8)); u8(std::uint8_t(v)); }
    void u32(std::uint32_t v) { u16(std::uint16_t(v >> 16)); u16(std::uint16_t(v)); }
    void u64(std::uint64_t v) { u32(std::uint32_t(v >> 32)); u32(std::uint32_t(v)); }
    void zeros(std::size_t n) { out.insert(out.end(), n, 0); }
    void raw(const std::vector<std::uint8_t>& v) { out.insert(out.end(), v.begin(), v.end()); }
    void raw(const void* p, std::size_t n)
    {
        auto b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    // A length-prefixed text in a field of `field` bytes (the length byte included).
    void pascal(const std::string& s, std::size_t field)
    {
        std::size_t n = std::min(s.size(), field - 1);
        u8(std::uint8_t(n));
        raw(s.data(), n);
        zeros(field - 1 - n);
    }
    // 3x3 unity matrix of the movie and track headers.
    void unityMatrix()
    {
        const std::uint32_t m[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
        for (auto v : m)
            u32(v);
    }
};

}  // namespace movie::bytes
