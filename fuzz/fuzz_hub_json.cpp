// Feeds arbitrary text to the JSON list reader. A list it accepts must write
// out to text that reads back to the same text.
#include "gateway/cObjectList.h"
#include "gateway/hubJson.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string error;
    hubwire::ListPtr list = hubjson::listFromText(std::string(reinterpret_cast<const char*>(data), size), error);
    if (!list) {
        if (error.empty())
            __builtin_trap();
        return 0;
    }
    const std::string text = hubjson::listToText(*list);
    hubwire::ListPtr back = hubjson::listFromText(text, error);
    if (!back || hubjson::listToText(*back) != text)
        __builtin_trap();
    return 0;
}
