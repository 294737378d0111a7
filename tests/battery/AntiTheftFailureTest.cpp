// The anti-theft service when the pack's answers fail: a lockout-time write
// that is not confirmed, and a lock release that is not.

#include "SimBus.h"

#include "LogCapture.h"
#include "Slowdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <thread>

namespace {

const int TELEMETRY = 0x01, READ_LOCK = 0x5E, WRITE_LOCK = 0xF2, RELEASE = 0xE4;

TEST_F(SimBus, AFailedLockoutTimeWriteIsNotReportedAsDone)
{
    // The lockout-time read is answered; the write's answer fails its checks.
    struct Case {
        const char* name;
        packsim::Fault fault;
        int arg;
    } cases[] = {
        {"bad checksum", packsim::Fault::BadChecksum, -1},
        {"other address", packsim::Fault::OtherAddress, 9},
    };
    int address = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim.addPack(pack(address, 300)));
        auto b = battery(address, 600);
        LogCapture log;
        // Once the read is in (its answer on its way), the next answer, the
        // write's, is faulted.
        int result = -1;
        std::thread poll([&] { result = b->service(); });
        ASSERT_TRUE(sim.waitForRequests(address, 1, std::chrono::milliseconds(5000 * kSlowdown)));
        ASSERT_TRUE(sim.setFault(address, c.fault, c.arg, 1));
        poll.join();
        EXPECT_EQ(result, 1);  // the telemetry is answered
        std::vector<int> sent = cids(address);
        ASSERT_GE(sent.size(), 3u);
        EXPECT_EQ(sent[0], READ_LOCK);
        EXPECT_EQ(sent[1], WRITE_LOCK);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), WRITE_LOCK), 1);
        EXPECT_EQ(log.count("Lockout time: 300", "ZelmorBattery"), 1);
        for (const std::string& m : log.messages("ZelmorBattery"))
            EXPECT_EQ(m.rfind("Updated lock timeout to", 0), std::string::npos) << m;
        ++address;
    }
}

TEST_F(SimBus, AFailedLockReleaseIsTriedAgainAtTheNextPollThatShowsTheLock)
{
    packsim::PackConfig c = pack(4, 600);
    c.locked = true;
    ASSERT_TRUE(sim.addPack(c));
    auto b = battery(4, 600);
    b->nextAntiTheft = INT_MAX;  // no lockout-time service in these polls
    LogCapture log;

    // The release's answer comes with a bad checksum: once the telemetry
    // request is in, the next answer (the release's) is faulted.
    int first = -1;
    std::thread poll([&] { first = b->service(); });
    ASSERT_TRUE(sim.waitForRequests(4, 1, std::chrono::milliseconds(5000 * kSlowdown)));
    ASSERT_TRUE(sim.setFault(4, packsim::Fault::BadChecksum, -1, 1));
    poll.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(cids(4), (std::vector<int>{TELEMETRY, RELEASE}));
    int faulted = 0;
    for (const packsim::TraceEntry& e : sim.trace())
        faulted += e.sent && e.note.find("fault badcrc") != std::string::npos;
    ASSERT_EQ(faulted, 1);

    // The pack still shows the lock: the next poll releases it again ...
    ASSERT_TRUE(sim.setLocked(4, true));
    sim.clearRequests();
    EXPECT_EQ(b->service(), 1);
    EXPECT_EQ(cids(4), (std::vector<int>{TELEMETRY, RELEASE}));
    EXPECT_EQ(sim.locked(4), 0);

    // ... and, released, the poll after sends no release.
    sim.clearRequests();
    EXPECT_EQ(b->service(), 1);
    EXPECT_EQ(cids(4), (std::vector<int>{TELEMETRY}));
    EXPECT_EQ(log.count("Anti-Theft was enabled, releasing lock", "ZelmorBattery"), 2);
}

}  // namespace
