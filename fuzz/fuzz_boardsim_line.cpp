// Feeds arbitrary bytes to the board simulator's log line parser. A line it
// accepts must write out again (needing exactly the length it reports plus
// the NUL) to a line that reads back to the same event.
#include "BoardLog.h"
#include "check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

bool sameEvent(const boardsim_event& a, const boardsim_event& b)
{
    return a.monotonic_ns == b.monotonic_ns && a.realtime_ns == b.realtime_ns && a.red == b.red &&
           a.red_on == b.red_on && a.green == b.green && a.green_on == b.green_on;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    boardsim_event event;
    std::memset(&event, 0, sizeof event);
    if (boardsim_parse_line(reinterpret_cast<const char*>(data), size, &event) != 1)
        return 0;
    FUZZ_CHECK(event.red <= 65535 && event.red_on <= 65535 && event.green <= 65535 && event.green_on <= 65535);

    char line[128];
    const int n = boardsim_format_line(&event, line, sizeof line);
    FUZZ_CHECK(n > 0 && line[n - 1] == '\n' && std::strlen(line) == static_cast<size_t>(n));
    // Exactly sized heap blocks: with room for the NUL it fits, one byte
    // short it is refused.
    const size_t length = static_cast<size_t>(n);
    std::unique_ptr<char[]> tight(new char[length + 1]);
    FUZZ_CHECK(boardsim_format_line(&event, tight.get(), length + 1) == n);
    FUZZ_CHECK(std::memcmp(tight.get(), line, length + 1) == 0);
    std::unique_ptr<char[]> shorter(new char[length]);
    FUZZ_CHECK(boardsim_format_line(&event, shorter.get(), length) == -1);

    boardsim_event again;
    std::memset(&again, 0, sizeof again);
    FUZZ_CHECK(boardsim_parse_line(line, length, &again) == 1 && sameEvent(event, again));
    // Without its "\n" the line reads the same.
    std::memset(&again, 0, sizeof again);
    FUZZ_CHECK(boardsim_parse_line(line, length - 1, &again) == 1 && sameEvent(event, again));
    return 0;
}
