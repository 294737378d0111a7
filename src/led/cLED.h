// One two-colour indicator of the I/O board: a red and a green LED, each known
// to the board by its number.
//
// The channel keeps the wanted state in two flags, `off` (1: dark, any other
// value: lit) and `colour` (1: green, any other value: red), and on every
// change writes the whole state of both LEDs to the board as one 8-byte
// record of four unsigned 16-bit values in the processor's byte order:
//
//   red number, red on, green number, green on
//
// so the board sees only dark (0, 0), red (1, 0) or green (0, 1). Writes go
// through the LEDboard in use (led/LEDboard.h); their results are returned
// but never retried. The channel is given its descriptor and never opens or
// closes it.
//
// Threads: after construction one thread at a time uses a channel.
#pragma once

#include "gateway/cQlog.h"

#include <cstdint>

class cLED {
public:
    // Writes nothing; the channel starts dark (off 1) and red (colour 0).
    cLED(int fd, int red, int green);
    // Writes the dark record, so both LEDs end dark.
    ~cLED();
    cLED(const cLED&) = delete;
    cLED& operator=(const cLED&) = delete;

    // Each writing operation updates its flag, then writes the record and
    // returns the result of the write (8, or -1).
    int refresh();
    int setOff(int value);
    int setColour(int value);
    // off: 1 becomes 0, anything else becomes 1.
    int toggle();
    // colour: 1 becomes 0, anything else becomes 1.
    int toggleColour();

    int isOff() const { return off; }
    int getColour() const { return colour; }
    int getRed() const { return red; }
    int getGreen() const { return green; }
    int getFd() const { return fd; }

private:
    int writeRecord();

    cQlog log;
    int32_t off;
    int32_t colour;
    int red;
    int green;
    int fd;
};
