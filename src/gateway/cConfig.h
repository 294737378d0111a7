// Key/value configuration of the daemon, read once at start-up.
//
// File format: Java-properties style, one "key = value" (or "key: value") per
// line; blank lines and lines starting with '#' or '!' are ignored; blanks
// around keys and values are dropped. A line that cannot be read is reported
// on standard error with the file name and line number, and skipped.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class cConfig {
public:
    // Largest configuration file that load() takes.
    static const size_t kMaxFileBytes = 1024 * 1024;
    // Reads the file. Returns non-zero when it was read, 0 when it could not
    // be opened (nothing is printed then). A later load replaces all keys.
    static int load(const char* path);

    // The key's text, or `def` when the key is absent. The pointer stays
    // valid for the life of the process.
    static const char* getString(const char* key, const char* def);

    // The key's value as a decimal integer, or `def` when the key is absent
    // or its value is not a whole number. A value that is there but is not a
    // whole number in range (trailing text, a comment, an overflow) is
    // logged at error level (category "cConfig") with the file, the key, the
    // value and the default used.
    static int getInt(const char* key, int def);
    // The same for a number that must lie from `min` to `max`: a value
    // outside is logged and replaced by `def` like a malformed one.
    static int getInt(const char* key, int def, int min, int max);

    // What is wrong with `text` as the value of `key`, a whole number from
    // `min` to `max`: "" when it is one (then stored in `*value`), else
    // `KEY = "TEXT" is not a whole number in range` or
    // `KEY = "TEXT" is out of range (MIN to MAX)`.
    static std::string numberProblem(const char* key, const char* text, int min, int max, int* value);

    // Reads a whole decimal number in the int range: an optional sign and
    // digits, nothing else. False for anything else.
    static bool parseInt(const char* text, int* value);

    // A line of the last source read that was skipped: its number (from 1)
    // and why ("no '='", or "no key before '='" / "':'").
    struct SkippedLine {
        int number;
        std::string reason;
    };
    static std::vector<SkippedLine> skippedLines();

    // Every key read, sorted; and the name of the source it came from.
    static std::vector<std::string> keys();
    static std::string source();

    // Parses the properties text held in a buffer (the file reader uses it;
    // kept callable on bytes for tests and fuzzing). `name` is used in the
    // messages about unreadable lines. Returns the number of unreadable lines.
    static int loadBuffer(const char* data, unsigned long size, const char* name);

    // Forgets every key (tests).
    static void clear();
};
