#include "app/Application.h"

#include "battery/BusIdentity.h"
#include "battery/BusOpen.h"
#include "battery/ZelmorBattery.h"
#include "config/ZelmorXML.h"
#include "gateway/SerialConfig.h"
#include "util/ThreadName.h"
#include "app/Watchdog.h"
#include "BuildStamp.h"
#include "config/ConfigSchema.h"
#include "gateway/cObjectClient.h"
#include "hub/SouthDevice.h"
#include "led/LEDmap.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <string>
#include <system_error>

namespace {
// The version every device reports to the hub: 1.1.1, one byte a part.
const uint32_t kDeviceVersion = (1u << 16) | (1u << 8) | 1u;  // 65793
static_assert(kDeviceVersion == 65793, "the version the hub knows the devices by");
// Seconds allowed beyond one per device for the rest of a stop.
const uint64_t kStopMarginS = 10;
}

Application::Application()
    : log("Application"), client(nullptr), running(false), stopRequested(false),
      serialConfig(nullptr),
      tickMs(configNumber("zelmord.tick.ms")),
      parallel(configFlag("zelmord.bus.parallel"))
{
    log.debug("Created application");
    warnUnknownKeys();
    // A status write held as long as the watchdog's interval is stalled: it
    // is logged, but it does not stop the watchdog's reports (StatusWriter).
    const uint64_t watchdogMs = notify.watchdogUsec() / 1000;
    const int stallMs = watchdogMs > 0 ? static_cast<int>(std::min<uint64_t>(watchdogMs, INT32_MAX))
                                       : StatusWriter::STALL_MS;
    status.reset(new StatusReporter(configText("zelmord.status.file"), stallMs, configText("zelmord.metrics.file"),
                                    ZELMOR_VERSION));
    serialConfig = new qserial::SerialConfig(configText("zelmord.serialconf.file"), "zelmord");
}

Application::~Application()
{
    // No flasher thread may read a device once the devices go.
    flasher.stop();
    watchdogStop();
    // The polling has ended: no event follows. Queued events are not run.
    eventWatch.reset();
    events.reset();
    // Each device takes a second to go; the service manager is told, device
    // by device, how long the rest of the stop still needs (the hub's flush
    // and a margin included), so that its stop time-out does not cut it short.
    const uint64_t flushUs = client ? static_cast<uint64_t>(client->flushTimeoutMs()) * 1000u : 0;
    for (size_t i = 0; i < devices.size(); ++i) {
        notify.extendTimeout((devices.size() - i + kStopMarginS) * 1000000ull + flushUs);
        delete devices[i];
    }
    devices.clear();
    delete serialConfig;
    serialConfig = nullptr;
    // Every device is gone and has stopped listening: what they queued last
    // (the OFFLINE reports among it) gets a bounded time to reach the hub.
    if (client) {
        size_t discarded = client->flush();
        if (discarded > 0)
            log.error("%zu list(s) for the hub discarded at shutdown", discarded);
    }
    delete client;
    client = nullptr;
    status.reset();  // what is pending is written first
}

void Application::init()
{
    log.debug("Initialising the application...");
    const char* host = configText("opxd.host");
    int port = configNumber("opxd.south.port");
    log.debug("opxd.host=%s:%d", host, port);
    client = new cObjectClient;
    client->setSettings(hubClientSettings());
    if (notify.watchdogUsec() > 0) {
        // A polling thread asleep wakes at least twice per watchdog interval
        // and reports that as progress (pollerAwake); so does the hub
        // client's thread, which takes part from its start (until the loop
        // runs, it is the only one).
        const int halfMs = static_cast<int>(std::max<uint64_t>(1, notify.watchdogUsec() / 2000));
        setSleepCap(halfMs);
        watchdogStart([this] { notify.watchdog(); });
        client->setLiveness({watchdogJoin, watchdogProgress, watchdogLeave, halfMs});
    }
    client->start(host, port);
    startEvents();
    startBatteries();
    reportStatus(devices, true);
    notify.ready(0, static_cast<int>(devices.size()));  // no pack polled yet
    running = true;
    if (stopRequested)
        running = false;
}

void Application::startBatteries()
{
    ZelmorXML xml;
    // Bus names are compared by the device they open: two names of one
    // device are one bus, for duplicates as for the pollers.
    xml.setBusIdentity([this](const char* port) {
        auto known = busIdentities.find(port);
        if (known == busIdentities.end())
            known = busIdentities.emplace(port, busIdentity(serialConfig, port)).first;
        return known->second;
    });
    const char* dir = configText("zelmord.device.dir");
    log.debug("Finding devices in: %s", dir);
    std::vector<DeviceFile> files = xml.scan(dir);
    if (files.empty())
        return;
    std::vector<std::string> ports;
    for (const DeviceFile& file : files)
        ports.emplace_back(file.battery->port);
    for (const SharedBus& shared : sharedBuses(serialConfig, ports))
        log.error("%s", sharedBusText(shared).c_str());
    log.debug("%d batteries found", static_cast<int>(files.size()));
    const int spreadWarnMv = configNumber("zelmord.cell.spread.warn.mv");
    for (const DeviceFile& file : files) {
        ZelmorBattery* battery = file.battery;
        battery->dump();
        std::string reason;
        int fd = ::openBus(serialConfig, log, battery->port, false, &reason);
        if (fd < 0) {
            log.error("Battery %s (device file %s) left out: %s", battery->label, file.path.c_str(),
                      reason.c_str());
            delete battery;  // left out: nobody else holds the record
            continue;
        }
        battery->bus.attach(fd);
        battery->setSpreadWarning(spreadWarnMv);
        // Each exchange attempt counts as progress of the polling thread.
        battery->setProgress(watchdogProgress);
        // A stop ends the poll in progress at its next exchange attempt.
        battery->setStopping([this] { return !running; });
        // A bus lost later (an adapter unplugged, a hang-up) is reopened the same way.
        battery->bus.setOpener(
            [this](const char* busPort, bool quiet) { return ::openBus(serialConfig, log, busPort, quiet); });
        auto* device = new SouthDevice(client, kDeviceVersion, battery);
        devices.push_back(device);
        if (eventWatch) {
            auto known = busIdentities.find(battery->port);
            eventWatch->addDevice(device, known != busIdentities.end() ? known->second : std::string(battery->port));
        }
        log.debug("Battery %s added", battery->label);
        // Asked on the bus flasher's thread, which ends before the devices go.
        flasher.addDevice([device] { return device->isResponding(); }, battery->port);
    }
    flasher.start();
}

void Application::startEvents()
{
    const std::string command = configText("zelmord.event.command");
    if (command.empty())
        return;
    const std::string problem = eventCommandProblem(command);
    if (!problem.empty()) {
        log.error("Event command %s (zelmord.event.command): %s; no event command is run", command.c_str(),
                  problem.c_str());
        return;
    }
    EventRunner::Settings settings;
    settings.command = command;
    settings.timeoutMs = configNumber("zelmord.event.timeout.ms");
    settings.runningMax = configNumber("zelmord.event.running.max");
    settings.queueMax = configNumber("zelmord.event.queue.max");
    log.info("Event command %s: up to %d at once, each stopped after %d ms, up to %d events queued",
             command.c_str(), settings.runningMax, settings.timeoutMs, settings.queueMax);
    events.reset(new EventRunner(settings));
    EventRunner* runner = events.get();
    eventWatch.reset(new EventWatch([runner](PackEvent e) { runner->post(std::move(e)); }));
}

int Application::openBus(const char* port)
{
    return ::openBus(serialConfig, log, port);
}

bool Application::sleepTicks(uint32_t ticks)
{
    using Clock = std::chrono::steady_clock;
    // A plain sleep of `ticks` times the tick, as that many ticks without a
    // poll would take; measured on the monotonic clock.
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(tickMs) * ticks;
    std::unique_lock<std::mutex> hold(stopLock);
    for (;;) {
        if (!running)
            return false;
        const Clock::time_point now = Clock::now();
        if (ticks > 0 && now >= due)
            return true;
        const int cap = sleepCapMs.load();
        if (cap > 0) {
            const Clock::time_point capped = now + std::chrono::milliseconds(cap);
            stopWake.wait_until(hold, ticks > 0 ? std::min(due, capped) : capped);
        } else if (ticks > 0) {
            stopWake.wait_until(hold, due);
        } else {
            stopWake.wait(hold);
        }
        if (running && (ticks == 0 || Clock::now() < due)) {
            hold.unlock();
            pollerAwake();
            hold.lock();
        }
    }
}

void Application::run()
{
    log.debug("Running the application...");
    if (!running)
        return;
    if (parallel && !devices.empty()) {
        runParallel();
        return;
    }
    pollLoop(devices);
}

void Application::pollerAwake()
{
    watchdogProgress();
}

void Application::pollLoop(const std::vector<SouthDevice*>& list)
{
    // This thread's progress feeds the watchdog while it polls.
    struct WatchdogMembership {
        WatchdogMembership() { watchdogJoin(); }
        ~WatchdogMembership() { watchdogLeave(); }
    } member;
    for (;;) {
        // A tick on which no device polls its pack only counts: sleep through
        // such ticks at once, up to the next tick that polls. Without devices
        // there is no such tick.
        uint32_t idle = UINT32_MAX;
        for (const SouthDevice* d : list)
            idle = std::min(idle, d->idleTicks());
        if (!sleepTicks(list.empty() ? 0 : idle + 1))
            return;
        pollerAwake();
        for (SouthDevice* d : list)
            d->skipTicks(idle);
        for (SouthDevice* d : list) {
            d->poll();
            if (eventWatch)
                eventWatch->afterPoll(*d);
            if (!running)
                return;
        }
        reportStatus(list, false);
        reportBatteries();
    }
}

void Application::reportBatteries()
{
    if (!notify.enabled())
        return;
    int online = 0;
    for (const SouthDevice* d : devices)
        if (d->status() == cObject::STATUS_ONLINE)
            ++online;
    notify.batteries(online, static_cast<int>(devices.size()) - online);
}

void Application::runParallel()
{
    // The devices of each bus, in list order; buses in order of first
    // device. Names of one device are one bus: its first name names it.
    std::vector<std::string> ports, identities;
    std::vector<std::vector<SouthDevice*>> groups;
    for (SouthDevice* d : devices) {
        const char* port = d->getBattery()->port;
        auto known = busIdentities.find(port);
        const std::string identity = known != busIdentities.end() ? known->second : std::string(port);
        size_t i = 0;
        while (i < identities.size() && identities[i] != identity)
            ++i;
        if (i == identities.size()) {
            ports.emplace_back(port);
            identities.push_back(identity);
            groups.emplace_back();
        }
        groups[i].push_back(d);
    }
    std::vector<std::thread> pollers;
    for (size_t i = 0; i < groups.size(); ++i) {
        // A bus of the board polls under its number ("/dev/ttyS3" as
        // "poll-bus3", as its LED pair flashes); other buses by their place.
        const std::string& port = ports[i];
        const int board = ledBusIndex(port.c_str());
        const std::string name = "poll-bus" + std::to_string(board >= 0 ? board + 1 : static_cast<int>(i) + 1);
        try {
            pollers.emplace_back([this, name, &list = groups[i]] {
                setThreadName(name.c_str());
                pollLoop(list);
            });
        } catch (const std::system_error& e) {
            log.error("Cannot start the poller of %s: %s", port.c_str(), e.what());
        }
    }
    {
        std::unique_lock<std::mutex> hold(stopLock);
        stopWake.wait(hold, [this] { return !running.load(); });
    }
    for (std::thread& t : pollers)
        t.join();
}

void Application::exit()
{
    log.debug("Exiting the application...");
    stopRequested = true;
    {
        // Under the lock, so that run() cannot miss the change.
        std::lock_guard<std::mutex> hold(stopLock);
        running = false;
    }
    stopWake.notify_all();
    notify.stopping();
}

std::string Application::statusFilePath() const
{
    return status ? status->filePath() : std::string();
}

void Application::reportStatus(const std::vector<SouthDevice*>& polledBy, bool always)
{
    if (status)
        status->report(devices, polledBy, client, tickMs, always);
}
