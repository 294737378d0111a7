// The daemon's status file: a small JSON document that says, for every
// battery served, what the daemon last learnt of it, and how the hub
// connection stands. `zelmorctl status` reads it; StatusWriter writes it and
// StatusReporter builds it from the devices.
#pragma once

#include "battery/AnswerFinder.h"
#include "battery/TelemetryJson.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BatteryStatus {
    std::string label;
    uint32_t serial = 0;
    std::string bus;
    int address = 0;
    bool online = false;
    int failedPolls = 0;       // unanswered polls in a row
    long long lastAnswer = 0;  // seconds since the epoch; 0: never answered
    TelemetryValues telemetry;  // the last telemetry
    int lockTime = 0;  // the lockout time the daemon keeps set in the pack
    uint64_t polls = 0;  // polls since the daemon started
    uint64_t answeredPolls = 0;  // of those, the polls the pack answered
    WireCounts wire;     // what the frame scanner found on the wire for it

    bool answered() const { return lastAnswer != 0; }
    uint64_t unansweredPolls() const { return polls > answeredPolls ? polls - answeredPolls : 0; }
};

// One bus: the sums of its batteries' polls and counts.
struct BusStatus {
    std::string bus;
    uint64_t polls = 0;
    uint64_t answeredPolls = 0;
    WireCounts wire;
};

struct HubStatus {
    bool connected = false;
    uint64_t queued = 0;   // lists waiting to be written
    uint64_t dropped = 0;  // lists dropped because the queue was full
};

struct StatusDocument {
    long long pid = 0;
    std::string version;       // the daemon's version
    long long started = 0;     // when the daemon started, seconds since the epoch
    long long updated = 0;     // seconds since the epoch
    double pollSeconds = 30;   // seconds between two polls of a pack
    HubStatus hub;
    std::vector<BatteryStatus> batteries;
};

// The document's buses, in the order their first battery comes.
std::vector<BusStatus> busTotals(const StatusDocument& doc);

// The JSON text of a document (and back). parseStatus works on bytes; it
// returns false, with `error` saying why, for a text that is not a status
// document.
std::string formatStatus(const StatusDocument& doc);
bool parseStatus(const char* data, size_t size, StatusDocument* out, std::string* error);

// A document is stale when its daemon no longer runs, or when it has not
// been rewritten for three poll periods and a minute more (while batteries
// are served, every poll rewrites it). `now` in seconds since the epoch.
bool isStale(const StatusDocument& doc, long long now, std::string* why);
