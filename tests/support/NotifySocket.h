// The service manager's end of the notification socket (NOTIFY_SOCKET): a
// datagram socket bound to a path, one datagram per report.
#pragma once

#include <chrono>
#include <string>
#include <vector>

class NotifySocket {
public:
    explicit NotifySocket(const std::string& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool ok() const { return bound; }
    const std::string& path() const { return where; }

    // Fills the socket's receive queue with stand-in datagrams ("-"), so
    // that the next report waits in its sender until until() makes room.
    bool fill();

    // Reports received until one equals `wanted` (or time-out): all of them.
    std::vector<std::string> until(const std::string& wanted, std::chrono::milliseconds timeout);

    // Discards the reports already received and not yet read (sent before
    // now); their number.
    size_t drain();

    // The times (from now) at which WATCHDOG=1 came during `span`.
    std::vector<std::chrono::milliseconds> watchdogPings(std::chrono::milliseconds span);

private:
    std::string where;
    int fd = -1;
    bool bound = false;
    std::vector<std::string> seen;
};

// The longest time without a ping within `span`, from pings at times `at`
// (as watchdogPings gives them): from the start to the first, between two,
// and from the last to the end.
std::chrono::milliseconds longestGap(const std::vector<std::chrono::milliseconds>& at,
                                     std::chrono::milliseconds span);
