/*
 * Tests the recognition of DV and DVCPRO streams, from single header words up to whole scans with
 * a preview. The recordings tests encode short clips with ffmpeg into a folder shared by the
 * suite, change or join their bytes in memory, write the result to a folder of their own and run a
 * parser over it. analyze() must come before the parser is made, because it replaces the host that
 * the parser works with. Results are read from the returned map, from the host's events, from the
 * positions given to walk's callback or from the preview movie on disk.
 */
#include "parsers/DVCProHDParser.h"
#include "parsers/DVParser.h"
#include "platform/movie/Movie.h"
#include "table/BuiltInParsers.h"
#include "tests/common/MediaFixtures.h"
#include "tests/common/ParserTestHost.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>


namespace {

// Length of a 625-line DV frame: 12 sequences of 12000 bytes.
constexpr int kPAL = 144000;

// Packs the first four characters with the first one in the highest byte, so "dv5n" becomes
// 0x6476356E. The text must have at least four characters, as the loop doesn't look for its end.
movie::FourCC code4(const char* text)
{
    movie::FourCC c = 0;
    for (int k = 0; k < 4; ++k)
        c = (c << 8) | std::uint8_t(text[k]);
    return c;
}

// ---------------------------------------------------------------- bit-level rules

TEST(DVBits, AFrameStartsWithItsHeaderBlockAndIsConfirmedByALaterSequence)
{
    // w0 and w1 are the first eight bytes of a header block, read with the first byte highest. The
    // upper half of w0's second byte is the sequence number, so 0x1F17 belongs to sequence 1 and
    // can't open a frame.
    const struct {
        quint32 w0, w1;
        bool starts;
    } starts[] = {
        {0x1F0700BF, 0xF8787878, true},   // PAL, as recorded
        {0x1F07003F, 0x68787878, true},   // NTSC; byte 4 is not looked at
        {0x1F070000, 0x00787878, true},
        {0x1F0700BF, 0xF9797979, true},   // DVCPRO25: application ID 1 (DVCPRO50 is told by its source pack)
        {0x1F1700BF, 0xF8787878, false},  // a later sequence
        {0x1F0701BF, 0xF8787878, false},  // a later block
        {0x1E0700BF, 0xF8787878, false},
        {0x1F0700BF, 0xF8787879, false},
    };
    for (const auto& c : starts)
        EXPECT_EQ(DVParser::startsFrame(c.w0, c.w1), c.starts) << std::hex << c.w0 << " " << c.w1;

    // The second header comes from near the frame's end. PAL wants sequence 11, the B in 0x1FB7,
    // the last of its twelve. NTSC takes any sequence number, so there the first header must
    // settle the line system: the 0x80 in the low byte of 0x1F0700BF marks 625 lines and refuses
    // the frame.
    const struct {
        const DVParser::Format* format;
        quint32 w0, second;
        bool passes;
    } seconds[] = {
        {&DVPALParser::kFormat, 0x1F0700BF, 0x1FB700BF, true},
        {&DVPALParser::kFormat, 0x1F0700BF, 0x1FB70000, true},
        {&DVPALParser::kFormat, 0x1F0700BF, 0x1F9700BF, false},  // NTSC's tenth sequence
        {&DVPALParser::kFormat, 0x1F0700BF, 0x1FB701BF, false},
        {&DVNTSCParser::kFormat, 0x1F07003F, 0x1F97003F, true},
        {&DVNTSCParser::kFormat, 0x1F07003F, 0x1F07003F, true},   // any sequence number
        {&DVNTSCParser::kFormat, 0x1F07003F, 0x1FF70000, true},
        {&DVNTSCParser::kFormat, 0x1F07003F, 0x1F97013F, false},
        {&DVNTSCParser::kFormat, 0x1F07003F, 0x1F96003F, false},
        // A 625-line frame's tenth sequence passes the test itself: its DSF bit decides.
        {&DVNTSCParser::kFormat, 0x1F0700BF, 0x1F9700BF, false},
    };
    for (const auto& c : seconds)
        EXPECT_EQ(DVParser::secondHeaderPasses(*c.format, c.w0, c.second), c.passes)
            << c.format->label.toStdString() << " " << std::hex << c.second;
}

// The flavour follows from a sum: the low five bits of the signal type byte plus 1 if the header
// has the 50 Hz flag 0x80. For 0xE4 with 0x1F0700BF that is 4 + 1 = 5, "dv5p"; for 0xD8 with
// 0x1F07003F it is 24 + 0, "dvhp". Sums without a flavour, such as 22, 23 or 32, give 0.
TEST(DVBits, DVCProFlavourTable)
{
    const struct {
        quint8 stypeByte;
        quint32 header;
        const char* code;  // null: no flavour
    } cases[] = {
        {0xC4, 0x1F07003F, "dv5n"}, {0xE4, 0x1F0700BF, "dv5p"}, {0xD4, 0x1F07003F, "dvh6"},
        {0xF4, 0x1F0700BF, "dvh5"}, {0xD8, 0x1F07003F, "dvhp"}, {0xF8, 0x1F0700BF, "dvhq"},
        {0x04, 0x1F070000, "dv5n"},  // only the low five bits count
        {0x15, 0x1F07003F, "dvh5"},  // 21 without the 50 Hz flag
        {0x16, 0x1F07003F, nullptr}, {0x16, 0x1F0700BF, nullptr},  // 22 and 23
        {0xC0, 0x1F07003F, nullptr}, {0xE0, 0x1F0700BF, nullptr},  // DV25: 0 and 1
        {0x1F, 0x1F0700BF, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DVCProHDParser::flavourFor(c.stypeByte, c.header), c.code ? code4(c.code) : 0u)
            << std::hex << int(c.stypeByte) << " " << c.header;

    // The frame lengths are whole numbers of 12000-byte sequences, from 20 for 240000 to 48 for
    // 576000. createdAs differs from the flavour's own code in two rows only: dvhq is created as
    // dvhp, and dvh5 as dvh6.
    const struct {
        const char* code;
        int width, height, length;
        const char* name;
        const char* createdAs;
    } flavours[] = {
        {"dvhp", 1280, 720, 240000, "DVCPRO HD 720p60", "dvhp"},
        {"dvhq", 960, 720, 288000, "DVCPRO HD 720p50", "dvhp"},
        {"dvh6", 1920, 1080, 480000, "DVCPRO HD 1080i60", "dvh6"},
        {"dvh5", 1920, 1080, 576000, "DVCPRO HD 1080i50", "dvh6"},
        {"dv5n", 720, 480, 240000, "DVCPRO50 NTSC", "dv5n"},
        {"dv5p", 720, 576, 288000, "DVCPRO50 PAL", "dv5p"},
    };
    for (const auto& f : flavours) {
        const DVCProHDParser::Flavour* got = DVCProHDParser::flavourOf(code4(f.code));
        // flavourOf returns null for a code it doesn't know, so this has to stop the test before
        // the pointer is used.
        ASSERT_NE(got, nullptr) << f.code;
        EXPECT_EQ(QSize(got->width, got->height), QSize(f.width, f.height)) << f.code;
        EXPECT_EQ(got->frameLength, f.length) << f.code;
        EXPECT_STREQ(got->name, f.name);
        EXPECT_EQ(got->createdAs, code4(f.createdAs)) << f.code;
    }
    // Code 0, when no flavour is known yet, gives the entry of dvhp itself, the same pointer. An
    // unknown code gets no such default, so a caller has to expect null.
    EXPECT_EQ(DVCProHDParser::flavourOf(0), DVCProHDParser::flavourOf(movie::fourcc("dvhp")));
    EXPECT_EQ(DVCProHDParser::flavourOf(movie::fourcc("dvc ")), nullptr);
}

TEST(DVBits, DVCProFillerAndLastSequenceHeader)
{
    // The top bit of a byte doesn't count here, so 0xF9 passes like 0x79, but one other bit off in
    // a single byte is enough to refuse the word.
    const struct {
        quint32 w;
        bool filler;
    } fillers[] = {{0x79797979, true}, {0xF9797979, true}, {0xF9F9F9F9, true}, {0x78787878, false},
                   {0xF8787878, false}, {0x7979797A, false}, {0, false}};
    for (const auto& c : fillers)
        EXPECT_EQ(DVCProHDParser::isFiller(c.w), c.filler) << std::hex << c.w;

    // The second byte, with the sequence number, is left open: 0x9F, 0xBB and 0x00 all pass. The
    // first byte must be 0x1F, the third 0, and the last 0x3F with or without the 50 Hz flag.
    const struct {
        quint32 w;
        bool passes;
    } lasts[] = {{0x1F9F003F, true}, {0x1FBB00BF, true}, {0x1F00003F, true}, {0x1F9F013F, false},
                 {0x1E9F003F, false}, {0x1F9F003E, false}};
    for (const auto& c : lasts)
        EXPECT_EQ(DVCProHDParser::lastSequenceHeaderPasses(c.w), c.passes) << std::hex << c.w;
}

TEST(DVBits, RegisteredWithTheirSampleSizes)
{
    parserRegistry::addBuiltIns();
    // The sizes are 10 MiB for both DV parsers, 50 MiB for DVCPRO with its longer frames, and 5
    // MiB for sound alone.
    const struct {
        const char* name;
        int optimalChunkSize;
    } cases[] = {{"DVPAL", 10485760}, {"DVNTSC", 10485760}, {"DVCProHD", 52428800}, {"AudioOnly", 5242880}};
    for (const auto& c : cases) {
        const auto entry = parserRegistry::find(QLatin1String(c.name));
        ASSERT_TRUE(entry.has_value()) << c.name;
        EXPECT_EQ(entry->optimalChunkSize, c.optimalChunkSize) << c.name;
    }
}

// ---------------------------------------------------------------- recordings

// Small camcorder-like clips, encoded once for the whole suite.
class DVRecordings : public ::testing::Test {
protected:
    // Encoding is the slow part, so the folder lives as long as the suite; deleting the object
    // afterwards removes the clips as well.
    static void SetUpTestSuite() { store_ = new QTemporaryDir; }
    static void TearDownTestSuite()
    {
        delete store_;
        store_ = nullptr;
    }

    // DV by ffmpeg's encoder: grain over a moving pattern, with the camera's sound in
    // the frames or none.
    static QByteArray dv(const QString& size, const QString& rate, const QString& pixFmt, int frames, bool sound)
    {
        // Every parameter goes into the name, since the name alone decides whether a clip is
        // reused. The slash of a rate such as 30000/1001 is replaced because it would otherwise
        // read as a folder.
        const QString name = QStringLiteral("%1-%2-%3-%4-%5.dv")
                                 .arg(size, QString(rate).replace(QLatin1Char('/'), QLatin1Char('_')), pixFmt)
                                 .arg(frames)
                                 .arg(sound);
        const QString path = QDir(store_->path()).filePath(name);
        if (!QFile::exists(path)) {
            QStringList args{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                             QStringLiteral("testsrc2=size=%1:rate=%2").arg(size, rate)};
            // These options follow the last input, so ffmpeg applies them to the output. Without
            // them there is no sound input, and the frames are written with no sound of their own.
            if (sound)
                args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
                     << QStringLiteral("sine=frequency=440:sample_rate=48000") << QStringLiteral("-c:a")
                     << QStringLiteral("pcm_s16le") << QStringLiteral("-ac") << QStringLiteral("2");
            // A duration rather than a frame count: the muxer wants the sound of every frame.
            const QStringList ratio = rate.split(QLatin1Char('/'));
            // The rate is either a fraction or a plain number, which is divided by 1. Six frames
            // at 25 give 0.240000 seconds, and five at 30000/1001 give 0.166833.
            const double fps = ratio.value(0).toDouble() / (ratio.size() > 1 ? ratio[1].toDouble() : 1.0);
            args << QStringLiteral("-t") << QString::number(frames / fps, 'f', 6) << QStringLiteral("-vf")
                 << QStringLiteral("noise=alls=16:allf=t") << QStringLiteral("-pix_fmt") << pixFmt
                 << QStringLiteral("-c:v") << QStringLiteral("dvvideo") << QStringLiteral("-f") << QStringLiteral("dv")
                 << path;
            EXPECT_TRUE(fixtures::ffmpeg(args)) << name.toStdString();
        }
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static QByteArray pal(int frames = 6, bool sound = true)
    {
        return dv(QStringLiteral("720x576"), QStringLiteral("25"), QStringLiteral("yuv420p"), frames, sound);
    }
    // ffmpeg marks 525-line DV as the professional variant; camcorders write 0 as
    // the track application ID of every sequence's header block.
    static QByteArray ntsc(int frames = 6)
    {
        QByteArray d = dv(QStringLiteral("720x480"), QStringLiteral("30000/1001"), QStringLiteral("yuv411p"), frames, true);
        // Each 12000-byte sequence opens with a header block. Clearing the low three bits of its
        // bytes 4 to 7 turns 0x79 into 0x78 and leaves the upper bits, the transmitting flags
        // among them, as they were. The bound keeps the eight bytes inside the data if the last
        // sequence is cut.
        for (qsizetype p = 0; p + 8 <= d.size(); p += 12000)
            for (int k = 4; k < 8; ++k)
                d[p + k] = char(uchar(d[p + k]) & 0xF8);
        return d;
    }
    // 4:2:2 colour sets these clips apart from the 4:2:0 and 4:1:1 of plain DV; the picture size
    // and rate then settle which flavour the encoder writes.
    static QByteArray dvcpro(const char* size, const char* rate, int frames = 5, bool sound = false)
    {
        return dv(QLatin1String(size), QLatin1String(rate), QStringLiteral("yuv422p"), frames, sound);
    }
    // A foreign input for the claims. Its PCM track matters for the AudioOnly parser, which must
    // not take a movie with sound for sound alone.
    static QByteArray h264()
    {
        const QString path = QDir(store_->path()).filePath(QStringLiteral("h264.mov"));
        if (!QFile::exists(path)) {
            EXPECT_TRUE(fixtures::ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                          QStringLiteral("testsrc2=size=720x576:rate=25"), QStringLiteral("-f"),
                                          QStringLiteral("lavfi"), QStringLiteral("-i"),
                                          QStringLiteral("sine=sample_rate=48000"), QStringLiteral("-t"),
                                          QStringLiteral("3"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                                          QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), path}));
        }
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // A clip of another codec family, for the claims: ProRes 422 in QuickTime, Motion
    // JPEG in AVI, both with PCM sound.
    static QByteArray otherCodec(const QString& name, const QStringList& codec)
    {
        // Only the name is the key here, so another set of codec options needs another name, or
        // the clip encoded earlier comes back.
        const QString path = QDir(store_->path()).filePath(name);
        if (!QFile::exists(path)) {
            EXPECT_TRUE(fixtures::ffmpeg(QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                     QStringLiteral("testsrc2=size=720x576:rate=25"),
                                                     QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                                     QStringLiteral("sine=sample_rate=48000"), QStringLiteral("-t"),
                                                     QStringLiteral("1"), QStringLiteral("-c:a"),
                                                     QStringLiteral("pcm_s16le")} +
                                         codec + QStringList{path}));
        }
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Seeded, so a failure can be repeated with the same bytes; another seed gives other noise. Up
    // to three bytes at the end stay zero if n is no multiple of 4.
    static QByteArray randomBytes(qsizetype n, quint32 seed = 5)
    {
        QByteArray b(n, '\0');
        QRandomGenerator rng(seed);
        rng.fillRange(reinterpret_cast<quint32*>(b.data()), n / 4);
        return b;
    }
    // One repetition more than the division gives ensures at least n bytes, which are then cut to
    // exactly n.
    static QByteArray text(qsizetype n)
    {
        const QByteArray line("Kestrova reads raw bytes, frame by frame. ");
        return line.repeated(int(n / line.size()) + 1).left(n);
    }

    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString p = dir_.filePath(name);
        EXPECT_TRUE(writeTestFile(p, bytes));
        return p;
    }
    // Starts a fresh host with an empty record of events. The previous host is destroyed here, so
    // a parser made on it may not be used after this call.
    void analyze(const QString& damaged)
    {
        host_ = std::make_unique<parsertest::Host>();
        host_->brokenPath = damaged;
        host_->folder = repair_.path();
    }
    QStringList events() { return host_->events; }
    // The path where the scan leaves its preview movie, in the folder that analyze() gave the
    // host. It is only worth opening after a scan.
    QString previewMovie() { return repair_.filePath(QStringLiteral("RepairedVideo.mov")); }

    static QTemporaryDir* store_;
    QTemporaryDir dir_, repair_;
    std::unique_ptr<parsertest::Host> host_;
};

QTemporaryDir* DVRecordings::store_ = nullptr;

QString labelOf(const QVariantMap& r)
{
    return r.value(ParsedStatus).toInt() >= 1 ? r.value(ParsedDescription).toString() : QString();
}

// Registration runs on each call, so it has to bear repetition. The host is a plain pointer and
// must outlive the parser returned.
std::unique_ptr<VideoParser> make(const QString& name, ParserHost* host)
{
    parserRegistry::addBuiltIns();
    return parserRegistry::create(name, host);
}

// ---------------------------------------------------------------- what each parser claims

TEST_F(DVRecordings, EachParserClaimsItsOwnStreamAndNoOther)
{
    const QByteArray zeros(1 << 20, '\0');
    const struct {
        const char* what;
        QByteArray bytes;
    } inputs[] = {
        {"pal", pal()},
        {"ntsc", ntsc()},
        {"dvcpro50-pal", dvcpro("720x576", "25")},
        {"dvcpro50-ntsc", dvcpro("720x480", "30000/1001")},
        {"dvcprohd-1080i50", dvcpro("1440x1080", "25")},
        {"dvcprohd-720p60", dvcpro("960x720", "60000/1001")},
        {"h264", h264()},
        {"prores", otherCodec(QStringLiteral("prores.mov"), {QStringLiteral("-c:v"), QStringLiteral("prores_ks")})},
        {"mjpeg", otherCodec(QStringLiteral("mjpeg.avi"), {QStringLiteral("-c:v"), QStringLiteral("mjpeg"),
                                                          QStringLiteral("-pix_fmt"), QStringLiteral("yuvj420p")})},
        {"random", randomBytes(1 << 20)},
        {"zeros", zeros},
        {"text", text(1 << 20)},
    };
    // parser, input, label (empty: claims nothing)
    const struct {
        const char* parser;
        const char* input;
        const char* label;
    } cases[] = {
        {"DVPAL", "pal", "Media: DV PAL"},
        {"DVPAL", "ntsc", ""},
        {"DVPAL", "dvcpro50-pal", ""},
        {"DVPAL", "dvcpro50-ntsc", ""},
        {"DVPAL", "dvcprohd-1080i50", ""},
        {"DVNTSC", "ntsc", "Media: DV NTSC"},
        {"DVNTSC", "pal", ""},
        {"DVNTSC", "dvcpro50-ntsc", ""},
        {"DVNTSC", "dvcpro50-pal", ""},
        {"DVNTSC", "dvcprohd-720p60", ""},
        {"DVCProHD", "dvcpro50-pal", "Media: DVCPRO50 PAL"},
        {"DVCProHD", "dvcpro50-ntsc", "Media: DVCPRO50 NTSC"},
        {"DVCProHD", "dvcprohd-1080i50", "Media: DVCPRO HD 1080i50"},
        {"DVCProHD", "dvcprohd-720p60", "Media: DVCPRO HD 720p60"},
        {"DVCProHD", "pal", ""},
        {"DVCProHD", "ntsc", ""},
        {"AudioOnly", "pal", ""},
        {"AudioOnly", "dvcprohd-1080i50", ""},
    };
    // Inputs that are no DV and no lone sound. Crossed with the four parsers below they add 24
    // rows that expect an empty label, on top of the pairs written out above.
    const char* foreign[] = {"h264", "prores", "mjpeg", "random", "zeros", "text"};
    std::vector<std::tuple<const char*, const char*, const char*>> all;
    for (const auto& c : cases)
        all.emplace_back(c.parser, c.input, c.label);
    for (const char* parser : {"DVPAL", "DVNTSC", "DVCProHD", "AudioOnly"})
        for (const char* input : foreign)
            all.emplace_back(parser, input, "");

    for (const auto& [parser, input, label] : all) {
        const char* const wanted = input;  // a structured binding cannot be captured everywhere
        const auto in = std::find_if(std::begin(inputs), std::end(inputs),
                                     [wanted](const auto& i) { return qstrcmp(i.what, wanted) == 0; });
        // Stops at an input name that isn't in the list, before the iterator is used.
        ASSERT_NE(in, std::end(inputs));
        analyze(file(QLatin1String(input) + QStringLiteral(".bin"), in->bytes));
        const QVariantMap r = make(QLatin1String(parser), host_.get())->scanTestAllSizes(0, true);
        EXPECT_EQ(labelOf(r), QLatin1String(label)) << parser << " over " << input;
    }
}

// ---------------------------------------------------------------- DV walk and scan

TEST_F(DVRecordings, PreviewsShowTheRecordedPictureAtTheFormatsSize)
{
    // The size reported is the format's, not always the encoded one: the 1440x1080 clip must come
    // back as 1920x1080, the size in the flavour table for dvh5, while 960x720 at 50 Hz stays as
    // it is.
    const struct {
        const char* parser;
        QByteArray bytes;
        QSizeF size;
    } cases[] = {
        {"DVPAL", pal(), {720, 576}},
        {"DVNTSC", ntsc(), {720, 480}},
        {"DVCProHD", dvcpro("1440x1080", "25"), {1920, 1080}},
        {"DVCProHD", dvcpro("960x720", "50"), {960, 720}},
        {"DVCProHD", dvcpro("720x480", "30000/1001"), {720, 480}},
    };
    for (const auto& c : cases) {
        analyze(file(QStringLiteral("clip.dv"), c.bytes));
        const QVariantMap r = make(QLatin1String(c.parser), host_.get())->scanTestAllSizes(0, true);
        EXPECT_EQ(r.value(ParsedStatus).toInt(), int(MediaWithPreview)) << c.parser;
        EXPECT_EQ(r.value(ParsedSize).toSizeF(), c.size) << c.parser;
        const QImage picture = r.value(ParsedImage).value<QImage>();
        // The status alone would also accept a flat picture. The spread of its greys shows that
        // the test pattern was really decoded.
        EXPECT_GT(greySpread(picture), 10) << c.parser << " " << labelOf(r).toStdString();
    }
}

// Each location reads its own window: DV only in the second half of a file is
// found there only, and DV only at the start is not found further on.
TEST_F(DVRecordings, EachLocationScansItsOwnWindow)
{
    // Eight frames of 144000 bytes, six times over, make 6912000 bytes. The noise has the same
    // length, so in both orders the border lies at half of the file.
    const QByteArray dvPart = pal(8).repeated(6);  // 6.9 MB
    const QByteArray junk = randomBytes(dvPart.size(), 9);
    const struct {
        const char* name;
        QByteArray bytes;
        float location;
        bool found;
    } cases[] = {
        {"second-half", junk + dvPart, 0, false},   {"second-half", junk + dvPart, 12.5f, false},
        {"second-half", junk + dvPart, 50, true},   {"second-half", junk + dvPart, 75, true},
        {"second-half", junk + dvPart, 100, true},  {"first-half", dvPart + junk, 0, true},
        {"first-half", dvPart + junk, 25, true},    {"first-half", dvPart + junk, 62.5f, false},
        {"first-half", dvPart + junk, 100, false},
    };
    for (const auto& c : cases) {
        analyze(file(QLatin1String(c.name) + QStringLiteral(".dv"), c.bytes));
        DVPALParser parser(host_.get());
        const QVariantMap r = parser.scanTestAllSizes(c.location, true);
        EXPECT_EQ(r.value(ParsedStatus).toInt() >= 1, c.found) << c.name << " at " << c.location;
    }
}

// The limit is strict. The first frame ends at 144000, so a window end of 144004 leaves four bytes
// and doesn't count it, while 144005 does. For the same reason a window that ends exactly with the
// third frame yields two.
TEST_F(DVRecordings, AFrameMustEndMoreThanFourBytesBeforeTheWindowEnd)
{
    analyze(file(QStringLiteral("pal.dv"), pal(3)));
    const struct {
        quint64 end;
        int frames;
    } cases[] = {{kPAL + 4, 0}, {kPAL + 5, 1}, {2 * kPAL + 4, 1}, {2 * kPAL + 5, 2}, {3 * kPAL, 2}};
    for (const auto& c : cases) {
        // walk returns the number of frames it accepted; the empty callback shows that the count
        // doesn't depend on someone listening.
        DVPALParser parser(host_.get());
        EXPECT_EQ(parser.walk(0, c.end, {}), c.frames) << c.end;
    }
}

TEST_F(DVRecordings, DecoyHeadersAreStepsOfOneByte)
{
    // A frame start inside other data that no later sequence confirms, two bytes
    // before the real frames.
    QByteArray junk = text(5000);
    // Eight bytes replace eight, so the text keeps its 5000 bytes and the first real frame starts
    // there. A walk that jumped a whole frame from the decoy at 4990 would land at 148990 and miss
    // the frame at 5000.
    junk.replace(4990, 8, QByteArray::fromHex("1f0700bf78787878"));
    analyze(file(QStringLiteral("decoy.dv"), junk + pal(3)));
    DVPALParser parser(host_.get());
    QList<quint64> accepted;
    // The window end lies five bytes past the data, because the last frame must end more than four
    // bytes before it to be accepted.
    parser.walk(0, 5000 + 3 * kPAL + 5, [&](quint64 pos) { accepted << pos; });
    EXPECT_EQ(accepted, (QList<quint64>{5000, 5000 + kPAL, 5000 + 2 * kPAL}));
}

TEST_F(DVRecordings, ASilentFrameAnywhereMarksTheEmbeddedAudioSilent)
{
    const QByteArray sound = pal(6, true);
    // A single frame without sound, cut from a clip of two. Below it is put in at 3 * kPAL, a
    // frame border, so the frames behind it keep their grid and only the missing sound differs.
    const QByteArray silent = pal(2, false).left(kPAL);
    const struct {
        const char* name;
        QByteArray bytes;
        int flags;
    } cases[] = {
        {"sound", sound, 0},
        {"one-silent", sound.left(3 * kPAL) + silent + sound.mid(3 * kPAL), 1},
        {"silent", pal(4, false), 1},
    };
    for (const auto& c : cases) {
        analyze(file(QLatin1String(c.name) + QStringLiteral(".dv"), c.bytes));
        const QVariantMap r = DVPALParser(host_.get()).scanTestAllSizes(0, true);
        ASSERT_GE(r.value(ParsedStatus).toInt(), 1) << c.name;
        EXPECT_EQ(r.value(FindingFlagKey).toInt(), c.flags) << c.name;
        // The event and the flag must agree: a scan announces SilentEmbedded exactly when it sets
        // flag 1, and a clip with sound in each frame does neither.
        EXPECT_EQ(events().contains(QStringLiteral("SilentEmbedded")), c.flags == 1) << c.name;
    }
}

// With no picture to measure, the size must come from the format. The status falls back to
// MediaFound, but the silent sound found in the frames is still reported and no image key is left
// in the map.
TEST_F(DVRecordings, WithoutAPictureTheFrameSizeAndFlagsStay)
{
    analyze(file(QStringLiteral("silent.dv"), pal(4, false)));
    host_->previews = parsertest::Host::Previews::Nil;  // as when the safe opener crashed or timed out
    const QVariantMap r = DVPALParser(host_.get()).scanTestAllSizes(0, true);
    EXPECT_EQ(r.value(ParsedStatus).toInt(), int(MediaFound));
    EXPECT_EQ(r.value(ParsedDescription).toString(), QStringLiteral("Media: DV PAL"));
    EXPECT_EQ(r.value(ParsedSize).toSizeF(), QSizeF(720, 576));
    EXPECT_EQ(r.value(FindingFlagKey).toInt(), 1);
    EXPECT_FALSE(r.contains(ParsedImage));
}

TEST_F(DVRecordings, ARealCamcordersRecording)
{
    const QString real = QStringLiteral(KESTROVA_REAL_SAMPLES "/sony_dcr-trv460_good_quality_5frames.dv");
    QFile f(real);
    // The recording isn't needed for the suite to pass; where it can't be opened the test is
    // skipped rather than failed.
    if (!f.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "no real DV recording at " << real.toStdString();
    // Behind a cluster of another file, as recovered from a disk.
    analyze(file(QStringLiteral("sony.dv"), text(70001) + f.readAll()));
    // The 70001 bytes of text in front put the first frame at an odd offset, so it is found only
    // by a search that assumes no alignment.
    const QVariantMap r = make(QStringLiteral("DVNTSC"), host_.get())->scanTestAllSizes(0, true);
    EXPECT_EQ(labelOf(r), QStringLiteral("Media: DV NTSC"));
    EXPECT_EQ(r.value(ParsedSize).toSizeF(), QSizeF(720, 480));
    EXPECT_GT(greySpread(r.value(ParsedImage).value<QImage>()), 10);
    // The same bytes and host again, to show that the PAL parser doesn't claim a real 525-line
    // recording.
    EXPECT_EQ(labelOf(make(QStringLiteral("DVPAL"), host_.get())->scanTestAllSizes(0, true)), QString());
}

// ---------------------------------------------------------------- DVCPRO

TEST_F(DVRecordings, DVCProLearnsTheFlavourAndPatchesTheCodecItCouldNotCreate)
{
    const struct {
        const char* size;
        const char* rate;
        const char* label;
        const char* written;  // the preview movie's codec type
        bool secondPass;
    } cases[] = {
        {"960x720", "60000/1001", "Media: DVCPRO HD 720p60", "dvhp", false},
        {"960x720", "50", "Media: DVCPRO HD 720p50", "dvhq", true},
        {"1280x1080", "30000/1001", "Media: DVCPRO HD 1080i60", "dvh6", true},
        {"1440x1080", "25", "Media: DVCPRO HD 1080i50", "dvh5", true},
        {"720x576", "25", "Media: DVCPRO50 PAL", "dv5p", true},
    };
    for (const auto& c : cases) {
        analyze(file(QStringLiteral("clip.dv"), dvcpro(c.size, c.rate)));
        // Kept in a variable, unlike in most tests, because the fields the scan leaves behind are
        // read below.
        DVCProHDParser parser(host_.get());
        const QVariantMap r = parser.scanTestAllSizes(0, true);
        EXPECT_EQ(labelOf(r), QLatin1String(c.label)) << c.size;
        // dvhp is what flavourOf(0) gives, so a scan that starts without a flavour is right at
        // once for the 720p60 clip. Each of the other rows learns a different flavour and expects
        // a second pass, even dv5p, which can be created under its own code.
        EXPECT_EQ(parser.isSecondPass_, c.secondPass) << c.label;
        // The parser keeps the learned code, not the one the movie was created with: dvhq here,
        // although its createdAs is dvhp.
        EXPECT_EQ(parser.compressor_, code4(c.written)) << c.label;
        // The movie is opened again from disk, so the check covers the codec type as stored in the
        // file and not just the parser's idea of it.
        const auto written = movie::Movie::open(QFile::encodeName(previewMovie()).toStdString());
        const movie::Track* video = written ? written->indTrackType(1, movie::fourcc("vide")) : nullptr;
        ASSERT_NE(video, nullptr) << c.label;
        EXPECT_EQ(movie::fourccText(video->firstSampleDescription().codecType()), std::string(c.written));
        // dvcpro() encodes five frames unless told otherwise. A scan that learned the flavour from
        // the first frame and went on from there would write only four.
        EXPECT_EQ(video->samples().sampleCount(), 5u) << c.label;  // every frame, the first one too
    }
}

TEST_F(DVRecordings, DVCProSkipsUnknownSignalTypesAndCutFrames)
{
    const QByteArray stream = dvcpro("720x576", "25", 5);
    // The frame length of DVCPRO50 PAL, 24 sequences of 12000 bytes.
    constexpr int kFrame = 288000;
    // Signal type + 50 Hz flag of 22 or 23 in every frame header: no flavour.
    for (const quint8 stype : {quint8(0x15), quint8(0xF6)}) {
        // Both values miss the table once the 50 Hz flag of this clip is added: the low five bits
        // of 0x15 give 21 + 1 = 22, those of 0xF6 give 22 + 1 = 23. Every frame is changed, since
        // one left intact could still tell the flavour.
        QByteArray d = stream;
        for (int p = 0; p < d.size(); p += kFrame)
            d[p + 451] = char(stype);
        analyze(file(QStringLiteral("stype.dv"), d));
        EXPECT_EQ(DVCProHDParser(host_.get()).scanTestAllSizes(0, true).value(ParsedStatus).toInt(), 0) << int(stype);
    }
    // The third frame's last sequence lost its header: that frame is passed over.
    QByteArray cut = stream;
    // The last sequence starts 12000 bytes before the frame's end, for the third frame at 576000 +
    // 288000 - 12000 = 852000. Zeros there fail lastSequenceHeaderPasses, while the frame's own
    // start stays intact.
    cut.replace(2 * kFrame + kFrame - 12000, 8, QByteArray(8, '\0'));
    analyze(file(QStringLiteral("cut.dv"), cut));
    DVCProHDParser parser(host_.get());
    // walk is called directly, without the scan that would learn the flavour, so the code has to
    // be set by hand first.
    parser.compressor_ = movie::fourcc("dv5p");
    QList<quint64> accepted;
    EXPECT_TRUE(parser.walk(0, quint64(cut.size()), quint64(cut.size()), [&](quint64 pos) { accepted << pos; }));
    // The frame at 576000 is missing and the walk finds its way back at 864000. The last frame
    // counts although it ends exactly with the data; the DV walk would want more than four bytes
    // behind it.
    EXPECT_EQ(accepted, (QList<quint64>{0, kFrame, 3 * kFrame, 4 * kFrame}));
}

TEST_F(DVRecordings, DVCProNotesSoundInItsFrames)
{
    // Both ways, so that the event follows the sound in the frames and isn't simply added to each
    // DVCPRO find. The flag stays 0 even without sound, whereas a silent DV clip sets it to 1.
    for (const bool sound : {true, false}) {
        analyze(file(QStringLiteral("d50.dv"), dvcpro("720x576", "25", 5, sound)));
        const QVariantMap r = DVCProHDParser(host_.get()).scanTestAllSizes(0, true);
        EXPECT_EQ(labelOf(r), QStringLiteral("Media: DVCPRO50 PAL"));
        EXPECT_EQ(events().contains(QStringLiteral("AudioEmbedded")), sound) << sound;
        EXPECT_EQ(r.value(FindingFlagKey).toInt(), 0);
    }
}

}  // namespace
