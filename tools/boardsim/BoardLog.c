/*
 * Parses the simulated board's LED table and writes and reads back its log lines, working on
 * explicit lengths so that no input needs a NUL terminator. read_number is the shared digit
 * reader: boardsim_parse_leds uses it once for each comma-separated NAME=NUMBER item, and
 * boardsim_parse_line uses it for each of the six space-separated fields that boardsim_format_line
 * writes.
 */
#include "BoardLog.h"

#include <stdio.h>
#include <string.h>

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* Reads a decimal number that fits in int64_t at *p (< end). */
static int read_number(const char** p, const char* end, int64_t* value)
{
    const char* s = *p;
    int negative = 0;
    int digits = 0;
    int64_t v = 0;
    if (s < end && *s == '-') {
        negative = 1;
        ++s;
    }
    while (s < end && *s >= '0' && *s <= '9') {
        int d = *s - '0';
        /* Checks for overflow before multiplying: with v = 922337203685477580 and d = 8, the bound
           (INT64_MAX-8)/10 is 922337203685477579, so the value is refused; because the magnitude
           is built as a positive number, "-9223372036854775808" is refused too. */
        if (v > (INT64_MAX - d) / 10)
            return 0;
        v = v * 10 + d;
        ++digits;
        ++s;
    }
    /* A lone "-" or a field with no digits fails, and *p is then left where it was. */
    if (digits == 0)
        return 0;
    *value = negative ? -v : v;
    *p = s;
    return 1;
}

int boardsim_parse_leds(const char* text, size_t size, struct boardsim_led* leds, int max)
{
    const char* p = text;
    const char* end = text + size;
    int count = 0;
    while (p < end) {
        const char* item_end = memchr(p, ',', (size_t)(end - p));
        if (!item_end)
            item_end = end;
        while (p < item_end && is_blank(*p))
            ++p;
        const char* stop = item_end;
        while (stop > p && is_blank(stop[-1]))
            --stop;
        /* Items that are empty after trimming, as in "a=1,,b=2" or after a trailing comma, are
           skipped rather than refused. */
        if (p < stop) {
            const char* eq = memchr(p, '=', (size_t)(stop - p));
            if (!eq)
                return -1;
            const char* name_end = eq;
            while (name_end > p && is_blank(name_end[-1]))
                --name_end;
            size_t name_length = (size_t)(name_end - p);
            const char* num = eq + 1;
            while (num < stop && is_blank(*num))
                ++num;
            int64_t number;
            /* Names of 1 to 15 characters fit in the 16-byte field with their NUL; num != stop
               refuses trailing text such as "5x", and negative numbers fail the range check. */
            if (name_length == 0 || name_length >= BOARDSIM_NAME_SIZE || !read_number(&num, stop, &number)
                || num != stop || number < 0 || number > 65535)
                return -1;
            if (count >= max)
                return -1;
            /* Zeroing first guarantees the copied name is NUL-terminated. */
            memset(leds[count].name, 0, sizeof leds[count].name);
            memcpy(leds[count].name, p, name_length);
            leds[count].number = (uint16_t)number;
            ++count;
        }
        p = item_end < end ? item_end + 1 : end;
    }
    return count;
}

int boardsim_format_line(const struct boardsim_event* e, char* out, size_t size)
{
    int n = snprintf(out, size, "%lld %lld %u %u %u %u\n", (long long)e->monotonic_ns,
                     (long long)e->realtime_ns, e->red, e->red_on, e->green, e->green_on);
    /* n equal to size would mean the NUL did not fit and the line was truncated, so that case also
       returns -1. */
    if (n < 0 || (size_t)n >= size)
        return -1;
    return n;
}

int boardsim_parse_line(const char* line, size_t size, struct boardsim_event* event)
{
    const char* p = line;
    const char* end = line + size;
    int64_t v[6];
    /* Fields are separated by exactly one space, with none leading; fields 2 to 5 must be 0 to
       65535, and the two time stamps may be any int64 that read_number accepts. */
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (p >= end || *p != ' ')
                return 0;
            ++p;
        }
        if (!read_number(&p, end, &v[i]))
            return 0;
        if (i >= 2 && (v[i] < 0 || v[i] > 65535))
            return 0;
    }
    /* At most one '\n' may follow, and then the input must end, so "\r\n" or trailing text makes
       the line invalid. */
    if (p < end && *p == '\n')
        ++p;
    if (p != end)
        return 0;
    event->monotonic_ns = v[0];
    event->realtime_ns = v[1];
    event->red = (unsigned)v[2];
    event->red_on = (unsigned)v[3];
    event->green = (unsigned)v[4];
    event->green_on = (unsigned)v[5];
    return 1;
}
