// Writes the reference movies listed in ReferenceMovies.txt, from the donor clips
// that ffmpeg encoded (all-intra, one slice per picture, Annex B).
//
// A movie with the camera's own parameter sets gets the donor's pictures with
// their slice headers written anew for those sets: the slice data of an intra
// picture depends only on the frame size, the entropy coder and the slice QP,
// all of which are kept, so the pictures decode with the camera's sets exactly as
// they did with the donor's.
//
// usage: kestrova_reference_movies TABLE DONOR_FOLDER OUT_FOLDER
#include "platform/bitstream/H264Syntax.h"
#include "platform/movie/Movie.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace {

using h264::Bytes;

constexpr uint32_t kTimeScale = 2500;
constexpr uint32_t kFrameDuration = 100;  // 25 frames per second

// Keeps the first parameter set of each kind and the pictures in stream order, all without start
// codes.
struct Donor {
    Bytes sps, pps;
    std::vector<Bytes> pictures;  // IDR slices, one per picture
};

// One "movie" line of the table: name, donor, width, height, then optional hexadecimal bytes.
struct Entry {
    std::string name, donor;
    int width = 0, height = 0;
    Bytes parameterSets;  // Annex B; empty: the donor's own
};

// Returns false every time, so that a caller can report and leave in one statement.
bool fail(const std::string& what)
{
    std::fprintf(stderr, "kestrova_reference_movies: %s\n", what.c_str());
    return false;
}

Bytes readFile(const std::string& path)
{
    // A file that cannot be opened gives no bytes, which loadDonor then reports as missing sets.
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool hexBytes(const std::string& text, Bytes& out)
{
    // Blanks may stand anywhere: "0a ff" gives 10 and 255. An odd number of digits is refused, and
    // empty text succeeds with no bytes, which means the donor's own sets.
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    if (digits.size() % 2)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = digits.substr(i, 2);
        const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        // strtoul stops at the first character that is not a digit, so a leftover one shows a bad
        // pair.
        if (*end)
            return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

bool loadDonor(const std::string& path, Donor& d)
{
    const Bytes data = readFile(path);
    // Types 7 and 8 are the parameter sets, 5 an IDR slice. A type 1 slice is refused because
    // rewriteSlice reads and writes IDR headers; other units are dropped.
    for (Bytes& nal : h264::splitAnnexB(data.data(), data.size())) {
        const int type = h264::nalType(nal);
        if (type == 7 && d.sps.empty())
            d.sps = nal;
        else if (type == 8 && d.pps.empty())
            d.pps = nal;
        else if (type == 5)
            d.pictures.push_back(nal);
        else if (type == 1)
            return fail(path + ": the donor clip must be all-intra (IDR pictures)");
    }
    if (d.sps.empty() || d.pps.empty() || d.pictures.empty())
        return fail(path + ": no parameter sets or pictures");
    return true;
}

// Kept together because a slice header can only be read or written with both.
struct Sets {
    h264::Sps sps;
    h264::Pps pps;
};

std::optional<Sets> parseSets(const Bytes& sps, const Bytes& pps)
{
    auto s = h264::parseSps(sps);
    // Reading the picture set needs the sequence set it refers to, so that one is parsed first.
    auto p = s ? h264::parsePps(pps, *s) : std::nullopt;
    if (!s || !p)
        return std::nullopt;
    return Sets{*s, *p};
}

// The donor's IDR slice with its header written for the target sets; the
// picture is the index-th of the movie (IDR pictures in a row need distinct ids).
std::optional<Bytes> rewriteSlice(const Bytes& nal, const Sets& from, const Sets& to, uint32_t index)
{
    // Emulation prevention bytes must go before fields are read bit by bit. The result starts
    // after the NAL header byte, which toNal puts back from nal[0].
    const Bytes rbsp = h264::toRbsp(nal);
    h264::BitReader r(rbsp);
    const uint32_t firstMb = r.ue();
    const uint32_t sliceType = r.ue();
    r.ue();  // picture parameter set id
    // The value is dropped, but its width, set by the donor's sequence set, must be right or each
    // later field is misread.
    r.u(int(from.sps.log2MaxFrameNum));
    // Slice types 2 and 7 both mean intra. Frame-only coding also means that no field flag follows
    // here.
    if (!from.sps.frameMbsOnly || firstMb != 0 || sliceType % 5 != 2)
        return std::nullopt;  // donors are progressive, one intra slice per picture
    r.ue();  // idr_pic_id
    // Which picture order fields exist depends on the sets. Their values are dropped and written
    // as zero below.
    if (from.sps.pocType == 0) {
        r.u(int(from.sps.log2MaxPocLsb));
        if (from.pps.bottomFieldPicOrder)
            r.se();
    } else if (from.sps.pocType == 1 && !from.sps.deltaPicOrderAlwaysZero) {
        r.se();
        if (from.pps.bottomFieldPicOrder)
            r.se();
    }
    if (from.pps.redundantPicCount)
        r.ue();
    const uint32_t noOutputOfPrior = r.u(1);
    const uint32_t longTerm = r.u(1);
    // The header holds only a difference from the picture set's starting QP, so the real QP is
    // worked out here. With a start of 26 and a difference of -3 it is 23; for a target starting
    // at 30, -7 is written.
    const int32_t sliceQp = from.pps.picInitQp + r.se();
    // These defaults mean filtering on without offsets, which is what a donor without the control
    // fields implies. Value 1 turns the filter off, and then no offsets follow.
    uint32_t deblocking = 0;
    int32_t alpha = 0, beta = 0;
    if (from.pps.deblockingControl) {
        deblocking = r.ue();
        if (deblocking != 1) {
            alpha = r.se();
            beta = r.se();
        }
    }
    // Checked once after the last field, before anything read is used for writing.
    if (!r.ok())
        return std::nullopt;

    // Repeats the field order of the reading part, but with the target's widths and conditions.
    // The two halves have to be changed together.
    h264::BitWriter w;
    w.ue(0);
    w.ue(sliceType);
    w.ue(to.pps.id);
    w.u(int(to.sps.log2MaxFrameNum), 0);
    // Alternates 0, 1, 0, 1, so neighbouring pictures differ.
    w.ue(index % 2);
    if (to.sps.pocType == 0) {
        w.u(int(to.sps.log2MaxPocLsb), 0);
        if (to.pps.bottomFieldPicOrder)
            w.se(0);
    } else if (to.sps.pocType == 1 && !to.sps.deltaPicOrderAlwaysZero) {
        w.se(0);
        if (to.pps.bottomFieldPicOrder)
            w.se(0);
    }
    if (to.pps.redundantPicCount)
        w.ue(0);
    w.u(1, noOutputOfPrior);
    w.u(1, longTerm);
    w.se(sliceQp - to.pps.picInitQp);
    if (to.pps.deblockingControl) {
        w.ue(deblocking);
        if (deblocking != 1) {
            w.se(alpha);
            w.se(beta);
        }
    }

    if (from.pps.cabac) {
        // The arithmetic-coded data starts byte-aligned after one bits.
        while (!w.aligned())
            w.u(1, 1);
        Bytes out = w.take();
        // Skips the donor's own alignment bits: from position 37 the data starts at byte 5. Since
        // it starts on a byte boundary on both sides, whole bytes can be copied.
        const size_t at = (r.position() + 7) / 8;
        out.insert(out.end(), rbsp.begin() + std::ptrdiff_t(at), rbsp.end());
        return h264::toNal(nal[0], out);
    }
    // The variable-length data follows bit by bit, up to and with the stop bit.
    size_t end = rbsp.size() * 8;
    // Drops the zero bits behind the stop bit: a last byte of 0x50 loses four. The new header may
    // have another length, so the data can shift within its bytes and is copied bitwise.
    while (end > r.position() && !((rbsp[(end - 1) / 8] >> (7 - (end - 1) % 8)) & 1))
        --end;
    w.copyBits(r, end - r.position());
    return h264::toNal(nal[0], w.take());
}

Bytes avcC(const Bytes& sps, const Bytes& pps)
{
    // Bytes 1 to 3 of the sequence set are profile, compatibility and level. 0xff announces 4-byte
    // lengths, which must match the prefix writeMovie puts before each picture; 0xe1 announces one
    // sequence set.
    Bytes c{1, sps[1], sps[2], sps[3], 0xff, 0xe1, uint8_t(sps.size() >> 8), uint8_t(sps.size())};
    c.insert(c.end(), sps.begin(), sps.end());
    c.push_back(1);
    c.push_back(uint8_t(pps.size() >> 8));
    c.push_back(uint8_t(pps.size()));
    c.insert(c.end(), pps.begin(), pps.end());
    return movie::makeBox(movie::fourcc("avcC"), c);
}

bool writeMovie(const Entry& e, const Donor& donor, const std::string& path)
{
    // Without sets in the table, the donor's sets and pictures go into the movie unchanged.
    Bytes sps = donor.sps, pps = donor.pps;
    std::vector<Bytes> pictures = donor.pictures;
    if (!e.parameterSets.empty()) {
        // Cleared so that a table entry lacking one set fails to parse instead of being mixed with
        // the donor's.
        sps.clear();
        pps.clear();
        for (Bytes& nal : h264::splitAnnexB(e.parameterSets.data(), e.parameterSets.size())) {
            if (h264::nalType(nal) == 7)
                sps = nal;
            else if (h264::nalType(nal) == 8)
                pps = nal;
        }
        const auto from = parseSets(donor.sps, donor.pps);
        const auto to = parseSets(sps, pps);
        if (!from || !to)
            return fail(e.name + ": unreadable parameter sets");
        // The slice data is copied, not recoded, so whatever shapes it must agree: the size in
        // macroblocks, the entropy coder and the 8x8 transform, which adds a flag to macroblocks.
        // The target must be frame-only as no field flag is written.
        if (to->sps.widthMbs != from->sps.widthMbs || to->sps.heightMbs() != from->sps.heightMbs()
            || to->pps.cabac != from->pps.cabac || to->pps.transform8x8 != from->pps.transform8x8
            || !to->sps.frameMbsOnly)
            return fail(e.name + ": the donor " + e.donor + " does not fit these parameter sets");
        for (uint32_t i = 0; i < pictures.size(); ++i) {
            auto slice = rewriteSlice(donor.pictures[i], *from, *to, i);
            if (!slice)
                return fail(e.name + ": a donor slice cannot be rewritten");
            pictures[i] = *slice;
        }
    }

    movie::Error error;
    auto writer = movie::MovieWriter::create(path, &error);
    if (!writer)
        return fail(path + ": " + error.message);
    movie::TrackWriter* track = writer->newTrack(movie::fourcc("vide"), kTimeScale, e.width, e.height);
    const movie::SampleDescription description = movie::SampleDescription::video(
        movie::fourcc("avc1"), uint16_t(e.width), uint16_t(e.height), 24, "H.264", avcC(sps, pps));
    track->setSampleDescription(description);
    for (const Bytes& nal : pictures) {
        // Movie samples carry a big-endian length where Annex B has a start code: 70000 bytes give
        // 00 01 11 70.
        Bytes sample{uint8_t(nal.size() >> 24), uint8_t(nal.size() >> 16), uint8_t(nal.size() >> 8),
                     uint8_t(nal.size())};
        sample.insert(sample.end(), nal.begin(), nal.end());
        if (!track->addSample(sample.data(), sample.size(), kFrameDuration, nullptr, 1, true, &error))
            return fail(path + ": " + error.message);
    }
    // The media is inserted before the movie is finished, and finish() is not reached if that
    // fails.
    if (!track->insertMedia(0, 0, std::nullopt, 1.0, &error) || !writer->finish(&error))
        return fail(path + ": " + error.message);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s TABLE DONOR_FOLDER OUT_FOLDER\n", argv[0]);
        return 2;
    }
    std::ifstream table(argv[1]);
    std::map<std::string, Donor> donors;
    // Movies are collected and written only after the whole table was read, so a bad line stops
    // the run before the first one is written.
    std::vector<Entry> entries;
    for (std::string line; std::getline(table, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        // Lines starting with another word, and blank ones, are passed over. A donor's line must
        // come before the movies that use it.
        if (kind == "donor") {
            std::string name;
            in >> name;
            if (!loadDonor(std::string(argv[2]) + "/" + name + ".h264", donors[name]))
                return 1;
        } else if (kind == "movie") {
            Entry e;
            in >> e.name >> e.donor >> e.width >> e.height;
            std::string rest;
            std::getline(in, rest);
            // A line ending after the height leaves the stream failed but at its end, which is
            // allowed and gives no sets. A number that could not be read is zero or missing and is
            // caught by the size checks.
            if ((!in.eof() && !in) || e.width <= 0 || e.height <= 0 || !hexBytes(rest, e.parameterSets)
                || !donors.count(e.donor)) {
                fail("bad table line: " + line);
                return 1;
            }
            entries.push_back(e);
        }
    }
    // Each donor is known to exist from the check above. The first failure ends the run; movies
    // finished before it stay.
    for (const Entry& e : entries)
        if (!writeMovie(e, donors[e.donor], std::string(argv[3]) + "/" + e.name + ".mov"))
            return 1;
    return 0;
}
