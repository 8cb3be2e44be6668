// Any bytes as the damaged file of a parser of the table: its size search and
// scan, as the media test calls it, and the AAC and PCM checks every
// parser relies on, all without reading outside the bytes, the cache or their
// buffers. The input is read from memory. The host refuses child processes and
// answers nil previews; the preview movie goes to a scratch folder.
#include "parsers/AudioChecks.h"
#include "parsers/VideoParser.h"
#include "table/BuiltInParsers.h"
#include "tests/common/ParserTestHost.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtGlobal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct Session {
    QTemporaryDir scratch{QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/kestrova-fuzz-XXXXXX")
                                                                     : QDir::tempPath() + QStringLiteral("/kestrova-fuzz-XXXXXX")};
    QList<parserRegistry::Entry> parsers;
    Session()
    {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        parserRegistry::addBuiltIns();
        parsers = parserRegistry::entries();
        // KESTROVA_FUZZ_PARSER=<name> gives every input to that parser alone (to
        // measure one parser's rate); unset, the input's first byte chooses.
        if (const QString only = qEnvironmentVariable("KESTROVA_FUZZ_PARSER"); !only.isEmpty())
            parsers.removeIf([&only](const parserRegistry::Entry& e) { return e.name != only; });
        if (parsers.isEmpty()) {
            std::fputs("fuzz_parsers: no parser of that name in the table\n", stderr);
            std::abort();
        }
        if (!scratch.isValid())
            std::abort();
    }
};

Session& session()
{
    static Session s;
    return s;
}

quint64 tailWord(const uint8_t* data, size_t size, size_t back)
{
    quint64 v = 0;
    for (size_t i = 0; i < 4 && back + i < size; ++i)
        v = v << 8 | data[size - 1 - back - i];
    return v;
}

void checkPCM(const PCMInfo& info, quint64 address, int length)
{
    if (info.address != address || info.runLength != length || info.blockCount < 0 || info.silentRuns < 0)
        std::abort();
    if (info.blockCount > 0 && info.blockLength < info.minBlockLength)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Session& s = session();
    // One parser per input, chosen by its first byte: every parser still meets every
    // kind of input over a run, and a run covers many more inputs than when each
    // input went through all of them.
    const qsizetype pick = size > 0 ? qsizetype(data[0] % s.parsers.size()) : 0;
    for (const parserRegistry::Entry& entry : s.parsers.mid(pick, 1)) {
        parsertest::Host host;
        host.bytes = movie::ByteSource::fromMemory(std::vector<std::uint8_t>(data, data + size));
        host.folder = s.scratch.path();
        host.previews = parsertest::Host::Previews::Nil;
        host.childrenAllowed = false;
        // Two sizes: 1280 wide (where the camera profiles are tried) and another.
        host.frameSizes = {{1280, 720}, {640, 480}, {0, 0}};
        const std::unique_ptr<VideoParser> parser = entry.create(&host);
        const QVariantMap result = parser->scanTestAllSizes((size & 1) ? 25 : 0, true);
        const int status = result.value(ParsedStatus).toInt();
        if (status < NoMedia || status > CodecMissing || result.contains(ParsedImage))
            std::abort();  // no picture can come from a nil one
        if (status != NoMedia && !result.value(ParsedDescription).toString().startsWith(QStringLiteral("Media: ")))
            std::abort();
        for (const PCMInfo& info : host.pcmInfos)
            // Recorded: a stretch of some length, over a tenth of the region.
            if (info.type.isNull() || info.blockLength <= 0 || info.blockLength <= 0.1 * info.runLength
                || info.runLength == 100000)
                std::abort();
    }

    // The checks on their own, over the bytes, at places the input's last bytes choose.
    ByteReader in(data, size);
    const quint64 span = size + 1;
    for (const quint64 at : {quint64(1), quint64(48), tailWord(data, size, 0) % span, tailWord(data, size, 4) % span})
        for (const bool tolerant : {false, true})
            (void)audio::confirmAAC(in, at, tolerant);
    if (audio::confirmAAC(in, 0, true))
        std::abort();  // address 0 is never audio between frames

    // PCM over at most 64 KiB, which keeps a run short under the sanitizers.
    const quint64 pcmAt = tailWord(data, size, 8) % span;
    const int pcmLength = int(std::min<quint64>(size - std::min<quint64>(pcmAt, size), 65536));
    checkPCM(audio::bestPCM(in, pcmAt, pcmLength), pcmAt, pcmLength);
    (void)audio::isEmbeddedAudioSilent(in, 0, int(std::min<size_t>(size, 131072)));
    return 0;
}
