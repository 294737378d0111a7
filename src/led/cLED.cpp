/*
 * Turns the two flags into one four-value record and writes it on every change; the constructor
 * writes nothing and the destructor writes dark.
 */
#include "led/cLED.h"

#include "led/LEDboard.h"
#include "led/LEDmap.h"

#include <cstdint>

cLED::cLED(int fd, int red, int green) : log("cLED"), off(1), colour(0), red(red), green(green), fd(fd)
{
}

cLED::~cLED()
{
    // Forced dark, so the pair does not stay lit once the channel is gone, whatever its last
    // state.
    off = 1;
    writeRecord();
}

int cLED::writeRecord()
{
    // Only off equal to 1 is dark; colour 1 lights green and any other value red, e.g. off 0 and
    // colour 1 give {red, 0, green, 1}.
    const bool lit = off != 1;
    uint16_t record[4] = {
        static_cast<uint16_t>(red),
        static_cast<uint16_t>(lit && colour != 1 ? 1 : 0),
        static_cast<uint16_t>(green),
        static_cast<uint16_t>(lit && colour == 1 ? 1 : 0),
    };
    static_assert(sizeof record == LED_RECORD_SIZE, "the LED record is 8 bytes");
    return static_cast<int>(ledBoard().write(fd, record, sizeof record));
}

int cLED::refresh()
{
    return writeRecord();
}

int cLED::setOff(int value)
{
    off = value;
    return writeRecord();
}

int cLED::setColour(int value)
{
    colour = value;
    return writeRecord();
}

int cLED::toggle()
{
    off = off == 1 ? 0 : 1;
    return writeRecord();
}

int cLED::toggleColour()
{
    colour = colour == 1 ? 0 : 1;
    return writeRecord();
}
