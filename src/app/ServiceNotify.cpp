#include "app/ServiceNotify.h"

#include "util/WholeNumber.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The protocol is one datagram per report to the unix socket named by
// NOTIFY_SOCKET (a leading '@' names an abstract socket), sent here without
// a library: the service manager's client library, with the compression and
// cryptography libraries it loads, cost the daemon about 700 KiB of memory
// for these few datagrams.
namespace {

void notify(const char* state)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@'))
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t length = std::strlen(name);
    if (length >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, name, length);
    if (name[0] == '@')
        addr.sun_path[0] = '\0';
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    ssize_t n = sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), size);
    (void)n;
    close(fd);
}

// WATCHDOG_USEC, when it is meant for this process (WATCHDOG_PID, when set,
// names it); 0 otherwise.
uint64_t watchdogUsecOfEnvironment()
{
    long long usec = 0;
    const char* text = std::getenv("WATCHDOG_USEC");
    if (!text || !parseWholeNumber(text, 1, 0x7FFFFFFFFFFFFFFFLL, &usec))
        return 0;
    const char* pid = std::getenv("WATCHDOG_PID");
    long long owner = 0;
    if (pid && *pid && (!parseWholeNumber(pid, 1, 0x7FFFFFFFLL, &owner) || owner != getpid()))
        return 0;
    return static_cast<uint64_t>(usec);
}

}  // namespace

ServiceNotify::ServiceNotify()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    active = socket && *socket;
    if (active)
        watchdogInterval = watchdogUsecOfEnvironment();
}

void ServiceNotify::sendStatus(const char* before, int online, int offline)
{
    // A failed report changes nothing in the daemon's work; systemd notices a
    // missing READY by its own start time-out.
    char state[128];
    std::snprintf(state, sizeof state, "%sSTATUS=Batteries online: %d, offline: %d", before, online,
                  offline);
    notify(state);
    lastOnline = online;
    lastOffline = offline;
}

void ServiceNotify::ready(int online, int offline)
{
    if (!active)
        return;
    std::lock_guard<std::mutex> hold(lock);
    sendStatus("READY=1\n", online, offline);
}

void ServiceNotify::batteries(int online, int offline)
{
    if (!active)
        return;
    std::lock_guard<std::mutex> hold(lock);
    if (online != lastOnline || offline != lastOffline)
        sendStatus("", online, offline);
}

void ServiceNotify::watchdog()
{
    if (active)
        notify("WATCHDOG=1");
}

void ServiceNotify::extendTimeout(uint64_t usec)
{
    if (!active)
        return;
    char text[64];
    std::snprintf(text, sizeof text, "EXTEND_TIMEOUT_USEC=%llu", static_cast<unsigned long long>(usec));
    notify(text);
}

void ServiceNotify::stopping()
{
    if (active)
        notify("STOPPING=1");
}
