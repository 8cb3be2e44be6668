// Lays out the template movie "generic": a QuickTime movie with one H.264 track,
// built from an Annex B stream that ffmpeg encoded, with the fixed layout that the
// sample-description patching relies on:
//   880  'stsd' box (followed by a 'free' box up to 880 + 1717 = 2597)
//   896  its 'avc1' sample entry
//   982  the 'avcC' box inside it
// Everything after 2597 (the rest of the sample table, the media data) stays put
// whatever description is written into the rewritable area.
//
// usage: kestrova_generic_movie STREAM.h264 WIDTH HEIGHT OUT.mov
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kStsdOffset = 880;
constexpr size_t kRewritable = 1717;
constexpr uint32_t kTimeScale = 2500;
constexpr uint32_t kFrameDuration = 100;  // 25 frames per second
constexpr uint32_t kMovieTimeScale = 600;

void be16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void be32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}
void put32At(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}
void tag(Bytes& b, const char* fourcc) { b.insert(b.end(), fourcc, fourcc + 4); }
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
void zeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }

Bytes box(const char* type, const Bytes& payload)
{
    Bytes b;
    be32(b, uint32_t(payload.size() + 8));
    tag(b, type);
    append(b, payload);
    return b;
}

// Version and flags, creation and modification times, then a time scale and a
// duration: how movie and media headers begin.
void headerTimes(Bytes& b, uint32_t timeScale, uint32_t duration)
{
    zeros(b, 12);
    be32(b, timeScale);
    be32(b, duration);
}

// The unity matrix of movie and track headers.
void matrix(Bytes& b)
{
    const uint32_t m[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m)
        be32(b, v);
}

struct Stream {
    Bytes sps, pps;
    std::vector<Bytes> samples;  // length-prefixed NAL units, one access unit each
    bool firstIsKey = false;
};

// Splits the Annex B stream into NAL units and groups the slices into samples.
bool parseStream(const Bytes& data, Stream& out)
{
    std::vector<std::pair<size_t, size_t>> nals;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= data.size()) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && data[end - 1] == 0)
                    --end;
                nals.emplace_back(start, end);
            }
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos && start < data.size())
        nals.emplace_back(start, data.size());

    for (auto [from, to] : nals) {
        if (to <= from + 1)
            continue;
        const int type = data[from] & 0x1f;
        const Bytes nal(data.begin() + from, data.begin() + to);
        if (type == 7 && out.sps.empty()) {
            out.sps = nal;
        } else if (type == 8 && out.pps.empty()) {
            out.pps = nal;
        } else if (type == 1 || type == 5) {
            // first_mb_in_slice == 0 (its ue(v) code is a single 1 bit) opens a picture.
            if ((data[from + 1] & 0x80) || out.samples.empty()) {
                if (out.samples.empty())
                    out.firstIsKey = type == 5;
                out.samples.emplace_back();
            }
            be32(out.samples.back(), uint32_t(nal.size()));
            append(out.samples.back(), nal);
        }
        // SEI and delimiters are left out: the template carries pictures only.
    }
    return !out.sps.empty() && !out.pps.empty() && !out.samples.empty() && out.firstIsKey;
}

// Width and height from the sequence parameter set would need a full bit reader;
// the encoder was asked for a fixed size, passed on the command line instead.
Bytes sampleEntry(const Stream& s, uint16_t width, uint16_t height)
{
    Bytes avcC;
    avcC.push_back(1);          // configuration version
    avcC.push_back(s.sps[1]);   // profile
    avcC.push_back(s.sps[2]);   // compatibility
    avcC.push_back(s.sps[3]);   // level
    avcC.push_back(0xff);       // 4-byte lengths
    avcC.push_back(0xe1);       // one sequence parameter set
    be16(avcC, uint32_t(s.sps.size()));
    append(avcC, s.sps);
    avcC.push_back(1);
    be16(avcC, uint32_t(s.pps.size()));
    append(avcC, s.pps);

    Bytes e;
    zeros(e, 6);
    be16(e, 1);            // data reference index
    be16(e, 0);            // version
    be16(e, 0);            // revision
    tag(e, "appl");        // vendor
    be32(e, 0);            // temporal quality
    be32(e, 512);          // spatial quality
    be16(e, width);
    be16(e, height);
    be32(e, 0x480000);     // 72 dpi
    be32(e, 0x480000);
    be32(e, 0);            // data size
    be16(e, 1);            // frames per sample
    Bytes name(32, 0);
    const std::string compressor = "H.264";
    name[0] = uint8_t(compressor.size());
    std::copy(compressor.begin(), compressor.end(), name.begin() + 1);
    append(e, name);
    be16(e, 24);           // depth
    be16(e, 0xffff);       // no colour table
    append(e, box("avcC", avcC));
    return box("avc1", e);
}

Bytes handler(const char* componentType, const char* subtype, const std::string& name)
{
    Bytes h;
    be32(h, 0);
    tag(h, componentType);
    tag(h, subtype);
    tag(h, "appl");
    be32(h, 0);
    be32(h, 0);
    h.push_back(uint8_t(name.size()));  // Pascal string, as QuickTime writes it
    h.insert(h.end(), name.begin(), name.end());
    return box("hdlr", h);
}

struct Layout {
    Bytes moov;
    size_t stsdInMoov = 0;
    size_t chunkOffsetInMoov = 0;
};

Layout buildMovie(const Stream& s, uint16_t width, uint16_t height)
{
    const uint32_t count = uint32_t(s.samples.size());
    const uint32_t mediaDuration = count * kFrameDuration;
    const uint32_t movieDuration = uint32_t(uint64_t(mediaDuration) * kMovieTimeScale / kTimeScale);

    Bytes mvhd;
    headerTimes(mvhd, kMovieTimeScale, movieDuration);
    be32(mvhd, 0x10000);   // rate
    be16(mvhd, 0x100);     // volume
    zeros(mvhd, 10);
    matrix(mvhd);
    zeros(mvhd, 24);       // preview, poster, selection, current time
    be32(mvhd, 2);         // next track id

    Bytes tkhd;
    be32(tkhd, 0x0000000f);  // enabled, in movie, preview, poster
    be32(tkhd, 0);
    be32(tkhd, 0);
    be32(tkhd, 1);           // track id
    be32(tkhd, 0);
    be32(tkhd, movieDuration);
    zeros(tkhd, 8);
    be16(tkhd, 0);           // layer
    be16(tkhd, 0);           // alternate group
    be16(tkhd, 0);           // volume
    be16(tkhd, 0);
    matrix(tkhd);
    be32(tkhd, uint32_t(width) << 16);
    be32(tkhd, uint32_t(height) << 16);

    Bytes mdhd;
    headerTimes(mdhd, kTimeScale, mediaDuration);
    be16(mdhd, 0);  // language
    be16(mdhd, 0);  // quality

    Bytes vmhd;
    be32(vmhd, 1);
    zeros(vmhd, 8);

    Bytes dref;
    be32(dref, 0);
    be32(dref, 1);
    Bytes alias;
    be32(alias, 1);  // the data is in this file
    append(dref, box("alis", alias));
    const Bytes dinf = box("dinf", box("dref", dref));

    Bytes stsd;
    be32(stsd, 0);
    be32(stsd, 1);
    append(stsd, sampleEntry(s, width, height));
    const Bytes stsdBox = box("stsd", stsd);
    Bytes padding;
    zeros(padding, kRewritable - stsdBox.size() - 8);
    const Bytes freeBox = box("free", padding);

    Bytes stts;
    be32(stts, 0);
    be32(stts, 1);
    be32(stts, count);
    be32(stts, kFrameDuration);
    Bytes stss;
    be32(stss, 0);
    be32(stss, 1);
    be32(stss, 1);
    Bytes stsc;
    be32(stsc, 0);
    be32(stsc, 1);
    be32(stsc, 1);
    be32(stsc, count);
    be32(stsc, 1);
    Bytes stsz;
    be32(stsz, 0);
    be32(stsz, 0);
    be32(stsz, count);
    for (const Bytes& sample : s.samples)
        be32(stsz, uint32_t(sample.size()));
    Bytes stco;
    be32(stco, 0);
    be32(stco, 1);
    be32(stco, 0);  // patched once the movie header's size is known

    Bytes stbl = stsdBox;
    append(stbl, freeBox);
    append(stbl, box("stts", stts));
    append(stbl, box("stss", stss));
    append(stbl, box("stsc", stsc));
    append(stbl, box("stsz", stsz));
    const size_t stcoInStbl = stbl.size();
    append(stbl, box("stco", stco));

    Bytes minf = box("vmhd", vmhd);
    append(minf, handler("dhlr", "alis", "Apple Alias Data Handler"));
    append(minf, dinf);
    const size_t stblInMinf = minf.size();
    append(minf, box("stbl", stbl));

    Bytes mdia = box("mdhd", mdhd);
    append(mdia, handler("mhlr", "vide", "Apple Video Media Handler"));
    const size_t minfInMdia = mdia.size();
    append(mdia, box("minf", minf));

    Bytes trak = box("tkhd", tkhd);
    const size_t mdiaInTrak = trak.size();
    append(trak, box("mdia", mdia));

    Bytes moovPayload = box("mvhd", mvhd);
    const size_t trakInMoov = 8 + moovPayload.size();
    append(moovPayload, box("trak", trak));

    Layout l;
    l.moov = box("moov", moovPayload);
    const size_t stblInMoov = trakInMoov + 8 + mdiaInTrak + 8 + minfInMdia + 8 + stblInMinf;
    l.stsdInMoov = stblInMoov + 8;
    l.chunkOffsetInMoov = stblInMoov + 8 + stcoInStbl + 16;
    return l;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s STREAM.h264 WIDTH HEIGHT OUT.mov\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Stream stream;
    if (!parseStream(data, stream)) {
        std::fprintf(stderr, "%s: not an H.264 stream starting with a key frame\n", argv[1]);
        return 1;
    }
    const uint16_t width = uint16_t(std::stoi(argv[2]));
    const uint16_t height = uint16_t(std::stoi(argv[3]));

    Layout layout = buildMovie(stream, width, height);

    Bytes ftyp;
    tag(ftyp, "qt  ");
    be32(ftyp, 0x20050300);
    tag(ftyp, "qt  ");
    const Bytes ftypBox = box("ftyp", ftyp);
    const size_t before = ftypBox.size() + layout.stsdInMoov;
    if (before + 8 > kStsdOffset) {
        std::fprintf(stderr, "the movie header is too long for the template layout\n");
        return 1;
    }
    Bytes pad;
    zeros(pad, kStsdOffset - before - 8);

    Bytes file = ftypBox;
    append(file, box("free", pad));
    const size_t moovAt = file.size();
    append(file, layout.moov);
    Bytes mdat;
    for (const Bytes& sample : stream.samples)
        append(mdat, sample);
    const size_t mdatAt = file.size();
    append(file, box("mdat", mdat));
    put32At(file, moovAt + layout.chunkOffsetInMoov, uint32_t(mdatAt + 8));

    std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    return out ? 0 : 1;
}
