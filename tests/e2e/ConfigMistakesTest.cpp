// What the real daemon says about the commonest configuration mistakes.
#include "E2eFixture.h"

#include "ConfigFiles.h"

using namespace std::chrono_literals;

namespace {

TEST_F(E2e, ConfigurationMistakesAreNamedWithTheirFiles)
{
    startBuses(1);
    packsim::PackConfig served;
    served.address = 1;
    ASSERT_TRUE(bus(1).addPack(served));
    // Bus 2 is configured on a device that does not exist; bus 7 not at all.
    std::string conf = dir.file("serialconf.xml");
    dir.write("serialconf.xml",
              serialConfigXml({{"/dev/ttyS1", bus(1).slavePath()}, {"/dev/ttyS2", dir.file("gone")}}));
    writeDeviceFile({"Served", 1, 0x11, 1, 0});
    writeDeviceFile({"NoDevice", 2, 0x22, 1, 0});
    writeDeviceFile({"NoPort", 7, 0x33, 1, 0});
    dir.write("devices/Served.xml~", deviceFileXml("Served", 0x11, 1, 0, "/dev/ttyS1"));
    daemon.config["opxd.south.port"] = "50732 # hub port";
    daemon.config["zelmord.devices.dir"] = "/etc/opx/zelmord/devices";
    daemon.config["zelmord.tick.ms"] = "1000";
    daemon.config["opxd.queue.max"] = "-5";
    daemon.config["zelmord.bus.parallel"] = "2";
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(daemon.waitLog("Running the application...", 10000ms * kSlowdown), 0)
        << daemon.process().stderrText();

    const std::string file = daemon.configPath();
    EXPECT_EQ(daemon.countLog("Configuration file " + file +
                                  ": opxd.south.port = \"50732 # hub port\" is not a whole number in range; the "
                                  "default 50000 is used",
                              "cConfig"),
              1);
    // Values out of range are told like malformed ones, and not used.
    EXPECT_EQ(daemon.countLog("Configuration file " + file +
                                  ": opxd.queue.max = \"-5\" is out of range (1 to 1000000); the default 10000 is used",
                              "cConfig"),
              1);
    EXPECT_EQ(daemon.countLog("Configuration file " + file +
                                  ": zelmord.bus.parallel = \"2\" is out of range (0 to 1); the default 0 is used",
                              "cConfig"),
              1);
    EXPECT_EQ(daemon.countLog("Configuration file " + file +
                                  ": unknown key zelmord.devices.dir, ignored (did you mean zelmord.device.dir?)",
                              "Application"),
              1);
    // The described lines stay; one line more names file, label, device and reason.
    EXPECT_EQ(daemon.countLog("Could not open serial device /dev/ttyS2", "Application"), 1);
    EXPECT_EQ(daemon.countLog("Battery NoDevice (device file " + daemon.deviceDir() +
                                  "/NoDevice.xml) left out: cannot open " + dir.file("gone") +
                                  ": No such file or directory",
                              "Application"),
              1);
    EXPECT_EQ(daemon.countLog("Device /dev/ttyS7 not found in serial config.", "Application"), 1);
    EXPECT_EQ(daemon.countLog("Battery NoPort (device file " + daemon.deviceDir() +
                                  "/NoPort.xml) left out: serial device /dev/ttyS7 is not configured",
                              "Application"),
              1);
    // The editor's backup and the original share a serial: the backup, whose
    // name sorts later, goes.
    EXPECT_EQ(daemon.countLog("Device file " + daemon.deviceDir() + "/Served.xml~ dropped: serial 0x00000011 is "
                              "already used by " + daemon.deviceDir() + "/Served.xml",
                              "ZelmorXML"),
              1);
    EXPECT_EQ(daemon.countLog("Battery Served added"), 1);
    int warnings = 0;
    for (const LogEntry& e : daemon.log())
        warnings += e.priority == "WARN";
    EXPECT_EQ(warnings, 1);  // log4cpp.* and opxd.* keys stay quiet
    EXPECT_EQ(daemon.stop(30000ms), 0);
}

}  // namespace
