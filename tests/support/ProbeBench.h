// zelmorctl probe against one simulated pack on a wire as the field may
// show it: the pack at address 3 (lockout time 600, a short telemetry
// answer: SOC and pack voltage) on a bus paced at 9600 baud.
#pragma once

#include <string>
#include <vector>

enum class WireProblem {
    ECHOING_ADAPTER,      // the adapter echoes every request; the pack answers
    BAD_CHECKSUMS,        // every answer fails its checksum
    OTHER_ADDRESS,        // the pack answers as address 4
    SILENT,               // the pack never answers
    ECHO_ONLY,            // the adapter echoes; the pack never answers
    NOISE_BEFORE_ANSWER,  // 4 bytes of noise before every answer
    NOISE_ONLY,           // the pack never answers; 4 bytes of noise follow each request
    WRONG_BAUD,           // the pack talks at 19200 baud on the 9600-baud line
};

// The pack simulator's command line for the problem (NOISE_ONLY: none, the
// noise is written by the bench itself).
std::string packsimOptions(WireProblem problem);

struct ProbeRun {
    int status = -1;              // exit status
    std::vector<std::string> out; // standard output
    std::string err;              // standard error: the trace and the messages
};

// Runs `zelmorctl probe BUS 3 --trace` with `args` against a fresh bus that
// shows `problem`. The pseudo-terminal's path reads /dev/ttyS1 in what it
// prints.
ProbeRun probeWire(WireProblem problem, const std::vector<std::string>& args = {});
