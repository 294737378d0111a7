// Progress reports for the service manager's watchdog. The polling threads
// take part while they poll (join/leave) and report each step of progress:
// a loop tick, an exchange attempt with a pack. Once every taking part has
// made progress since the last report, one report is made (the caller's
// `report`, WATCHDOG=1 to systemd): a polling thread that stops making
// progress stops the reports, whatever the others do, and the service
// manager restarts the daemon. Nothing reports on a timer of its own.
//
// The process's one instance is reached through the watchdog* functions, so
// that the bus code reports without knowing who listens; until
// watchdogStart they do nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class Watchdog {
public:
    using Clock = std::chrono::steady_clock;
    // Where the watchdog reads the time (tests step it by hand).
    using Now = std::function<Clock::time_point()>;

    // `report` is called (under the watchdog's lock) at most once per
    // `minGap`, when every thread taking part has made progress since.
    Watchdog(std::function<void()> report, Clock::duration minGap, Now now = Clock::now);

    // A new taker part: its slot.
    int join();
    void leave(int slot);
    void progress(int slot);

    uint64_t reports() const;

private:
    mutable std::mutex lock;
    std::function<void()> report;
    Clock::duration minGap;
    Now now;
    Clock::time_point lastReport;
    // Per slot: what its thread has done since the last report.
    enum class Slot { FREE, JOINED, PROGRESSED };
    std::vector<Slot> state;
    uint64_t sent = 0;
};

// The process's watchdog: reports through `report` from now on.
void watchdogStart(std::function<void()> report);
// No reports any more (at the stop, before the owner of `report` goes).
void watchdogStop();
// The calling thread takes part while it polls, until watchdogLeave.
void watchdogJoin();
void watchdogLeave();
// A step of progress of the calling thread (nothing when it does not take part).
void watchdogProgress();
