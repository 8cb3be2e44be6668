// Any bytes as a movie file: opening answers a movie or an error, and every table
// of an opened movie can be walked without reading outside what was given. The same
// bytes are the repair kit's good file and its damaged one: the good-file reader
// and the walk of packets take anything without a crash or a hang.
#include "platform/movie/Movie.h"
#include "repair/GoodFile.h"
#include "repair/Walker.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    movie::Error error;
    const auto source = movie::ByteSource::fromMemory(std::vector<std::uint8_t>(data, data + size));
    const std::unique_ptr<movie::Movie> m = movie::Movie::open(source, &error);
    if (!m)
        return 0;
    std::string why;
    if (const std::optional<repair::GoodFile> good = repair::readGoodFile(source, &why))
        (void)repair::walk(*good, source);
    std::vector<std::uint8_t> sample;
    for (std::size_t t = 0; t < m->trackCount(); ++t) {
        const movie::Track& track = m->track(t);
        (void)track.formatSummary();
        const movie::SampleDescription d = track.firstSampleDescription();
        (void)d.compressorName();
        (void)d.extension(movie::fourcc("avcC"));
        const movie::SampleTable& samples = track.samples();
        (void)samples.runs(64);
        const std::uint32_t count = samples.sampleCount();
        // A reference to another file would make the fuzzer read whatever the input names.
        bool selfContained = true;
        for (const movie::DataReference& ref : track.dataReferences())
            selfContained = selfContained && ref.selfContained;
        for (std::uint32_t s : {1u, 2u, count / 2, count, count + 1}) {
            (void)samples.sampleOffset(s);
            (void)samples.sampleSize(s);
            (void)samples.decodeTime(s);
            (void)samples.isSync(s);
            if (selfContained)
                m->readSample(track, s, sample);
        }
        (void)samples.sampleAtTime(track.mediaDuration() / 2);
    }
    (void)m->movieHeader();
    return 0;
}
