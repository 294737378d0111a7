// Logging service: printf-style messages on named log4cpp categories.
//
// cQlog::init sets logging up from the daemon's configuration file: the
// file's "log4cpp.*" keys go to log4cpp's property configurator. Without such
// keys, messages of INFO and above go to standard error with a time stamp,
// the priority and the category.
#pragma once

#include <cstdarg>

namespace log4cpp {
class Category;
}

class cQlog {
public:
    explicit cQlog(const char* category);

    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    // True when debug messages of this category go anywhere; lets callers
    // skip work that only feeds debug lines.
    bool isDebugEnabled() const;

    const char* name() const;

    // Configures logging from the configuration file at `path`. Returns 1 when
    // the file's log4cpp settings were applied, 0 when the default set-up is
    // in use (no such settings, or settings log4cpp refused: the reason is
    // printed on standard error).
    static int init(const char* path);

    // The log4cpp category of that name.
    static log4cpp::Category& getLog(const char* name);

private:
    void write(int priority, const char* format, va_list args) const;

    log4cpp::Category* cat;
};
