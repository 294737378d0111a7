// A serial line's settings as one text, for tests that compare them.
#pragma once

#include <termios.h>

#include <cstdio>
#include <string>

// Speeds, flags and control characters of the terminal `fd` ("no terminal"
// when they cannot be read).
inline std::string lineSettings(int fd)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return "no terminal";
    char text[160];
    std::snprintf(text, sizeof text, "speed %u/%u iflag %x oflag %x cflag %x lflag %x", cfgetispeed(&tio),
                  cfgetospeed(&tio), tio.c_iflag, tio.c_oflag, tio.c_cflag, tio.c_lflag);
    std::string out = text;
    for (cc_t c : tio.c_cc)
        out += " " + std::to_string(c);
    return out;
}
