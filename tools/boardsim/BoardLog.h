/* The I/O board simulator's shared pieces: its LED table and its log lines.
 *
 * LED table: the text of ZELMOR_BOARDSIM_LEDS, "NAME=NUMBER,NAME=NUMBER,..."
 * (names of at most 15 characters, numbers 0 to 65535, blanks around items
 * ignored); unset or empty: BOARDSIM_DEFAULT_LEDS.
 *
 * Log: one text line per 8-byte LED record written to the simulated board,
 *
 *   <monotonic ns> <realtime ns> <red> <red on> <green> <green on>\n
 *
 * the two time stamps from CLOCK_MONOTONIC and CLOCK_REALTIME at the write,
 * then the record's four unsigned 16-bit values in decimal.
 */
#ifndef ZELMOR_BOARDLOG_H
#define ZELMOR_BOARDLOG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The board's LED requests and table entry (see src/led/LEDmap.h). */
#define BOARDSIM_REQ_COUNT 0x6701UL
#define BOARDSIM_REQ_TABLE 0x80046702UL
#define BOARDSIM_ENTRY_SIZE 20
#define BOARDSIM_RECORD_SIZE 8

#define BOARDSIM_NAME_SIZE 16
#define BOARDSIM_MAX_LEDS 64
#define BOARDSIM_DEFAULT_LEDS                                                   \
    "LED_BUS1_GREEN=1,LED_BUS1_RED=2,LED_BUS2_GREEN=3,LED_BUS2_RED=4,"         \
    "LED_BUS3_GREEN=5,LED_BUS3_RED=6,LED_BUS4_GREEN=7,LED_BUS4_RED=8"

struct boardsim_led {
    uint16_t number;
    char name[BOARDSIM_NAME_SIZE]; /* NUL-terminated */
};

/* Parses an LED table text (`text` of `size` bytes) into at most `max`
 * entries. Returns the number of entries, or -1 when an item is not
 * NAME=NUMBER with a name of 1 to 15 characters and a number in range. */
int boardsim_parse_leds(const char* text, size_t size, struct boardsim_led* leds, int max);

struct boardsim_event {
    int64_t monotonic_ns;
    int64_t realtime_ns;
    unsigned red, red_on, green, green_on;
};

/* Writes the log line of `event` (with its "\n") into `out`; returns its
 * length, or -1 when `size` is too small. */
int boardsim_format_line(const struct boardsim_event* event, char* out, size_t size);

/* Parses one log line (`line` of `size` bytes, with or without its "\n").
 * Returns 1 and fills `event`, or 0 when the line is not a log line. */
int boardsim_parse_line(const char* line, size_t size, struct boardsim_event* event);

#ifdef __cplusplus
}
#endif

#endif
