// Which LEDs of the I/O board belong to which serial bus.
//
// The board numbers its LEDs and names them in a table that the daemon reads
// with two ioctl requests: LED_REQ_COUNT (no argument) answers the number of
// LEDs n; LED_REQ_TABLE fills a caller's table of n entries of
// LED_ENTRY_SIZE bytes and answers a value greater than 0 on success.
// Entry layout: offset 0, unsigned 16-bit LED number (processor byte order);
// offset 2, two bytes not read; offset 4, the name, NUL-terminated in a
// 16-byte field.
//
// Each bus's green and red LED names come from the configuration (keys in
// ledBusConfig); the board device path from "ovd.zolio.dev".
#pragma once

#include <cstddef>

class cQlog;

constexpr unsigned long LED_REQ_COUNT = 0x6701;
constexpr unsigned long LED_REQ_TABLE = 0x80046702;
constexpr size_t LED_ENTRY_SIZE = 20;
constexpr size_t LED_NAME_OFFSET = 4;
constexpr size_t LED_NAME_SIZE = 16;
// Size of one LED record written to the board (see cLED).
constexpr size_t LED_RECORD_SIZE = 8;
// A larger LED count than this is taken for a broken answer: no table is read.
constexpr int LED_COUNT_MAX = 1024;

constexpr const char* LED_DEVICE_KEY = "ovd.zolio.dev";

// A bus of the board and the configuration keys of its LED names (their
// defaults are in the configuration schema).
struct LEDbusConfig {
    const char* port;
    const char* greenKey;
    const char* redKey;
};

constexpr int LED_BUS_COUNT = 4;
extern const LEDbusConfig ledBusConfig[LED_BUS_COUNT];

// Index 0 to 3 of the bus whose port name ("/dev/ttyS1" to "/dev/ttyS4")
// equals `port` exactly; -1 for any other name or null.
int ledBusIndex(const char* port);

// Walks the complete entries of a board table held in `table` (`size` bytes;
// a trailing partial entry is ignored) in table order. For each entry whose
// name equals `greenName` it stores the entry's number in `green` and logs
// "Found GREEN LED %d" (debug, on `log` when not null); then likewise for
// `redName`, `red` and "Found RED LED %d". A later equal entry replaces an
// earlier one; `green` and `red` are left alone when nothing matches. A name
// field without its NUL is read as its 16 bytes, never past them.
void scanLEDtable(const void* table, size_t size, const char* greenName, const char* redName,
                  int& green, int& red, const cQlog* log);
