// The one reader of whole numbers in the strict form that the project's own
// texts use (configuration values, port settings, command-line arguments):
// an optional sign, then decimal digits, and nothing else: no blanks, no
// other base, no trailing characters.
#pragma once

#include <string>

// True, with the value in `*value`, when `text` is a whole number in the
// strict form within [min, max].
bool parseWholeNumber(const char* text, long long min, long long max, long long* value);
bool parseWholeNumber(const std::string& text, long long min, long long max, long long* value);
