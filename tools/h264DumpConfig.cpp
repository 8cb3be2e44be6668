// h264DumpConfig FILE
//
// Prints what the first sequence parameter set of an Annex B file says about the
// picture. The caller keeps only the lines that mention "width", "height:",
// "tick" or "time", and reads them in order:
//   line 1  ... display width (W)          the width after the last "("
//   line 2  ... display height: H          the height after the last ": "
//   line 3  num_units_in_tick: N           only with timing information
//   line 4  time_scale: T
// so no other line may use those words. Exit status: 0 printed, 1 the file
// cannot be read or holds no valid sequence parameter set, 2 wrong arguments.
#include "platform/bitstream/H264Syntax.h"
#include "tools/ToolKit.h"

#include <cstdio>
#include <unistd.h>

namespace {

// Parameter sets are a few hundred bytes; a larger file is not a parameter-set file.
constexpr size_t kMostBytes = 1 << 20;

}  // namespace

int main(int argc, char** argv)
{
    uint64_t size = 0;
    int status = 0;
    const int fd = toolkit::openFileArgument(argc, argv, 1, "h264DumpConfig FILE", &size, &status);
    if (fd < 0)
        return status;
    h264::Bytes data(size_t(std::min<uint64_t>(size, kMostBytes)));
    data.resize(toolkit::readAt(fd, data.data(), data.size(), 0));
    ::close(fd);

    for (const h264::Bytes& nal : h264::splitAnnexB(data.data(), data.size())) {
        if (h264::nalType(nal) != 7)
            continue;
        const auto sps = h264::parseSps(nal);
        if (!sps) {
            std::fprintf(stderr, "%s: the sequence parameter set is truncated or malformed\n", argv[1]);
            return 1;
        }
        std::printf("sequence parameter set %u: profile %u, constraints 0x%02x, level %u\n", sps->id,
                    sps->profile, sps->constraints, sps->level);
        std::printf("coded width %u in %u macroblocks, display width (%u)\n", sps->codedWidth(),
                    sps->widthMbs, sps->width());
        std::printf("coded height %u in %u macroblocks, display height: %u\n", sps->codedHeight(),
                    sps->heightMbs(), sps->height());
        if (sps->timingPresent) {
            std::printf("num_units_in_tick: %u\n", sps->unitsInTick);
            std::printf("time_scale: %u\n", sps->timeScale);
            std::printf("fixed_frame_rate_flag: %d\n", sps->fixedFrameRate ? 1 : 0);
        } else {
            std::printf("no timing information\n");
        }
        std::printf("%s, picture order count type %u\n",
                    sps->frameMbsOnly ? "progressive" : sps->mbaff ? "interlaced (MBAFF)" : "interlaced (fields)",
                    sps->pocType);
        return 0;
    }
    std::fprintf(stderr, "%s: no sequence parameter set\n", argv[1]);
    return 1;
}
