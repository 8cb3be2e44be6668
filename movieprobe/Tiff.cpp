// A baseline TIFF writer: enough for one RGB picture that any reader accepts.
#include "movieprobe/Probe.h"

#include "platform/foundation/FileSystemPosix.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace movieprobe {

namespace {

// Low byte first, matching the "II" mark that opens the file. Bits above the sixteenth are
// dropped, so a value passed here has to fit a short.
void le16(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}

void le32(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    for (int s = 0; s < 32; s += 8)
        b.push_back(std::uint8_t(v >> s));
}

}  // namespace

// Builds the whole head in memory, then writes head and pixels one after the other; no file is
// created before the image has passed its checks.
bool writeTiff(const std::string& path, const RgbImage& image)
{
    const std::uint64_t bytes = std::uint64_t(image.width) * std::uint64_t(image.height) * 3;
    // The byte limit leaves room below 4 GiB for the 192-byte head, so offsets and sizes fit 32
    // bits; the limit on aspectDen does the same for 72 * aspectDen. Two negative sides would
    // multiply to a plausible byte count, hence the sign tests.
    if (image.width <= 0 || image.height <= 0 || image.rgb.size() != bytes || bytes > 0xFFFF0000u ||
        image.aspectNum <= 0 || image.aspectDen <= 0 || image.aspectDen > 0xFFFFFF)
        return false;

    enum Type : std::uint16_t { Short = 3, Long = 4, Rational = 5 };
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    constexpr std::uint32_t kEntries = 13;
    constexpr std::uint32_t kIfd = 8;
    constexpr std::uint32_t kIfdSize = 2 + kEntries * 12 + 4;
    // These offsets must match the order of the writes below: 13 entries make a directory of 162
    // bytes, so the bit depths lie at 170, the resolutions at 176 and 184, the pixels at 192.
    constexpr std::uint32_t kBitsAt = kIfd + kIfdSize;   // three shorts
    constexpr std::uint32_t kXResAt = kBitsAt + 6;       // two rationals
    constexpr std::uint32_t kYResAt = kXResAt + 8;
    constexpr std::uint32_t kPixelsAt = kYResAt + 8;

    // TIFF requires the tags in ascending order.
    const Entry entries[kEntries] = {
        {256, Long, 1, std::uint32_t(image.width)},
        {257, Long, 1, std::uint32_t(image.height)},
        {258, Short, 3, kBitsAt},
        {259, Short, 1, 1},  // no compression
        {262, Short, 1, 2},  // RGB
        {273, Long, 1, kPixelsAt},
        {274, Short, 1, 1},  // top left
        {277, Short, 1, 3},
        {278, Long, 1, std::uint32_t(image.height)},
        {279, Long, 1, std::uint32_t(bytes)},
        {282, Rational, 1, kXResAt},
        {283, Rational, 1, kYResAt},
        {296, Short, 1, 2},  // inches
    };

    std::vector<std::uint8_t> head;
    head.reserve(kPixelsAt);
    head.push_back('I');
    head.push_back('I');
    le16(head, 42);
    le32(head, kIfd);
    le16(head, kEntries);
    for (const Entry& e : entries) {
        le16(head, e.tag);
        le16(head, e.type);
        le32(head, e.count);
        if (e.type == Short && e.count == 1) {
            le16(head, e.value);  // a short sits in the first half of the field
            le16(head, 0);
        } else {
            le32(head, e.value);
        }
    }
    le32(head, 0);  // no further picture
    for (int i = 0; i < 3; ++i)
        le16(head, 8);
    // A pixel wider than high is fewer of them to the inch across.
    le32(head, std::uint32_t(72) * std::uint32_t(image.aspectDen));
    // Pixels of 8 to 9 give 648 / 8 = 81 dpi across.
    le32(head, std::uint32_t(image.aspectNum));
    le32(head, 72);
    le32(head, 1);

    const int fd = fsutil::createFresh(path.c_str());
    std::unique_ptr<FILE, int (*)(FILE*)> file(fd < 0 ? nullptr : ::fdopen(fd, "wb"), std::fclose);
    if (!file) {
        // A descriptor that fdopen refused still belongs to this function.
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    if (std::fwrite(head.data(), 1, head.size(), file.get()) != head.size())
        return false;
    if (std::fwrite(image.rgb.data(), 1, image.rgb.size(), file.get()) != image.rgb.size())
        return false;
    // Buffered bytes may fail to reach the disk until the close, so its result counts; release()
    // keeps the deleter from closing a second time.
    return std::fclose(file.release()) == 0;
}

}  // namespace movieprobe
