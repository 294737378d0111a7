// End-to-end surroundings of the real zelmord binary: simulated packs on
// pseudo-terminals (one simulator per bus), an in-process hub on TCP, the
// configuration, serial-port configuration and device files in a temporary
// directory.
#pragma once

#include "Daemon.h"
#include "HubRecorder.h"
#include "PackSimulator.h"
#include "Slowdown.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>


struct PackFile {
    std::string label;
    int bus;  // 1..4: /dev/ttyS<bus>
    uint32_t serial;
    int address;
    int theft;
};

// A simulated pack that answers quickly (5 ms).
packsim::PackConfig pack(int address);

class E2e : public ::testing::Test {
protected:
    E2e();
    void TearDown() override;

    // Starts simulated buses 1..n and writes the serial-port configuration.
    void startBuses(int n);
    packsim::PackSimulator& bus(int n) { return *buses.at(static_cast<size_t>(n - 1)); }
    void writeDeviceFile(const PackFile& f);
    bool startDaemon();

    // Index of the first list at or after `from` holding a device record of
    // `serial` with `status`, or -1 on time-out.
    int waitStatus(uint32_t serial, int status, std::chrono::milliseconds timeout, size_t from = 0);
    // All lists (of type `msg`) whose first object belongs to `serial`.
    std::vector<ReceivedList> listsOf(uint32_t serial, int msg = -1) const;

    TempDir dir;
    HubRecorder hub;
    Daemon daemon;
    std::vector<std::unique_ptr<packsim::PackSimulator>> buses;
};
