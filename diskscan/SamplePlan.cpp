/*
 * Reads the numbers out of the panel's texts, decides whether the sample they describe may be cut,
 * and works out its offset, spacing and length in bytes. plan() does not repeat the tests of
 * isValid(), it merely raises values that are too small, so isValid() should be asked first.
 */
#include "diskscan/SamplePlan.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace sampleplan {

namespace {
constexpr qint64 kMB = 1048576;
constexpr qint64 kLargestRangeMB = 100;
constexpr qint64 kLargestSegmentsTotal = 524288000;
}  // namespace

double leadingNumber(const QString& text)
{
    static const QRegularExpression number(QStringLiteral("^\\s*[+-]?(\\d+(\\.\\d*)?|\\.\\d+)"));
    const QRegularExpressionMatch m = number.match(text);
    return m.hasMatch() ? m.captured(0).trimmed().toDouble() : 0.0;
}

bool isValid(qint64 fileSize, const Request& request)
{
    switch (request.mode) {
    case 0: {
        if (request.length == QLatin1String("(all)"))
            return true;
        const double l = leadingNumber(request.length);
        // Length is in MB but offset in bytes: 4 MB at 6291456 ends at 10485760 and just fits a
        // file of that size.
        const double o = leadingNumber(request.offset);
        // A negative offset names no place in the file.
        const bool ok = l > 0 && o >= 0 && l * double(kMB) + o <= double(fileSize);
        // The suffix lifts the cap alone; the range must still fit the file.
        if (request.length.endsWith(QLatin1String("(please)")))
            return ok;
        return ok && l <= double(kLargestRangeMB);
    }
    case 1: {
        // Part segments do not count: "2.9" is 2, as in plan().
        const double n = std::trunc(leadingNumber(request.segments));
        const double m = leadingNumber(request.segmentLength);
        const double total = n * m * double(kMB);
        return total <= double(fileSize) && total <= double(kLargestSegmentsTotal);
    }
    default:
        return false;
    }
}

Plan plan(qint64 fileSize, const Request& request)
{
    Plan p{0, fileSize, fileSize};
    if (request.wholeFile)
        return p;
    if (request.mode == 0) {
        if (request.length != QLatin1String("(all)")) {
            p.offset = std::max<qint64>(0, qint64(leadingNumber(request.offset)));
            p.length = std::max<qint64>(0, qint64(leadingNumber(request.length) * double(kMB)));
        }
        return p;
    }
    // A count below one cuts a single segment.
    const qint64 n = std::max<qint64>(1, qint64(leadingNumber(request.segments)));
    p.length = std::max<qint64>(0, qint64(leadingNumber(request.segmentLength) * double(kMB)));
    // Rounded down to a multiple of 2048: 10000000 bytes in 3 segments gives 1627 * 2048 =
    // 3332096.
    p.interval = std::max<qint64>(2048, fileSize / (n * 2048) * 2048);
    return p;
}

}  // namespace sampleplan
