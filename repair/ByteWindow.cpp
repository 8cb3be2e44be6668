#include "repair/ByteWindow.h"

#include <algorithm>
#include <cstring>

namespace repair {

ByteWindow::ByteWindow(std::shared_ptr<movie::ByteSource> source)
    : source_(std::move(source)), size_(source_ ? source_->size() : 0)
{
}

const std::uint8_t* ByteWindow::fill(Block& b, std::uint64_t offset, std::size_t n, std::size_t want)
{
    want = std::size_t(std::min<std::uint64_t>(std::max(n, want), size_ - offset));
    b.bytes.resize(want);
    if (!source_->read(offset, b.bytes.data(), want)) {
        b.bytes.clear();
        return nullptr;
    }
    b.start = offset;
    return b.bytes.data();
}

// The big buffer from `from` on: what it holds of that already is moved, not read again.
bool ByteWindow::refill(std::uint64_t from, std::size_t want)
{
    std::size_t kept = 0;
    if (!ahead_.bytes.empty() && from >= ahead_.start && from < ahead_.start + ahead_.bytes.size()) {
        kept = std::min(want, std::size_t(ahead_.start + ahead_.bytes.size() - from));
        std::memmove(ahead_.bytes.data(), ahead_.bytes.data() + (from - ahead_.start), kept);
    }
    ahead_.bytes.resize(want);
    ahead_.start = from;
    if (kept == want)
        return true;
    if (!source_->read(from + kept, ahead_.bytes.data() + kept, want - kept)) {
        ahead_.bytes.clear();
        return false;
    }
    return true;
}

const std::uint8_t* ByteWindow::get(std::uint64_t offset, std::size_t n)
{
    if (n == 0 || offset > size_ || n > size_ - offset)
        return nullptr;
    if (ahead_.holds(offset, n))
        return ahead_.bytes.data() + (offset - ahead_.start);
    for (const Block& b : looks_)
        if (b.holds(offset, n))
            return b.bytes.data() + (offset - b.start);
    // The big buffer moves on with the pass: to a position it no longer holds, or for a
    // read that starts at its end. Further ahead is a look.
    const bool movesOn = !ahead_.holds(anchor_, 1) || offset < ahead_.start + ahead_.bytes.size() + kLook;
    if (offset >= anchor_ && offset - anchor_ < kAhead && anchor_ <= size_ && movesOn) {
        // From a little before the position: the pass looks back now and then (a copy
        // takes a picture after the sound that follows it).
        const std::uint64_t from = anchor_ - std::min<std::uint64_t>(anchor_, kBehind);
        const std::size_t want = std::size_t(std::min<std::uint64_t>(std::max<std::uint64_t>(offset - from + n, kAhead), size_ - from));
        if (!refill(from, want))
            return nullptr;
        return ahead_.bytes.data() + (offset - from);
    }
    Block& b = looks_[nextLook_++ % looks_.size()];
    return fill(b, offset, n, kLook);
}

}  // namespace repair
