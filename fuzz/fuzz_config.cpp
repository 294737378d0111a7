// Feeds arbitrary bytes to the configuration reader as a properties file and
// compares what it keeps with a plain reading of the format: "key = value" or
// "key: value" per line, blanks around both dropped, '#'/'!' lines and blank
// lines ignored, other lines without a key counted as unreadable.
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

#include <sanitizer/common_interface_defs.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>

namespace {

int realStderr = -1;
int devNull = -1;

std::string trim(const std::string& s)
{
    const char* blanks = " \t\r\f\v";
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Returns false when the value, read as a C string (up to a NUL byte, as
// getString hands it out), is not a whole decimal number in int range.
bool wholeNumber(const std::string& value, int* out)
{
    const char* text = value.c_str();
    if (*text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

int quietLoad(const uint8_t* data, size_t size)
{
    if (devNull >= 0)
        dup2(devNull, STDERR_FILENO);
    const int bad = cConfig::loadBuffer(reinterpret_cast<const char*>(data), size, "fuzz.conf");
    if (realStderr >= 0)
        dup2(realStderr, STDERR_FILENO);
    return bad;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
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
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> expected;
    int expectedBad = 0;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string line = trim(text.substr(at, nl - at));
        at = nl + 1;
        if (line.empty() || line[0] == '#' || line[0] == '!')
            continue;
        const auto sep = line.find_first_of("=:");
        const std::string key = sep == std::string::npos ? std::string() : trim(line.substr(0, sep));
        if (key.empty()) {
            ++expectedBad;
            continue;
        }
        expected[key] = trim(line.substr(sep + 1));
    }

    FUZZ_CHECK(quietLoad(data, size) == expectedBad);
    for (const auto& kv : expected) {
        if (kv.first.find('\0') != std::string::npos)
            continue;  // a C string cannot name it
        const char* key = kv.first.c_str();
        int v = 0;
        if (wholeNumber(kv.second, &v)) {
            FUZZ_CHECK(cConfig::getInt(key, 1) == v && cConfig::getInt(key, 2) == v);
        } else {
            // Present but not a whole number: the default comes back.
            FUZZ_CHECK(cConfig::getInt(key, 1) == 1 && cConfig::getInt(key, 2) == 2);
        }
    }
    // A key that no line can hold ("=" ends a key) is absent.
    static const char absent[] = "absent";
    FUZZ_CHECK(cConfig::getString("no=such.key", absent) == absent);
    return 0;
}
