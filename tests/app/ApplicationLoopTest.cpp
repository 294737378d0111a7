// The Application with batteries on simulated buses, driven in-process: which
// batteries start-up keeps, and where a stop takes effect in the loop.
#include "HubRecorder.h"
#include "LogCapture.h"
#include "PackSimulator.h"
#include "Slowdown.h"
#include "TempDir.h"

#include "app/Application.h"
#include "battery/ZelmorBattery.h"
#include "gateway/cConfig.h"
#include "hub/SouthDevice.h"

#include <gtest/gtest.h>

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Calls `hook` in the logging thread at the first message containing `part`.
class HookAppender : public log4cpp::AppenderSkeleton {
public:
    HookAppender(std::string part, std::function<void()> hook)
        : log4cpp::AppenderSkeleton("test-hook"), part(std::move(part)), hook(std::move(hook))
    {
    }
    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout*) override {}

protected:
    void _append(const log4cpp::LoggingEvent& event) override
    {
        if (event.message.find(part) != std::string::npos && !fired.exchange(true))
            hook();
    }

private:
    std::string part;
    std::function<void()> hook;
    std::atomic<bool> fired{false};
};

class ApplicationLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto& b : buses)
            ASSERT_EQ(b.start(), 0);
        dir.write("serialconf.xml", "<serialconfig>\n"
                                    "  <port name=\"/dev/ttyS1\" owner=\"zelmord\" device=\"" +
                                        buses[0].slavePath() +
                                        "\"/>\n"
                                        "  <port name=\"/dev/ttyS2\" owner=\"zelmord\" device=\"" +
                                        buses[1].slavePath() +
                                        "\"/>\n"
                                        "  <port name=\"/dev/ttyS3\" owner=\"zelmord\" device=\"" +
                                        dir.file("gone") + "\"/>\n</serialconfig>\n");
    }
    void TearDown() override { cConfig::clear(); }

    // Loads the configuration; devices are polled every 30 ticks.
    void configure(int tickMs)
    {
        std::string conf = "opxd.south.port = " + std::to_string(hub.port()) +
                           "\nzelmord.device.dir = " + dir.file("devices") +
                           "\nzelmord.serialconf.file = " + dir.file("serialconf.xml") +
                           "\nzelmord.status.file = " + dir.file("run/status.json") +
                           "\nzelmord.tick.ms = " + std::to_string(tickMs) + "\n";
        ASSERT_NE(cConfig::load(dir.write("zelmord.conf", conf).c_str()), 0);
    }

    void deviceFile(const std::string& label, int bus, int serial)
    {
        dir.write("devices/" + label + ".xml",
                  "<device><label>" + label + "</label><address>1</address><serial>" + std::to_string(serial) +
                      "</serial><serialport><port>/dev/ttyS" + std::to_string(bus) +
                      "</port></serialport></device>\n");
    }

    static std::vector<std::string> labels(const Application& app)
    {
        std::vector<std::string> out;
        for (const SouthDevice* d : app.getDevices())
            out.push_back(d->getBattery()->label);
        return out;
    }

    TempDir dir;
    HubRecorder hub;
    packsim::PackSimulator buses[2];
};

TEST_F(ApplicationLoop, ABatteryWhoseBusCannotOpenIsLeftOut)
{
    configure(1000);
    deviceFile("Kept", 1, 0x11);
    deviceFile("NoDevice", 3, 0x22);  // configured on a path that does not exist
    deviceFile("NoPort", 7, 0x33);    // not in the serial configuration
    LogCapture log;
    Application app;
    app.init();
    EXPECT_EQ(labels(app), std::vector<std::string>{"Kept"});
    for (const SouthDevice* d : app.getDevices())
        EXPECT_GE(d->getBattery()->bus.fd(), 0);
    int leftOut = 0;
    for (const std::string& m : log.messages("Application"))
        leftOut += m.find(") left out: ") != std::string::npos;
    EXPECT_EQ(leftOut, 2);
    app.exit();
}

TEST_F(ApplicationLoop, AStopFromAnotherThreadDuringInitEndsTheLoopAtOnce)
{
    configure(2000);
    deviceFile("Alpha", 1, 0x11);
    deviceFile("NoPort", 7, 0x33);  // its error is where the stop comes
    Application app;

    // While init() reports the battery it leaves out, another thread asks for
    // the stop; init waits for it there, so the stop lands inside init. Only
    // errors are logged meanwhile: the logging of the stopping thread never
    // waits for the logging thread held here.
    std::mutex m;
    std::condition_variable cv;
    bool inInit = false, stopped = false, hookFired = false;
    std::thread stopper([&] {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, 30s, [&] { return inInit; }))
            return;
        app.exit();
        stopped = true;
        cv.notify_all();
    });
    auto* hook = new HookAppender(") left out: ", [&] {
        std::unique_lock<std::mutex> g(m);
        inInit = hookFired = true;
        cv.notify_all();
        cv.wait_for(g, 10s, [&] { return stopped; });
    });
    log4cpp::Category& root = log4cpp::Category::getRoot();
    const int savedPriority = root.getPriority();
    root.setPriority(log4cpp::Priority::ERROR);
    root.addAppender(hook);  // root owns it
    app.init();
    {
        std::lock_guard<std::mutex> g(m);
        inInit = true;  // releases the stopper if the hook never fired
        cv.notify_all();
    }
    stopper.join();
    root.removeAppender(hook);
    root.setPriority(savedPriority);
    ASSERT_TRUE(hookFired);
    ASSERT_TRUE(stopped);

    EXPECT_EQ(labels(app), std::vector<std::string>{"Alpha"});  // init went on to its end
    EXPECT_FALSE(app.isRunning());
    // A loop that ran on would sleep 2 s first; the watchdog ends it after
    // 5 s, and the test fails.
    bool returned = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, 5000ms * kSlowdown, [&] { return returned; }))
            app.exit();
    });
    auto t0 = Clock::now();
    app.run();
    auto took = Clock::now() - t0;
    {
        std::lock_guard<std::mutex> g(m);
        returned = true;
        cv.notify_all();
    }
    watchdog.join();
    EXPECT_LT(took, 1000ms) << "the loop ran after a stop during init";
    for (const SouthDevice* d : app.getDevices())
        EXPECT_EQ(d->pollTick, 0) << "polled after the stop";
}

TEST_F(ApplicationLoop, AStopDuringTheTickSleepTakesEffectAfterTheFirstDevicesPoll)
{
    const int tickMs = 500;  // no device samples in its first 30 ticks
    configure(tickMs);
    deviceFile("Alpha", 1, 0x11);
    deviceFile("Beta", 2, 0x22);
    Application app;
    app.init();
    ASSERT_EQ(app.getDevices().size(), 2u);
    const SouthDevice* first = app.getDevices()[0];
    const SouthDevice* second = app.getDevices()[1];

    // The polls of ticks without a sample take microseconds: the stop lands
    // in a tick sleep.
    Clock::time_point stoppedAt;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(tickMs / 2));
        stoppedAt = Clock::now();
        app.exit();
    });
    app.run();
    auto returnedAt = Clock::now();
    stopper.join();
    // After the sleep, the first device's poll, then the end: the second
    // device is not polled again.
    EXPECT_GE(first->pollTick, 1);
    EXPECT_EQ(first->pollTick, second->pollTick + 1);
    EXPECT_LT(returnedAt - stoppedAt, std::chrono::milliseconds(tickMs) + 1000ms * kSlowdown);
}

}  // namespace
