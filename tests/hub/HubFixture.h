// A SouthDevice's real surroundings for tests: an in-process hub on TCP, a
// started hub client, and simulated packs on a pseudo-terminal reached
// through the serial-port configuration, as the daemon opens them.
#pragma once

#include "HubRecorder.h"
#include "LogCapture.h"
#include "PackSimulator.h"
#include "Slowdown.h"
#include "TempDir.h"

#include "battery/BusOpen.h"
#include "battery/ZelmorBattery.h"
#include "gateway/SerialConfig.h"
#include "gateway/cObjectClient.h"
#include "hub/SouthDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>


// Telemetry payload blocks, big-endian entries.
struct Telemetry {
    double packVoltage = 53.0;
    double current = 2.0;  // amperes
    double soc = 80.0;
    double capacity = 100.0;
    int temperature = 25;
    uint8_t alarms[4] = {0, 0, 0, 0};
    int cycles = 300;
    double soh = 95.0;

    std::vector<uint8_t> payload() const;
};

class HubFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A pack on the simulated bus answering with `t`.
    void addPack(int address, const Telemetry& t);
    void setTelemetry(int address, const Telemetry& t);
    // A device for a pack at `address` whose bus is opened as the daemon does.
    SouthDevice* makeDevice(uint32_t serial, int address, const char* label = "Pack");
    // A device whose pack (at `address`, answering) has been polled once:
    // ONLINE, and polled at every tick from now on.
    SouthDevice* onlineDevice(uint32_t serial, int address, const char* label);
    // Polls the device until its pack is actually polled (pollDivider ticks).
    void pollOnce(SouthDevice* device);

    TempDir dir;
    HubRecorder hub;
    std::unique_ptr<cObjectClient> client;
    packsim::PackSimulator sim;
    std::unique_ptr<qserial::SerialConfig> serialConfig;
    std::vector<std::unique_ptr<SouthDevice>> devices;
};
