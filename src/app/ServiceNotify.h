// Start-up and state reports to the service manager (systemd's sd_notify
// protocol) for a unit of Type=notify: READY=1 once the batteries are
// started, STATUS= with the batteries online and offline whenever that count
// changes, STOPPING=1 when a stop begins, WATCHDOG=1 for the unit's
// WatchdogSec (app/Watchdog.h decides when), and EXTEND_TIMEOUT_USEC
// while a long stop goes on. Without NOTIFY_SOCKET in the
// environment (not started by systemd) every call returns at once.
#pragma once

#include <cstdint>
#include <mutex>

class ServiceNotify {
public:
    ServiceNotify();

    bool enabled() const { return active; }

    // READY=1 with the first STATUS.
    void ready(int online, int offline);
    // STATUS ("Batteries online: N, offline: M") when the counts differ from
    // the last ones sent. Safe from the bus pollers ("zelmord.bus.parallel").
    void batteries(int online, int offline);
    // STOPPING=1; safe from any thread.
    void stopping();
    // The unit's watchdog interval in microseconds (WATCHDOG_USEC), 0 when
    // there is none.
    uint64_t watchdogUsec() const { return watchdogInterval; }
    // WATCHDOG=1; safe from any thread.
    void watchdog();
    // EXTEND_TIMEOUT_USEC: the stop needs up to `usec` more from now.
    void extendTimeout(uint64_t usec);

private:
    // Sends `before` (other assignments, each ending in a newline) and STATUS.
    void sendStatus(const char* before, int online, int offline);

    bool active;
    uint64_t watchdogInterval = 0;
    std::mutex lock;  // the last counts and their sending, in order
    int lastOnline = -1;
    int lastOffline = -1;
};
