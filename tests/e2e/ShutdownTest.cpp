// The real daemon's shutdown: with a long tick, and when the stop signal
// comes again meanwhile.
#include "E2eFixture.h"

#include <csignal>

using namespace std::chrono_literals;

namespace {

TEST_F(E2e, AStopWithATwentySecondTickEndsWithinASecond)
{
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    writeDeviceFile({"Alpha", 1, 0x00A1A1A1, 1, 0});
    daemon.config["zelmord.tick.ms"] = "20000";
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(daemon.waitLog("Running the application...", 10000ms * kSlowdown), 0)
        << daemon.process().stderrText();

    // The loop is asleep in its first tick. What the stop takes beyond the
    // tick's end is the device's own one-second wait at its destruction.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon.stop(30000ms), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms + 1000ms * kSlowdown + 500ms);
    EXPECT_EQ(daemon.countLog("Battery Alpha destroyed"), 1);
    EXPECT_EQ(daemon.countLog("DONE", "main"), 1);
}

TEST_F(E2e, ASecondSigtermDuringTheShutdownLetsItFinish)
{
    const uint32_t serials[] = {0x00A1A1A1, 0x00B2B2B2};
    startBuses(2);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    ASSERT_TRUE(bus(2).addPack(pack(2)));
    writeDeviceFile({"Alpha", 1, serials[0], 1, 0});
    writeDeviceFile({"Beta", 2, serials[1], 2, 0});
    ASSERT_TRUE(startDaemon());
    for (uint32_t serial : serials)
        ASSERT_GE(waitStatus(serial, 2, 20000ms * kSlowdown), 0) << daemon.process().stderrText();

    // The first stop; once the first device has reported OFFLINE (each
    // device's destruction then waits a second), the second one.
    size_t mark = hub.count();
    size_t logMark = daemon.process().stderrLines().size();
    daemon.process().signal(SIGTERM);
    int firstOffline = daemon.waitLogContaining(" OFFLINE", 30000ms * kSlowdown, logMark);
    ASSERT_GE(firstOffline, 0) << daemon.process().stderrText();
    daemon.process().signal(SIGTERM);

    EXPECT_EQ(daemon.process().wait(30000ms * kSlowdown), 0);
    auto log = daemon.log();
    int stops = 0;
    for (const LogEntry& e : log)
        stops += e.message == "Stop listening";
    EXPECT_EQ(stops, 2);
    for (const char* label : {"Alpha", "Beta"}) {
        EXPECT_EQ(daemon.countLog(std::string("Device ") + label + " OFFLINE"), 1) << label;
        EXPECT_EQ(daemon.countLog(std::string("Battery ") + label + " destroyed"), 1) << label;
    }
    EXPECT_EQ(daemon.countLog("DONE", "main"), 1);
    // Every pack that was online is reported OFFLINE to the hub.
    for (uint32_t serial : serials)
        EXPECT_GE(waitStatus(serial, 1, 5000ms * kSlowdown, mark), 0) << std::hex << serial;
}

}  // namespace
