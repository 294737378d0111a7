// The Application driven in-process: start-up without batteries, the loop
// and its stop.
#include "HubRecorder.h"
#include "LogCapture.h"
#include "LoopThread.h"
#include "Process.h"
#include "Slowdown.h"
#include "TempDir.h"

#include "app/Application.h"
#include "gateway/cConfig.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Every test here runs against a configuration with a 20 ms tick, a temporary device directory and
// a hub that records its clients.
class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string conf = "opxd.south.port = " + std::to_string(hub.port()) +
                           "\nzelmord.device.dir = " + dir.file("devices") +
                           "\nzelmord.serialconf.file = " + dir.file("serialconf.xml") +
                           "\nzelmord.status.file = " + dir.file("run/status.json") +
                           "\nzelmord.tick.ms = 20\n";
        ASSERT_NE(cConfig::load(dir.write("zelmord.conf", conf).c_str()), 0);
        // A file in the device directory that is no device file; start-up must find no battery in
        // it.
        dir.write("devices/README", "not a device file");
    }
    // Clears the loaded configuration so that it does not carry into the next test.
    void TearDown() override { cConfig::clear(); }

    TempDir dir;
    HubRecorder hub;
};

TEST_F(ApplicationTest, WithoutBatteriesTheLoopTicksIdleUntilExit)
{
    LogCapture log;
    Application app;
    app.init();
    EXPECT_TRUE(app.isRunning());
    EXPECT_TRUE(app.getDevices().empty());
    // Start-up connects to the hub; one client must appear within the timeout, stretched by
    // kSlowdown.
    EXPECT_TRUE(hub.waitClients(1, 5000ms * kSlowdown));
    // The directory is searched once, and the message names it.
    EXPECT_EQ(log.count("Finding devices in: " + dir.file("devices"), "Application"), 1);
    for (const std::string& m : log.messages("Application"))
        EXPECT_EQ(m.find("batteries found"), std::string::npos) << m;

    // Once the loop is seen asleep it has not returned, and the stop ends it.
    {
        LoopThread loop(app);
        // Seen asleep, the loop has started and waits out a tick, so the stop below lands in a
        // sleep.
        EXPECT_TRUE(waitAsleep(getpid(), loop.id(), 5000ms * kSlowdown)) << "the loop was never seen asleep";
        EXPECT_FALSE(loop.returned()) << "the loop ended without a stop";
        app.exit();
        EXPECT_TRUE(loop.waitReturned(1000ms * kSlowdown)) << "the stop did not end the loop";
    }
    EXPECT_FALSE(app.isRunning());
    EXPECT_EQ(log.count("Exiting the application...", "Application"), 1);
}

TEST_F(ApplicationTest, AStopDuringStartUpIsNotLost)
{
    Application app;
    app.exit();  // as if SIGTERM arrived while init() was opening buses
    // Start-up must keep the earlier stop rather than setting the application running again.
    app.init();
    EXPECT_FALSE(app.isRunning());
    app.run();  // returns at once
}

}  // namespace
