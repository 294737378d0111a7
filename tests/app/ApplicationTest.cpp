// The Application driven in-process: start-up without batteries, the loop
// and its stop.
#include "HubRecorder.h"
#include "LogCapture.h"
#include "Slowdown.h"
#include "TempDir.h"

#include "app/Application.h"
#include "gateway/cConfig.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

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
        dir.write("devices/README", "not a device file");
    }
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
    EXPECT_TRUE(hub.waitClients(1, 5000ms * kSlowdown));
    EXPECT_EQ(log.count("Finding devices in: " + dir.file("devices"), "Application"), 1);
    for (const std::string& m : log.messages("Application"))
        EXPECT_EQ(m.find("batteries found"), std::string::npos) << m;

    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        app.exit();
    });
    auto t0 = std::chrono::steady_clock::now();
    app.run();
    stopper.join();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
    EXPECT_FALSE(app.isRunning());
    EXPECT_EQ(log.count("Exiting the application...", "Application"), 1);
}

TEST_F(ApplicationTest, AStopDuringStartUpIsNotLost)
{
    Application app;
    app.exit();  // as if SIGTERM arrived while init() was opening buses
    app.init();
    EXPECT_FALSE(app.isRunning());
    app.run();  // returns at once
}

}  // namespace
