// The real daemon's shutdown: with a long tick, when the stop signal comes
// again meanwhile, or when its status file cannot be written.
#include "E2eFixture.h"
#include "Wait.h"

#include "status/StatusWriter.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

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

    // The loop, on the main thread, is asleep in its first tick. What the
    // stop takes beyond the tick's end is the device's own one-second wait
    // at its destruction.
    const pid_t pid = daemon.process().pid();
    ASSERT_TRUE(waitAsleep(pid, pid, 10000ms * kSlowdown)) << "the loop was never seen asleep";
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

// A FIFO (which would block an open for writing) or a symbolic link (whose
// target a write would overwrite) at every name the status writer may use
// for its temporary: the daemon goes on polling, and its stop ends at once
// with the link's target untouched.
TEST_F(E2e, AFifoOrALinkAtTheStatusTemporaryNamesLeavesTheStopAndTheTargetUnharmed)
{
    const uint32_t serial = 0x00C3C3C3;
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    writeDeviceFile({"Gamma", 1, serial, 1, 0});
    const std::string victim = dir.write("victim.conf", "precious\n");
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(serial, 2, 20000ms * kSlowdown), 0) << daemon.process().stderrText();

    // A name the daemon is writing under at that moment is free again
    // after its rename.
    const long pid = static_cast<long>(daemon.process().pid());
    for (int i = 0; i < StatusWriter::TEMPORARY_NAMES; ++i) {
        const std::string name = StatusWriter::temporaryPath(daemon.statusPath(), pid, i);
        int made = -1;
        eventually(
            [&] {
                made = i % 2 == 0 ? mkfifo(name.c_str(), 0644) : symlink(victim.c_str(), name.c_str());
                return made == 0 || errno != EEXIST;
            },
            5000ms * kSlowdown, 1ms);
        ASSERT_EQ(made, 0) << name << ": " << std::strerror(errno);
    }
    // The next rewrite (the pack's values change from poll to poll) fails.
    ASSERT_GE(daemon.waitLogContaining("Cannot write status file " + daemon.statusPath() + ": File exists",
                                       20000ms * kSlowdown),
              0)
        << daemon.process().stderrText();

    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon.stop(10000ms * kSlowdown), 0) << daemon.process().stderrText();
    // The device's destruction waits one second; the writer nothing.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5000ms * kSlowdown);
    std::ifstream in(victim);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "precious\n");
}

}  // namespace
