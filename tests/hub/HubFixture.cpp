/*
 * Each test gets a client connected to a local hub, a pack simulator whose pseudo-serial slave is
 * configured as /dev/ttyS1 owned by zelmord, and a serial configuration file naming it. Telemetry
 * turns readings into the reply bytes a simulated pack sends. addPack and setTelemetry install and
 * change those bytes. makeDevice builds a battery on that port, wraps it in a SouthDevice
 * reporting through the client, and keeps it in the fixture. SetUp must run before any helper.
 */
#include "HubFixture.h"

#include "ConfigFiles.h"

#include "gateway/cConfig.h"

#include <chrono>

using namespace std::chrono_literals;

// Each block is a type byte, a byte of 1, then a big-endian 16-bit value, so values wrap above
// 65535. Readings are scaled by 100 and rounded by adding 0.5 before truncating: a pack voltage of
// 52.1 gives 5210. Current is stored as 300 minus the current, so 10 gives 29000, and temperature
// is offset by 50.
std::vector<uint8_t> Telemetry::payload() const
{
    std::vector<uint8_t> p;
    auto block = [&p](uint8_t type, unsigned value) {
        p.push_back(type);
        p.push_back(1);
        p.push_back(static_cast<uint8_t>(value >> 8));
        p.push_back(static_cast<uint8_t>(value));
    };
    block(8, static_cast<unsigned>(packVoltage * 100 + 0.5));
    block(2, static_cast<unsigned>((300.0 - current) * 100 + 0.5));
    block(3, static_cast<unsigned>(soc * 100 + 0.5));
    block(4, static_cast<unsigned>(capacity * 100 + 0.5));
    block(5, static_cast<unsigned>(temperature + 50));
    // The alarm block carries 2 in place of 1, followed by the four alarm bytes.
    p.insert(p.end(), {6, 2, alarms[0], alarms[1], alarms[2], alarms[3]});
    block(7, static_cast<unsigned>(cycles));
    block(9, static_cast<unsigned>(soh * 100 + 0.5));
    return p;
}

void HubFixture::SetUp()
{
    // Clears the global configuration so no test sees another test's settings.
    cConfig::clear();
    client = std::make_unique<cObjectClient>();
    client->start("127.0.0.1", hub.port());
    // The hub must have accepted the client before the simulator starts; a failed ASSERT in SetUp
    // stops the test.
    ASSERT_TRUE(hub.waitClients(1, 5000ms));
    ASSERT_EQ(sim.start(), 0);
    const std::string xml = serialConfigXml({{"/dev/ttyS1", sim.slavePath(), "zelmord",
                                              "baud=\"9600\" databits=\"8\" parity=\"none\" stopbits=\"1\""}});
    serialConfig = std::make_unique<qserial::SerialConfig>(dir.write("serialconf.xml", xml), "zelmord");
}

void HubFixture::TearDown()
{
    devices.clear();  // each destructor reports OFFLINE through the client
    // Devices are cleared before the client is reset because their destructors report through it.
    client.reset();
    sim.stop();
}

void HubFixture::addPack(int address, const Telemetry& t)
{
    packsim::PackConfig c;
    c.address = address;
    c.fixedPayload = true;
    c.payload = t.payload();
    c.replyDelayMs = 5;
    ASSERT_TRUE(sim.addPack(c));
}

void HubFixture::setTelemetry(int address, const Telemetry& t)
{
    sim.update(address, [&](packsim::PackConfig& c) { c.payload = t.payload(); });
}

SouthDevice* HubFixture::makeDevice(uint32_t serial, int address, const char* label)
{
    // The battery is created for /dev/ttyS1, the port name SetUp wrote into the configuration.
    auto* battery = new ZelmorBattery(label, "/dev/ttyS1", serial, address, 0);
    battery->bus.attach(openBus(serialConfig.get(), cQlog("Application"), "/dev/ttyS1"));
    EXPECT_GE(battery->bus.fd(), 0);
    devices.emplace_back(new SouthDevice(client.get(), 65793, battery));
    return devices.back().get();
}

void HubFixture::pollOnce(SouthDevice* device)
{
    // Calls poll pollDivider times in a row.
    for (uint32_t i = 0; i < device->pollDivider; ++i)
        device->poll();
}

SouthDevice* HubFixture::onlineDevice(uint32_t serial, int address, const char* label)
{
    addPack(address, Telemetry());
    SouthDevice* dev = makeDevice(serial, address, label);
    // A divider of 1 makes this single poll query the pack, which must then be responding and
    // ONLINE.
    dev->pollDivider = 1;
    dev->poll();
    EXPECT_TRUE(dev->isResponding());
    EXPECT_EQ(dev->status(), cObject::STATUS_ONLINE);
    return dev;
}
