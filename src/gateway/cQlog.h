// Logging service: printf-style messages on named log4cpp categories.
//
// cQlog::init sets logging up from the daemon's configuration file: the
// file's "log4cpp.*" keys go to log4cpp's property configurator. Without such
// keys, messages of INFO and above go to standard error with a time stamp,
// the priority and the category.
//
// Each cQlog keeps its category's effective (chained) priority, so that a
// message of a disabled level costs one comparison with that cached value:
// no walk up log4cpp's category chain and no formatting. The cache is
// refreshed for every cQlog by cQlog::init; code that changes log4cpp
// priorities by other means calls cQlog::refresh() afterwards.
#pragma once

#include <atomic>
#include <cstdarg>

namespace log4cpp {
class Category;
}

class cQlog {
public:
    explicit cQlog(const char* category);
    ~cQlog();
    cQlog(const cQlog& other);
    cQlog& operator=(const cQlog& other);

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

    // Re-reads the effective priority of every cQlog's category; to be called
    // after log4cpp priorities were changed other than through init().
    static void refresh();

private:
    bool enabled(int priority) const
    {
        return priority <= threshold.load(std::memory_order_relaxed);
    }
    void write(int priority, const char* format, va_list args) const;
    void update();
    void enlist();

    log4cpp::Category* cat;
    // The category's chained priority as last read (log4cpp numbers: a
    // message is written when its priority is at most this).
    std::atomic<int> threshold;
    // Every live cQlog, for refresh().
    cQlog* prev = nullptr;
    cQlog* next = nullptr;
};
