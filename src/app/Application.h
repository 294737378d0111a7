// The daemon's one Application: owns the hub connection, the serial-port
// configuration, the battery devices and the bus LED flashers, and runs the
// polling loop.
#pragma once

#include "gateway/cQlog.h"
#include "led/LEDflasher.h"

#include <atomic>
#include <vector>

class cObjectClient;
class SouthDevice;
namespace qserial {
class SerialConfig;
}

class Application {
public:
    Application();
    // Stops the flashers, destroys the devices (each reports OFFLINE and
    // closes its bus), then the serial configuration and the hub client.
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Connects to the hub in the background and starts the batteries.
    void init();
    // The polling loop; returns once exit() has been called.
    void run();
    // Asks the loop to end after the poll in progress. Safe from any thread.
    void exit();

    // Opens a battery's serial bus; a negative result when it cannot be opened.
    int openBus(const char* port);

    bool isRunning() const { return running.load(); }
    const std::vector<SouthDevice*>& getDevices() const { return devices; }

private:
    void startBatteries();
    void sleepTick();

    cQlog log;
    cObjectClient* client;
    std::atomic<bool> running;
    // Set by exit(): a stop that arrives while init() runs is not lost.
    std::atomic<bool> stopRequested;
    LEDflasher flasher;
    std::vector<SouthDevice*> devices;
    qserial::SerialConfig* serialConfig;
    int tickMs;  // loop tick, "zelmord.tick.ms" (1000 by default)
};
