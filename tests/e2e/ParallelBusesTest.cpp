// "zelmord.bus.parallel" 1: a bus of silent packs no longer holds up the
// packs of another bus, each bus polls on a named thread of its own, a pack
// that falls silent is polled on and goes OFFLINE as in one loop, and the
// stop still waits for the polls in progress.
#include "E2eFixture.h"

#include <algorithm>
#include <chrono>
#include <set>

using namespace std::chrono_literals;

namespace {

const uint32_t kSilent1 = 0x00E1E1E1;
const uint32_t kSilent2 = 0x00E2E2E2;
const uint32_t kGamma = 0x00C3C3C3;

std::set<std::string> threadNames(pid_t pid)
{
    std::set<std::string> names;
    for (const auto& t : threadsOf(pid))
        names.insert(t.second);
    return names;
}

TEST_F(E2e, ParallelBusesPollAPackOnItsScheduleWhileAnotherBusIsSilent)
{
    startBuses(2);
    for (int address : {1, 2}) {
        packsim::PackConfig c;
        c.address = address;
        c.silent = true;
        ASSERT_TRUE(bus(1).addPack(c));
    }
    packsim::PackConfig gamma;
    gamma.address = 3;
    gamma.replyDelayMs = 5;
    ASSERT_TRUE(bus(2).addPack(gamma));
    writeDeviceFile({"Silent1", 1, kSilent1, 1, 0});
    writeDeviceFile({"Silent2", 1, kSilent2, 2, 0});
    writeDeviceFile({"Gamma", 2, kGamma, 3, 0});
    daemon.config["zelmord.bus.parallel"] = "1";
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(kGamma, 2, 30000ms * kSlowdown), 0) << daemon.process().stderrText();

    std::set<std::string> names = threadNames(daemon.process().pid());
    for (const char* name : {"zelmord", "hub-client", "poll-bus1", "poll-bus2", "stop-signals", "status-writer"})
        EXPECT_EQ(names.count(name), 1u) << name;

    // While bus 1 spends about ten seconds in each silent pack's poll, Gamma
    // is sampled every 30 ticks of 10 ms (plus its exchange).
    int silentAt = daemon.waitLog("Sample device Silent1", 30000ms * kSlowdown, "SouthDevice");
    ASSERT_GE(silentAt, 0);
    size_t mark = hub.count();
    auto isGammaVoltage = [](const ReceivedList& l) {
        return l.msg == 3 && l.type(0) == 9 && static_cast<uint32_t>(l.field(0, "deviceSerial")) == kGamma &&
               l.field(0, "portNum") == 1;
    };
    int seen = 0;
    size_t from = mark;
    while (seen < 6) {
        int at = hub.waitFor(isGammaVoltage, 5000ms * kSlowdown, from);
        ASSERT_GE(at, 0) << "Gamma sampled " << seen << " times while bus 1 was silent";
        from = static_cast<size_t>(at) + 1;
        ++seen;
    }
    std::vector<uint64_t> times;
    auto lists = hub.lists();
    for (size_t i = mark; i < from; ++i)
        if (isGammaVoltage(lists[i]))
            times.push_back(lists[i].sentAt);
    ASSERT_EQ(times.size(), 6u);
    for (size_t i = 1; i < times.size(); ++i) {
        uint64_t gap = times[i] - times[i - 1];
        EXPECT_GE(gap, 280u) << "polled before its 30th tick";
        EXPECT_LT(gap, static_cast<uint64_t>(2000 * kSlowdown)) << "poll " << i;
    }
    // All of that happened inside Silent1's poll.
    auto lines = daemon.process().stderrLines();
    for (size_t i = static_cast<size_t>(silentAt); i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find("Sample device Silent2"), std::string::npos);

    // SIGTERM: the daemon ends after bus 1's poll in progress, with status 0.
    daemon.process().signal(SIGTERM);
    EXPECT_EQ(daemon.process().wait(60000ms * kSlowdown), 0);
    EXPECT_EQ(daemon.countLog("DONE", "main"), 1);
}

TEST_F(E2e, ParallelBusesPollASilentPackOnAndReportItOfflineAtItsSeventhPoll)
{
    const uint32_t kAlpha = 0x00A1A1A1;
    startBuses(2);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    ASSERT_TRUE(bus(2).addPack(pack(2)));
    writeDeviceFile({"Alpha", 1, kAlpha, 1, 0});
    writeDeviceFile({"Beta", 2, 0x00B2B2B2, 2, 0});
    daemon.config["zelmord.bus.parallel"] = "1";
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(kAlpha, 2, 30000ms * kSlowdown), 0) << daemon.process().stderrText();

    // Alpha falls silent: polls one to six send nothing, the seventh reports
    // OFFLINE, and the polls go on after it.
    const size_t mark = hub.count();
    bus(1).setSilent(1, true);
    const size_t logMark = daemon.process().stderrLines().size();
    int first = daemon.waitLog("Sample device Alpha", 10000ms * kSlowdown, "SouthDevice", logMark);
    ASSERT_GE(first, 0);
    int offline = daemon.waitLog("Device Alpha OFFLINE", 150000ms * kSlowdown, "SouthDevice", logMark);
    ASSERT_GE(offline, 0) << "never reported OFFLINE";
    EXPECT_EQ(daemon.countLogBetween("Sample device Alpha", static_cast<size_t>(first), static_cast<size_t>(offline)), 7);
    ASSERT_GE(waitStatus(kAlpha, 1, 5000ms * kSlowdown, mark), 0);
    EXPECT_EQ(listsOf(kAlpha, 3).back().field(0, "status"), 1);  // nothing else of Alpha's since
    EXPECT_GE(daemon.waitLog("Sample device Alpha", 30000ms * kSlowdown, "SouthDevice",
                             static_cast<size_t>(offline) + 1),
              0)
        << "not polled after OFFLINE";
    EXPECT_EQ(daemon.stop(60000ms * kSlowdown), 0);
}

}  // namespace
