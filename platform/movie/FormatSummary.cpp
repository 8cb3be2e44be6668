// Codec display names and the format summary texts of tracks, in the words the
// platform's movie inspector shows ("H.264, 1920 x 1080, Millions").
#include "platform/movie/Movie.h"

#include <cstdio>
#include <map>

namespace movie {

namespace {

// Keys are exact four-character codes, so case and trailing spaces count: "dvc " and "dvcp" are
// different entries. A code left out is no error, as the summaries fall back to other texts. One
// name serves a code in both picture and sound tracks; "raw " is "None" here, but soundSummary
// asks pcmWords first and gets its sample format instead.
const std::map<FourCC, const char*>& codecNames()
{
    static const std::map<FourCC, const char*> names = {
        {fourcc("avc1"), "H.264"}, {fourcc("avc3"), "H.264"},
        {fourcc("hvc1"), "HEVC"}, {fourcc("hev1"), "HEVC"},
        {fourcc("mp4v"), "MPEG-4 Video"},
        {fourcc("jpeg"), "Photo - JPEG"}, {fourcc("mjpa"), "Motion JPEG A"}, {fourcc("mjpb"), "Motion JPEG B"},
        {fourcc("apcn"), "Apple ProRes 422"}, {fourcc("apch"), "Apple ProRes 422 (HQ)"},
        {fourcc("apcs"), "Apple ProRes 422 (LT)"}, {fourcc("apco"), "Apple ProRes 422 (Proxy)"},
        {fourcc("ap4h"), "Apple ProRes 4444"}, {fourcc("ap4x"), "Apple ProRes 4444 XQ"},
        {fourcc("dvc "), "DV/DVCPRO - NTSC"}, {fourcc("dvcp"), "DV - PAL"}, {fourcc("dvpp"), "DVCPRO - PAL"},
        {fourcc("dv5n"), "DVCPRO50 - NTSC"}, {fourcc("dv5p"), "DVCPRO50 - PAL"},
        {fourcc("dvh1"), "DVCPRO HD"}, {fourcc("dvh2"), "DVCPRO HD 1080p30"}, {fourcc("dvh3"), "DVCPRO HD 1080p25"},
        {fourcc("dvh5"), "DVCPRO HD 1080i50"}, {fourcc("dvh6"), "DVCPRO HD 1080i60"},
        {fourcc("dvhp"), "DVCPRO HD 720p60"}, {fourcc("dvhq"), "DVCPRO HD 720p50"},
        {fourcc("hdv1"), "HDV 720p30"}, {fourcc("hdv2"), "HDV 1080i60"}, {fourcc("hdv3"), "HDV 1080i50"},
        {fourcc("hdv4"), "HDV 720p24"}, {fourcc("hdv5"), "HDV 720p25"}, {fourcc("hdv6"), "HDV 1080p24"},
        {fourcc("hdv7"), "HDV 1080p25"}, {fourcc("hdv8"), "HDV 1080p30"}, {fourcc("hdv9"), "HDV 720p60"},
        {fourcc("hdva"), "HDV 720p50"},
        {fourcc("xdv1"), "XDCAM EX 720p30"}, {fourcc("xdv2"), "XDCAM HD 1080i60"}, {fourcc("xdv3"), "XDCAM HD 1080i50"},
        {fourcc("xdv4"), "XDCAM EX 720p24"}, {fourcc("xdv5"), "XDCAM EX 720p25"}, {fourcc("xdv6"), "XDCAM HD 1080p24"},
        {fourcc("xdv7"), "XDCAM HD 1080p25"}, {fourcc("xdv8"), "XDCAM HD 1080p30"}, {fourcc("xdv9"), "XDCAM EX 720p60"},
        {fourcc("xdva"), "XDCAM EX 720p50"}, {fourcc("xdvb"), "XDCAM EX 1080i60"}, {fourcc("xdvc"), "XDCAM EX 1080i50"},
        {fourcc("xdvd"), "XDCAM EX 1080p24"}, {fourcc("xdve"), "XDCAM EX 1080p25"}, {fourcc("xdvf"), "XDCAM EX 1080p30"},
        {fourcc("xd5a"), "XDCAM HD422 720p50"}, {fourcc("xd5b"), "XDCAM HD422 1080i60"},
        {fourcc("xd5c"), "XDCAM HD422 1080i50"}, {fourcc("xd5d"), "XDCAM HD422 1080p24"},
        {fourcc("xd5e"), "XDCAM HD422 1080p25"}, {fourcc("xd5f"), "XDCAM HD422 1080p30"},
        {fourcc("xd59"), "XDCAM HD422 720p60"},
        {fourcc("mx5p"), "MPEG IMX 50 - PAL"}, {fourcc("mx5n"), "MPEG IMX 50 - NTSC"},
        {fourcc("mp1v"), "MPEG-1 Video"}, {fourcc("mp2v"), "MPEG-2 Video"},
        {fourcc("AVdn"), "Avid DNxHD"}, {fourcc("AVdh"), "Avid DNxHR"},
        {fourcc("icod"), "Apple Intermediate Codec"},
        {fourcc("ai5p"), "AVC-Intra 50"}, {fourcc("ai5q"), "AVC-Intra 50"}, {fourcc("ai52"), "AVC-Intra 50"},
        {fourcc("ai53"), "AVC-Intra 50"}, {fourcc("ai55"), "AVC-Intra 50"}, {fourcc("ai56"), "AVC-Intra 50"},
        {fourcc("ai1p"), "AVC-Intra 100"}, {fourcc("ai1q"), "AVC-Intra 100"}, {fourcc("ai12"), "AVC-Intra 100"},
        {fourcc("ai13"), "AVC-Intra 100"}, {fourcc("ai15"), "AVC-Intra 100"}, {fourcc("ai16"), "AVC-Intra 100"},
        {fourcc("REDC"), "REDCODE"}, {fourcc("R3D1"), "REDCODE"},
        {fourcc("CFHD"), "CineForm HD"},
        {fourcc("SVQ3"), "Sorenson Video 3"}, {fourcc("SVQ1"), "Sorenson Video"},
        {fourcc("h263"), "H.263"}, {fourcc("rle "), "Animation"}, {fourcc("png "), "PNG"},
        {fourcc("tiff"), "TIFF"}, {fourcc("2vuy"), "Component Y'CbCr 8-bit 4:2:2"},
        {fourcc("v210"), "10-bit YUV 4:2:2"}, {fourcc("raw "), "None"},
        {fourcc("mp4a"), "AAC"}, {fourcc(".mp3"), "MPEG Layer 3"}, {fourcc("ac-3"), "AC3"},
        {fourcc("alac"), "Apple Lossless"}, {fourcc("ima4"), "IMA 4:1"},
        {fourcc("ulaw"), "\xC2\xB5Law 2:1"}, {fourcc("alaw"), "ALaw 2:1"}, {fourcc("samr"), "AMR Narrowband"},
        {fourcc("sowt"), "Linear PCM"}, {fourcc("twos"), "Linear PCM"}, {fourcc("lpcm"), "Linear PCM"},
        {fourcc("in24"), "Linear PCM"}, {fourcc("in32"), "Linear PCM"}, {fourcc("fl32"), "Linear PCM"},
        {fourcc("fl64"), "Linear PCM"},
        {fourcc("tmcd"), "Timecode"}, {fourcc("text"), "Text"}, {fourcc("tx3g"), "3GPP Text"},
    };
    return names;
}

// Meant for short pieces: text beyond 127 characters is cut off. The arguments go straight to
// snprintf, so their types must fit the format exactly, %u taking an unsigned int.
std::string format(const char* fmt, auto... args)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// "16-bit Integer (Little Endian)" and the like; empty when the code is no linear PCM.
std::string pcmWords(const SampleDescription& d)
{
    // An empty result also tells soundSummary that it has to name the codec from the table.
    FourCC c = d.codecType();
    std::uint32_t bits = d.sampleSizeBits();
    bool isFloat = false;
    bool little = false;
    // "sowt" and "twos" differ just in byte order and take their sample size from the description.
    // The empty branch for "twos" keeps the big-endian default and stops the code from falling
    // through to the final else.
    if (c == fourcc("sowt")) {
        little = true;
    } else if (c == fourcc("twos")) {
    } else if (c == fourcc("raw ")) {
        return "8-bit Integer (Unsigned)";
    } else if (c == fourcc("in24") || c == fourcc("in32") || c == fourcc("fl32") || c == fourcc("fl64")) {
        // For these codes the size follows from the code itself and replaces the one in the
        // description: "in24" gives 24, "fl64" 64, the other two 32.
        bits = c == fourcc("in24") ? 24 : c == fourcc("fl64") ? 64 : 32;
        isFloat = c == fourcc("fl32") || c == fourcc("fl64");
        // Byte order is told by an 'enda' box (1: little endian); big endian without one.
        if (auto enda = d.extension(fourcc("enda")); enda && enda->size() >= 2)
            little = ((*enda)[0] | (*enda)[1]) != 0;
    } else if (c == fourcc("lpcm")) {
        // Bit 0 marks floating point and bit 1 big endian. Flags of 3 thus give big-endian
        // floating point, and flags of 0 little-endian integers.
        std::uint32_t flags = d.formatSpecificFlags();
        isFloat = flags & 1;
        little = !(flags & 2);
    } else {
        return {};
    }
    // With no known size there is nothing true to print, so the caller ends up with the table's
    // "Linear PCM".
    if (bits == 0)
        return {};
    std::string s = format("%u-bit %s", bits, isFloat ? "Floating Point" : "Integer");
    // A sample of one byte has no byte order, so 8 bits print as "8-bit Integer" alone.
    if (bits > 8)
        s += little ? " (Little Endian)" : " (Big Endian)";
    return s;
}

// `layout` adds the speaker positions to stereo and has no effect on the other counts. Zero
// channels gives an empty text, which the caller leaves out together with its comma.
std::string channelWords(std::uint32_t channels, bool layout)
{
    switch (channels) {
    case 0: return {};
    case 1: return "Mono";
    case 2: return layout ? "Stereo (L R)" : "Stereo";
    case 6: return "5.1 (L R C LFE Ls Rs)";
    default: return format("%u channels", channels);
    }
}

// The name comes from the table, then from the compressor name stored in the file, then from the
// code's own characters. For "avc1" at 1920 by 1080 and depth 24 the result is "H.264, 1920 x
// 1080, Millions".
std::string videoSummary(const SampleDescription& d)
{
    std::string name = codecDisplayName(d.codecType());
    if (name.empty())
        name = d.compressorName();
    if (name.empty())
        name = fourccText(d.codecType());
    // Both sides must be known; a size with a zero in it is left out whole.
    if (d.width() && d.height())
        name += format(", %u x %u", unsigned(d.width()), unsigned(d.height()));
    if (std::string depth = depthWords(d.depth()); !depth.empty())
        name += ", " + depth;
    return name;
}

// For "sowt" with 16 bits, two channels and 48000 Hz this gives "16-bit Integer (Little Endian),
// Stereo, 48.000 kHz". For "mp4a" with two channels at 44100 Hz it gives "AAC, Stereo (L R),
// 44.100 kHz".
std::string soundSummary(const SampleDescription& d)
{
    std::string pcm = pcmWords(d);
    std::string name = pcm;
    if (name.empty())
        name = codecDisplayName(d.codecType());
    if (name.empty())
        name = fourccText(d.codecType());
    // An empty pcm means the sound is named by its codec, and that is when stereo is written with
    // its speaker positions.
    if (std::string ch = channelWords(d.channelCount(), pcm.empty()); !ch.empty())
        name += ", " + ch;
    // The rate is stored in hertz and shown in thousands; an unknown rate of zero adds nothing.
    if (double rate = d.sampleRate(); rate > 0)
        name += format(", %.3f kHz", rate / 1000.0);
    return name;
}

}  // namespace

// Answers an empty text for an unknown code and leaves the fallback to the caller, since video
// tracks have one more source to try than the others.
std::string codecDisplayName(FourCC codec)
{
    auto it = codecNames().find(codec);
    return it == codecNames().end() ? std::string() : std::string(it->second);
}

// Depths above 32 are grayscale, with 32 added to the bits per pixel: 34 is 2 bits, so 4 grays,
// and 40 is 8 bits, so 256 grays. A depth not listed gives an empty text, and videoSummary then
// leaves that part out.
std::string depthWords(std::uint16_t depth)
{
    switch (depth) {
    case 1: return "Black & White";
    case 2: return "4 Colors";
    case 4: return "16 Colors";
    case 8: return "256 Colors";
    case 16: return "Thousands";
    case 24: return "Millions";
    case 32: return "Millions of Colors+";
    case 33: return "Black & White";
    case 34: return "4 Grays";
    case 36: return "16 Grays";
    case 40: return "256 Grays";
    default: return {};
    }
}

// Decided by the media type alone, without looking at the sample descriptions. Whatever is not
// Audible is answered by the switch below, so a new value of Characteristic would get the visual
// answer until it has a test of its own.
bool Track::hasCharacteristic(Characteristic c) const
{
    if (c == Characteristic::Audible)
        return mediaType_ == fourcc("soun");
    switch (mediaType_) {
    // Timecode, text, subtitles and captions count along with video, so a true answer does not
    // mean the track holds pictures.
    case fourcc("vide"): case fourcc("tmcd"): case fourcc("text"): case fourcc("sbtl"):
    case fourcc("subt"): case fourcc("clcp"): case fourcc("subp"):
        return true;
    default:
        return false;
    }
}

// Describes the track by its first sample description; further ones don't show in the text. A
// track with no description, or with an empty first one, gets an empty summary.
std::string Track::formatSummary() const
{
    if (descriptions_.empty() || descriptions_.front().empty())
        return {};
    const SampleDescription& d = descriptions_.front();
    switch (mediaType_) {
    case fourcc("vide"): return videoSummary(d);
    case fourcc("soun"): return soundSummary(d);
    // Timecode, text and caption tracks are named by media type, whatever codec their description
    // holds.
    case fourcc("tmcd"): return "Timecode";
    case fourcc("text"): case fourcc("sbtl"): case fourcc("subt"): return "Text";
    case fourcc("clcp"): return "Closed Caption";
    default: {
        // Reached by "subp" among others: the table's name if there is one, else the four
        // characters of the code, so an unfamiliar track still shows something.
        std::string name = codecDisplayName(d.codecType());
        return name.empty() ? fourccText(d.codecType()) : name;
    }
    }
}

}  // namespace movie
