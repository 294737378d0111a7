// Runs the real zelmord binary for end-to-end tests: writes its configuration
// into a temporary directory, starts it, and reads its log (standard error,
// one "PRIORITY category: message" line per message).
#pragma once

#include "Process.h"
#include "TempDir.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

std::string binPath(const std::string& program);  // <build>/bin/<program>
std::string libPath(const std::string& library);  // <build>/lib/<library>

struct LogEntry {
    std::string priority;
    std::string category;
    std::string message;
};
// Parses a daemon log line; false for lines of another form.
bool parseLogLine(const std::string& line, LogEntry& entry);

class Daemon {
public:
    explicit Daemon(const TempDir& dir);

    // Configuration keys written to <dir>/zelmord.conf by start(); defaults
    // point every path into the temporary directory and log at DEBUG.
    std::map<std::string, std::string> config;
    // Extra environment for the daemon process.
    std::map<std::string, std::string> env;

    std::string configPath() const;
    std::string deviceDir() const;
    std::string serialConfPath() const;
    std::string statusPath() const;

    // Writes the configuration file and starts the daemon with it.
    bool start();
    Process& process() { return proc; }

    // Waits for a log message equal to `message` (of `category` when not
    // empty); returns its line index or -1.
    int waitLog(const std::string& message, std::chrono::milliseconds timeout,
                const std::string& category = "", size_t from = 0);
    // Waits for a log message that contains `part`.
    int waitLogContaining(const std::string& part, std::chrono::milliseconds timeout,
                          size_t from = 0);
    std::vector<LogEntry> log() const;
    int countLog(const std::string& message, const std::string& category = "") const;
    // Messages equal to `message` among the log lines `first` to `last`.
    int countLogBetween(const std::string& message, size_t first, size_t last) const;

    // SIGTERM, then the exit status (or -1 on time-out).
    int stop(std::chrono::milliseconds timeout);

private:
    const TempDir& dir;
    Process proc;
};
