/*
 * A global googletest environment builds, on first request, one SouthDevice per index, each around
 * its own ZelmorBattery and all sharing one cObjectClient; they live until the environment's
 * TearDown after the last test, and testDevice forwards to it.
 */
#include "TestDevices.h"

#include "battery/ZelmorBattery.h"
#include "gateway/cObjectClient.h"
#include "hub/SouthDevice.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class Devices : public ::testing::Environment {
public:
    SouthDevice* get(int index)
    {
        if (!client)
            client = new cObjectClient;  // never started: sends only queue
        if (!devices[index]) {
            std::string label = "LED test " + std::to_string(index);
            auto* battery = new ZelmorBattery(label.c_str(), "/dev/ttyS1", 1000u + static_cast<unsigned>(index),
                                              index + 1, 30);
            devices[index] = new SouthDevice(client, 65793, battery);
        }
        return devices[index];
    }

    void TearDown() override
    {
        // Devices are deleted before the client they were given.
        for (SouthDevice*& d : devices) {
            delete d;
            d = nullptr;
        }
        delete client;
        client = nullptr;
    }

private:
    cObjectClient* client = nullptr;
    SouthDevice* devices[kTestDevices] = {};
};

Devices* const environment =
    static_cast<Devices*>(::testing::AddGlobalTestEnvironment(new Devices));

}  // namespace

SouthDevice* testDevice(int index)
{
    // `index` must be at least 0 and below kTestDevices.
    return environment->get(index);
}
