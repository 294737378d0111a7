// The activity flashers of the gateway's four serial buses, "/dev/ttyS1" to
// "/dev/ttyS4" (bus index 0 to 3).
//
// Use: addDevice() for each battery device during start-up, start() once
// after the last one, stop() (or the destructor) before any attached device
// is destroyed. Only a bus with devices gets a thread; a bus without devices
// never writes to its LEDs.
#pragma once

#include "gateway/cQlog.h"
#include "led/BUSflasher.h"
#include "led/LEDmap.h"

class LEDflasher {
public:
    LEDflasher();
    // stop().
    virtual ~LEDflasher();
    LEDflasher(const LEDflasher&) = delete;
    LEDflasher& operator=(const LEDflasher&) = delete;

    // Shows `device` (whether its last poll was answered) on the LEDs of the
    // bus whose port name equals `port`.
    void addDevice(DeviceResponding device, const char* port);
    // Starts the buses in index order.
    void start();
    // Stops the buses, index 3 first: each thread is joined and each pair
    // left dark. Idempotent.
    void stop();

    BUSflasher& bus(int index) { return buses[index]; }

private:
    cQlog log;
    BUSflasher buses[LED_BUS_COUNT];
};
