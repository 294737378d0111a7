// Two names of the serial configuration that open one device (a port and a
// link to its device, as a USB adapter's by-id link): one bus to the daemon
// and to `zelmorctl check`.
#include "E2eFixture.h"

#include <unistd.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

const uint32_t kFirst = 0x00D1D1D1;
const uint32_t kTwin = 0x00D2D2D2;   // the same address as kFirst, by the other name
const uint32_t kOther = 0x00D3D3D3;  // another address, by the other name

void writeDevice(TempDir& dir, const std::string& label, const std::string& port, uint32_t serial, int address)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", serial);
    dir.write("devices/" + label + ".xml", "<device><label>" + label + "</label><address>" + std::to_string(address) +
                                               "</address><serial>" + hex + "</serial><serialport><port>" + port +
                                               "</port></serialport></device>\n");
}

TEST_F(E2e, TwoPortNamesOfOneDeviceAreOneBus)
{
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    ASSERT_TRUE(bus(1).addPack(pack(2)));
    const std::string device = bus(1).slavePath();
    const std::string link = dir.file("by-id-adapter");
    ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0);
    dir.write("serialconf.xml", "<serialconfig>\n  <port name=\"/dev/ttyS1\" owner=\"zelmord\" device=\"" + device +
                                    "\"/>\n  <port name=\"/dev/ttyUSB0\" owner=\"zelmord\" device=\"" + link +
                                    "\"/>\n</serialconfig>\n");
    writeDevice(dir, "A", "/dev/ttyS1", kFirst, 1);
    writeDevice(dir, "B", "/dev/ttyUSB0", kTwin, 1);
    writeDevice(dir, "C", "/dev/ttyUSB0", kOther, 2);
    daemon.config["zelmord.bus.parallel"] = "1";
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(kFirst, 2, 30000ms * kSlowdown), 0) << daemon.process().stderrText();
    ASSERT_GE(waitStatus(kOther, 2, 30000ms * kSlowdown), 0) << daemon.process().stderrText();

    const std::string oneBus = "Ports /dev/ttyS1 and /dev/ttyUSB0 open the same device " + device + ": they are one bus";
    const std::string twin = "bus /dev/ttyUSB0 address 1 is already used by " + daemon.deviceDir() +
                             "/A.xml (bus /dev/ttyS1, the same device)";
    EXPECT_EQ(daemon.countLog(oneBus, "Application"), 1);
    EXPECT_EQ(daemon.countLog("Device file " + daemon.deviceDir() + "/B.xml dropped: " + twin, "ZelmorXML"), 1);
    // The pack is served once, and one poller talks on the device.
    EXPECT_TRUE(listsOf(kTwin).empty());
    int pollers = 0;
    for (const auto& t : threadsOf(daemon.process().pid()))
        pollers += t.second.compare(0, 8, "poll-bus") == 0;
    EXPECT_EQ(pollers, 1);
    EXPECT_EQ(daemon.countLog("This is not my frame"), 0);

    // zelmorctl check says the same, and exits with "problems found".
    Process check;
    ASSERT_TRUE(check.start({binPath("zelmorctl"), "check", daemon.configPath()}));
    EXPECT_EQ(check.wait(30000ms * kSlowdown), 1);
    std::string out;
    for (const std::string& l : check.stdoutLines())
        out += l + "\n";
    EXPECT_NE(out.find("  " + daemon.serialConfPath() + ": " + oneBus + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  " + daemon.deviceDir() + "/B.xml: left out: " + twin + "\n"), std::string::npos) << out;
}

}  // namespace
