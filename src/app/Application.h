// The daemon's one Application: owns the hub connection, the serial-port
// configuration, the battery devices and the bus LED flashers, and runs the
// polling loop.
#pragma once

#include "app/ServiceNotify.h"
#include "gateway/cQlog.h"
#include "led/LEDflasher.h"
#include "status/StatusReporter.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
    // The polling loop; returns once exit() has been called. With
    // "zelmord.bus.parallel" 1, each bus with devices is polled on a thread
    // of its own ("poll-bus1"...) by the same loop, and run() waits for the
    // stop and then for every bus's poll in progress.
    void run();
    // Asks the loop to end after the poll in progress. Safe from any thread.
    void exit();

    // Opens a battery's serial bus; a negative result when it cannot be opened.
    int openBus(const char* port);

    bool isRunning() const { return running.load(); }
    const std::vector<SouthDevice*>& getDevices() const { return devices; }

    // The status file's path ("zelmord.status.file"); empty when it is off.
    std::string statusFilePath() const;

private:
    void startBatteries();
    void sleepTick();
    // After a pass over `polledBy` (a bus's devices under
    // "zelmord.bus.parallel" 1, else all): the status file (StatusReporter).
    void reportStatus(const std::vector<SouthDevice*>& polledBy, bool always);
    // The tick loop over `list`: returns after the poll in progress once
    // `running` is cleared.
    void pollLoop(const std::vector<SouthDevice*>& list);
    void runParallel();
    // Tells the service manager how many batteries are online, when that changed.
    void reportBatteries();

    cQlog log;
    cObjectClient* client;
    std::atomic<bool> running;
    // Set by exit(): a stop that arrives while init() runs is not lost.
    std::atomic<bool> stopRequested;
    LEDflasher flasher;
    std::vector<SouthDevice*> devices;
    qserial::SerialConfig* serialConfig;
    int tickMs;  // loop tick, "zelmord.tick.ms"

    std::unique_ptr<StatusReporter> status;  // the status file
    bool parallel;  // "zelmord.bus.parallel": one poller per bus
    // run() waits here for exit() while the bus pollers run.
    std::mutex stopLock;
    std::condition_variable stopWake;
    ServiceNotify notify;
};
