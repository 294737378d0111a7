#include "util/WholeNumber.h"

#include <cerrno>
#include <cstdlib>

bool parseWholeNumber(const char* text, long long min, long long max, long long* value)
{
    if (!text)
        return false;
    const char* digits = (*text == '+' || *text == '-') ? text + 1 : text;
    if (*digits < '0' || *digits > '9')
        return false;  // strtoll would take leading blanks and a lone sign
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *value = v;
    return true;
}

bool parseWholeNumber(const std::string& text, long long min, long long max, long long* value)
{
    // A text with a NUL inside is not a number.
    return text.find('\0') == std::string::npos && parseWholeNumber(text.c_str(), min, max, value);
}
