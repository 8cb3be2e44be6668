#pragma once
// Reads of a large file in big blocks for a pass that moves forward through it. The pass
// names its position (anchor); what lies from there on is read ahead in one big buffer,
// refilled from the position when a read runs past it. Looks far ahead or behind (the
// unit a long length points at, while the pass stays where it is) get small blocks of
// their own, so that they never throw the big buffer away and cost no big read.
#include "platform/movie/Movie.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace repair {

class ByteWindow {
public:
    static constexpr std::size_t kAhead = 8u << 20;
    static constexpr std::size_t kBehind = 1u << 20;
    static constexpr std::size_t kLook = 64u << 10;

    explicit ByteWindow(std::shared_ptr<movie::ByteSource> source);
    std::uint64_t size() const { return size_; }
    void anchor(std::uint64_t position) { anchor_ = position; }

    // The n bytes at offset, valid until the next call; null when they pass the end or
    // cannot be read.
    const std::uint8_t* get(std::uint64_t offset, std::size_t n);

private:
    struct Block {
        std::uint64_t start = 0;
        std::vector<std::uint8_t> bytes;
        bool holds(std::uint64_t offset, std::size_t n) const
        {
            return !bytes.empty() && offset >= start && offset - start <= bytes.size() && n <= bytes.size() - (offset - start);
        }
    };
    bool refill(std::uint64_t from, std::size_t want);
    const std::uint8_t* fill(Block& b, std::uint64_t offset, std::size_t n, std::size_t want);

    std::shared_ptr<movie::ByteSource> source_;
    std::uint64_t size_ = 0;
    std::uint64_t anchor_ = 0;
    Block ahead_;
    std::array<Block, 4> looks_;
    std::size_t nextLook_ = 0;
};

}  // namespace repair
