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
#include "tools/ToolKit.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t kHead = 40;
constexpr uint64_t kTraceStep = 16 << 20;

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
    std::printf("%s\n", toolkit::printable(head, headLength).c_str());
    std::fflush(stdout);
    std::string hex;
    for (size_t i = 0; i < headLength; ++i)
        hex += toolkit::formatLine("%02llx ", head[i]);
    toolkit::writeTextFile(toolkit::joinPath(tmp, "eff1"), hex + "\n");

    // The scan, with its position traced for the caller's progress bar.
    const int trace = toolkit::createFresh(toolkit::joinPath(tmp, "eff2"));
    auto traceLine = [&](uint64_t position) {
        const std::string line = toolkit::formatLine("%llu:\n", position);
        if (trace >= 0)
            toolkit::writeAll(trace, line.data(), line.size());
    };
    traceLine(0);
    // Each signature is judged as the scan meets it: nothing grows with the file.
    toolkit::ContainerListing listings[toolkit::ContainerKindCount];
    uint64_t traced = 0;
    const bool complete = toolkit::SignatureScanner(toolkit::containerSignatures()).scan(
        fd, [&](uint64_t at, int kind) { listings[kind].add(fd, kind, at, size); },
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
    for (int kind = 0; kind < toolkit::ContainerKindCount; ++kind) {
        toolkit::ContainerListing& listing = listings[kind];
        listing.finish();
        report += listing.lines;
        counts += std::string(toolkit::containerKindName(kind)) +
                  (listing.unexamined == 0
                       ? toolkit::formatLine(": %llu\n", listing.found)
                       : toolkit::formatLine(": %llu, and %llu signatures not examined\n", listing.found,
                                             listing.unexamined));
        // eff3: QuickTime boxes, eff4: RIFF, eff5: EBML, eff6: FLV, eff7: ASF.
        if (kind >= toolkit::Mdat) {
            toolkit::writeTextFile(toolkit::joinPath(tmp, "eff" + std::to_string(kind + 1)), report);
            report.clear();
        }
        std::fputs(listing.lines.c_str(), stdout);
    }
    if (!complete)
        counts += "the file could not be read to its end\n";
    toolkit::writeTextFile(toolkit::joinPath(tmp, "eff8"), counts);
    std::fputs(counts.c_str(), stdout);

    const toolkit::BoxChain chain = toolkit::boxChain(fd, size);
    ::close(fd);
    const std::string end = chain.end == size
                                ? std::string("the box chain covers the whole file\n")
                                : toolkit::formatLine("the box chain ends at %llu of %llu bytes\n", chain.end, size);
    toolkit::writeTextFile(toolkit::joinPath(tmp, "eff9"), chain.lines);
    toolkit::writeTextFile(toolkit::joinPath(tmp, "eff10"), end);
    std::printf("box chain from the start:\n%s%s", chain.lines.c_str(), end.c_str());
    toolkit::writeTextFile(toolkit::joinPath(tmp, "eff11"), complete ? "complete\n" : "incomplete\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
