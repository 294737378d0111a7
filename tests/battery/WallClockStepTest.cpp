// The driver's schedule against a wall clock that is stepped (an NTP step on
// a gateway without a real-time clock), through the stepped wall clock of
// this test program (SteppedWallClock.h).

#include "SimBus.h"

#include "LogCapture.h"
#include "Slowdown.h"
#include "SteppedWallClock.h"
#include "Wait.h"

#include <gtest/gtest.h>

namespace {

const std::chrono::seconds kDay{24 * 3600};

TEST_F(SimBus, ALostBusIsReopenedWithinItsBackOffAfterTheWallClockIsSteppedBackADay)
{
    ASSERT_TRUE(sim.addPack(pack(1, 600)));
    auto b = battery(1, 600);
    b->bus.setOpener([&](const char* port, bool quiet) {
        return openBus(serialConfig.get(), cQlog("Application"), port, quiet);
    });
    ASSERT_EQ(b->service(), 1);
    sim.hangUp();
    ::unlink(devicePath().c_str());
    EXPECT_EQ(b->service(), 0);  // lost
    EXPECT_EQ(b->service(), 0);  // not there: tried again in a second
    ASSERT_TRUE(b->bus.lost());

    WallClockStep step(-kDay);
    packsim::PackSimulator back;
    ASSERT_EQ(back.start(), 0);
    ASSERT_TRUE(back.addPack(pack(1, 600)));
    linkTo(back);
    LogCapture log;
    const auto limit = std::chrono::milliseconds(2500 * kSlowdown);  // the 1 s back-off and a margin
    int result = 0;
    eventually([&] { return (result = b->service()) != 0; }, limit, std::chrono::milliseconds(50));
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(b->bus.lost());
    // What is printed stays the wall clock, stepped back as it is.
    const long long shown = realWallClockSeconds() - kDay.count();
    bool printed = false;
    for (const LogLine& l : log.lines())
        if (l.message.rfind("timeNow: ", 0) == 0) {
            const long long t = std::stoll(l.message.substr(9));
            printed = printed || (t >= shown - 5 && t <= shown + 5);
        }
    EXPECT_TRUE(printed);
}

TEST_F(SimBus, AWallClockSteppedForwardADayDoesNotBringTheAntiTheftServiceForward)
{
    ASSERT_TRUE(sim.addPack(pack(1, 600)));
    auto b = battery(1, 600);
    ASSERT_EQ(b->service(), 1);  // the first service, the next in 60 s
    WallClockStep step(kDay);
    sim.clearRequests();
    ASSERT_EQ(b->service(), 1);
    EXPECT_EQ(sim.requests(1).size(), 1u);  // the telemetry only
    EXPECT_EQ(sim.requests(1).front().cid, 0x01);
}

}  // namespace
