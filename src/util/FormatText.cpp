/*
 * Builds printf-style text in two vsnprintf passes: one measures it, the second writes into a
 * string of exactly that size.
 */
#include "util/FormatText.h"

#include <cstdio>

std::string formatTextV(const char* format, va_list args)
{
    va_list again;
    // The measuring pass consumes args, so the writing pass needs this copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    return text;
}

std::string formatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formatTextV(format, args);
    va_end(args);
    return text;
}
