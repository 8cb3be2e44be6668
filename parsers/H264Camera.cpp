// Which camera recorded an H.264 stream: from the file header, from the first key
// frame (probed with the reference decoder) and from the layout seen by the walk.
// The samples then get the sample description of a healthy movie of that camera.
#include "parsers/H264Parser.h"

#include "platform/foundation/RecordKeys.h"

#include <QHash>

namespace {

// Annex B SPS + PPS, ending with the start code of the frame that follows.
const QHash<QString, const char*>& profileBytes()
{
    // The number in a "Flip" or "Mobile" key is the loop index recognizeFirstFrame uses to build
    // the name, and it selects the reference there. Flip 14 leads to refGoPro1080, for instance,
    // so renumbering an entry changes the camera that is picked.
    static const QHash<QString, const char*> table{
        {QStringLiteral("GoPro"),
         "00000001274d00289a6602803cd808800001f4800075307430005b8e00019bfd"
         "dde5c686000b71c000337fbbbcb87c2211458000010000000128ee3c80000000"
         "01"},
        {QStringLiteral("Kodak"),
         "00000001274d00289a6280a00b76022000007d20001d4c1d0c002b8800030f79"
         "77971a1800571000061ef2ef2e1f088451e000010000000128ee3c8000000001"},
        {QStringLiteral("Canon"),
         "000000016742e029da014016e9b808083010010000000168ce3c8000000001"},
        {QStringLiteral("Samsung"),
         "000000016742001ea680b41264010000000168ce388000000001"},
        {QStringLiteral("Nikon"),
         "00000001274d401faa402802dc80010000000128ee02388000000001"},
        {QStringLiteral("Flip 0"),
         "00000001274d0028f402802dc8010000000128ee023a8000000001"},
        {QStringLiteral("Flip 1"),
         "00000001274d0028f402802dc8010000000128ee0f8a00000001"},
        {QStringLiteral("Flip 2"),
         "00000001274d0028f402802dc8010000000128ee1ea000000001"},
        {QStringLiteral("Flip 3"),
         "00000001274d0028f402802dc8010000000128ee04ea00000001"},
        {QStringLiteral("Flip 4"),
         "00000001274d0028f402802dc8010000000128ee07ea00000001"},
        {QStringLiteral("Flip 5"),
         "00000001274d0028f402802dc8010000000128ee3a8000000001"},
        {QStringLiteral("Flip 6"),
         "00000001274d0028f402802dc8010000000128ee13a800000001"},
        {QStringLiteral("Flip 7"),
         "00000001274d0028f402802dc8010000000128ee046a00000001"},
        {QStringLiteral("Flip 8"),
         "00000001274d0028f402802dc8010000000128ee0b8a00000001"},
        {QStringLiteral("Flip 9"),
         "00000001274d0028f402802dc8010000000128ee05ea00000001"},
        {QStringLiteral("Flip 10"),
         "00000001274d0028f402802dc8010000000128ee06ea00000001"},
        {QStringLiteral("Flip 11"),
         "00000001274d0028f402802dc8010000000128ee02b88000000001"},
        {QStringLiteral("Flip 12"),
         "00000001274d0028f402802dc8010000000128ee02d88000000001"},
        {QStringLiteral("Flip 13"),
         "00000001274d0028f402802dc8010000000128ee02588000000001"},
        {QStringLiteral("Flip 14"),
         "00000001274d00289a6280f0044fcb808800001f4800075307430005b8e00019"
         "bfd5de5c686000b71c000337fabbcb87c2211458010000000128ee3c80000000"
         "01"},
        {QStringLiteral("Flip 15"),
         "00000001274d00289a6280a00b76022000007d20001d4c1d0c002b8800030f79"
         "77971a1800571000061ef2ef2e1f088451e00000000128ee3c8000000001"},
        {QStringLiteral("Mobile 0"),
         "000000016742001fe900a00b72010000000168ce010f2000000001"},
        {QStringLiteral("Mobile 1"),
         "000000016742801ee901687a42000007d0000186a008010000000168ce3c8000"
         "000001"},
        {QStringLiteral("Mobile 2"),
         "000000016742e032da01e0089a6e02020c04010000000168ce3c8000000001"},
        {QStringLiteral("Mobile 3"),
         "000000016742e029da014016e9b808083010010000000168ce3c8000000001"},
        {QStringLiteral("Mobile 4"),
         "000000016742001f8d6805005ba6a0c020c040010000000168ce09e800000001"},
    };
    return table;
}

}  // namespace

// Answers the parameter sets behind a one-byte count, the form decodeWithProfiles takes apart
// again. That method drops the frame's four-byte length prefix and joins the rest straight onto
// the sets, which is why each entry must end with a start code. An unknown name gives an empty
// array, and its probe then answers -1.
QByteArray H264Parser::profile(const QString& name)
{
    const char* hex = profileBytes().value(name);
    if (!hex)
        return {};
    const QByteArray bytes = QByteArray::fromHex(hex);
    // The count has to fit in one byte, so an entry may hold at most 255 bytes.
    return char(bytes.size()) + bytes;
}

// ---------------------------------------------------------------- R1: file header

void H264Parser::recognizeFromHeader(WalkState& state)
{
    // A reference, so that what is learnt here reaches the walk: acceptFrame reads lengthMask and
    // aacTolerant from these same flags.
    Recognition& f = state.flags;
    const quint64 fileLen = state.fileLen;

    // The furthest probe reads eight bytes from 192224, so a file of this size holds them all.
    if (fileLen >= 192301) {
        // A length from 8193 to 0xFFFFF followed by the header 0x65 of an IDR slice counts as a
        // key frame at that address. The loop goes on after a match, so one file can add several
        // hints, each the distance from 32: 88232 gives "88200each".
        for (const quint64 a : {32, 88232, 176432, 184352, 192224}) {
            const qint32 v = qint32(word(a));
            if (v > 8192 && v < 0x100000 && (word(a + 4) >> 24) == 0x65) {
                myAnalyzer_->addHintToFindings(QStringLiteral("%1each").arg(a - 32), AudioBlockItemKey);
                f.canon = true;
            }
        }
    }

    // The tests for 'iso2', 'niko' and 'CAEP' further down read whatever this variable holds by
    // then. Normally that is the word at 20. If that word is 'ftyp', the loop below replaces it:
    // with 'niko' at 8 it stops at once and the Nikon test matches.
    quint32 w = word(20);
    if (w == movie::fourcc("ftyp")) {
        int read = 0;
        for (const quint64 at : {8, 12, 16, 20, 24, 28}) {
            w = word(at);
            ++read;
            if (w != movie::fourcc("ftyp"))
                break;
        }
        // The count alone does not prove six equal words, since it also reaches 6 when the last
        // word is the one that differs.
        if (read == 6 && w == movie::fourcc("ftyp")) {
            w = word(48);
            // The mask lets through the top bytes 00, 01, 20 and 21. The AAC check reads the file,
            // so it comes last.
            if (w != 0 && ((w >> 24) & 0xDE) == 0 && aacFollows(48, true))
                f.wirecast = f.aacTolerant = true;
        }
    }
    // Masking with 0xBF ignores one of the two reference bits, so both 0x25 and 0x65 pass as an
    // IDR slice header.
    if (w == movie::fourcc("iso2") && word(28) == movie::fourcc("mp41") && ((word(52) >> 24) & 0xBF) == 0x25)
        myAnalyzer_->addBrandToFindings(QStringLiteral("Procaster"));
    if (w == movie::fourcc("niko")) {
        f.nikon = true;
        myAnalyzer_->addBrandToFindings(QStringLiteral("Nikon"));
        // A description from the user's good file stays in place.
        if (!withHint_)
            chooseReference(state, QStringLiteral("refNikon1080"));
    }
    if (w == movie::fourcc("CAEP"))
        f.canon = true;
    if (f.canon) {
        // Must be set before the walk starts. It lets acceptFrame handle key frames of up to
        // 0xFFFFF bytes; longer ones go to the stricter acceptLargeFrame.
        f.lengthMask = 0xFFF00000;
        myAnalyzer_->addHintToFindings(QStringLiteral("Canon"), HiRankedGenericItemKey);
        // A first choice from the width being tried. recognizeFirstFrame chooses again once the
        // frame itself has been probed.
        chooseReference(state, state.right == 1280 ? QStringLiteral("refCanon720") : QStringLiteral("refCanon1080"));
    }
    if (word(32) == movie::fourcc("uuid"))
        f.uuid = f.aacTolerant = true;
    if (word(527) == movie::fourcc("avcC")) {
        // The word after 'avcC' holds the configuration version, profile, compatibility flags and
        // level. A value not listed here still gets the brand but leaves the description as it
        // was.
        switch (word(531)) {
        case 0x014D4028: chooseReference(state, QStringLiteral("refXACTI1080")); break;
        case 0x0142E01F: chooseReference(state, QStringLiteral("refXACTI720")); break;
        case 0x0142401E: chooseReference(state, QStringLiteral("refXACTI480")); break;
        default: break;
        }
        myAnalyzer_->addBrandToFindings(QStringLiteral("Sanyo XACTI"));
    }
    if (word(192) == movie::fourcc("Zi8 ")) {
        myAnalyzer_->addBrandToFindings(QStringLiteral("Kodak Z series"));
        myAnalyzer_->addHintToFindings(QStringLiteral("!Zi6"));
        return;
    }
    if (fileLen < 524289 || f.canon)
        return;

    quint64 back = 0;  // once 'mdat' sits 4 bytes early, every later position moves back too
    // Looks for an atom type four bytes into each 4096-byte block, behind the atom's size: 4,
    // 4100, 8196 and so on up to 520196. With back at 4 the same steps look at 4096, 8192 and so
    // on. An 'mdat' does not end the search, so a later one overwrites mdatPos.
    for (quint64 p0 = 4; p0 <= 524287; p0 += 4096) {
        if (word(p0 - back - 4) == movie::fourcc("mdat"))
            back = 4;
        const quint64 p = p0 - back;
        const quint32 type = word(p);
        if (type == movie::fourcc("mdat")) {
            // tokenPass uses this position modulo 4096 to name the brand: 4100 leaves 4, which
            // means ContourHD there.
            f.mdatPos = p;
            const quint32 a = word(p + 4);
            const quint32 b = word(p + 8);
            if (((a >> 24) & 0xF0) == 0x20) {
                f.samsung480 = true;
                myAnalyzer_->addBrandToFindings(QStringLiteral("Samsung"));
                chooseReference(state, QStringLiteral("refSamsung480"));
            }
            // The media data opens with a NAL unit of length 5 whose header 6 marks SEI.
            if (a == 5 && (b >> 24) == 6) {
                f.samsung720 = true;
                myAnalyzer_->addBrandToFindings(QStringLiteral("Samsung"));
                chooseReference(state, QStringLiteral("refSamsung720"));
            }
            if (a == 8 && (b >> 24) == 6)
                f.aiptekCandidate = true;
            // A two-byte access unit delimiter (header 9, any payload byte), followed by two zero
            // bytes, the upper half of a next length below 65536.
            if (a == 2 && (b & 0xFF00FFFF) == 0x09000000) {
                f.aiptekCandidate = true;
                // Media data with 0x25 at p + 26 and the top five bits of byte p + 23 clear stays
                // a mere Aiptek candidate.
                if ((word(p + 23) & 0xF80000FF) != 0x25) {
                    f.contour = true;
                    bool ok = false, goPro1080 = false;
                    const quint32 major = word(8);
                    if (major == movie::fourcc("qt  ")) {
                        // Taken as a unit length: the unit starts at p + 62, so p + s + 62 is the
                        // first byte after it. The limit keeps this jump below 1 MiB.
                        const quint32 s = word(p + 58);
                        if (s < 0x100000) {
                            const quint32 r = word(p + s + 62) >> 24;
                            if (r == 0 || r == 1) {
                                myAnalyzer_->addBrandToFindings(QStringLiteral("ContourHD"));
                                ok = true;
                            } else if (r == 0x20 || r == 0x21) {
                                // No brand is added yet: tokenPass decides between ContourHD,
                                // Kodak Z series and Drift after the walk.
                                f.contour2021 = true;
                                ok = true;
                            }
                        }
                    } else if (major == movie::fourcc("avc1")) {
                        f.goPro = true;
                        myAnalyzer_->addBrandToFindings(QStringLiteral("GoPro HERO"));
                        if (word(p + 38) == 0x824) {
                            chooseReference(state, QStringLiteral("refGoPro1080"));
                            goPro1080 = true;
                        }
                        ok = true;
                    }
                    if (!ok)
                        qInfo("ContourHD look-alike but fails to meet canon");
                    else if (!goPro1080)
                        chooseReference(state, QStringLiteral("refContourHD720"));
                }
            }
        } else if (type == movie::fourcc("moov")) {
            const quint32 model = word(p + 164);
            if (model == movie::fourcc("Zi6 ") || model == movie::fourcc("Zx1 ")) {
                myAnalyzer_->addBrandToFindings(QStringLiteral("Kodak Z series"));
                myAnalyzer_->addHintToFindings(model == movie::fourcc("Zi6 ") ? QStringLiteral("!Zi8")
                                                                              : QStringLiteral("!Zi6"));
            }
            // An 'mdat' that lies behind the 'moov' is not examined.
            break;
        }
    }
}

// ---------------------------------------------------------------- R2: first frame

namespace {
// The probe's answer for a frame that decodes whole at this size under a
// profile of its width: the index of the frame's last macroblock. A frame of
// another width fails or ends at some other macroblock.
constexpr int wholeFrame(int width, int height) { return (width / 16) * (height / 16) - 1; }
}  // namespace

// takeFrame calls this for the first key frame, before it adds the sample, so that sample already
// carries the description chosen here. The frame still has its length prefix, and the header is
// its NAL header byte. Each later choice replaces an earlier one, so the order of the steps
// matters.
void H264Parser::recognizeFirstFrame(WalkState& state, const QByteArray& frame, int header)
{
    const Recognition& f = state.flags;
    auto decode = [&](const QString& name) { return decodeWithProfile(profile(name), frame); };
    if (f.goPro) {
        const int r = decode(QStringLiteral("GoPro"));
        // The expected answers are 80 * 60 - 1 = 4799 for 960 lines and 80 * 45 - 1 = 3599 for
        // 720. A failed probe answers -1 and changes nothing.
        if (r == wholeFrame(1280, 960))
            chooseReference(state, QStringLiteral("refGoPro960"));
        else if (r == wholeFrame(1280, 720))
            chooseReference(state, QStringLiteral("refContourHD720"));
        else if (r >= 0)
            chooseReference(state, QStringLiteral("refGoPro1080"));
    }
    // An answer of 3599 keeps the refContourHD720 that the header step chose. Anything else, a
    // failed probe included, moves to 1080.
    if (f.contour2021 && decode(QStringLiteral("Kodak")) != wholeFrame(1280, 720))
        chooseReference(state, QStringLiteral("refKodak1080"));
    if (f.canon)
        chooseReference(state, decode(QStringLiteral("Canon")) == wholeFrame(1280, 720)
                                   ? QStringLiteral("refCanon720")
                                   : QStringLiteral("refCanon1080"));
    if (f.samsung480 && decode(QStringLiteral("Samsung")) != wholeFrame(720, 480))
        chooseReference(state, QStringLiteral("refSamsung576"));
    // Here a failed probe keeps the 1080 description, since 720 needs a whole frame as proof.
    if (f.nikon && !withHint_ && decode(QStringLiteral("Nikon")) == wholeFrame(1280, 720))
        chooseReference(state, QStringLiteral("refNikon720"));

    if (header == 0x25) {
        // Uses the macroblock estimate acceptFrame gathered from the slices. A size found here
        // sets sizeHint_, which makes scanTestAllSizes start over at that size.
        estimateFrameSize(state);
        const bool branded = f.contour2021 || f.contour || f.goPro || f.samsung480 || f.samsung720 || f.nikon;
        // The Flip and Mobile profiles are tried on frames of no recognised camera;
        // a description from the user's own good file is not traded for their guess.
        if (!branded && state.right == 1280 && !withHint_) {
            // The first profile to get past macroblock 500 wins and ends the loop, so the order of
            // the entries counts. Failures (-1) and decodes that break off early fall below that
            // limit.
            for (int i = 0; i < 16; ++i) {
                if (decode(QStringLiteral("Flip %1").arg(i)) <= 500)
                    continue;
                if (i == 5 && f.aiptekCandidate)
                    myAnalyzer_->addBrandToFindings(QStringLiteral("Aiptek"));
                chooseReference(state, i == 14   ? QStringLiteral("refGoPro1080")
                                       : i == 15 ? QStringLiteral("refContourHD720")
                                                 : QStringLiteral("refFlip%1").arg(i));
                if (f.uuid)
                    myAnalyzer_->addBrandToFindings(QStringLiteral("Flip"));
                break;
            }
        }
    }
    if (!f.canon && header == 0x65 && state.right == 1280 && !withHint_) {
        // Every profile is tried: their probes run side by side.
        QList<QByteArray> mobile;
        for (int i = 0; i < 5; ++i)
            mobile.append(profile(QStringLiteral("Mobile %1").arg(i)));
        const std::vector<int> reached = decodeWithProfiles(mobile, frame);
        // There is no break: if several profiles decode, the highest index decides the
        // description. An answer of 0 counts as a failure too.
        for (int i = 0; i < 5; ++i) {
            if (reached[size_t(i)] <= 0)
                continue;
            if (i == 2) {
                chooseReference(state, QStringLiteral("refCanon1080"));
            } else if (i == 3) {
                chooseReference(state, QStringLiteral("refCanon720"));
            } else if (i == 4) {
                // Keeps recognizeAfterScan from replacing this description with refiPhone3GS.
                state.flags.mobile4 = true;
                chooseReference(state, QStringLiteral("refH264Mobile4"));
            } else {
                myAnalyzer_->addBrandToFindings(QStringLiteral("Android"));
                chooseReference(state, QStringLiteral("refH264Mobile%1").arg(i));
            }
        }
    }
}

// ---------------------------------------------------------------- R3: after the walk

void H264Parser::recognizeAfterScan(WalkState& state)
{
    const quint64 fileLen = state.fileLen;
    // The average number of bytes per key frame over the scanned share of the file. With 1% of
    // 1,000,000,000 bytes and 19 frames it is 10,000,000 / 20 = 500,000. The added 1 also rules
    // out a division by zero.
    const quint64 spacing =
        quint64(double(percentage_ - startPercentage_) / 100.0 * double(fileLen) / double(state.frames + 1));
    if (word(8) == movie::fourcc("qt  ") && word(32) == movie::fourcc("mdat")) {
        const quint32 u = word(36);
        // The histogram still holds the headers of the frames the walk took. tokenPass clears it
        // for its own count, so this method has to run first.
        if (state.histogram[0x65] >= 1 && (u & 0xFF00FFFF) == 0x4007) {
            myAnalyzer_->addBrandToFindings(QStringLiteral("iPhone Video Recording"));
            if (!state.flags.mobile4)
                chooseReference(state, QStringLiteral("refiPhone3GS"));
        }
    }
    // The first test means three zero bytes at the end of the first 4096-byte block and 0x21 as
    // the first byte of the second.
    if (word(4093) == 0x21 && word(32768) == 0x0C) {
        const movie::SampleDescription booth = chooseReference(state, QStringLiteral("refPhotoBoothSL"));
        if (!booth.empty()) {
            wwidth_ = booth.width();
            hheight_ = booth.height();
            // The track takes the dimensions of the booth's pictures.
            if (state.media)
                state.media->setDimensions(booth.width(), booth.height());
        }
        myAnalyzer_->addBrandToFindings(QStringLiteral("Photo Booth"));
    } else {
        bool first = false, second = false;
        for (quint64 k = 1; k <= 15; ++k) {
            // Covers the last three bytes before a block boundary and the byte on it; the next
            // word continues from there.
            const quint32 a = word(4096 * k - 3);
            const quint32 b = word(4096 * k + 1);
            if (a == 0x21)
                first = true;
            // With the boundary byte zero, a NAL unit starts on the boundary: either length 12
            // with SEI header 6, or a length below 65536 with header 0x25. The two patterns may
            // turn up at different boundaries, but both are required.
            if (a == 0 && (b == 0xC06 || (b & 0xFF0000FF) == 0x25))
                second = true;
        }
        if (first && second) {
            chooseReference(state, QStringLiteral("refQuickTime"));
            myAnalyzer_->addBrandToFindings(QStringLiteral("QuickTime Video Recording"));
        }
    }
    // Key frames that lie this close together on average replace the 720-line description chosen
    // from the header.
    if (state.flags.contour && !state.flags.goPro && !state.flags.contour2021 && spacing <= 699999)
        chooseReference(state, QStringLiteral("refContourHD480"));
}
