// Feeds arbitrary text to the status document reader (what zelmorctl status
// and probe read). A text it accepts must write out to a document that reads
// back and writes out to the same text.
#include "check.h"
#include "status/StatusDocument.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    StatusDocument doc;
    std::string error;
    if (!parseStatus(reinterpret_cast<const char*>(data), size, &doc, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    const std::string text = formatStatus(doc);
    StatusDocument back;
    FUZZ_CHECK(parseStatus(text.data(), text.size(), &back, &error));
    FUZZ_CHECK(formatStatus(back) == text);
    FUZZ_CHECK(back.batteries.size() == doc.batteries.size());
    return 0;
}
