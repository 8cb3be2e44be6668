// The repair kit's reads: a pass through a large file reads each byte about once, in big
// blocks, however often its checks look far ahead of where it stands.
#include "repair/ByteWindow.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class CountingSource : public movie::ByteSource {
public:
    explicit CountingSource(std::size_t size) : bytes_(size)
    {
        for (std::size_t i = 0; i < size; ++i)
            bytes_[i] = std::uint8_t(i * 2654435761u >> 13);
    }
    std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, void* out, std::size_t n) const override
    {
        if (offset > bytes_.size() || n > bytes_.size() - offset)
            return false;
        ++calls;
        bytesRead += n;
        std::memcpy(out, bytes_.data() + offset, n);
        return true;
    }
    const std::uint8_t* at(std::uint64_t offset) const { return bytes_.data() + offset; }
    mutable std::uint64_t calls = 0, bytesRead = 0;

private:
    std::vector<std::uint8_t> bytes_;
};

TEST(ByteWindow, APassReadsEachByteAboutOnceWhateverItsChecksLookAt)
{
    const std::size_t size = 96u << 20;
    const auto source = std::make_shared<CountingSource>(size);
    repair::ByteWindow window(source);
    std::uint64_t looks = 0;
    for (std::uint64_t pos = 0; pos + 4096 < size; pos += 3000) {
        window.anchor(pos);
        const std::uint8_t* here = window.get(pos, 4096);
        ASSERT_NE(here, nullptr);
        ASSERT_EQ(std::memcmp(here, source->at(pos), 4096), 0) << pos;
        // Now and then the unit a length points at: within the big buffer's reach, past
        // it, and a little behind the position.
        if (pos % 30000 == 0) {
            for (const std::uint64_t at : {pos + (5u << 20) + 7, pos + (20u << 20), pos - std::min<std::uint64_t>(pos, 100)}) {
                if (at + 8 > size)
                    continue;
                const std::uint8_t* p = window.get(at, 8);
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(std::memcmp(p, source->at(at), 8), 0) << at;
                ++looks;
            }
        }
    }
    // A pass that went back to the source for each look read it dozens of times over.
    EXPECT_LE(source->bytesRead, size + size / 4 + looks * repair::ByteWindow::kLook) << source->calls << " reads";
    EXPECT_LE(source->calls, size / repair::ByteWindow::kAhead * 2 + looks);
    // Past the end: nothing, and no read.
    const std::uint64_t calls = source->calls;
    EXPECT_EQ(window.get(size - 4, 8), nullptr);
    EXPECT_EQ(source->calls, calls);
}

}  // namespace
