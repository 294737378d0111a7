// Feeds arbitrary bytes to the battery device file reader, both as a file
// held in memory and as a real file in a device directory read through the
// directory walk. A record it accepts must hold what a usable battery needs,
// and the directory walk must give the same record for the file (and none
// for the directory's other entries, which are no regular files: a FIFO
// with no writer, a directory, a link to /dev/zero, each named like a device
// file). The number conversions are also checked on their own against the C
// library.
#include "check.h"
#include "config/ZelmorXML.h"
#include "quiet_log.h"
#include "quiet_xml.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// What parseHex must answer, from strtoull: one optional sign of our own
// (strtoull would take blanks and a sign after it too), a minus negating in
// 32-bit unsigned arithmetic.
bool referenceHex(const char* text, uint32_t* value)
{
    const char* p = text;
    while (blank(*p))
        ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    if (blank(*p) || *p == '+' || *p == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(p, &end, 16);
    if (end == p || errno != 0 || v > UINT32_MAX)
        return false;
    *value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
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

// The device directory: the input's file and the entries that are not files.
std::string directory;
std::string inputFile;
const char* const kOthers[] = {"fifo.xml", "subdir.xml", "zero.xml"};

void removeDirectory()
{
    if (directory.empty())
        return;
    unlink(inputFile.c_str());
    for (const char* name : kOthers) {
        const std::string path = directory + "/" + name;
        if (rmdir(path.c_str()) != 0)
            unlink(path.c_str());
    }
    rmdir(directory.c_str());
}

bool sameRecord(const ZelmorBattery& a, const ZelmorBattery& b)
{
    return std::strcmp(a.label, b.label) == 0 && std::strcmp(a.port, b.port) == 0 && a.serial == b.serial &&
           a.address == b.address && a.lockTime == b.lockTime;
}

// Writes the input as the directory's device file, walks the directory and
// compares with the record read from the buffer (null: refused).
void checkDirectoryWalk(ZelmorXML& reader, const uint8_t* data, size_t size, const ZelmorBattery* fromBuffer)
{
    if (directory.empty())
        return;
    FILE* f = std::fopen(inputFile.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(std::fclose(f) == 0);
    std::vector<ZelmorBattery*> found = reader.findDevices(directory.c_str());
    FUZZ_CHECK(found.size() == (fromBuffer ? 1u : 0u));
    if (fromBuffer) {
        FUZZ_CHECK(sameRecord(*found[0], *fromBuffer));
        FUZZ_CHECK(found[0]->bus.fd() < 0);
    }
    for (ZelmorBattery* b : found)
        delete b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelmorfuzz::quietLogging(true);
    zelmorfuzz::quietXml();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-devices.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        return 0;  // the buffer reader is still fuzzed
    directory = name.data();
    inputFile = directory + "/input.xml";
    const bool others = mkfifo((directory + "/" + kOthers[0]).c_str(), 0600) == 0 &&
                        mkdir((directory + "/" + kOthers[1]).c_str(), 0700) == 0 &&
                        symlink("/dev/zero", (directory + "/" + kOthers[2]).c_str()) == 0;
    std::atexit(removeDirectory);
    FUZZ_CHECK(others);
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
        std::string label = battery->label;
        FUZZ_CHECK(ZelmorXML::cleanLabel(label) == 0);  // no control character left
        FUZZ_CHECK(terminatedText(battery->port, sizeof battery->port));
        FUZZ_CHECK(battery->address >= 0 && battery->address <= 255 && battery->lockTime >= 0);
        FUZZ_CHECK(battery->serial != 0 && battery->serial != 0xFFFFFFFFu && battery->bus.fd() < 0);
    }
    checkDirectoryWalk(reader, data, size, battery);
    delete battery;
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkNumbers(text.c_str());
    return 0;
}
