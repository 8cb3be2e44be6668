#include "repair/ByteWindow.h"

#include <algorithm>

namespace repair {

ByteWindow::ByteWindow(std::shared_ptr<movie::ByteSource> source)
    : source_(std::move(source)), size_(source_ ? source_->size() : 0)
{
}

const std::uint8_t* ByteWindow::fill(Block& b, std::uint64_t offset, std::size_t n, std::size_t want)
{
    want = std::size_t(std::min<std::uint64_t>(std::max(n, want), size_ - offset));
    b.bytes.resize(want);
    ++reads_;
    if (!source_->read(offset, b.bytes.data(), want)) {
        b.bytes.clear();
        return nullptr;
    }
    b.start = offset;
    return b.bytes.data();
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
    if (offset >= anchor_ && offset - anchor_ < kAhead && anchor_ <= size_) {
        const std::size_t reach = std::size_t(offset - anchor_) + n;
        const std::uint8_t* p = fill(ahead_, anchor_, reach, kAhead);
        return p ? p + (offset - anchor_) : nullptr;
    }
    Block& b = looks_[nextLook_++ % looks_.size()];
    return fill(b, offset, n, kLook);
}

}  // namespace repair
