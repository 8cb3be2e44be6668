/*
 * Serves bytes of a source through one cache, turning whatever the source cannot give into zeros.
 * Cache misses of word() come to reload(), which moves the cache to the wanted address through
 * fetch(), and nextZeroByte() refills it the same way as it advances. read() only borrows from the
 * cache and otherwise goes straight to fetch(), so findPattern(), which copies its window with
 * read(), leaves the cache where it was.
 */
#include "parsers/ByteReader.h"

#include <algorithm>
#include <cstring>

namespace {

// Memory the caller owns.
class SpanSource : public movie::ByteSource {
public:
    SpanSource(const void* bytes, std::size_t size) : bytes_(static_cast<const std::uint8_t*>(bytes)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void* out, std::size_t n) const override
    {
        // Testing the offset first keeps size_ - offset from wrapping, and comparing n with that
        // remainder avoids the sum offset + n, which could overflow.
        if (offset > size_ || n > size_ - offset)
            return false;
        // The pointer may be null when the size is 0, and memcpy must not get a null pointer even
        // for no bytes.
        if (n)
            std::memcpy(out, bytes_ + offset, n);
        return true;
    }

private:
    const std::uint8_t* bytes_;
    std::size_t size_;
};

}  // namespace

ByteReader::ByteReader(std::shared_ptr<const movie::ByteSource> source)
    : source_(std::move(source)), size_(source_ ? source_->size() : 0)
{
}

ByteReader::ByteReader(const void* bytes, std::size_t size)
    : ByteReader(std::make_shared<SpanSource>(bytes, bytes ? size : 0))
{
}

void ByteReader::fetch(quint64 address, void* out, std::size_t n) const
{
    std::size_t got = 0;
    if (source_ && address < size_) {
        got = std::size_t(std::min<quint64>(n, size_ - address));
        // A failed read counts as no bytes at all, so the whole output is zeroed below, including
        // what the source may have written before failing.
        if (!source_->read(address, out, got))
            got = 0;
    }
    if (got < n)
        std::memset(static_cast<char*>(out) + got, 0, n - got);
}

quint32 ByteReader::reload(quint64 address)
{
    fetch(address, buffer_.data(), buffer_.size());
    pos_ = address;
    filled_ = true;
    // A word needs four bytes, so the last one served from the cache starts at offset 16380.
    wordWindow_ = kCacheSize - 3;
    const unsigned char* p = buffer_.data();
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

void ByteReader::read(quint64 address, void* bytes, int length)
{
    if (length <= 0)
        return;
    if (length < kCacheSize && filled_ && address >= pos_ && address - pos_ < quint64(kCacheSize - length)) {
        std::memcpy(bytes, buffer_.data() + (address - pos_), std::size_t(length));
        return;
    }
    fetch(address, bytes, std::size_t(length));
}

quint64 ByteReader::nextZeroByte(quint64 address, quint64 end)
{
    while (address < end) {
        // An address below pos_ wraps to a huge distance and so reloads too.
        if (!filled_ || address - pos_ >= quint64(kCacheSize))
            reload(address);
        const quint64 from = address - pos_;
        const quint64 to = std::min<quint64>(kCacheSize, end - pos_);
        const auto* base = buffer_.data();
        if (const void* zero = std::memchr(base + from, 0, std::size_t(to - from)))
            return pos_ + quint64(static_cast<const unsigned char*>(zero) - base);
        address = pos_ + to;
    }
    return end;
}

bool ByteReader::findPattern(quint32 pattern, quint32 mask, quint64 address, int length, quint64* firstMatch)
{
    if (length == 0 || length > kCacheSize || length < -kCacheSize)
        return false;
    quint64 start = address;
    if (length < 0) {
        if (quint64(-qint64(length)) > address)
            return false;
        start = address + qint64(length);
    }
    *firstMatch = start;
    const int n = std::abs(length);
    unsigned char window[kCacheSize];
    read(start, window, n);
    quint32 w = 0;
    for (int i = 0; i < n; ++i) {
        w = (w << 8) | window[i];
        // The first full word exists at i = 3, so a window under four bytes never matches.
        if (i < 3)
            continue;
        // 00 00 02 09: a 2-byte access unit delimiter after its length, a sync point
        // whatever is searched for.
        if (w == 0x209 || (w & mask) == pattern) {
            *firstMatch = start + quint64(i - 3);
            return true;
        }
    }
    return false;
}
