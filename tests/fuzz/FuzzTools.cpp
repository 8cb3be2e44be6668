// Any bytes through the input parsers of the bundle tools: the H.264 syntax reader
// of the parameter-set dumper and the decoder probe, the container and movie
// header searches of checkContainer and parseStructure, and the numbers on
// extractOptimalSample's command line. Besides staying inside
// their buffers they must agree with plain restatements of what they promise.
#include "platform/bitstream/H264Syntax.h"
#include "tools/ToolKit.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Bytes the input's end chooses, so that the front of the input stays a file.
uint32_t control(const uint8_t* data, size_t size, size_t k)
{
    return k < size ? data[size - 1 - k] : uint32_t(k * 37);
}

bool hasStopBitAfter(const h264::Bytes& rbsp, size_t bit)
{
    for (size_t b = rbsp.size() * 8; b > bit; --b)
        if ((rbsp[(b - 1) >> 3] >> (7 - ((b - 1) & 7))) & 1)
            return b - 1 >= bit;
    return false;
}

bool sameExceptHeight(const h264::Sps& a, const h264::Sps& b)
{
    return a.profile == b.profile && a.constraints == b.constraints && a.level == b.level && a.id == b.id
           && a.chromaFormat == b.chromaFormat && a.log2MaxFrameNum == b.log2MaxFrameNum && a.pocType == b.pocType
           && a.log2MaxPocLsb == b.log2MaxPocLsb && a.refFrames == b.refFrames && a.widthMbs == b.widthMbs
           && a.frameMbsOnly == b.frameMbsOnly && a.mbaff == b.mbaff && a.cropLeft == b.cropLeft
           && a.cropRight == b.cropRight && a.cropTop == b.cropTop && a.cropBottom == b.cropBottom
           && a.timingPresent == b.timingPresent && a.unitsInTick == b.unitsInTick && a.timeScale == b.timeScale
           && a.fixedFrameRate == b.fixedFrameRate && a.heightFieldStart == b.heightFieldStart;
}

// A new picture height, as ldecod and the reference movies ask for one: the set
// written again must read as the same set with only the height changed.
void rewriteHeight(const h264::Bytes& nal, const h264::Sps& sps, uint32_t choice)
{
    check(sps.width() > 0 && sps.height() > 0 && sps.width() <= sps.codedWidth());
    const uint32_t most = sps.frameMbsOnly ? 1024 : 512;
    uint32_t units = 1 + choice % most;
    if (units == sps.heightMapUnits)
        units = units % most + 1;
    const h264::Bytes rbsp = h264::toRbsp(nal);
    const h264::Bytes same = h264::withHeightMapUnits(nal, sps, sps.heightMapUnits);
    const h264::Bytes taller = h264::withHeightMapUnits(nal, sps, units);
    if (!hasStopBitAfter(rbsp, sps.heightFieldEnd)) {
        check(same == nal && taller == nal);  // nothing to rewrite into
        return;
    }
    // A malformed set whose fields run into or past its stop bit does not survive
    // a rewrite: its bits there are the rewrite's padding. Only a set that reads
    // the same with that padding and more bytes after it turned to ones, and the
    // same as written unchanged, is held to the rest.
    const std::optional<h264::Sps> baseline = h264::parseSps(same);
    if (!baseline || !sameExceptHeight(*baseline, sps) || baseline->heightMapUnits != sps.heightMapUnits)
        return;
    h264::Bytes padded = same;
    padded.back() |= uint8_t((padded.back() & -padded.back()) - 1);
    padded.insert(padded.end(), 8, 0xFF);
    const std::optional<h264::Sps> ones = h264::parseSps(padded);
    if (!ones || !sameExceptHeight(*ones, sps) || ones->heightMapUnits != sps.heightMapUnits)
        return;
    const std::optional<h264::Sps> again = h264::parseSps(taller);
    const uint64_t coded = uint64_t(units) * (sps.frameMbsOnly ? 1 : 2) * 16;
    if (uint64_t(sps.cropUnitY()) * (uint64_t(sps.cropTop) + sps.cropBottom) >= coded) {
        check(!again);  // the crop no longer fits the picture
        return;
    }
    check(again.has_value());
    check(again->heightMapUnits == units && again->height() != sps.height() && again->width() == sps.width());
    check(sameExceptHeight(*again, sps));
}

void fuzzSyntax(const uint8_t* data, size_t size)
{
    const std::vector<h264::Bytes> units = h264::splitAnnexB(data, size);
    std::optional<h264::Sps> lastSps;
    uint32_t k = 0;
    for (const h264::Bytes& nal : units) {
        // A unit is never empty, never ends in a zero byte and holds no start code.
        check(!nal.empty() && nal.back() != 0);
        for (size_t i = 0; i + 2 < nal.size(); ++i)
            check(!(nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 1));
        const h264::Bytes rbsp = h264::toRbsp(nal);
        check(h264::toRbsp(h264::toNal(nal[0], rbsp)) == rbsp);
        if (h264::nalType(nal) == 7) {
            if (const std::optional<h264::Sps> sps = h264::parseSps(nal)) {
                const uint32_t high = control(data, size, k++);
                rewriteHeight(nal, *sps, high << 8 | control(data, size, k++));
                lastSps = sps;
            }
        } else if (h264::nalType(nal) == 8) {
            const std::optional<h264::Pps> pps = h264::parsePps(nal, lastSps.value_or(h264::Sps{}));
            check(!pps || (pps->sliceGroups == 1 && pps->picInitQp >= -26 && pps->picInitQp <= 51));
        }
    }

    // The decoder probe's first picture: a tall picture at least as large as its
    // set's, and a stream of parameter sets and its slices alone.
    const h264::ProbePicture picture = h264::probePicture(units);
    check(picture.tallMacroblocks >= picture.macroblocks);
    size_t slices = 0;
    for (const h264::Bytes& nal : h264::splitAnnexB(picture.stream.data(), picture.stream.size())) {
        const int type = h264::nalType(nal);
        check(type == 1 || type == 5 || type == 7 || type == 8);
        slices += type == 1 || type == 5;
    }
    check(slices == picture.sliceStarts.size());

    // Exp-Golomb codes of any value read back as written.
    h264::BitWriter w;
    std::vector<std::pair<uint32_t, int32_t>> values;
    for (size_t i = 0; i + 8 <= std::min<size_t>(size, 64); i += 8) {
        uint32_t u = 0, s = 0;
        std::memcpy(&u, data + i, 4);
        std::memcpy(&s, data + i + 4, 4);
        u %= 0xFFFFFFFFu;  // ue(v) holds 0 to 2^32 - 2
        // se(v) holds -(2^31 - 1) to 2^31 - 1.
        const int32_t se = s == 0x80000000u ? INT32_MAX : int32_t(s);
        w.ue(u);
        w.se(se);
        values.emplace_back(u, se);
    }
    const h264::Bytes written = w.take();
    h264::BitReader r(written);
    for (const auto& [u, se] : values) {
        check(r.ue() == u);
        check(r.se() == se);
    }
    check(r.ok());
}

// Every place a signature starts, by the obvious search (a word at a time).
std::vector<std::pair<uint64_t, int>> plainSearch(const uint8_t* data, size_t size,
                                                  const std::vector<toolkit::Signature>& signatures)
{
    std::vector<uint32_t> words;
    for (const toolkit::Signature& s : signatures)
        words.push_back(toolkit::be32(s.data()));
    std::vector<std::pair<uint64_t, int>> found;
    uint32_t w = 0;
    for (size_t i = 0; i < size; ++i) {
        w = w << 8 | data[i];
        if (i < 3)
            continue;
        for (size_t k = 0; k < words.size(); ++k)
            if (w == words[k])
                found.emplace_back(i - 3, int(k));
    }
    return found;
}

std::vector<std::pair<uint64_t, int>> scan(int fd, const std::vector<toolkit::Signature>& signatures, size_t chunk,
                                           size_t size)
{
    std::vector<std::pair<uint64_t, int>> found;
    check(::lseek(fd, 0, SEEK_SET) == 0);
    uint64_t lastProgress = 0;
    const bool complete = toolkit::SignatureScanner(signatures, chunk)
                              .scan(
                                  fd, [&](uint64_t at, int k) { found.emplace_back(at, k); },
                                  [&](uint64_t scanned) {
                                      check(scanned >= lastProgress && scanned <= size);
                                      lastProgress = scanned;
                                  });
    check(complete && lastProgress == size);
    return found;
}

void fuzzContainers(const uint8_t* data, size_t size)
{
    static const int fd = [] {
        const int f = ::memfd_create("kestrova-fuzz-tools", MFD_CLOEXEC);
        check(f >= 0);
        return f;
    }();
    check(::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == ssize_t(size));

    // The whole scan, with its reader thread, on one input in eight: starting a
    // thread here costs more than everything else a run does. Small reads put
    // buffer boundaries into the input (eight at most).
    const std::vector<toolkit::Signature> containers = toolkit::containerSignatures();
    const std::vector<std::pair<uint64_t, int>> places = plainSearch(data, size, containers);
    if (control(data, size, 17) % 8 == 0) {
        const size_t chunk = std::max<size_t>(1 + control(data, size, 16) % 97, size / 8 + 1);
        check(scan(fd, containers, chunk, size) == places);
    }
    // parseStructure's one signature takes another vector search, more than
    // eight the portable one; a buffer on its own needs no reader thread.
    auto searchBuffer = [&](const std::vector<toolkit::Signature>& signatures) {
        std::vector<std::pair<uint64_t, int>> found;
        toolkit::SignatureScanner(signatures).searchBlock(data, size, 0,
                                                          [&](uint64_t at, int k) { found.emplace_back(at, k); });
        check(found == plainSearch(data, size, signatures));
        return found;
    };
    const std::vector<std::pair<uint64_t, int>> moovPlaces = searchBuffer({toolkit::signature("moov")});
    // Four bytes from each ninth of the input, no two alike, made up to nine.
    std::vector<toolkit::Signature> nine;
    auto add = [&](const toolkit::Signature& s) {
        if (std::find(nine.begin(), nine.end(), s) == nine.end())
            nine.push_back(s);
    };
    for (size_t k = 0; k < 9 && size >= 4; ++k)
        add(toolkit::signature(reinterpret_cast<const char*>(data)
                               + (k * (size / 9) + control(data, size, 20 + k)) % (size - 3)));
    for (unsigned char k = 0; nine.size() < 9; ++k)
        add({0xA5, k, 0x5A, k});
    searchBuffer(nine);

    // checkContainer's listing and box chain.
    std::vector<uint64_t> byKind[toolkit::ContainerKindCount];
    for (const auto& [at, k] : places)
        byKind[k].push_back(at);
    for (int kind = 0; kind < toolkit::ContainerKindCount; ++kind) {
        const toolkit::ContainerListing listing = toolkit::listContainers(fd, kind, byKind[kind], size);
        check(listing.found <= byKind[kind].size());
        check(size_t(std::count(listing.lines.begin(), listing.lines.end(), '\n'))
              == std::min(listing.found, toolkit::ContainerListing::kListed) + (listing.found > toolkit::ContainerListing::kListed));
    }
    const toolkit::BoxChain chain = toolkit::boxChain(fd, size);
    check(chain.end <= size);

    // parseStructure's movie headers: each one a real moov box at a place found.
    std::vector<uint64_t> moovAt;
    for (const auto& [at, k] : moovPlaces)
        moovAt.push_back(at);
    for (const toolkit::MovieHeader& m : toolkit::movieHeaders(fd, moovAt, size)) {
        check(m.start + 8 <= size && std::memcmp(data + m.start + 4, "moov", 4) == 0);
        check(m.cutOff == (m.size > size - m.start));
        check(m.tracks <= m.size / 8);
    }
}

// extractOptimalSample's numbers: a decimal without sign or junk that fits in
// 64 bits, and nothing else.
void fuzzArguments(const uint8_t* data, size_t size)
{
    // The argument as a C string: up to 24 bytes, or to the first zero byte.
    const std::string text(reinterpret_cast<const char*>(data),
                           std::find(data, data + std::min<size_t>(size, 24), 0) - data);
    unsigned __int128 value = 0;
    bool digits = !text.empty();
    for (char c : text) {
        digits = digits && c >= '0' && c <= '9';
        value = digits ? value * 10 + unsigned(c - '0') : 0;
    }
    const bool fits = digits && value <= UINT64_MAX;
    uint64_t parsed = 12345;
    check(toolkit::parseUnsigned(text.c_str(), &parsed) == fits);
    check(fits ? parsed == uint64_t(value) : parsed == 12345);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSyntax(data, size);
    fuzzArguments(data, size);
    fuzzContainers(data, size);
    return 0;
}
