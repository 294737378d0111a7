// Feeds arbitrary bytes to the battery device file reader as a file held in
// memory. A record it accepts must hold what a usable battery needs. The
// number conversions are also checked on their own against the C library.
#include "check.h"
#include "config/ZelmorXML.h"
#include "quiet_log.h"
#include "quiet_xml.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What parseDecimal must answer, from strtol.
bool referenceDecimal(const char* text, int* value)
{
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || errno != 0 || v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// What parseHex must answer, from strtoull (which would also take a sign).
bool referenceHex(const char* text, uint32_t* value)
{
    const char* p = text;
    while (blank(*p))
        ++p;
    if (*p == '+' || *p == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(p, &end, 16);
    if (end == p || errno != 0 || v > UINT32_MAX)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

void checkNumbers(const char* text)
{
    int d = 0, dRef = 0;
    const bool decimal = ZelmorXML::parseDecimal(text, &d);
    FUZZ_CHECK(decimal == referenceDecimal(text, &dRef));
    FUZZ_CHECK(!decimal || d == dRef);
    uint32_t h = 0, hRef = 0;
    const bool hex = ZelmorXML::parseHex(text, &h);
    FUZZ_CHECK(hex == referenceHex(text, &hRef));
    FUZZ_CHECK(!hex || h == hRef);
}

bool terminatedText(const char* field, size_t size)
{
    size_t n = strnlen(field, size);
    return n > 0 && n < size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelmorfuzz::quietLogging(true);
    zelmorfuzz::quietXml();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    static ZelmorXML reader;
    ZelmorBattery* battery =
        reader.readDevice(reinterpret_cast<const char*>(data), static_cast<int>(size), "fuzz.xml");
    if (battery) {
        FUZZ_CHECK(terminatedText(battery->label, sizeof battery->label));
        FUZZ_CHECK(terminatedText(battery->port, sizeof battery->port));
        FUZZ_CHECK(battery->address >= 0 && battery->address <= 255 && battery->lockTime >= 0);
        FUZZ_CHECK(battery->serial != 0 && battery->serial != 0xFFFFFFFFu && battery->fd < 0);
        delete battery;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkNumbers(text.c_str());
    return 0;
}
