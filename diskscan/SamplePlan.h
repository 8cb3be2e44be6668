#pragma once
// The sample of a damaged file that the sample extraction cuts: one range
// (an offset and a length in MB, or the whole file), or a number of equal
// segments spread over the file. Plain arithmetic on the panel's texts.
#include <QString>

namespace sampleplan {

struct Request {
    int mode = 0;               // 0: one range, 1: segments
    QString offset;             // bytes
    QString length;             // MB, "(all)" for the whole file; "(please)" at its end lifts the 100 MB cap
    QString segments;           // how many
    QString segmentLength;      // MB each
    bool wholeFile = false;     // a defect report asks for all of it
};

struct Plan {
    qint64 offset = 0;
    qint64 interval = 0;  // bytes from one segment's start to the next
    qint64 length = 0;    // bytes of each segment
};

// The number a text begins with ("12 MB" is 12), 0 when it begins with none.
double leadingNumber(const QString& text);

// Whether the request names a sample of a file of `fileSize` bytes that may be cut.
bool isValid(qint64 fileSize, const Request& request);
Plan plan(qint64 fileSize, const Request& request);

}  // namespace sampleplan
