/*
 * Maps serial port names to bus indices, and finds a bus's green and red LED numbers by walking
 * the fixed-size entries of the board's table.
 */
#include "led/LEDmap.h"

#include "gateway/cQlog.h"

#include <cstdint>
#include <cstring>

const LEDbusConfig ledBusConfig[LED_BUS_COUNT] = {
    {"/dev/ttyS1", "ovd.zolio.led.bus1.green", "ovd.zolio.led.bus1.red"},
    {"/dev/ttyS2", "ovd.zolio.led.bus2.green", "ovd.zolio.led.bus2.red"},
    {"/dev/ttyS3", "ovd.zolio.led.bus3.green", "ovd.zolio.led.bus3.red"},
    {"/dev/ttyS4", "ovd.zolio.led.bus4.green", "ovd.zolio.led.bus4.red"},
};

int ledBusIndex(const char* port)
{
    if (!port)
        return -1;
    for (int i = 0; i < LED_BUS_COUNT; ++i)
        if (std::strcmp(port, ledBusConfig[i].port) == 0)
            return i;
    return -1;
}

namespace {

// Equal only when the whole name matches, so a name that is merely a prefix of the field, or a
// null name, never matches.
bool sameName(const char* field, size_t fieldLength, const char* name)
{
    return name && std::strlen(name) == fieldLength && std::memcmp(field, name, fieldLength) == 0;
}

}  // namespace

void scanLEDtable(const void* table, size_t size, const char* greenName, const char* redName,
                  int& green, int& red, const cQlog* log)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(table);
    if (!bytes)
        return;
    // at never exceeds size, so the subtraction cannot wrap; e.g. 45 bytes gives entries at 0 and
    // 20, then stops at 40 with 5 bytes left.
    for (size_t at = 0; size - at >= LED_ENTRY_SIZE; at += LED_ENTRY_SIZE) {
        uint16_t number;
        // memcpy reads the number whatever the alignment of the caller's buffer.
        std::memcpy(&number, bytes + at, sizeof number);
        const char* name = reinterpret_cast<const char*>(bytes + at + LED_NAME_OFFSET);
        size_t length = strnlen(name, LED_NAME_SIZE);
        if (sameName(name, length, greenName)) {
            green = number;
            if (log)
                log->debug("Found GREEN LED %d", green);
        }
        // Not an else: one entry whose name equals both names sets both numbers.
        if (sameName(name, length, redName)) {
            red = number;
            if (log)
                log->debug("Found RED LED %d", red);
        }
    }
}
