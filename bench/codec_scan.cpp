// The codec family's sample adders over a 4,000,000-byte window, without the movie
// and the picture (no child process): random bytes, where each searches the whole
// window byte by byte, and frames of its own codec, where it stops at its frame
// limit. REDCODE frames are made byte by byte (no encoder makes them).
//
//   build/bench/codec_scan [--benchmark_filter=...]
#include "codecs/AVCHDParser.h"
#include "codecs/AVCIntraParser.h"
#include "codecs/CineformHDParser.h"
#include "codecs/DNxHDParser.h"
#include "codecs/HDVParser.h"
#include "codecs/IntermediateParser.h"
#include "codecs/JPEGParser.h"
#include "codecs/MPEG4Parser.h"
#include "codecs/MPEGParser.h"
#include "codecs/ProRes422Parser.h"
#include "codecs/REDCODEParser.h"
#include "platform/foundation/Subprocess.h"
#include "tests/common/AVCIntraCamera.h"
#include "tests/common/ParserTestHost.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>
#include <benchmark/benchmark.h>

namespace {

// Times the sample adders of eleven codec parsers over noise and over material each should
// recognise. On its first call files() builds a temporary folder of test files: ffmpeg encodes
// most of them, and code here assembles the frames for REDCODE and Intermediate. Each benchmark
// passes one path to scanWindow, which runs a fresh parser over it in the timed loop. The folder
// is shared by the whole program run, so the encoding is paid for once and stays outside the
// measured time.
constexpr qint64 kWindow = 4000000;

// The paths point into dir, which is declared first so that it exists before the constructor
// writes there. QTemporaryDir removes the folder when the object goes, so a path is of no use
// after that.
struct Files {
    QTemporaryDir dir;
    QString random, prores, mjpeg, mpeg4, dnxhd, cineform, avcIntra, redcode, intermediate, hdv, program, avchd;
    Files()
    {
        QByteArray bytes(kWindow, '\0');
        QRandomGenerator rng(7);
        // The generator fills whole 32-bit words: 4,000,000 / 4 = 1,000,000 words cover the array
        // exactly. A window that is no multiple of four would keep zero bytes at its end. The
        // fixed seed gives the same noise on each run, so timings can be compared.
        rng.fillRange(reinterpret_cast<quint32*>(bytes.data()), kWindow / 4);
        random = write(QStringLiteral("random.bin"), bytes);
        prores = encode(QStringLiteral("prores.mov"), {QStringLiteral("-c:v"), QStringLiteral("prores_ks")});
        mjpeg = encode(QStringLiteral("mjpeg.avi"), {QStringLiteral("-c:v"), QStringLiteral("mjpeg")});
        // With -g 15 at most 15 frames separate two key frames, so the window holds predicted
        // frames as well as whole pictures.
        mpeg4 = encode(QStringLiteral("mpeg4.avi"), {QStringLiteral("-c:v"), QStringLiteral("mpeg4"),
                                                     QStringLiteral("-g"), QStringLiteral("15")});
        // The DNxHD encoder accepts only certain combinations of picture size, bit rate and pixel
        // format. Change these options together, or ffmpeg refuses to encode.
        dnxhd = encode(QStringLiteral("dnxhd.mov"), {QStringLiteral("-c:v"), QStringLiteral("dnxhd"), QStringLiteral("-b:v"),
                                                     QStringLiteral("145M"), QStringLiteral("-pix_fmt"),
                                                     QStringLiteral("yuv422p")},
                       QStringLiteral("1920x1080"));
        cineform = encode(QStringLiteral("cineform.mov"),
                          {QStringLiteral("-c:v"), QStringLiteral("cfhd"), QStringLiteral("-pix_fmt"),
                           QStringLiteral("yuv422p10le")},
                          QStringLiteral("1920x1080"));
        // This calls encoded, not encode, so nothing is skipped at the front: a raw H.264 stream
        // has no container header to pass. The units go through avcIntraCameraUnits before write
        // cuts them to the window.
        avcIntra = write(QStringLiteral("avcintra.h264"),
                         fixtures::avcIntraCameraUnits(encoded(QStringLiteral("avcintra.h264"),
                                                   {QStringLiteral("-c:v"), QStringLiteral("libx264"),
                                                    QStringLiteral("-avcintra-class"), QStringLiteral("100"),
                                                    QStringLiteral("-pix_fmt"), QStringLiteral("yuv422p10le")},
                                                   QStringLiteral("1280x720"), QStringLiteral("30000/1001"))));
        redcode = write(QStringLiteral("redcode.bin"), redcodeFrames());
        // No encoder makes Intermediate frames: 200,000-byte frames made from their
        // header, with 6,400 bytes of sound after each.
        QByteArray frames;
        // A round adds 206,400 bytes, so the loop ends after 20 rounds with 4,128,000. The write
        // below cuts that to 4,000,000, and the last frame, which starts at 19 x 206,400 =
        // 3,921,600, keeps only its first 78,400 bytes.
        while (frames.size() < kWindow) {
            QByteArray frame(200000, '\0');
            // The noise has to come before the header fields, which overwrite the first ten bytes.
            // Filling afterwards would wipe them out.
            rng.fillRange(reinterpret_cast<quint32*>(frame.data()), frame.size() / 4);
            frame[0] = 0x01;
            frame[1] = 0x16;
            // The size is stored from byte 2, high byte first: 200,000 is written as 00 03 0D 40.
            // It leaves out the sound that follows, so the next frame starts 206,400 bytes on, not
            // 200,000.
            qToBigEndian<quint32>(quint32(frame.size()), frame.data() + 2);
            qToBigEndian<quint32>(0x05A00438, frame.data() + 6);
            frames += frame + QByteArray(6400, '\x11');
        }
        intermediate = write(QStringLiteral("intermediate.mov"), frames);
        // Transport stream packets are 188 bytes long, and encode drops the first 65,536 bytes.
        // 348 whole packets make 65,424, so the window starts 112 bytes into a packet and the
        // parser cannot count on a packet at byte 0.
        hdv = encode(QStringLiteral("hdv.m2t"), {QStringLiteral("-c:v"), QStringLiteral("mpeg2video"), QStringLiteral("-b:v"),
                                                 QStringLiteral("8M"), QStringLiteral("-maxrate"), QStringLiteral("25M"),
                                                 QStringLiteral("-bufsize"), QStringLiteral("9M"), QStringLiteral("-g"),
                                                 QStringLiteral("15"), QStringLiteral("-f"), QStringLiteral("mpegts")});
        // The -target option sets codecs, picture size, rate and container by itself, so the
        // 1280x720 test pattern ends up as a 720x576 MPEG-2 program stream.
        program = encode(QStringLiteral("dvd.vob"), {QStringLiteral("-target"), QStringLiteral("pal-dvd")});
        // In this mode a four-byte prefix makes each packet 192 bytes. 341 packets take 65,472
        // bytes, so this window starts 64 bytes into one.
        avchd = encode(QStringLiteral("avchd.mts"),
                       {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-b:v"), QStringLiteral("8M"),
                        QStringLiteral("-f"), QStringLiteral("mpegts"), QStringLiteral("-mpegts_m2ts_mode"),
                        QStringLiteral("1")});
    }
    // REDCODE frames of 200,000 bytes: size, "REDV", the picture's size, then data.
    static QByteArray redcodeFrames()
    {
        QByteArray out;
        QRandomGenerator rng(9);
        // Twenty frames of 200,000 bytes fill the window exactly, so write cuts nothing off here.
        while (out.size() < kWindow) {
            QByteArray frame(200000, '\0');
            // As with the Intermediate frames, noise goes in first and the header over it. Bytes 8
            // to 23 and all from 32 on stay random.
            rng.fillRange(reinterpret_cast<quint32*>(frame.data()), frame.size() / 4);
            qToBigEndian<quint32>(quint32(frame.size()), frame.data());
            // Four bytes are replaced by four, so the frame keeps its length and the offsets below
            // stay right.
            frame.replace(4, 4, "REDV");
            qToBigEndian<quint32>(4096, frame.data() + 24);
            qToBigEndian<quint32>(2160, frame.data() + 28);
            out += frame;
        }
        return out;
    }
    // Stores at most the first kWindow bytes under the temporary folder and returns the full path.
    // Shorter input is written whole.
    QString write(const QString& name, const QByteArray& bytes)
    {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes.left(kWindow));
        return f.fileName();
    }
    // 4,000,000 bytes of a recording (1280 x 720 unless told) from 64 KiB on, past its header.
    QString encode(const QString& name, const QStringList& codec, const QString& size = QStringLiteral("1280x720"))
    {
        // encoded returns up to 4,065,536 bytes, so a long enough recording still has a full
        // window of 4,000,000 after the cut.
        return write(name, encoded(name, codec, size).mid(65536));
    }
    // Has ffmpeg record six seconds of a generated test pattern and returns the start of the
    // result. The codec options stand after the input and before the output path, because ffmpeg
    // applies options to the file named next.
    QByteArray encoded(const QString& name, const QStringList& codec, const QString& size = QStringLiteral("1280x720"),
                       const QString& rate = QStringLiteral("30"))
    {
        // The prefix keeps the whole recording apart from the window that write stores under the
        // plain name in the same folder. The extension stays at the end, where ffmpeg reads the
        // container from it unless -f names one.
        const QString full = dir.filePath(QStringLiteral("full-") + name);
        int status = -1;
        Subprocess::captureOutput(QStringLiteral("ffmpeg"),
                                  QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                              QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                                              QStringLiteral("-i"), QStringLiteral("testsrc2=size=%1:rate=%2").arg(size, rate),
                                              QStringLiteral("-t"), QStringLiteral("6")} +
                                      codec + QStringList{full},
                                  120000, &status);
        QFile f(full);
        f.open(QIODevice::ReadOnly);
        return f.read(kWindow + 65536);
    }
};

// The static is built by whichever benchmark runs first, and that makes the files of all codecs,
// even when a filter picks a single benchmark. Later calls, including the library's repeated calls
// of one benchmark, reuse them.
Files& files()
{
    static Files f;
    return f;
}

template <class Parser>
void scanWindow(benchmark::State& state, const QString& file)
{
    // The test kit's host, answering nil previews and refusing children: the
    // adders' own work is measured.
    parsertest::Host host;
    host.brokenPath = file;
    host.previews = parsertest::Host::Previews::Nil;
    host.childrenAllowed = false;
    size_t frames = 0;
    for (auto _ : state) {
        // A new parser for each round keeps frames found earlier out of the next count. Building
        // it is part of the measured time.
        Parser parser(&host);
        parser.startPercentage_ = 0;
        parser.percentage_ = 100;
        // The rectangle gives height before width. The same 1280x720 frame goes to all parsers,
        // also for the files recorded at 1920x1080.
        parser.runSampleAdder(nullptr, FrameRect{0, 0, 720, 1280});
        frames = parser.addedFrames().size();
    }
    // This is the count of the last round, not a sum. It shows whether an Own run really found
    // frames, without which its time would mean little.
    state.counters["frames"] = double(frames);
    // The rate counts the full window for each round. Where an adder stops early at its frame
    // limit, it overstates the bytes that were really examined.
    state.SetBytesProcessed(int64_t(state.iterations()) * kWindow);
}

// files() is evaluated as an argument, before scanWindow starts its loop, so building the files is
// not timed.
void BM_ProRes422_Random(benchmark::State& s) { scanWindow<ProRes422Parser>(s, files().random); }
void BM_ProRes422_Own(benchmark::State& s) { scanWindow<ProRes422Parser>(s, files().prores); }
void BM_JPEG_Random(benchmark::State& s) { scanWindow<JPEGParser>(s, files().random); }
void BM_JPEG_Own(benchmark::State& s) { scanWindow<JPEGParser>(s, files().mjpeg); }
void BM_MPEG4_Random(benchmark::State& s) { scanWindow<MPEG4Parser>(s, files().random); }
void BM_MPEG4_Own(benchmark::State& s) { scanWindow<MPEG4Parser>(s, files().mpeg4); }
void BM_REDCODE_Random(benchmark::State& s) { scanWindow<REDCODEParser>(s, files().random); }
void BM_REDCODE_Own(benchmark::State& s) { scanWindow<REDCODEParser>(s, files().redcode); }
void BM_CineformHD_Random(benchmark::State& s) { scanWindow<CineformHDParser>(s, files().random); }
void BM_CineformHD_Own(benchmark::State& s) { scanWindow<CineformHDParser>(s, files().cineform); }
void BM_AVCIntra_Random(benchmark::State& s) { scanWindow<AVCIntraParser>(s, files().random); }
void BM_AVCIntra_Own(benchmark::State& s) { scanWindow<AVCIntraParser>(s, files().avcIntra); }
void BM_DNxHD_Random(benchmark::State& s) { scanWindow<DNxHDParser>(s, files().random); }
void BM_DNxHD_Own(benchmark::State& s) { scanWindow<DNxHDParser>(s, files().dnxhd); }
void BM_Intermediate_Random(benchmark::State& s) { scanWindow<IntermediateParser>(s, files().random); }
void BM_Intermediate_Own(benchmark::State& s) { scanWindow<IntermediateParser>(s, files().intermediate); }
void BM_HDV_Random(benchmark::State& s) { scanWindow<HDVParser>(s, files().random); }
void BM_HDV_Own(benchmark::State& s) { scanWindow<HDVParser>(s, files().hdv); }
// Without a repair folder the stream members judge and count, but copy and convert nothing.
void BM_MPEG_Random(benchmark::State& s) { scanWindow<MPEGParser>(s, files().random); }
void BM_MPEG_Own(benchmark::State& s) { scanWindow<MPEGParser>(s, files().program); }
void BM_AVCHD_Random(benchmark::State& s) { scanWindow<AVCHDParser>(s, files().random); }
void BM_AVCHD_Own(benchmark::State& s) { scanWindow<AVCHDParser>(s, files().avchd); }

}  // namespace

// Registration happens before main, when there is no HeadlessApplication yet. Only the functions
// are noted here; the files are made once main runs them.
BENCHMARK(BM_ProRes422_Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProRes422_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JPEG_Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JPEG_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MPEG4_Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MPEG4_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_REDCODE_Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_REDCODE_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CineformHD_Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CineformHD_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AVCIntra_Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AVCIntra_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DNxHD_Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DNxHD_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Intermediate_Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Intermediate_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HDV_Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HDV_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MPEG_Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MPEG_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AVCHD_Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AVCHD_Own)->Unit(benchmark::kMillisecond);
