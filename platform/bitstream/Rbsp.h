#pragma once
// The escaped payload (RBSP) of a NAL unit and the exp-Golomb bit reading and
// writing that H.264 and HEVC share. Qt-free, so the bundle tools and the
// generators use it as the parsers do. Every reader is bounded by its input: a
// read past the end fails (ok() turns false) and yields 0.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bits {

using Bytes = std::vector<uint8_t>;

// The payload after `headerBytes` header bytes with emulation-prevention bytes
// removed.
inline Bytes toRbsp(const Bytes& nal, size_t headerBytes)
{
    Bytes out;
    if (nal.size() <= headerBytes)
        return out;
    out.reserve(nal.size() - headerBytes);
    int zeros = 0;
    for (size_t i = headerBytes; i < nal.size(); ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        out.push_back(nal[i]);
    }
    return out;
}

// The way back: the header bytes, then the payload with emulation prevention.
inline Bytes toNal(const Bytes& header, const Bytes& rbsp)
{
    Bytes out = header;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), bits_(size * 8) {}
    explicit BitReader(const Bytes& b) : BitReader(b.data(), b.size()) {}

    bool ok() const { return ok_; }
    size_t position() const { return pos_; }
    size_t left() const { return pos_ < bits_ ? bits_ - pos_ : 0; }

    uint32_t u(int n)
    {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
            if (pos_ >= bits_) {
                ok_ = false;
                return 0;
            }
            v = v << 1 | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
            ++pos_;
        }
        return v;
    }
    bool flag() { return u(1) != 0; }
    uint32_t ue()
    {
        int zeros = 0;
        while (ok_ && u(1) == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (!ok_)
            return 0;
        return uint32_t((uint64_t(1) << zeros) - 1 + u(zeros));
    }
    // True while bits other than the stop bit and its zero padding are left.
    bool moreRbspData() const
    {
        size_t last = bits_;
        while (last > pos_ && !((data_[(last - 1) >> 3] >> (7 - ((last - 1) & 7))) & 1))
            --last;
        return last > pos_ + 1;
    }
    int32_t se()
    {
        const uint32_t k = ue();
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }

private:
    const uint8_t* data_;
    size_t bits_;
    size_t pos_ = 0;
    bool ok_ = true;
};

class BitWriter {
public:
    void u(int n, uint32_t v)
    {
        for (int k = n - 1; k >= 0; --k)
            bit((v >> k) & 1);
    }
    void flag(bool f) { bit(f); }
    void ue(uint32_t v)
    {
        const uint64_t x = uint64_t(v) + 1;
        int len = 0;
        while ((x >> len) > 1)
            ++len;
        u(len, 0);
        for (int k = len; k >= 0; --k)
            bit((x >> k) & 1);
    }
    void se(int32_t v) { ue(v > 0 ? uint32_t(2 * int64_t(v) - 1) : uint32_t(-2 * int64_t(v))); }
    bool aligned() const { return fill_ == 0; }
    // Copies the next `count` bits of a reader's input.
    void copyBits(BitReader& r, size_t count)
    {
        for (size_t k = 0; k < count; ++k)
            bit(r.u(1));
    }
    Bytes take()
    {
        Bytes out = bytes_;
        if (fill_)
            out.push_back(uint8_t(cur_ << (8 - fill_)));
        return out;
    }

private:
    void bit(uint32_t b)
    {
        cur_ = uint8_t(cur_ << 1 | (b & 1));
        if (++fill_ == 8) {
            bytes_.push_back(cur_);
            cur_ = 0;
            fill_ = 0;
        }
    }
    Bytes bytes_;
    uint8_t cur_ = 0;
    int fill_ = 0;
};

}  // namespace bits
