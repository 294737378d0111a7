/*
 * Runs the zelmord binary as a child process for tests. The constructor fills a key-value
 * configuration that points every file into the temporary directory, and start writes that
 * configuration out and launches the program, so changes to config made before start reach the
 * daemon. The log helpers parse its stderr lines, which the configured layout shapes as "priority
 * category: message".
 */
#include "Daemon.h"

#include <csignal>
#include <fstream>

std::string binPath(const std::string& program)
{
    return std::string(ZELMOR_BINARY_DIR_SUPPORT) + "/bin/" + program;
}

std::string libPath(const std::string& library)
{
    return std::string(ZELMOR_BINARY_DIR_SUPPORT) + "/lib/" + library;
}

// Splits a line of the layout "%p %c: %m": the priority runs up to the first space, the category
// up to the next ": ", and the message follows. For "ERROR StatusFile: x", sp is 5 and colon is
// 16, giving category "StatusFile" and message "x". A line with no space is rejected.
bool parseLogLine(const std::string& line, LogEntry& entry)
{
    std::string::size_type sp = line.find(' ');
    if (sp == std::string::npos)
        return false;
    std::string::size_type colon = line.find(": ", sp + 1);
    std::string::size_type colonEnd = colon;
    if (colon == std::string::npos) {
        // An empty message leaves "category:" at the end of the line.
        if (line.empty() || line.back() != ':')
            return false;
        // When the line ends in ':' that colon is its last character; colonEnd is set one before
        // it, so colonEnd + 2 equals the length and the message comes out empty.
        colon = line.size() - 1;
        colonEnd = line.size() - 2;
    }
    entry.priority = line.substr(0, sp);
    entry.category = line.substr(sp + 1, colon - sp - 1);
    entry.message = colonEnd + 2 <= line.size() ? line.substr(colonEnd + 2) : std::string();
    return true;
}

Daemon::Daemon(const TempDir& d) : dir(d)
{
    config["opxd.host"] = "127.0.0.1";
    config["zelmord.device.dir"] = deviceDir();
    config["zelmord.serialconf.file"] = serialConfPath();
    config["ovd.zolio.dev"] = dir.file("zolio0");
    config["zelmord.status.file"] = statusPath();
    // Console output to stderr with the pattern parseLogLine expects; waitLog and the log counters
    // rely on this layout.
    config["log4cpp.rootCategory"] = "DEBUG, A1";
    config["log4cpp.appender.A1"] = "org.apache.log4j.ConsoleAppender";
    config["log4cpp.appender.A1.target"] = "stderr";
    config["log4cpp.appender.A1.layout"] = "org.apache.log4j.PatternLayout";
    config["log4cpp.appender.A1.layout.ConversionPattern"] = "%p %c: %m%n";
}

std::string Daemon::configPath() const
{
    return dir.file("zelmord.conf");
}

std::string Daemon::deviceDir() const
{
    return dir.file("devices");
}

std::string Daemon::serialConfPath() const
{
    return dir.file("serialconf.xml");
}

std::string Daemon::statusPath() const
{
    return dir.file("status.json");
}

bool Daemon::start()
{
    std::string text;
    for (const auto& kv : config)
        text += kv.first + " = " + kv.second + "\n";
    dir.write("zelmord.conf", text);
    return proc.start({binPath("zelmord"), configPath()}, env);
}

int Daemon::waitLog(const std::string& message, std::chrono::milliseconds timeout,
                    const std::string& category, size_t from)
{
    return proc.waitStderr(
        [&](const std::string& line) {
            LogEntry e;
            // An empty category matches any category.
            return parseLogLine(line, e) && e.message == message &&
                   (category.empty() || e.category == category);
        },
        timeout, from);
}

int Daemon::waitLogContaining(const std::string& part, std::chrono::milliseconds timeout,
                              size_t from)
{
    return proc.waitStderr(
        [&](const std::string& line) { return line.find(part) != std::string::npos; }, timeout,
        from);
}

std::vector<LogEntry> Daemon::log() const
{
    std::vector<LogEntry> out;
    for (const std::string& line : proc.stderrLines()) {
        LogEntry e;
        if (parseLogLine(line, e))
            out.push_back(e);
    }
    return out;
}

int Daemon::countLog(const std::string& message, const std::string& category) const
{
    int n = 0;
    for (const LogEntry& e : log())
        if (e.message == message && (category.empty() || e.category == category))
            ++n;
    return n;
}

int Daemon::countLogBetween(const std::string& message, size_t first, size_t last) const
{
    int n = 0;
    std::vector<std::string> lines = proc.stderrLines();
    // Both bounds are inclusive, and last is clipped to the lines captured so far.
    for (size_t i = first; i <= last && i < lines.size(); ++i) {
        LogEntry e;
        if (parseLogLine(lines[i], e) && e.message == message)
            ++n;
    }
    return n;
}

int Daemon::stop(std::chrono::milliseconds timeout)
{
    proc.signal(SIGTERM);
    return proc.wait(timeout);
}
