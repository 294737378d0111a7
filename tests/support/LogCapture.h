// Captures what the daemon's code logs, through a real log4cpp appender on
// the root category. While a LogCapture lives, every message of every
// category at DEBUG and above is recorded (the root priority is set to DEBUG
// and restored afterwards).
#pragma once

#include <string>
#include <vector>

namespace log4cpp {
class Appender;
}

struct LogLine {
    std::string category;
    std::string priority;  // "DEBUG", "INFO", "ERROR", ...
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Messages only, optionally of one category.
    std::vector<std::string> messages(const std::string& category = "") const;
    // Number of messages equal to `message` (of `category` when given).
    int count(const std::string& message, const std::string& category = "") const;
    bool contains(const std::string& message, const std::string& category = "") const
    {
        return count(message, category) > 0;
    }
    void clear();

private:
    log4cpp::Appender* appender;
    int savedPriority;
};
