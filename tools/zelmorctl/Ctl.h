// zelmorctl: the operators' tool. Each sub-command is a function of its
// arguments that prints on `out` (results) and `err` (messages) and returns
// the exit status, so tests can drive it without a process.
#pragma once

#include "battery/ShinwaTelemetry.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Exit statuses (documented in docs/zelmorctl.md and in --help).
enum CtlExit {
    EXIT_OK = 0,
    EXIT_FOUND = 1,        // status: a battery is OFFLINE; check/decode: problems found
    EXIT_STALE = 2,        // status: the status file is missing, unreadable, malformed or stale
    EXIT_NO_ANSWER = 3,    // probe: the pack does not answer: nothing came back
    EXIT_NO_BUS = 4,       // probe: the bus cannot be opened
    EXIT_BUS_IN_USE = 5,   // probe: a running zelmord or another program holds the bus
    EXIT_BAD_FILE = 6,     // a file given or configured cannot be read or is wrong
    // probe: the pack does not answer, and what came instead (wireVerdict):
    EXIT_BAD_CHECKSUM = 7,   // frames with bad checksums
    EXIT_OTHER_ADDRESS = 8,  // frames from another address
    EXIT_ECHO_ONLY = 9,      // only the echo of the requests
    EXIT_NOISE = 10,         // only bytes that form no frame
    EXIT_OTHER_CID = 11,     // only frames of the pack answering other requests
    EXIT_USAGE = 64,         // wrong arguments
};

extern const char* const kUsage;

int ctlMain(const std::vector<std::string>& args, FILE* out, FILE* err);

int cmdStatus(const std::vector<std::string>& args, FILE* out, FILE* err);
int cmdProbe(const std::vector<std::string>& args, FILE* out, FILE* err);
int cmdCheck(const std::vector<std::string>& args, FILE* out, FILE* err);
int cmdDecode(const std::vector<std::string>& args, FILE* out, FILE* err);

// zelmorctl decode on a byte buffer: the frames of the trace or hex dump in
// `data`, printed on `out`. EXIT_OK; EXIT_FOUND when a frame has a bad
// checksum or bytes lie between frames; EXIT_BAD_FILE, after what came
// before it, at a line longer than kMaxDecodeLine (`error` says so).
int decodeBuffer(const uint8_t* data, size_t size, FILE* out, std::string* error);
// The longest line decode reads: far above any trace or dump line (a frame
// is under 1 KiB of text), so that input without line ends (NULs, binary
// data) is refused instead of held.
const size_t kMaxDecodeLine = 64 * 1024;

// Shared pieces.
const char* defaultConfigPath();
// Loads the daemon's configuration; on failure prints why and returns false.
// Only a regular file of at most cConfig::kMaxFileBytes is read, as by the
// daemon.
bool loadConfiguration(const std::string& path, FILE* err);
// Largest status file that is read: the daemon's document for every pack it
// can serve is a small fraction of it.
const size_t kMaxStatusFileBytes = 1024 * 1024;
// Reads the status file when it is a regular file of at most
// kMaxStatusFileBytes; false with the reason in `why` otherwise.
bool readStatusFile(const std::string& path, std::string* text, std::string* why);
// The telemetry as a technician reads it, one value per line, indented.
void printTelemetry(const ShinwaTelemetry& t, FILE* out, const char* indent);
// The daemon's code logs through log4cpp: while a LogTap lives, its
// messages are recorded (from `minimum` priority up, log4cpp numbering:
// 300 error, 400 warning, 700 debug) and, from error up, echoed on `echo`
// when given.
struct TappedLine {
    std::string category;
    int priority;
    std::string message;
};
class LogTap {
public:
    LogTap(int minimum, FILE* echo);
    ~LogTap();
    LogTap(const LogTap&) = delete;
    LogTap& operator=(const LogTap&) = delete;
    std::vector<TappedLine> lines() const;
    void clear();
    void setEcho(FILE* echo);

private:
    class Appender;
    Appender* appender;
    int savedPriority;
};
