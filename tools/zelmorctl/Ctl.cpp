/*
 * Holds the usage text, the dispatch of a command line to its sub-command, and the pieces the
 * sub-commands share: loading the daemon's configuration, reading the status file, printing
 * telemetry, and a LogTap that captures log4cpp output. ctlMain answers help and version itself,
 * then passes the remaining arguments to one cmd function. A LogTap takes over the root category
 * while it lives: its constructor drops the root's appenders and installs one Appender, and its
 * destructor removes that appender and restores the saved priority. lines, clear and setEcho reach
 * the appender's record and echo stream under the appender's own mutex.
 */
#include "Ctl.h"

#include "BuildStamp.h"
#include "gateway/cConfig.h"
#include "util/SmallFile.h"

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

#include <cerrno>
#include <cstring>
#include <mutex>

// The exit statuses listed here follow the CtlExit values in Ctl.h and must change with them;
// ZELMOR_SERVICE_USER and ZELMOR_CONFIG_FILE are joined in by string-literal concatenation, so
// both must expand to string literals.
const char* const kUsage =
    "Usage: zelmorctl COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  status [--json] [-v|--verbose] [--config FILE]\n"
    "      One line per battery from the running daemon's status file: label,\n"
    "      serial, bus, address, ONLINE/OFFLINE, age of the last answer, SOC,\n"
    "      pack voltage, current and the alarm bits set. --json prints the\n"
    "      status file itself.\n"
    "  probe BUS ADDRESS [--json] [--set-lock N] [--release] [--trace] [--force] [--config FILE]\n"
    "      Talks to one pack with the daemon's own battery code, for when the\n"
    "      daemon is stopped. BUS is a port name of the serial configuration or\n"
    "      a device path. Prints the telemetry, the lockout time and the\n"
    "      anti-theft state; --set-lock N sets the lockout time, --release\n"
    "      releases the anti-theft lock. When the pack does not answer, says\n"
    "      what came instead (exit statuses 3, 7 to 11). --trace prints each\n"
    "      step on the wire on standard error. Refuses a bus that the running\n"
    "      zelmord's status file lists; --force skips only that check: a bus\n"
    "      held by another program (a running zelmord) is refused even then.\n"
    "  check [CONFIG] [--user NAME]   (or check --config CONFIG)\n"
    "      Loads the configuration, the serial configuration and the device\n"
    "      files as the daemon would, opening no bus, and prints each battery\n"
    "      that would be served and each problem with its file: also lines\n"
    "      the daemon skips, and bus devices or the I/O board that the\n"
    "      service's user (--user, by default " ZELMOR_SERVICE_USER ") may not read and write.\n"
    "  decode [FILE]\n"
    "      Reads a trace (zelmorctl probe --trace, a pack simulator's --trace)\n"
    "      or a plain hex dump (standard input without FILE or with \"-\") and\n"
    "      prints each frame, with telemetry answers decoded, echoes marked and\n"
    "      stray bytes as noise. FILE is a regular file or a pipe, read as it\n"
    "      comes; a line over 64 KiB (binary data) ends it with status 6.\n"
    "  help, --help, -h\n"
    "      This text.\n"
    "  --version, -V\n"
    "      The version and build date, as zelmord --version prints them.\n"
    "\n"
    "Without --config (or CONFIG), the configuration is " ZELMOR_CONFIG_FILE ".\n"
    "\n"
    "Exit status:\n"
    "  0   all well (status: every battery ONLINE)\n"
    "  1   status: a battery is OFFLINE; check: a problem was found; decode: a\n"
    "      frame with a bad checksum, or noise\n"
    "  2   status: the status file is missing, unreadable, malformed or stale\n"
    "  3   probe: the pack does not answer: nothing came back (or only an answer\n"
    "      that failed its checks)\n"
    "  4   probe: the bus cannot be opened\n"
    "  5   probe: a running zelmord serves the bus (by its status file, see\n"
    "      --force) or another program holds it\n"
    "  6   a file given or configured (configuration, trace) cannot be read or\n"
    "      is malformed (also: not a regular file, or larger than the daemon\n"
    "      reads); the status file gives 2\n"
    "  7   probe: no answer; frames came with bad checksums (baud rate, parity, noise)\n"
    "  8   probe: no answer; frames came from another address\n"
    "  9   probe: no answer; only the echo of the requests came (the adapter\n"
    "      echoes, the pack is silent)\n"
    "  10  probe: no answer; only bytes that form no frame came (noise)\n"
    "  11  probe: no answer; only the pack's answers to other requests came\n"
    "  64  wrong arguments\n";

const char* defaultConfigPath()
{
    return ZELMOR_CONFIG_FILE;
}

int ctlMain(const std::vector<std::string>& args, FILE* out, FILE* err)
{
    // No command at all is a usage error: the text goes to `err`, not `out`, with status 64.
    if (args.empty()) {
        std::fputs(kUsage, err);
        return EXIT_USAGE;
    }
    const std::string& command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "help" || command == "--help" || command == "-h") {
        std::fputs(kUsage, out);
        return EXIT_OK;
    }
    if (command == "--version" || command == "-V") {
        std::fprintf(out, "zelmorctl %s\n", ZELMOR_VERSION_TEXT);
        return EXIT_OK;
    }
    // A help flag anywhere after the command wins over running it, and it is looked for before the
    // command is matched: "probe 1 2 -h" and even "bogus --help" print the usage and return 0.
    for (const std::string& a : rest)
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, out);
            return EXIT_OK;
        }
    if (command == "status")
        return cmdStatus(rest, out, err);
    if (command == "probe")
        return cmdProbe(rest, out, err);
    if (command == "check")
        return cmdCheck(rest, out, err);
    if (command == "decode")
        return cmdDecode(rest, out, err);
    std::fprintf(err, "zelmorctl: unknown command \"%s\" (zelmorctl --help lists them)\n", command.c_str());
    return EXIT_USAGE;
}

bool loadConfiguration(const std::string& path, FILE* err)
{
    // The daemon's bounds: a regular file of at most the size it reads.
    std::string text, why;
    // readSmallFile returns nonzero when the file is not regular, is too large or cannot be read,
    // and puts the reason in `why`; nothing is handed to cConfig then.
    if (readSmallFile(path.c_str(), cConfig::kMaxFileBytes, text, why) != 0) {
        std::fprintf(err, "zelmorctl: cannot read configuration file %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    cConfig::loadBuffer(text.data(), text.size(), path.c_str());
    return true;
}

bool readStatusFile(const std::string& path, std::string* text, std::string* why)
{
    // Unlike loadConfiguration, this prints nothing; the caller decides what a failure means
    // (status maps it to EXIT_STALE).
    return readSmallFile(path.c_str(), kMaxStatusFileBytes, *text, *why) == 0;
}

void printTelemetry(const ShinwaTelemetry& t, FILE* out, const char* indent)
{
    // Each value at the resolution the frame carries it: hundredths for the
    // values sent as hundredths (voltage, current, SOC, capacity, SOH),
    // millivolts for the cells, whole numbers for the cycles and degrees.
    // A measurement the pack never sent stays below 0; the current may be
    // negative (discharge) and is always shown.
    auto value = [&](const char* name, float v, const char* format, bool signedValue = false) {
        // A negative value means the pack never sent it and prints as "-". Only the current, which
        // is negative while discharging, is printed as it is: a current of -3.5 prints "-3.50 A",
        // while an SOC of -1 prints "SOC -".
        if (v < 0 && !signedValue) {
            std::fprintf(out, "%s%-14s -\n", indent, name);
            return;
        }
        // Names are padded to 14 columns so the values line up; a format such as "%.2f %%" prints
        // a literal percent sign.
        std::fprintf(out, "%s%-14s ", indent, name);
        std::fprintf(out, format, static_cast<double>(v));
        std::fputc('\n', out);
    };
    // The values are joined with single spaces, and an empty list prints "-". For example, cells
    // 3.3 and 3.31 give "3.300 3.310".
    auto list = [&](const char* name, const std::vector<float>& values, const char* format) {
        std::string text;
        for (float v : values) {
            char s[32];
            std::snprintf(s, sizeof s, format, static_cast<double>(v));
            text += (text.empty() ? "" : " ") + std::string(s);
        }
        std::fprintf(out, "%s%-14s %s\n", indent, name, text.empty() ? "-" : text.c_str());
    };
    value("Pack voltage", t.packVoltage, "%.2f V");
    value("Current", t.current, "%.2f A", true);
    value("SOC", t.soc, "%.2f %%");
    value("Remaining", t.capacity, "%.2f Ah");
    value("SOH", t.soh, "%.2f %%");
    value("Cycles", t.cycles, "%.0f");
    list("Cells (V)", t.reportedCells(), "%.3f");
    const CellSpread spread = t.cellSpread();
    // The spread is printed in millivolts; the lowest and highest cells come in millivolts and are
    // divided by 1000 to show volts.
    if (spread.known())
        std::fprintf(out, "%s%-14s %d mV (%.3f to %.3f V, %d cells)\n", indent, "Cell spread", spread.spreadMv(),
                     spread.lowestMv / 1000.0, spread.highestMv / 1000.0, spread.cells);
    else
        std::fprintf(out, "%s%-14s -\n", indent, "Cell spread");
    list("Temps (C)", t.reportedTemperatures(), "%.0f");
}

// The appender writes each message raw, so the layout hooks do nothing. Its fields are public so
// LogTap can lock the mutex and reach the record directly.
class LogTap::Appender : public log4cpp::AppenderSkeleton {
public:
    Appender(int minimum, FILE* echo) : log4cpp::AppenderSkeleton("zelmorctl"), minimum(minimum), echo(echo) {}
    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout*) override {}

    mutable std::mutex lock;
    std::vector<TappedLine> recorded;
    int minimum;
    FILE* echo;

protected:
    void _append(const log4cpp::LoggingEvent& event) override
    {
        // The lock keeps recording and echoing in step with lines(), clear() and setEcho(), which
        // take the same mutex from the tap's owner.
        std::lock_guard<std::mutex> g(lock);
        // log4cpp numbers priorities with lower meaning more severe, so `<= minimum` keeps
        // `minimum` and everything graver. The echo has its own fixed threshold of ERROR, whatever
        // `minimum` is.
        if (event.priority <= minimum)
            recorded.push_back({event.categoryName, event.priority, event.message});
        if (echo && event.priority <= log4cpp::Priority::ERROR)
            std::fprintf(echo, "zelmorctl: %s: %s\n", event.categoryName.c_str(), event.message.c_str());
    }
};

LogTap::LogTap(int minimum, FILE* echo)
{
    log4cpp::Category& root = log4cpp::Category::getRoot();
    savedPriority = root.getPriority();
    root.removeAllAppenders();
    appender = new Appender(minimum, echo);
    root.addAppender(appender);  // root owns it
    // The root never filters above ERROR. With a minimum of 700 (debug) everything through debug
    // reaches the appender; with a minimum of 0, errors still arrive, so they can be echoed even
    // though none is recorded.
    root.setPriority(minimum > log4cpp::Priority::ERROR ? minimum : log4cpp::Priority::ERROR);
}

LogTap::~LogTap()
{
    log4cpp::Category& root = log4cpp::Category::getRoot();
    // Only this tap's appender is taken off; the priority saved in the constructor is put back.
    root.removeAppender(appender);
    root.setPriority(savedPriority);
}

std::vector<TappedLine> LogTap::lines() const
{
    // Returns a copy under the lock, so the caller can walk it while other threads go on logging.
    std::lock_guard<std::mutex> g(appender->lock);
    return appender->recorded;
}

void LogTap::clear()
{
    std::lock_guard<std::mutex> g(appender->lock);
    appender->recorded.clear();
}

void LogTap::setEcho(FILE* echo)
{
    std::lock_guard<std::mutex> g(appender->lock);
    appender->echo = echo;
}
