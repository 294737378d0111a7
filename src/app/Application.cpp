#include "app/Application.h"

#include "app/BusOpen.h"
#include "app/ConfigKeys.h"
#include "battery/ZelmorBattery.h"
#include "config/ZelmorXML.h"
#include "gateway/SerialConfig.h"
#include "gateway/cConfig.h"
#include "gateway/cObjectClient.h"
#include "hub/SouthDevice.h"

#include <ctime>
#include <string>

namespace {
const uint32_t kDeviceVersion = 65793;  // 0x00010101
}

Application::Application()
    : log("Application"), client(nullptr), running(false), stopRequested(false),
      serialConfig(nullptr),
      tickMs(cConfig::getInt("zelmord.tick.ms", 1000))
{
    if (tickMs < 1)
        tickMs = 1;
    log.debug("Created application");
    warnUnknownKeys();
    serialConfig = new qserial::SerialConfig(
        cConfig::getString("zelmord.serialconf.file", "/etc/opx/serialconf.xml"), "zelmord");
}

Application::~Application()
{
    // No flasher thread may read a device once the devices go.
    flasher.stop();
    for (SouthDevice* d : devices)
        delete d;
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
}

void Application::init()
{
    log.debug("Initialising the application...");
    const char* host = cConfig::getString("opxd.host", "127.0.0.1");
    int port = cConfig::getInt("opxd.south.port", 50000);
    log.debug("opxd.host=%s:%d", host, port);
    client = new cObjectClient;
    client->start(host, port);
    startBatteries();
    running = true;
    if (stopRequested)
        running = false;
}

void Application::startBatteries()
{
    ZelmorXML xml;
    const char* dir = cConfig::getString("zelmord.device.dir", "/etc/opx/zelmord/devices");
    log.debug("Finding devices in: %s", dir);
    std::vector<DeviceFile> files = xml.scan(dir);
    if (files.empty())
        return;
    log.debug("%d batteries found", static_cast<int>(files.size()));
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
        battery->fd = fd;
        // A bus lost later (an adapter unplugged, a hang-up) is reopened the same way.
        battery->setBusOpener(
            [this](const char* busPort, bool quiet) { return ::openBus(serialConfig, log, busPort, quiet); });
        auto* device = new SouthDevice(client, kDeviceVersion, battery);
        devices.push_back(device);
        log.debug("Battery %s added", battery->label);
        flasher.addDevice(device, battery->port);
    }
    flasher.start();
}

int Application::openBus(const char* port)
{
    return ::openBus(serialConfig, log, port);
}

void Application::sleepTick()
{
    struct timespec ts;
    ts.tv_sec = tickMs / 1000;
    ts.tv_nsec = static_cast<long>(tickMs % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}

void Application::run()
{
    log.debug("Running the application...");
    if (!running)
        return;
    for (;;) {
        sleepTick();
        if (devices.empty()) {
            if (!running)
                return;
            continue;
        }
        for (SouthDevice* d : devices) {
            d->poll();
            if (!running)
                return;
        }
    }
}

void Application::exit()
{
    log.debug("Exiting the application...");
    stopRequested = true;
    running = false;
}
