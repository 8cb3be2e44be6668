// The sample a damaged file's extraction cuts, from the panel's texts.
#include "diskscan/SamplePlan.h"

#include <gtest/gtest.h>

namespace {

constexpr qint64 kMB = 1048576;

// Leaves the mode at its default, under which offset and length describe one stretch of the file.
sampleplan::Request range(const char* offset, const char* length, bool wholeFile = false)
{
    sampleplan::Request r;
    r.offset = QLatin1String(offset);
    r.length = QLatin1String(length);
    r.wholeFile = wholeFile;
    return r;
}

// Mode 1 takes samples spread over the file; the offset is left unset and the plan is expected to
// start at 0.
sampleplan::Request segments(const char* count, const char* length)
{
    sampleplan::Request r;
    r.mode = 1;
    r.segments = QLatin1String(count);
    r.segmentLength = QLatin1String(length);
    return r;
}

TEST(SamplePlan, RangeOrSegmentsOfTheFile)
{
    // The interval is the file's size divided by the count, rounded down to 2048 bytes: 10
    // segments of 300 MB lie 30 MB apart. With 100 they lie 3 MB apart, too close for 6 MB each.
    // The word please lifts the 100 MB limit but not the end of the file.
    const qint64 file = 300 * kMB;
    const struct {
        sampleplan::Request request;
        bool valid;
        qint64 offset, interval, length;
    } cases[] = {
        {range("1000", "10 MB"), true, 1000, file, 10 * kMB},
        {range("0", "(all)"), true, 0, file, file},
        {range("-5", "10"), false, 0, file, 10 * kMB},  // no place in the file
        {range("0", "150"), false, 0, file, 150 * kMB},  // over 100 MB
        {range("0", "150 (please)"), true, 0, file, 150 * kMB},
        {range("0", "301 (please)"), false, 0, file, 301 * kMB},  // past the end
        {range("0", "words"), false, 0, file, 0},
        {segments("10", "2"), true, 0, file / (10 * 2048) * 2048, 2 * kMB},
        {segments("0", "2"), true, 0, file / 2048 * 2048, 2 * kMB},  // one segment
        {segments("100", "6"), false, 0, file / (100 * 2048) * 2048, 6 * kMB},
        {range("7", "1", true), true, 0, file, file},  // a defect report: all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.request.length + QLatin1Char('|') + c.request.segments).toStdString());
        EXPECT_EQ(sampleplan::isValid(file, c.request), c.valid);
        // The plan is worked out for refused requests too, so isValid has to be asked separately.
        const sampleplan::Plan p = sampleplan::plan(file, c.request);
        EXPECT_EQ(p.offset, c.offset);
        EXPECT_EQ(p.interval, c.interval);
        EXPECT_EQ(p.length, c.length);
    }
    // Segments are never closer than 2048 bytes.
    EXPECT_EQ(sampleplan::plan(4096, segments("1000", "0")).interval, 2048);
}

}  // namespace
