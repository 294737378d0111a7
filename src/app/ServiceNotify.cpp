#include "app/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>

ServiceNotify::ServiceNotify()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    active = socket && *socket;
    uint64_t usec = 0;
    if (active && sd_watchdog_enabled(0, &usec) > 0)
        watchdogInterval = usec;
}

void ServiceNotify::sendStatus(const char* before, int online, int offline)
{
    // A failed report changes nothing in the daemon's work; systemd notices a
    // missing READY by its own start time-out.
    char state[128];
    std::snprintf(state, sizeof state, "%sSTATUS=Batteries online: %d, offline: %d", before, online,
                  offline);
    sd_notify(0, state);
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
        sd_notify(0, "WATCHDOG=1");
}

void ServiceNotify::extendTimeout(uint64_t usec)
{
    if (!active)
        return;
    char text[64];
    std::snprintf(text, sizeof text, "EXTEND_TIMEOUT_USEC=%llu", static_cast<unsigned long long>(usec));
    sd_notify(0, text);
}

void ServiceNotify::stopping()
{
    if (active)
        sd_notify(0, "STOPPING=1");
}
