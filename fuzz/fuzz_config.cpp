// Feeds arbitrary bytes to the configuration reader as a properties file,
// with a well-formed "key = value" line of the program's own after every one
// of the input's lines (its keys hold a byte that the input's lines are kept
// from holding, so no input line can set them). Checks properties rather than
// a second reading of the format:
//   - every one of the well-formed lines is found, whatever lines come before
//     it: its key holds its number;
//   - the input's lines read the same with and without the well-formed lines
//     between them: the same count of unreadable lines, the same keys (plus
//     the well-formed ones) and the same values;
//   - a key that no line can hold ("=" ends a key) is absent.
//
// Values are compared through getInt (and absent keys through getString):
// getString keeps every text it hands out for the life of the process, which
// would make a long run grow without bound.
//
// The reader reports unreadable lines on standard error; while it reads,
// standard error points at /dev/null, and sanitizer reports go to a copy of
// the real one so that a crash inside the reader is still told.
#include "check.h"
#include "gateway/cConfig.h"
#include "quiet_log.h"

#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

int realStderr = -1;
int devNull = -1;

// The byte that only the program's own keys hold.
const char kMark = '\x01';

int quietLoad(const std::string& text)
{
    if (devNull >= 0)
        dup2(devNull, STDERR_FILENO);
    const int bad = cConfig::loadBuffer(text.data(), text.size(), "fuzz.conf");
    if (realStderr >= 0)
        dup2(realStderr, STDERR_FILENO);
    return bad;
}

std::string ownKey(size_t i)
{
    return std::string(1, kMark) + "key." + std::to_string(i);
}

// The well-formed line after the input's line `i`, in one of a few spellings.
std::string ownLine(size_t i, int value)
{
    static const char* const kForms[] = {"%s=%d", "%s = %d", " \t%s\t: %d \r", "%s:%d\t"};
    char line[96];
    std::snprintf(line, sizeof line, kForms[i % 4], ownKey(i).c_str(), value);
    return line;
}

// The value of every key a C string can name, read twice with two defaults
// (a value that is not a whole number gives the default).
std::vector<std::pair<std::string, std::pair<int, int>>> values(const std::vector<std::string>& keys)
{
    std::vector<std::pair<std::string, std::pair<int, int>>> out;
    for (const std::string& k : keys) {
        if (k.find('\0') != std::string::npos || k.find(kMark) != std::string::npos)
            continue;
        out.push_back({k, {cConfig::getInt(k.c_str(), 1), cConfig::getInt(k.c_str(), 2)}});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelmorfuzz::quietLogging(false);
    realStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (realStderr < 0 || devNull < 0) {
        // Leave standard error alone: noisy but complete.
        realStderr = devNull = -1;
        return 0;
    }
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(realStderr)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    for (char& c : input)
        if (c == kMark)
            c = 'x';

    // The input alone.
    const int bad = quietLoad(input);
    std::vector<std::string> inputKeys = cConfig::keys();
    const auto inputValues = values(inputKeys);

    // With a well-formed line after each of its lines.
    std::string mixed;
    std::vector<int> own;
    size_t lines = 0;
    for (size_t at = 0; at <= input.size(); ++lines) {
        size_t nl = input.find('\n', at);
        if (nl == std::string::npos)
            nl = input.size();
        const int value = static_cast<int>(0x9E3779B1u * static_cast<uint32_t>(lines + 1) ^ size);
        own.push_back(value);
        mixed += input.substr(at, nl - at) + "\n" + ownLine(lines, value) + "\n";
        at = nl + 1;
    }
    FUZZ_CHECK(bad >= 0 && static_cast<size_t>(bad) <= lines);
    FUZZ_CHECK(quietLoad(mixed) == bad);
    for (size_t i = 0; i < own.size(); ++i) {
        const std::string key = ownKey(i);
        FUZZ_CHECK(cConfig::getInt(key.c_str(), 1) == own[i] && cConfig::getInt(key.c_str(), 2) == own[i]);
    }
    std::vector<std::string> mixedKeys = cConfig::keys();
    std::vector<std::string> expectedKeys = inputKeys;
    for (size_t i = 0; i < own.size(); ++i)
        expectedKeys.push_back(ownKey(i));
    std::sort(expectedKeys.begin(), expectedKeys.end());
    FUZZ_CHECK(mixedKeys == expectedKeys);
    FUZZ_CHECK(values(mixedKeys) == inputValues);

    // A key that no line can hold ("=" ends a key) is absent.
    static const char absent[] = "absent";
    FUZZ_CHECK(cConfig::getString("no=such.key", absent) == absent);
    return 0;
}
