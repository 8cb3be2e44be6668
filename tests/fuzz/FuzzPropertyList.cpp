// Any bytes: the codec answers a value or an error, and a value it read writes
// back to a document that reads as the same value.
#include "platform/foundation/PropertyList.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QString error;
    const QVariant value = plist::parse(bytes, &error);
    if (!value.isValid()) {
        if (error.isEmpty())
            std::abort();  // a refusal always says why
        return 0;
    }
    const QByteArray written = plist::serialize(value, &error);
    if (written.isEmpty())
        return 0;  // e.g. a string with characters XML cannot hold
    const QVariant again = plist::parse(written, &error);
    if (!again.isValid() || plist::serialize(again) != written)
        std::abort();
    return 0;
}
