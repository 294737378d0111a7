// Turns the battery devices into the status document after each pass of the
// polling loop and hands it to the status writer, and its metrics form
// (MetricsText.h) to the metrics file's writer.
#pragma once

#include "status/StatusDocument.h"
#include "status/StatusWriter.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class cObjectClient;
class SouthDevice;

// A device's entry in the document as far as the device itself knows it
// (the reporter adds the failed polls in a row and the last answer's time).
BatteryStatus batteryStatusOf(const SouthDevice* d);

class StatusReporter {
public:
    // An empty path turns the status file off, an empty `metricsPath` the
    // metrics file (no thread, no file); with both off report() does
    // nothing. A write that lasts `stallMs` is stalled (StatusWriter).
    // `version`: the daemon's, for both files.
    explicit StatusReporter(const std::string& path, int stallMs = StatusWriter::STALL_MS,
                            const std::string& metricsPath = std::string(), const std::string& version = std::string());
    StatusReporter(const StatusReporter&) = delete;
    StatusReporter& operator=(const StatusReporter&) = delete;

    bool enabled() const { return writer.enabled() || metrics.enabled(); }
    const std::string& filePath() const { return writer.filePath(); }

    // After a pass over `polledBy` (a bus's devices when each bus has a
    // poller of its own, else all of `devices`): counts, for each of them
    // polled in this tick, an answer or a failed poll. When a pack was polled
    // and the document changed (or `always`), hands the document of all
    // `devices` to the writer: the devices outside `polledBy` as they were at
    // their last report. Pollers of several buses may report at once.
    // `client` (may be null) gives the hub's state; `tickMs` the loop tick.
    void report(const std::vector<SouthDevice*>& devices, const std::vector<SouthDevice*>& polledBy,
                const cObjectClient* client, int tickMs, bool always);
    // Waits until the documents handed over are written (tests).
    void flush()
    {
        writer.flush();
        metrics.flush();
    }

private:
    // What the document says beyond the devices' own state.
    struct PollRecord {
        int failedPolls = 0;
        long long lastAnswer = 0;
        bool reported = false;  // `status` holds the device's state
        BatteryStatus status;   // as of its last poll
    };
    static BatteryStatus batteryStatus(const SouthDevice* d, const PollRecord& r);
    // A hash of a document's text apart from its time ("updated").
    static uint64_t hashWithoutTime(const std::string& text);

    std::mutex lock;  // guards records and lastSaid
    std::map<const SouthDevice*, PollRecord> records;
    uint64_t lastSaid = 0;  // hashWithoutTime of the last document handed over
    const std::string version;
    const long long started;  // seconds since the epoch
    // Last: their threads stop before the rest goes.
    StatusWriter writer;
    StatusWriter metrics;
};
