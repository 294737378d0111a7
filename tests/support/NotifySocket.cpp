/*
 * Acts as the receiving end of a notification socket: the constructor binds a datagram socket to
 * the path, and the readers use poll and recv on it. until keeps every report in a member vector,
 * so later calls also return earlier reports. fill queues filler datagrams, which until skips, and
 * longestGap turns watchdogPings' times into the worst silence.
 */
#include "NotifySocket.h"

#include "Wait.h"

#include <algorithm>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

NotifySocket::NotifySocket(const std::string& path) : where(path)
{
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // snprintf truncates a path too long for sun_path, so such a path is never bound and ok() is
    // false.
    bound = fd >= 0 && path.size() < sizeof addr.sun_path &&
            bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

NotifySocket::~NotifySocket()
{
    if (fd >= 0)
        close(fd);
}

bool NotifySocket::fill()
{
    int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", where.c_str());
    int sent = 0;
    // MSG_DONTWAIT makes sendto fail instead of blocking once the receive queue is full, which
    // ends the loop.
    while (sendto(sender, "-", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 1)
        ++sent;
    close(sender);
    return sent > 0;
}

std::vector<std::string> NotifySocket::until(const std::string& wanted, std::chrono::milliseconds timeout)
{
    Deadline deadline(timeout);
    for (;;) {
        auto left = deadline.left();
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return seen;
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Single "-" datagrams come from fill() and are not recorded; datagrams longer than 512
        // bytes are cut.
        if (n > 0 && !(n == 1 && buf[0] == '-')) {
            seen.emplace_back(buf, static_cast<size_t>(n));
            if (seen.back() == wanted)
                return seen;
        }
    }
}

size_t NotifySocket::drain()
{
    size_t n = 0;
    char buf[512];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
        ++n;
    return n;
}

std::vector<std::chrono::milliseconds> NotifySocket::watchdogPings(std::chrono::milliseconds span)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::vector<std::chrono::milliseconds> at;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + span - Clock::now());
        pollfd p{fd, POLLIN, 0};
        // A poll time-out with time left just loops again; only an error or the end of span
        // returns.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) < 0)
            return at;
        if (!(p.revents & POLLIN))
            continue;
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == "WATCHDOG=1")
            at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    }
}

std::chrono::milliseconds longestGap(const std::vector<std::chrono::milliseconds>& at,
                                     std::chrono::milliseconds span)
{
    std::chrono::milliseconds last{0}, longest{0};
    for (auto t : at) {
        longest = std::max(longest, t - last);
        last = t;
    }
    // The final max adds the silence after the last ping. For example, pings at 100 and 400 ms in
    // a 1000 ms span give gaps of 100, 300 and 600, so the result is 600; with no pings it is
    // span.
    return std::max(longest, span - last);
}
