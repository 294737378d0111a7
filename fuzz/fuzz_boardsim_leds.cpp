// Feeds arbitrary bytes to the board simulator's LED table text parser. The
// first byte gives the room for entries (0 to BOARDSIM_MAX_LEDS), held in an
// exactly sized heap block; the rest, up to a NUL byte, is the text (the
// simulator reads it from the environment, so it never holds one). Accepted
// entries must have names of 1 to 15 characters, NUL-terminated, without
// blanks at either end, taken from the text.
#include "BoardLog.h"
#include "check.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int max = data[0] % (BOARDSIM_MAX_LEDS + 1);
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = strnlen(text, size - 1);
    auto* leds = static_cast<boardsim_led*>(std::malloc(sizeof(boardsim_led) * static_cast<size_t>(max)));
    const int n = boardsim_parse_leds(text, length, leds, max);
    FUZZ_CHECK(n >= -1 && n <= max);
    for (int i = 0; i < n; ++i) {
        const char* name = leds[i].name;
        const size_t l = strnlen(name, BOARDSIM_NAME_SIZE);
        FUZZ_CHECK(l > 0 && l < BOARDSIM_NAME_SIZE);
        FUZZ_CHECK(!std::memchr(name, ',', l) && !std::memchr(name, '=', l));
        FUZZ_CHECK(!blank(name[0]) && !blank(name[l - 1]));
        FUZZ_CHECK(memmem(text, length, name, l) != nullptr);
    }
    std::free(leds);
    return 0;
}
