// The Application with batteries on simulated buses, driven in-process: which
// batteries start-up keeps, where a stop takes effect in the loop, and how
// long its sleeps last (on this program's stepped wall clock too).
#include "ConfigFiles.h"
#include "HubRecorder.h"
#include "LogCapture.h"
#include "LoopThread.h"
#include "PackSimulator.h"
#include "Process.h"
#include "Slowdown.h"
#include "SteppedWallClock.h"
#include "TempDir.h"

#include "app/Application.h"
#include "battery/ZelmorBattery.h"
#include "gateway/cConfig.h"
#include "gateway/cQlog.h"
#include "hub/SouthDevice.h"

#include <gtest/gtest.h>

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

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
        dir.write("serialconf.xml", serialConfigXml({{"/dev/ttyS1", buses[0].slavePath()},
                                                     {"/dev/ttyS2", buses[1].slavePath()},
                                                     {"/dev/ttyS3", dir.file("gone")}}));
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

    void deviceFile(const std::string& label, int bus, uint32_t serial)
    {
        dir.write("devices/" + label + ".xml", deviceFileXml(label, serial, 1, 0, "/dev/ttyS" + std::to_string(bus)));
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

TEST_F(ApplicationLoop, AStopDuringTheTickSleepEndsTheLoopAtOnce)
{
    configure(20000);  // a long tick: the loop is asleep when the stop comes
    deviceFile("Alpha", 1, 0x11);
    deviceFile("Beta", 2, 0x22);
    Application app;
    app.init();
    ASSERT_EQ(app.getDevices().size(), 2u);

    LoopThread loop(app);
    ASSERT_TRUE(waitAsleep(getpid(), loop.id(), 5000ms * kSlowdown)) << "the loop was never seen asleep";
    const Clock::time_point stoppedAt = Clock::now();
    app.exit();
    ASSERT_TRUE(loop.waitReturned(5000ms * kSlowdown));
    EXPECT_LT(loop.returnedAt() - stoppedAt, 1000ms);
    for (const SouthDevice* d : app.getDevices())
        EXPECT_EQ(d->pollTick, 0) << "polled after a stop in the sleep";
}

// Records each poll: its start ("Sample device", with every device's tick
// count at that moment) and its end (the alarm word, the last message of an
// answered poll). The messages are logged on the polling thread.
class PollRecorder : public log4cpp::AppenderSkeleton {
public:
    struct Poll {
        Clock::time_point at, end;
        std::string label;
        std::vector<uint32_t> counts;  // pollTick of each device, in list order
    };
    // Ends the loop once `enough` polls have started.
    PollRecorder(const Application& app, size_t enough)
        : log4cpp::AppenderSkeleton("test-polls"), app(app), enough(enough)
    {
    }
    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout*) override {}

    std::vector<Poll> polls() const
    {
        std::lock_guard<std::mutex> g(lock);
        return recorded;
    }
    // Waits until `n` polls have ended; whether they did within `timeout`.
    bool waitEnded(size_t n, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, timeout, [&] { return ended >= n; });
    }

protected:
    void _append(const log4cpp::LoggingEvent& event) override
    {
        const std::string prefix = "Sample device ";
        const Clock::time_point now = Clock::now();
        std::unique_lock<std::mutex> g(lock);
        if (event.message.compare(0, 6, "First ") == 0 && !recorded.empty()) {
            recorded.back().end = now;
            ended = recorded.size();
            changed.notify_all();
        }
        if (event.message.compare(0, prefix.size(), prefix) != 0 || recorded.size() >= enough)
            return;
        Poll p{now, now, event.message.substr(prefix.size()), {}};
        for (const SouthDevice* d : app.getDevices())
            p.counts.push_back(d->pollTick);
        recorded.push_back(p);
        if (recorded.size() == enough) {
            g.unlock();
            const_cast<Application&>(app).exit();
        }
    }

private:
    const Application& app;
    size_t enough;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<Poll> recorded;
    size_t ended = 0;  // polls whose end was seen
};

// Hands the log messages of category "SouthDevice" to `recorder` while it lives.
class RecordingPolls {
public:
    explicit RecordingPolls(PollRecorder* recorder)
        : category(log4cpp::Category::getInstance("SouthDevice")), recorder(recorder),
          savedPriority(category.getPriority())
    {
        category.setPriority(log4cpp::Priority::DEBUG);
        cQlog::refresh();
        category.addAppender(recorder);  // the category owns it
    }
    ~RecordingPolls()
    {
        category.removeAppender(recorder);  // and deletes it
        category.setPriority(savedPriority);
        cQlog::refresh();
    }

private:
    log4cpp::Category& category;
    PollRecorder* recorder;
    int savedPriority;
};

// The loop sleeps through the ticks on which no device polls; the ticks that
// poll, their order, the tick counts the devices keep and the time between
// polls stay those of a loop that wakes on every tick, with or without a
// bound on each sleep.
TEST_F(ApplicationLoop, DevicesPollOnTheirTicksWhateverTheLoopSleepsThrough)
{
    const int tickMs = 100;
    for (int capMs : {30, 0}) {
        SCOPED_TRACE("sleep cap " + std::to_string(capMs) + " ms");
        cConfig::clear();
        configure(tickMs);
        for (int i = 0; i < 2; ++i) {
            packsim::PackConfig c;
            c.replyDelayMs = 5;
            ASSERT_TRUE(buses[i].addPack(c));
        }
        deviceFile("Alpha", 1, 0x11);
        deviceFile("Beta", 2, 0x22);
        Application app;
        app.init();
        app.setSleepCap(capMs);
        ASSERT_EQ(app.getDevices().size(), 2u);
        // Alpha polls every 2nd tick; Beta every 3rd, one tick counted already.
        struct Schedule {
            uint32_t divider, offset;
        };
        std::vector<Schedule> schedule;
        for (SouthDevice* d : app.getDevices()) {
            const bool alpha = std::string(d->getBattery()->label) == "Alpha";
            d->pollDivider = alpha ? 2 : 3;
            d->pollTick = alpha ? 0 : 1;
            schedule.push_back({d->pollDivider, d->pollTick});
        }

        const size_t enough = 10;
        auto* recorder = new PollRecorder(app, enough);
        RecordingPolls recording(recorder);
        const Clock::time_point started = Clock::now();
        std::mutex m;
        std::condition_variable cv;
        bool returned = false;
        std::thread guard([&] {  // a loop that never polls enough still ends
            std::unique_lock<std::mutex> g(m);
            if (!cv.wait_for(g, 20s * kSlowdown, [&] { return returned; }))
                app.exit();
        });
        app.run();
        {
            std::lock_guard<std::mutex> g(m);
            returned = true;
        }
        cv.notify_all();
        guard.join();
        const std::vector<PollRecorder::Poll> polls = recorder->polls();
        ASSERT_EQ(polls.size(), enough);

        // The schedule of a loop that polls every tick: tick t polls device
        // i when (offset + t) is a multiple of its divider, in list order;
        // before its poll in tick t a device has counted t-1 ticks.
        size_t next = 0;
        std::vector<uint32_t> tickOf;
        for (uint32_t t = 1; next < enough; ++t) {
            for (size_t i = 0; i < schedule.size() && next < enough; ++i) {
                if ((schedule[i].offset + t) % schedule[i].divider != 0)
                    continue;
                const PollRecorder::Poll& p = polls[next++];
                EXPECT_EQ(p.label, app.getDevices()[i]->getBattery()->label) << "tick " << t;
                for (size_t j = 0; j < schedule.size(); ++j) {
                    const uint32_t counted = j <= i ? t : t - 1;
                    EXPECT_EQ(p.counts[j], (schedule[j].offset + counted) % schedule[j].divider)
                        << "tick " << t << ", count of device " << j;
                }
                tickOf.push_back(t);
            }
        }
        // The time of a loop that wakes every tick: tick t starts t ticks
        // after the start plus the time the polls before it took (a poll
        // talks to its pack for a while). Never earlier; not later by more
        // than a fraction of a tick per tick that polls.
        using Ms = std::chrono::duration<double, std::milli>;
        Ms busy{0};
        std::vector<double> late;
        for (size_t k = 0; k < enough; ++k) {
            const double due = tickOf[k] * tickMs + busy.count();
            late.push_back(Ms(polls[k].at - started).count() - due);
            EXPECT_GE(late.back(), -2.0) << "poll " << k << " came early";
            busy += polls[k].end - polls[k].at;
        }
        const double dueTicks = static_cast<double>(std::set<uint32_t>(tickOf.begin(), tickOf.end()).size());
        EXPECT_LT((late.back() - late.front()) / dueTicks, tickMs / 4.0) << "polls come late";
        for (auto& b : buses)
            b.removePack(1);
    }
}

// The loop's sleep is measured on the monotonic clock: the wall clock
// stepped a day forward, then back, then a day further back while the loop
// sleeps between polls (NTP steps on a gateway without a real-time clock)
// neither cuts a sleep short nor stretches it. The loop wakes within each
// sleep (a sleep cap, as under a service watchdog), where a sleep measured
// on the wall clock would see the step.
TEST_F(ApplicationLoop, ASleepLastsItsTicksWhenTheWallClockIsSteppedDuringIt)
{
    const int tickMs = 50;
    const uint32_t divider = 20;  // a poll every second
    const auto sleep = std::chrono::milliseconds(tickMs * divider);
    configure(tickMs);
    packsim::PackConfig c;
    c.replyDelayMs = 5;
    ASSERT_TRUE(buses[0].addPack(c));
    deviceFile("Alpha", 1, 0x11);
    Application app;
    app.init();
    app.setSleepCap(20);
    ASSERT_EQ(app.getDevices().size(), 1u);
    app.getDevices()[0]->pollDivider = divider;
    app.getDevices()[0]->pollTick = 0;

    const std::chrono::seconds kDay{24 * 3600};
    const std::chrono::seconds offsets[] = {kDay, 0s, -kDay};  // during sleeps 1, 2 and 3
    const size_t steps = std::size(offsets);
    auto* recorder = new PollRecorder(app, steps + 1);
    RecordingPolls recording(recorder);
    {
        WallClockStep wallClock(0s);
        LoopThread loop(app);
        for (size_t k = 0; k < steps; ++k) {
            // Poll k+1 has ended and the loop sleeps towards the next.
            if (!recorder->waitEnded(k + 1, sleep * 5 * kSlowdown) ||
                !waitAsleep(getpid(), loop.id(), sleep * kSlowdown))
                break;
            wallClock.to(offsets[k]);
        }
        loop.waitReturned(sleep * 5 * kSlowdown);
    }
    const std::vector<PollRecorder::Poll> polls = recorder->polls();
    EXPECT_EQ(polls.size(), steps + 1) << "a sleep never ended";
    for (size_t k = 0; k + 1 < polls.size(); ++k) {
        const long long slept =
            std::chrono::duration_cast<std::chrono::milliseconds>(polls[k + 1].at - polls[k].end).count();
        EXPECT_GE(slept, sleep.count() - 2) << "sleep " << k + 1 << " (ms) cut short";
        EXPECT_LT(slept, sleep.count() + 250 * kSlowdown) << "sleep " << k + 1 << " (ms) stretched";
    }
}

}  // namespace
