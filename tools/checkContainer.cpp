// checkContainer FILE TMPFOLDER
//
// Looks for the structures of movie containers in FILE. The first line of
// standard output is the head of the file as text ("." for each byte that is
// not printable), long enough to hold a Matroska document type; the lines after
// it list the container signatures found anywhere in the file and the chain of
// boxes the file starts with.
//
// Scratch files in TMPFOLDER, written in this order so that their number tells
// how far the tool got: "eff1" (the head in hex), "eff2" (the scan position,
// one "N:" line every 16 MiB and at the end), "eff3" to "eff8" (what the scan
// found, by container kind, then counts), "eff9" to "eff11" (the box chain from
// the start of the file, its end, and a last file once everything is written).
#include "ToolKit.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kHead = 40;
constexpr uint64_t kTraceStep = 16 << 20;
constexpr size_t kListed = 20;  // places listed per kind; the rest are counted

enum Kind { Ftyp, Moov, Mdat, Riff, Ebml, Flv, Asf, KindCount };
const char* const kSignatures[KindCount] = {"ftyp", "moov", "mdat", "RIFF", "\x1A\x45\xDF\xA3", "FLV\x01",
                                            "\x30\x26\xB2\x75"};
const unsigned char kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                      0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

std::string printable(const unsigned char* bytes, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += bytes[i] >= 0x20 && bytes[i] < 0x7f ? char(bytes[i]) : '.';
    return out;
}

std::string format(const char* pattern, unsigned long long a, unsigned long long b = 0)
{
    char line[160];
    std::snprintf(line, sizeof line, pattern, a, b);
    return line;
}

std::string describeBox(const toolkit::BoxHeader& box, uint64_t start, uint64_t fileSize)
{
    std::string line = std::string(box.type) + format(" box at %llu, size %llu", start, box.size);
    if (box.size > fileSize - start)
        line += ", past the end of the file";
    return line;
}

// One line for a signature found at `at`, or "" when what follows does not
// make it a real header.
std::string describe(int fd, Kind kind, uint64_t at, uint64_t fileSize)
{
    unsigned char b[64] = {};
    const size_t got = toolkit::readAt(fd, b, sizeof b, at);
    switch (kind) {
    case Ftyp:
    case Moov:
    case Mdat: {
        if (at < 4)
            return {};
        const toolkit::BoxHeader box = toolkit::boxAt(fd, at - 4, fileSize);
        return box.valid ? describeBox(box, at - 4, fileSize) : std::string();
    }
    case Riff:
        return got >= 12 ? format("RIFF file at %llu, size %llu, form ", at, b[4] | b[5] << 8 | b[6] << 16 |
                                                                             (unsigned long long)b[7] << 24) +
                               printable(b + 8, 4)
                         : std::string();
    case Ebml: {
        std::string line = format("EBML header at %llu", at);
        const std::string text = printable(b, got);
        for (const char* doc : {"matroska", "webm"})
            if (text.find(doc) != std::string::npos)
                return line + ", document type " + doc;
        return line;
    }
    case Flv:
        // The header of an FLV file is nine bytes long and says so.
        return got >= 9 && toolkit::be32(b + 5) == 9 ? format("FLV header at %llu, flags %llu", at, b[4])
                                                     : std::string();
    case Asf:
        return got >= 16 && std::memcmp(b, kAsfHeader, 16) == 0 ? format("ASF header at %llu", at) : std::string();
    default:
        return {};
    }
}

const char* const kKindNames[KindCount] = {"ftyp boxes", "moov boxes", "mdat boxes", "RIFF files",
                                           "EBML headers", "FLV headers", "ASF headers"};

}  // namespace

int main(int argc, char** argv)
{
    uint64_t size = 0;
    int status = 0;
    const int fd = toolkit::openFileArgument(argc, argv, 2, "checkContainer FILE TMPFOLDER", &size, &status);
    if (fd < 0)
        return status;
    const std::string tmp = argv[2];

    unsigned char head[kHead];
    const size_t headLength = toolkit::readAt(fd, head, kHead, 0);
    std::printf("%s\n", printable(head, headLength).c_str());
    std::fflush(stdout);
    std::string hex;
    for (size_t i = 0; i < headLength; ++i)
        hex += format("%02llx ", head[i]);
    toolkit::writeTextFile(toolkit::joinPath(tmp, "eff1"), hex + "\n");

    // The scan, with its position traced for the caller's progress bar.
    const int trace = toolkit::createFresh(toolkit::joinPath(tmp, "eff2"));
    auto traceLine = [&](uint64_t position) {
        const std::string line = format("%llu:\n", position);
        if (trace >= 0)
            toolkit::writeAll(trace, line.data(), line.size());
    };
    traceLine(0);
    std::vector<toolkit::Signature> signatures;
    for (const char* s : kSignatures)
        signatures.push_back(toolkit::signature(s));
    std::vector<uint64_t> places[KindCount];
    uint64_t traced = 0;
    const bool complete = toolkit::SignatureScanner(signatures).scan(
        fd, [&](uint64_t at, int kind) { places[kind].push_back(at); },
        [&](uint64_t scanned) {
            if (scanned - traced >= kTraceStep || scanned == size) {
                traced = scanned;
                traceLine(scanned);
            }
        });
    if (traced != size)
        traceLine(size);
    if (trace >= 0)
        ::close(trace);

    std::string report, counts;
    for (int kind = 0; kind < KindCount; ++kind) {
        std::string listing;
        size_t found = 0;
        for (uint64_t at : places[kind]) {
            const std::string line = describe(fd, Kind(kind), at, size);
            if (line.empty())
                continue;
            if (++found <= kListed)
                listing += line + "\n";
        }
        if (found > kListed)
            listing += format("... %llu more\n", found - kListed);
        report += listing;
        counts += std::string(kKindNames[kind]) + format(": %llu\n", found);
        // eff3: QuickTime boxes, eff4: RIFF, eff5: EBML, eff6: FLV, eff7: ASF.
        if (kind >= Mdat) {
            toolkit::writeTextFile(toolkit::joinPath(tmp, "eff" + std::to_string(kind + 1)), report);
            report.clear();
        }
        std::fputs(listing.c_str(), stdout);
    }
    if (!complete)
        counts += "the file could not be read to its end\n";
    toolkit::writeTextFile(toolkit::joinPath(tmp, "eff8"), counts);
    std::fputs(counts.c_str(), stdout);

    // The chain of boxes from the start of the file, as a reader would follow it.
    std::string chain, end;
    uint64_t at = 0;
    for (int boxes = 0; at + 8 <= size && boxes < 1000; ++boxes) {
        const toolkit::BoxHeader box = toolkit::boxAt(fd, at, size);
        if (!box.valid || printable(reinterpret_cast<const unsigned char*>(box.type), 4) != box.type)
            break;
        chain += describeBox(box, at, size) + "\n";
        if (box.size > size - at) {
            at = size;
            break;
        }
        at += box.size;
    }
    ::close(fd);
    end = at == size ? std::string("the box chain covers the whole file\n")
                     : format("the box chain ends at %llu of %llu bytes\n", at, size);
    toolkit::writeTextFile(toolkit::joinPath(tmp, "eff9"), chain);
    toolkit::writeTextFile(toolkit::joinPath(tmp, "eff10"), end);
    std::printf("box chain from the start:\n%s%s", chain.c_str(), end.c_str());
    toolkit::writeTextFile(toolkit::joinPath(tmp, "eff11"), complete ? "complete\n" : "incomplete\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
