// A simulated battery bus for the battery and pack simulator tests: the pack
// simulator's pseudo-terminal, reached as "/dev/ttyS1" through a serial
// configuration file in a temporary directory, and opened with openBus like
// the daemon does.
#pragma once

#include "battery/BusOpen.h"
#include "battery/ZelmorBattery.h"
#include "gateway/SerialConfig.h"
#include "gateway/cQlog.h"

#include "ConfigFiles.h"
#include "PackSimulator.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

class SimBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(sim.start(), 0);
        // The bus's device is a link to the pseudo-terminal, so that a test
        // can put another simulator behind the same path.
        linkTo(sim);
        std::string conf = dir.write(
            "serialconf.xml", serialConfigXml({{"/dev/ttyS1", devicePath(), "zelmord", "baud=\"9600\""}}));
        serialConfig.reset(new qserial::SerialConfig(conf, "zelmord"));
    }

    std::string devicePath() const { return dir.path() + "/ttyBUS"; }
    void linkTo(const packsim::PackSimulator& target)
    {
        ::unlink(devicePath().c_str());
        ASSERT_EQ(::symlink(target.slavePath().c_str(), devicePath().c_str()), 0);
    }

    // A battery on the simulated bus, its bus opened as the daemon does.
    std::unique_ptr<ZelmorBattery> battery(int address, int lockTime)
    {
        std::unique_ptr<ZelmorBattery> b(new ZelmorBattery("Pack", "/dev/ttyS1", 0x00C0FFEE, address, lockTime));
        b->bus.attach(openBus(serialConfig.get(), cQlog("Application"), "/dev/ttyS1"));
        EXPECT_GE(b->bus.fd(), 0);
        return b;
    }

    packsim::PackConfig pack(int address, unsigned lockTime)
    {
        packsim::PackConfig c;
        c.address = address;
        c.lockTime = lockTime;
        return c;
    }

    // CIDs of the frames a pack received, in order.
    std::vector<int> cids(int address) const
    {
        std::vector<int> out;
        for (const packsim::Request& r : sim.requests(address))
            out.push_back(r.cid);
        return out;
    }

    static double secondsSince(std::chrono::steady_clock::time_point t)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }

    TempDir dir;
    packsim::PackSimulator sim;
    std::unique_ptr<qserial::SerialConfig> serialConfig;
};
