// The daemon's status file: a small JSON document that says, for every
// battery served, what the daemon last learnt of it, and how the hub
// connection stands. `zelmorctl status` reads it.
//
// The document is written by a thread of its own (StatusWriter), always to a
// temporary file first and then renamed over the old one, so a reader never
// sees half a document and the polling loop never waits for the disk.
#pragma once

#include "gateway/cQlog.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct BatteryStatus {
    std::string label;
    uint32_t serial = 0;
    std::string bus;
    int address = 0;
    bool online = false;
    int failedPolls = 0;     // unanswered polls in a row
    long long lastAnswer = 0;  // seconds since the epoch; 0: never answered
    // Last telemetry; a measurement the pack never sent is below 0 (not written).
    float soc = -1, packVoltage = -1, current = -1, capacity = -1, cycles = -1, soh = -1;
    std::vector<float> temperatures;  // sensors reported, sensor 0 first
    std::vector<float> cells;         // cell voltages reported, cell 0 first
    uint32_t alarmWord = 0;
    int lockTime = 0;  // the lockout time the daemon keeps set in the pack
};

struct HubStatus {
    bool connected = false;
    uint64_t queued = 0;   // lists waiting to be written
    uint64_t dropped = 0;  // lists dropped because the queue was full
};

struct StatusDocument {
    long long pid = 0;
    long long updated = 0;     // seconds since the epoch
    double pollSeconds = 30;   // seconds between two polls of a pack
    HubStatus hub;
    std::vector<BatteryStatus> batteries;
};

// "engaged" when the last telemetry shows the anti-theft lock (alarm bit 15),
// "released" when it does not, "unknown" before the first answer.
const char* antiTheftState(const BatteryStatus& b);
// Labels of the alarm and status bits set in the alarm word, in input order.
std::vector<std::string> alarmLabels(uint32_t alarmWord);

// The JSON text of a document (and back). parseStatus works on bytes; it
// returns false, with `error` saying why, for a text that is not a status
// document.
std::string formatStatus(const StatusDocument& doc);
bool parseStatus(const char* data, size_t size, StatusDocument* out, std::string* error);

// A document is stale when its daemon no longer runs, or when it has not
// been rewritten for three poll periods and a minute more (while batteries
// are served, every poll rewrites it). `now` in seconds since the epoch.
bool isStale(const StatusDocument& doc, long long now, std::string* why);

class StatusWriter {
public:
    // An empty path turns the writer off: publish() then does nothing.
    explicit StatusWriter(const std::string& path);
    // Writes what is still pending, then stops the thread.
    ~StatusWriter();
    StatusWriter(const StatusWriter&) = delete;
    StatusWriter& operator=(const StatusWriter&) = delete;

    bool enabled() const { return !path.empty(); }
    const std::string& filePath() const { return path; }
    // Hands the latest text to the writer thread and returns at once; a text
    // not yet written is replaced by a newer one.
    void publish(const std::string& text);
    // Waits until everything published has been written or failed (tests).
    void flush();

private:
    void loop();
    bool write(const std::string& text);

    cQlog log;
    std::string path;
    std::mutex lock;
    std::condition_variable changed;
    std::string pending;
    bool hasPending = false;
    bool busy = false;
    bool stopping = false;
    bool failing = false;  // the last write failed (logged once)
    std::thread thread;
};
