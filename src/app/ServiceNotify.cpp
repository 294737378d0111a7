#include "app/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>

namespace {

void statusText(int online, int offline, char* out, size_t size)
{
    std::snprintf(out, size, "Batteries online: %d, offline: %d", online, offline);
}

}  // namespace

ServiceNotify::ServiceNotify()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    active = socket && *socket;
}

void ServiceNotify::send(const char* state)
{
    // A failed report changes nothing in the daemon's work; systemd notices a
    // missing READY by its own start time-out.
    sd_notify(0, state);
}

void ServiceNotify::ready(int online, int offline)
{
    if (!active)
        return;
    char status[96];
    statusText(online, offline, status, sizeof status);
    char state[128];
    std::snprintf(state, sizeof state, "READY=1\nSTATUS=%s", status);
    send(state);
    lastOnline = online;
    lastOffline = offline;
}

void ServiceNotify::batteries(int online, int offline)
{
    if (!active || (online == lastOnline && offline == lastOffline))
        return;
    char status[96];
    statusText(online, offline, status, sizeof status);
    char state[128];
    std::snprintf(state, sizeof state, "STATUS=%s", status);
    send(state);
    lastOnline = online;
    lastOffline = offline;
}

void ServiceNotify::stopping()
{
    if (active)
        send("STOPPING=1");
}
