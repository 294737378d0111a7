// Which device a bus name opens: two names of the serial configuration (a USB
// adapter and its by-id link, a name mapped twice) can open one device, and
// they are then one bus.
#pragma once

#include "gateway/SerialConfig.h"

#include <string>
#include <vector>

// The identity of the device that `port` opens through `serialConfig` (the
// port's configured device, or the name itself when it is not configured or
// there is no configuration): "DEV:INO" of the device after following links,
// or, when it cannot be examined, its canonical path (the path as given when
// even that cannot be had). Two names are one bus when their identities are
// equal.
std::string busIdentity(const qserial::SerialConfig* serialConfig, const char* port);

// Two names of one device: `other` opens the device that `first`, a name
// met before it, opens.
struct SharedBus {
    std::string first;
    std::string other;
    std::string device;  // the device both open, its links followed
};

// The names among `ports` that open a device an earlier name opens, each
// with the first name of that device; names are taken in the order of the
// serial configuration, then those it lacks in the order given.
std::vector<SharedBus> sharedBuses(const qserial::SerialConfig* serialConfig, const std::vector<std::string>& ports);

// "Ports FIRST and OTHER open the same device DEVICE: they are one bus".
std::string sharedBusText(const SharedBus& shared);
