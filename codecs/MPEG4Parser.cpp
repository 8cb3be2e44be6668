/*
 * Looks for MPEG-4 video by its VOP start codes and proves it with a picture. A scan takes a frame
 * size from the hint or the analyzer's list, builds a movie at that size from at most five intra
 * VOPs, and keeps the size only if the decoded preview passes the picture test. When no size is
 * left or no movie could be made, a chain of VOP start codes in the window can still prove the
 * media without a picture. mediaFound_ carries the result of one attempt to the next, so a movie
 * made at a wrong size still counts later.
 */
#include "codecs/MPEG4Parser.h"

#include "parsers/PreviewJudgement.h"
#include "platform/movie/Decoders.h"

#include <QColor>
#include <QtEndian>
#include <cstring>

namespace {

constexpr quint32 kVOPStartCode = 0x000001B6;
constexpr quint32 kShortest = 3000;
// Compared with the distance from one start code to the next, before the header bytes in front are
// added, so a sample can be up to kHeaderLookBack longer.
constexpr quint32 kLongest = 166999;
constexpr int kFrameLimit = 5;
constexpr int kHeaderLookBack = 200;
constexpr int kZeroProbe = 2000;

// A VOP a few seconds after the one before is still one (a recorder paused).
constexpr int kMostSeconds = 16;

// Phones' small pictures make small intra frames (a 176x144 one is a few hundred
// bytes): below VGA the shortest frame shrinks with the picture.
quint32 shortestFrame(int width, int height)
{
    // 176x144 has 25344 pixels and gives 198 bytes; 640x480 gives 2400; from 384000 pixels on the
    // limit stays at 3000. A size of no area gets the full limit.
    const qint64 area = qint64(width) * height;
    return area > 0 ? quint32(std::min<qint64>(kShortest, area / 128)) : kShortest;
}

}  // namespace

MPEG4Parser::MPEG4Parser(ParserHost* analyzer)
    : CodecParser(analyzer, settings())
{
}

const CodecSettings& MPEG4Parser::settings()
{
    static const CodecSettings s{4000000,
                                 0,
                                 0,
                                 0,
                                 QStringLiteral("Media: MPEG4 Video"),
                                 {},
                                 movie::fourcc("mp4v"),
                                 0,
                                 QStringLiteral("MPEG-4 repair engine - version 0.7")};
    return s;
}

// ---------------------------------------------------------------- VOP chain

bool MPEG4Parser::startsVOP(quint32 wordAfterStartCode)
{
    // After the shift the top bit is the first bit of the modulo time base. For 0x10000000 it is
    // 0, so the loop ends at once, and the next bit, the marker, is 1: a VOP.
    quint32 rest = wordAfterStartCode << 2;  // past the coding type
    for (int seconds = 0; rest & 0x80000000u; ++seconds) {
        // Sixteen one bits still pass and a seventeenth fails. This also ends the loop early on a
        // word of nothing but ones.
        if (seconds == kMostSeconds)
            return false;
        rest <<= 1;
    }
    return (rest << 1) & 0x80000000u;
}

// Searches for the last byte of the start code, then checks the three bytes before it. Starting at
// 3 and stopping four bytes short of the end keeps both the look back and the word read after it
// inside the data; fewer than 8 bytes give false.
bool MPEG4Parser::holdsVOPChain(const uchar* data, qsizetype length)
{
    qsizetype last = -1;
    int chained = 0;
    for (qsizetype p = 3; p + 4 < length; ++p) {
        const void* found = std::memchr(data + p, 0xB6, size_t(length - 4 - p));
        if (!found)
            break;
        p = static_cast<const uchar*>(found) - data;
        if (data[p - 1] != 0x01 || data[p - 2] != 0x00 || data[p - 3] != 0x00)
            continue;
        if (!startsVOP(qFromBigEndian<quint32>(data + p + 1)))
            continue;
        const qsizetype at = p - 3;
        // A gap that is too wide starts a new chain with this VOP as its first. Starts at 0,
        // 400000 and 1500000 count 1, 2, 1, because the last gap is 1100000. Candidates rejected
        // above leave the chain as it was.
        chained = last >= 0 && at - last <= kFarthestVOP ? chained + 1 : 1;
        if (chained >= kChainLength)
            return true;
        last = at;
    }
    return false;
}

QVariantMap MPEG4Parser::withoutPicture()
{
    // An earlier attempt already made a movie, so the window need not be read again.
    if (mediaFound_)
        return mediaFound(settings_.label);
    // The widest window a size gives this parser.
    adjustScanToLength(settings_.scanLength);
    const quint64 size = reader().size();
    const quint64 start = quint64(double(startPercentage_) / 100.0 * double(size));
    const quint64 end = std::min(size, quint64(double(percentage_) / 100.0 * double(size)));
    // Both ends are unsigned: without this test an empty window would wrap to a huge length.
    if (end <= start)
        return noMediaFound();
    QByteArray window(qsizetype(end - start), Qt::Uninitialized);
    readBufferInFile(brokenFileDescriptor(), start, window.data(), int(window.size()));
    if (!holdsVOPChain(reinterpret_cast<const uchar*>(window.constData()), window.size()))
        return noMediaFound();
    mediaFound_ = true;
    return mediaFound(settings_.label);
}

// ---------------------------------------------------------------- picture and header

int MPEG4Parser::contrast(const std::optional<QImage>& picture)
{
    if (!picture || picture->isNull())
        return 0;
    const int w = picture->width();
    const int h = picture->height();
    const int y1 = int(0.2 * h);
    const int y2 = int(0.8 * h);
    int total = 0;
    // The differences are added with their signs, so a column of +30 and one of -30 cancel out. A
    // total near 0 therefore does not prove that the rows are alike.
    for (const double column : {0.2, 0.8, 0.4, 0.6}) {
        const int x = int(column * w);
        const QColor top = picture->pixelColor(x, y1);
        const QColor bottom = picture->pixelColor(x, y2);
        total += top.red() + top.green() + top.blue() - (bottom.red() + bottom.green() + bottom.blue());
    }
    return total;
}

bool MPEG4Parser::goodPicture(const std::optional<QImage>& picture, const QSize& frame)
{
    // The threshold grows with the picture: 640x480 gives 12288 + 3600 = 15888.
    const qint64 threshold = qint64(0.04 * frame.width() * frame.height() + 3600);
    // The decoder takes its size from the stream's own header: a picture of another
    // size says that the size tried is not the recording's.
    if (!picture || picture->size() != frame)
        return false;
    // Rows at 20 % and 80 % alike say a failed decode only when the picture is flat:
    // a real one can match there by chance (a test pattern, a symmetric scene).
    const bool contrasted = std::abs(contrast(picture)) >= 20 || preview::greySpread(picture) >= preview::kFlatSpread;
    return contrasted && preview::showsRecordedPicture(picture, threshold);
}

QStringList MPEG4Parser::brandsFromHeader(const HeaderWords& v, const QSize& frame)
{
    using movie::fourcc;
    // The first test needs a first word of 0, 0x1C or 0x18 and the others need 0x20, so at most
    // one brand is returned.
    QStringList brands;
    if ((v.w0 == 0 && v.w20 == 0 && v.w8 == 0 && v.w32 == fourcc("mdat"))
        || (v.w0 == 0x1C && v.w20 == fourcc("3gp4") && v.w8 == fourcc("mp42"))
        || (v.w0 == 0x18 && v.w16 == fourcc("mp41") && v.w8 == fourcc("isom")))
        brands << QStringLiteral("Mobile MPEG4");
    const bool wide = v.w0 == 0x20 && v.w36 == fourcc("wide");
    if (frame == QSize(640, 480)) {
        // The shift leaves the top seven bits of the word at 48, so its first byte must be 0x20 or
        // 0x21. A 640x480 file that fails here is not tried for the brand below.
        if (wide && (v.w8 == fourcc("qt  ") || v.w8 == fourcc("ftyp")) && (qint32(v.w48) >> 25) == 0x10)
            brands << QStringLiteral("Photo Booth");
    } else if (wide && v.w8 == fourcc("ftyp") && ((qint32(v.w48) >> 24) & 0xDE) == 0) {
        // The mask ignores bits 0x20 and 0x01, so the first byte at 48 may be 0x00, 0x01, 0x20 or
        // 0x21.
        brands << QStringLiteral("Wirecast");
    }
    return brands;
}

// ---------------------------------------------------------------- size search

QVariantMap MPEG4Parser::scanTestAllSizes(float location, bool testAllSizes)
{
    // With testAllSizes the method calls itself until a picture passes, the list runs out or no
    // movie can be made; without it, one call tries one size. A valid hint replaces the list,
    // which is then not advanced.
    startPercentage_ = location;
    myAnalyzer_->reportProgress(myAnalyzer_->sizeProgress());
    withHint_ = validateHintFile(QStringLiteral("mp4v|DX50|XVID"));
    QSize size(wwidth_, hheight_);
    if (!withHint_) {
        const QSizeF candidate = myAnalyzer_->nextFrameSize();
        // The list is exhausted: media only if an earlier attempt of this scan made a movie.
        if (candidate.width() <= 0)
            return withoutPicture();
        size = candidate.toSize();
    }
    // The window is 15 bytes per pixel, at most 4000000: 176x144 scans 380160 bytes, while 640x480
    // would need 4608000 and gets the maximum.
    adjustScanToLength(int(std::min(15.0f * float(size.width()) * float(size.height()), 4000000.0f)));
    // The rectangle takes the height before the width.
    const QString movie = createMovieWithFrame(FrameRect{0, 0, qint16(size.height()), qint16(size.width())});
    if (movie.isEmpty())
        return withoutPicture();
    if (!movie::isPerianActive())
        myAnalyzer_->addFinding(QStringLiteral("Perian codec missing!"),
                                myAnalyzer_->buildPageWithRecipe(QStringLiteral("PerianMissing")), 4);
    // Set before the picture is judged: if each later size fails too, withoutPicture() still
    // answers that there is media.
    mediaFound_ = true;
    std::optional<QImage> picture = myAnalyzer_->getPreviewSafely(movie);
    if (!goodPicture(picture, size)) {
        // A hint offers one size only, so another round would repeat it; the answer is an empty
        // map.
        if (withHint_)
            return {};
        if (testAllSizes)
            return scanTestAllSizes(location, true);
        return mediaFound(settings_.label);
    }
    // The picture can be used without a test here, as goodPicture() rejects a missing one.
    if (withHint_)
        picture->setText(QStringLiteral("Name"), QStringLiteral("withHint"));
    HeaderWords words;
    for (auto [at, field] : {std::pair{0, &words.w0}, {8, &words.w8}, {16, &words.w16}, {20, &words.w20},
                             {32, &words.w32}, {36, &words.w36}, {48, &words.w48}})
        *field = word(quint64(at));
    for (const QString& brand : brandsFromHeader(words, size))
        myAnalyzer_->addBrandToFindings(brand);
    return mediaFoundWithPreview(settings_.label, picture);
}

// ---------------------------------------------------------------- sample adder

void MPEG4Parser::chooseDescription(movie::SampleDescription& description)
{
    // When vImageDesc_ is empty the description passed in stays as it is.
    if (!vImageDesc_.isEmpty())
        description = movie::SampleDescription(std::vector<std::uint8_t>(vImageDesc_.begin(), vImageDesc_.end()));
}

void MPEG4Parser::addFrames(SampleRun& run)
{
    // A window that opens on zeros or ones (a wiped head, padding) holds no frames.
    uchar head[kZeroProbe];
    readBufferInFile(run.fd, run.start, head, kZeroProbe);
    // More than 200 such bytes among the first 2000 reject the whole window.
    if (std::count_if(std::begin(head), std::end(head), [](uchar b) { return b == 0x00 || b == 0xFF; })
        > kZeroProbe / 10)
        return;

    const quint32 shortest = shortestFrame(run.description.width(), run.description.height());
    quint64& position = run.position;
    bool primed = false;
    while (!refreshProgress(run) && position + 4 < run.end && run.count < kFrameLimit) {
        quint64 frameStart = position;
        // Together with the step in the loop below, the search goes on two bytes after the last
        // start code. None can begin one byte after it, since the bytes there are 00 01 B6.
        ++position;
        quint32 w = 0;
        do {
            ++position;
            if (position + 11 >= run.end) {
                // The VOP still open at the window's end has no following start code to give its
                // length. Clearing primed makes the test below drop it.
                primed = false;
                break;
            }
            w = word(position);
        } while (w != kVOPStartCode);
        // The first start code found only marks where a frame begins; the bytes before it are not
        // a frame.
        if (!primed) {
            primed = true;
            continue;
        }
        quint64 length = position - frameStart;
        if (length > kLongest)
            continue;
        if (length < shortest) {
            trace("Reliquat at Addr %lld -- Length %d\n", qint64(frameStart), int(length));
            continue;
        }
        // frameStart is at the start code itself, so the VOP's own header begins four bytes on.
        if (!isIntraVOP(word(frameStart + 4)))
            continue;
        // The earliest header start code within reach before the VOP begins the sample.
        quint64 k = std::min<quint64>(kHeaderLookBack, frameStart);
        // k counts down from the farthest offset, so the first match is the earliest header. If
        // none matches, k ends at 0 and the sample begins at the VOP. The bound by frameStart
        // keeps the offset from wrapping near the start of the file.
        while (k > 0 && !isHeaderStartCode(word(frameStart - k)))
            --k;
        frameStart -= k;
        length += k;
        trace("Video at Addr %lld -- Length %d\n", qint64(frameStart), int(length));
        run.description = withFrame(run.description, run.description.width(), run.description.height(),
                                    quint32(length));
        addFrame(run, frameStart, quint32(length));
    }
}
