// printf-style formatting into a std::string of whatever length it takes.
#pragma once

#include <cstdarg>
#include <string>

std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatTextV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
