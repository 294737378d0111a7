// Feeds arbitrary bytes to the LED table walk. Layout of an input: one byte
// for the length of the green name (0 to 16; 17 and above: no name), one for
// the red name's, the two names, then the table itself, which thus ends where
// the input's allocation ends. The numbers found must be those of the last
// complete entries whose 16-byte name field, read up to its first NUL, equals
// each name.
#include "check.h"
#include "led/LEDmap.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

const int UNSET = -7;

// Takes a name of up to 16 bytes from the input; false for no name.
bool takeName(const uint8_t*& at, size_t& left, size_t length, std::string& name)
{
    if (length > LED_NAME_SIZE)
        return false;
    length = length < left ? length : left;
    name.assign(reinterpret_cast<const char*>(at), length);
    at += length;
    left -= length;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t greenLength = data[0];
    const size_t redLength = data[1];
    const uint8_t* at = data + 2;
    size_t left = size - 2;
    std::string green, red;
    const bool hasGreen = takeName(at, left, greenLength, green);
    const bool hasRed = takeName(at, left, redLength, red);
    // A name with a NUL inside stops there, as a C string does.
    const char* greenName = hasGreen ? green.c_str() : nullptr;
    const char* redName = hasRed ? red.c_str() : nullptr;

    int expectGreen = UNSET, expectRed = UNSET;
    for (size_t e = 0; e + LED_ENTRY_SIZE <= left; e += LED_ENTRY_SIZE) {
        const uint8_t* entry = at + e;
        uint16_t number;  // processor byte order
        std::memcpy(&number, entry, sizeof number);
        const char* field = reinterpret_cast<const char*>(entry + LED_NAME_OFFSET);
        size_t length = 0;
        while (length < LED_NAME_SIZE && field[length] != '\0')
            ++length;
        const std::string fieldName(field, length);
        if (greenName && fieldName == greenName)
            expectGreen = number;
        if (redName && fieldName == redName)
            expectRed = number;
    }

    int foundGreen = UNSET, foundRed = UNSET;
    scanLEDtable(left ? at : nullptr, left, greenName, redName, foundGreen, foundRed, nullptr);
    FUZZ_CHECK(foundGreen == expectGreen);
    FUZZ_CHECK(foundRed == expectRed);
    return 0;
}
