// The daemon's one Application: owns the hub connection, the serial-port
// configuration, the battery devices and the bus LED flashers, and runs the
// polling loop.
#pragma once

#include "app/ServiceNotify.h"
#include "event/EventRunner.h"
#include "event/EventWatch.h"
#include "gateway/cQlog.h"
#include "led/LEDflasher.h"
#include "status/StatusReporter.h"

#include <atomic>
#include <condition_variable>
#include <map>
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
    // Asks the loop to end: at once when it sleeps, else after the poll in
    // progress. Safe from any thread.
    void exit();

    // The longest single sleep of a polling thread (the main loop, or each
    // bus poller with "zelmord.bus.parallel" 1), in milliseconds; 0, the
    // default, for none. A polling thread sleeps until its next tick that
    // polls a pack, which can be many ticks away; with a bound it wakes at
    // least that often and passes through pollerAwake() each time. A service
    // watchdog sets the bound to half its interval and reports the thread
    // alive from pollerAwake(). Safe from any thread.
    void setSleepCap(int ms) { sleepCapMs = ms > 0 ? ms : 0; }

    // Opens a battery's serial bus; a negative result when it cannot be opened.
    int openBus(const char* port);

    bool isRunning() const { return running.load(); }
    const std::vector<SouthDevice*>& getDevices() const { return devices; }

    // The status file's path ("zelmord.status.file"); empty when it is off.
    std::string statusFilePath() const;

private:
    void startBatteries();
    // Sleeps `ticks` loop ticks (0: until the stop); false when the stop
    // ended the sleep.
    bool sleepTicks(uint32_t ticks);
    // Called on a polling thread at each wake of its sleep: before each tick
    // that polls, and at each wake that the sleep cap brings in between: a
    // step of progress for the watchdog.
    void pollerAwake();
    // After a pass over `polledBy` (a bus's devices under
    // "zelmord.bus.parallel" 1, else all): the status file (StatusReporter).
    void reportStatus(const std::vector<SouthDevice*>& polledBy, bool always);
    // The tick loop over `list`: returns after the poll in progress once
    // `running` is cleared.
    void pollLoop(const std::vector<SouthDevice*>& list);
    void runParallel();
    // Tells the service manager how many batteries are online, when that changed.
    void reportBatteries();
    // The event command ("zelmord.event.*"), when one is set and can run.
    void startEvents();

    cQlog log;
    cObjectClient* client;
    std::atomic<bool> running;
    // Set by exit(): a stop that arrives while init() runs is not lost.
    std::atomic<bool> stopRequested;
    LEDflasher flasher;
    std::vector<SouthDevice*> devices;
    qserial::SerialConfig* serialConfig;
    int tickMs;  // loop tick, "zelmord.tick.ms"
    std::atomic<int> sleepCapMs{0};  // see setSleepCap()

    std::unique_ptr<StatusReporter> status;  // the status file
    bool parallel;  // "zelmord.bus.parallel": one poller per bus
    // The identity of each bus name's device (busIdentity), as found at the
    // start: names of one identity are one bus.
    std::map<std::string, std::string> busIdentities;
    // The polling threads sleep here until their next tick or exit(); run()
    // waits here for exit() while the bus pollers run.
    std::mutex stopLock;
    std::condition_variable stopWake;
    ServiceNotify notify;
    // The event command: both null when "zelmord.event.command" is empty or
    // names no program that can run.
    std::unique_ptr<EventRunner> events;
    std::unique_ptr<EventWatch> eventWatch;
};
