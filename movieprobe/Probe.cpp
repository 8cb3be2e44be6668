// The command line, the result files and the XDCAM EX header repair.
#include "movieprobe/Probe.h"

#include "platform/foundation/FileSystemPosix.h"
#include "platform/movie/Movie.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace movieprobe {

namespace {

constexpr const char* kUsage =
    "movieprobe\n\nRequires 2 arguments\n#1 path of file to try to open\n"
    "#2 path of folder where log and picture files are written\n#3 command";

// The metadata of an XDCAM EX recording is written at its very end.
constexpr std::size_t kMetadataSpan = 3000;
// Bytes before the movie when the header does not open: the second attempt skips them.
constexpr std::int64_t kSkippedHead = 32;
// The first second (in movie time) of the repaired track is dropped.
constexpr std::uint64_t kDroppedSegment = 1000;

bool isUtf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = std::uint8_t(s[i]);
        const int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + std::size_t(extra) >= s.size() + 1)
            return false;
        for (int k = 1; k <= extra; ++k)
            if ((std::uint8_t(s[i + std::size_t(k)]) >> 6) != 2)
                return false;
        i += std::size_t(extra) + 1;
    }
    return true;
}

std::string join(const std::string& folder, const char* name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + '/' + name;
}

bool writeText(const std::string& path, std::string_view text)
{
    // Made afresh: nothing planted at the name is ever written through.
    const int fd = fsutil::createFresh(path.c_str());
    if (fd < 0)
        return false;
    const bool ok = fsutil::writeAll(fd, text.data(), text.size());
    return ::close(fd) == 0 && ok;
}

std::string readTail(const std::string& path, std::size_t span)
{
    const int fd = fsutil::openRegular(path.c_str());
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        return {};
    }
    const off_t from = st.st_size > off_t(span) ? st.st_size - off_t(span) : 0;
    std::string tail(std::size_t(st.st_size - from), '\0');
    const ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
    ::close(fd);
    tail.resize(got > 0 ? std::size_t(got) : 0);
    return tail;
}

// The value of `name="..." ` in text: from 12 characters after the attribute's
// start (its name, the equals sign and the quote) to the next quote followed by
// a blank. Nullopt when the attribute or the end of its value is missing.
std::optional<std::string_view> attribute(std::string_view text, std::string_view name)
{
    const std::size_t at = text.find(name);
    const std::size_t from = at + 12;
    if (at == std::string_view::npos || from > text.size())
        return std::nullopt;
    const std::size_t to = text.find("\" ", from);
    if (to == std::string_view::npos)
        return std::nullopt;
    return text.substr(from, to - from);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    b[at] = std::uint8_t(v >> 8);
    b[at + 1] = std::uint8_t(v);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    put16(b, at, v >> 16);
    put16(b, at + 2, v);
}
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
        b[at + 3];
}

// The header was read from the file's bytes after its damaged head, so its chunk
// offsets count from there: moves every chunk offset of the header by `delta`, to
// count in the file itself. False when an offset would not fit.
bool shiftChunkOffsets(std::vector<std::uint8_t>& box, std::size_t from, std::size_t to, std::uint64_t delta)
{
    while (from + 8 <= to) {
        const std::uint32_t size = get32(box, from);
        const std::uint32_t type = get32(box, from + 4);
        if (size < 8 || from + size > to)
            return true;  // the writer's own header: nothing else to fix
        using movie::fourcc;
        if (type == fourcc("moov") || type == fourcc("trak") || type == fourcc("mdia") ||
            type == fourcc("minf") || type == fourcc("stbl")) {
            if (!shiftChunkOffsets(box, from + 8, from + size, delta))
                return false;
        } else if ((type == fourcc("stco") || type == fourcc("co64")) && size >= 16) {
            const bool wide = type == fourcc("co64");
            const std::uint64_t count = get32(box, from + 12);
            const std::size_t entry = wide ? 8 : 4;
            for (std::uint64_t i = 0; i < count && from + 16 + (i + 1) * entry <= from + size; ++i) {
                const std::size_t at = from + 16 + std::size_t(i) * entry;
                if (wide) {
                    const std::uint64_t v = ((std::uint64_t(get32(box, at)) << 32) | get32(box, at + 4)) + delta;
                    put32(box, at, std::uint32_t(v >> 32));
                    put32(box, at + 4, std::uint32_t(v));
                } else {
                    const std::uint64_t v = std::uint64_t(get32(box, at)) + delta;
                    if (v > UINT32_MAX)
                        return false;
                    put32(box, at, std::uint32_t(v));
                }
            }
        }
        from += size;
    }
    return true;
}

enum class Repair { NotMade, Written, Failed };

// Writes "refQT.mov": the movie header of the bytes after the damaged head, its
// first visual track without its first second and with the XDCAM EX description,
// every track's media pointing at the damaged file.
Repair repairXdcamHeader(const std::string& path, const std::string& refPath, const XdcamFormat& format)
{
    std::shared_ptr<movie::ByteSource> file = movie::ByteSource::openFile(path);
    if (!file)
        return Repair::NotMade;
    std::unique_ptr<movie::Movie> m = movie::Movie::open(movie::ByteSource::window(file, kSkippedHead));
    if (!m)
        return Repair::NotMade;
    movie::Track* visual = m->indTrackCharacteristic(1, movie::Characteristic::Visual);
    if (!visual)
        return Repair::NotMade;
    m->deleteTrackSegment(*visual, 0, kDroppedSegment);
    if (!m->setFirstSampleDescription(*visual, movie::SampleDescription(xdcamSampleDescription(format))))
        return Repair::Failed;

    char absolute[PATH_MAX];
    if (!::realpath(path.c_str(), absolute))
        return Repair::Failed;
    const movie::DataReference reference = movie::DataReference::toFile(absolute, refPath);
    for (std::size_t i = 0; i < m->trackCount(); ++i)
        if (!m->setDataReference(m->track(i), reference))
            return Repair::Failed;

    std::vector<std::uint8_t> header = m->movieHeader();
    if (header.empty() || !shiftChunkOffsets(header, 0, header.size(), kSkippedHead))
        return Repair::Failed;
    return writeText(refPath, std::string_view(reinterpret_cast<const char*>(header.data()), header.size()))
               ? Repair::Written
               : Repair::Failed;
}

}  // namespace

std::optional<XdcamFormat> xdcamFormatFor(std::string_view videoCodec, std::string_view captureFps)
{
    struct Row {
        const char* codec;
        std::uint16_t width, height;
        const char* codes[5];
    };
    static const Row rows[] = {
        {"MPEG2HD35_1280_720", 1280, 720, {"xdv4", "xdv5", "xdv1", "xdva", "xdv9"}},
        {"MPEG2HD35_1920_1080", 1920, 1080, {"xdvd", "xdve", "xdvf", "xdvc", "xdvb"}},
    };
    static const char* const rates[5] = {"24", "25", "29.97", "50", "59.94"};
    for (const Row& row : rows) {
        if (!startsWith(videoCodec, row.codec))
            continue;
        for (int i = 0; i < 5; ++i) {
            if (!startsWith(captureFps, rates[i]))
                continue;
            const char* c = row.codes[i];
            return XdcamFormat{movie::fourcc({c[0], c[1], c[2], c[3], '\0'}), row.width, row.height};
        }
    }
    return std::nullopt;
}

std::vector<XdcamFormat> scanXdcamMetadata(std::string_view tail)
{
    std::vector<XdcamFormat> found;
    for (std::size_t i = 0; i + 4 <= tail.size(); ++i) {
        if (tail.compare(i, 4, "<?xm") != 0)
            continue;
        const std::string_view text = tail.substr(i);
        const auto codec = attribute(text, "videoCodec");
        const auto fps = attribute(text, "captureFps");
        if (!codec || !fps)
            break;
        const auto format = xdcamFormatFor(*codec, *fps);
        if (!format)
            break;
        found.push_back(*format);
    }
    return found;
}

std::vector<std::uint8_t> xdcamSampleDescription(const XdcamFormat& format)
{
    std::vector<std::uint8_t> d(86, 0);
    put32(d, 0, 86);
    put32(d, 4, format.codec);
    put16(d, 14, 1);                          // data reference index
    put32(d, 20, movie::fourcc("appl"));      // vendor
    put32(d, 24, 512);                        // temporal quality
    put32(d, 28, 512);                        // spatial quality
    put16(d, 32, format.width);
    put16(d, 34, format.height);
    put32(d, 36, 72 << 16);                   // 72 dpi
    put32(d, 40, 72 << 16);
    put16(d, 48, 1);                          // one frame per sample
    const std::string name = "XDCAM EX";
    d[50] = std::uint8_t(name.size());
    for (std::size_t i = 0; i < 31; ++i)
        d[51 + i] = i < name.size() ? std::uint8_t(name[i]) : ' ';
    put16(d, 82, 24);                         // depth
    put16(d, 84, 0xFFFF);                     // no colour table
    return d;
}

int run(int argc, char** argv)
{
    if (argc != 4) {
        std::puts(kUsage);
        return 1;
    }
    const std::string path = argv[1];
    const std::string folder = argv[2];
    if (!isUtf8(path)) {
        std::puts("Could not get CFString for arg#1 ");
        return 1;
    }
    if (!isUtf8(folder)) {
        std::puts("Could not get CFString for arg#2");
        return 1;
    }
    // argv[3], the command, has no effect.

    const std::string log = join(folder, "logQT.txt");
    const std::string refPath = join(folder, "refQT.mov");
    writeText(log, "");
    ::unlink(refPath.c_str());

    // A header too costly for our own reader's memory budget (millions of boxes)
    // is no movie here either: FFmpeg would take many seconds and much memory
    // to walk it.
    movie::Error headerError;
    if (!movie::Movie::open(path, &headerError) && headerError.code == movie::ErrorCode::TooLarge) {
        std::puts("Could not open movie");
        writeText(log, "NO MOVIE");
        return 1;
    }

    bool opened = false;
    std::optional<RgbImage> image = firstFrameWithFFmpeg(path, 0, &opened, false);
    std::int64_t offset = 0;
    bool repaired = false;
    if (!opened) {
        offset = kSkippedHead;
        image = firstFrameWithFFmpeg(path, offset, &opened, false);
        if (!opened) {
            std::puts("Could not open movie");
            writeText(log, "NO MOVIE");
            return 1;
        }
        // One repair is enough: a second one would drop a further second.
        const std::vector<XdcamFormat> formats = scanXdcamMetadata(readTail(path, kMetadataSpan));
        if (!formats.empty()) {
            switch (repairXdcamHeader(path, refPath, formats.front())) {
            case Repair::Failed:
                return 1;
            case Repair::Written:
                if (!movie::Movie::open(refPath))
                    return 1;
                repaired = true;
                image = firstFrameFromSamples(refPath, false);
                break;
            case Repair::NotMade:
                break;
            }
        }
    }

    if (!image)  // a second, more tolerant look, as a player would take
        image = repaired ? firstFrameFromSamples(refPath, true) : firstFrameWithFFmpeg(path, offset, &opened, true);
    if (!image) {
        std::puts("Could not extract image");
        writeText(log, "NO VIDEO");
        return 1;
    }
    // Without its picture an "OK" would be a lie: the outcome then stays empty.
    if (writeTiff(join(folder, "frame.tiff"), *image))
        writeText(log, "OK");
    return 1;
}

}  // namespace movieprobe
