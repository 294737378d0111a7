// Feeds arbitrary text to the JSON list reader. A list it accepts must write
// out to text that reads back to the same text.
#include "check.h"
#include "gateway/cObjectList.h"
#include "gateway/HubJson.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string error;
    hubwire::ListPtr list = hubjson::listFromText(std::string(reinterpret_cast<const char*>(data), size), error);
    if (!list) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    const std::string text = hubjson::listToText(*list);
    hubwire::ListPtr back = hubjson::listFromText(text, error);
    FUZZ_CHECK(back && hubjson::listToText(*back) == text);
    return 0;
}
