#pragma once
// The one way parsers read damaged bytes: a source (a file, a window of a file or
// of a disk, memory) behind a cache of 16384 bytes. Parsers probe many words near
// each other; the cache turns them into one read of the source per 16 KiB, and a
// word inside it costs no call at all.
#include "platform/movie/Movie.h"

#include <QtGlobal>
#include <array>
#include <memory>

class ByteReader {
public:
    static constexpr int kCacheSize = 16384;
    // bufferPos before the first read: nothing is cached.
    static constexpr quint64 kNothingCached = 999999999999ULL;

    ByteReader() = default;  // no source: every byte reads as 0
    explicit ByteReader(std::shared_ptr<const movie::ByteSource> source);
    // Over bytes the caller keeps alive for the reader's life; nothing is copied.
    ByteReader(const void* bytes, std::size_t size);
    ByteReader(const ByteReader&) = delete;
    ByteReader& operator=(const ByteReader&) = delete;

    bool isOpen() const { return source_ != nullptr; }
    quint64 size() const { return size_; }

    // The big-endian word at address (readLongInFile): from the cache while
    // bufferPos <= address < bufferPos + 16381, else the cache is loaded at address.
    quint32 word(quint64 address)
    {
        // An address below bufferPos wraps to a huge distance; nothing is served
        // before the first load (the window is empty).
        if (address - pos_ < wordWindow_) {
            const unsigned char* p = buffer_.data() + (address - pos_);
            return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
        }
        return reload(address);
    }
    // length bytes at address (readBufferInFile): from the cache while bufferPos <=
    // address < bufferPos + 16384 - length, else straight from the source, leaving
    // the cache as it was.
    void read(quint64 address, void* bytes, int length);
    // Whether a word w of [address, address + length) (length < 0: the |length|
    // bytes before address) has (w & mask) == pattern or is 00 00 02 09; *firstMatch
    // is the first such offset, else the window's start. At most 16384 bytes.
    bool findPattern(quint32 pattern, quint32 mask, quint64 address, int length, quint64* firstMatch);
    // The first address of [address, end) whose byte is 0, else end, through the
    // cache: length-prefixed units start with a zero byte, so a scan for them
    // passes the bytes before the next one at once.
    quint64 nextZeroByte(quint64 address, quint64 end);

    // bufferPos: the offset of the first cached byte.
    quint64 bufferPos() const { return pos_; }

private:
    quint32 reload(quint64 address);
    // Bytes past the end of the source (or that it cannot give) read as 0.
    void fetch(quint64 address, void* out, std::size_t n) const;

    std::shared_ptr<const movie::ByteSource> source_;
    quint64 size_ = 0;
    quint64 pos_ = kNothingCached;
    bool filled_ = false;
    quint64 wordWindow_ = 0;  // kCacheSize - 3 once the cache holds bytes
    std::array<unsigned char, kCacheSize> buffer_{};
};
