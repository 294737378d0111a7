// The whole daemon on simulators: packs on two buses, the hub's view of
// them, their requests and settings, silence and return, and the stop.
#include "E2eFixture.h"
#include "Wait.h"

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

using namespace std::chrono_literals;

namespace {

const uint32_t kAlpha = 0x00A1A1A1;
const uint32_t kBeta = 0xB2B2B2B2;  // above 7FFFFFFF: kept whole
const uint32_t kGamma = 0x00C3C3C3;
const uint32_t kDelta = 0x00D4D4D4;

// A fixed telemetry payload: pack voltage, current, capacity.
std::vector<uint8_t> payload(double current, double capacity)
{
    auto be = [](unsigned v) { return std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)}; };
    std::vector<uint8_t> p = {8, 1, 0x14, 0xB4};  // 53.0 V
    auto c = be(static_cast<unsigned>((300.0 - current) * 100 + 0.5));
    p.insert(p.end(), {2, 1, c[0], c[1]});
    auto cap = be(static_cast<unsigned>(capacity * 100 + 0.5));
    p.insert(p.end(), {4, 1, cap[0], cap[1]});
    p.insert(p.end(), {5, 1, 0, 70, 6, 2, 0, 0, 0, 0});
    return p;
}

std::string request(int type, uint32_t serial, bool withPort)
{
    return "{\"msg\":1,\"objects\":[{\"type\":" + std::to_string(type) +
           ",\"deviceSerial\":" + std::to_string(serial) +
           (withPort ? ",\"portId\":4294967295" : "") + "}]}";
}

// Replies (msg 1) received from `from` on, counted per device serial and
// object type.
std::map<std::pair<uint32_t, int>, size_t> replyCounts(const HubRecorder& hub, size_t from)
{
    std::map<std::pair<uint32_t, int>, size_t> counts;
    auto lists = hub.lists();
    for (size_t i = from; i < lists.size(); ++i)
        if (lists[i].msg == 1)
            for (size_t j = 0; j < lists[i].size(); ++j)
                ++counts[{static_cast<uint32_t>(lists[i].field(j, "deviceSerial")), lists[i].type(j)}];
    return counts;
}

TEST_F(E2e, TwoBusesThreePacksOnTheHub)
{
    startBuses(2);
    auto alpha = pack(1);
    alpha.fixedPayload = true;
    alpha.payload = payload(0.0, 80.0);  // no current: TTD is NaN
    auto beta = pack(2);
    beta.locked = true;  // anti-theft engaged
    beta.lockTime = 0;   // differs from the configured 600
    auto gamma = pack(3);
    gamma.fixedPayload = true;
    gamma.payload = payload(2.0, 100.0);  // TTD 50 h
    ASSERT_TRUE(bus(1).addPack(alpha));
    ASSERT_TRUE(bus(1).addPack(beta));
    ASSERT_TRUE(bus(2).addPack(gamma));
    writeDeviceFile({"Alpha", 1, kAlpha, 1, 0});
    writeDeviceFile({"Beta", 1, kBeta, 2, 600});
    writeDeviceFile({"Gamma", 2, kGamma, 3, 0});
    ASSERT_TRUE(startDaemon());

    for (uint32_t serial : {kAlpha, kBeta, kGamma})
        ASSERT_GE(waitStatus(serial, 2, 20000ms * kSlowdown), 0)
            << std::hex << serial << "\n" << daemon.process().stderrText();
    EXPECT_GE(daemon.waitLog("Battery Beta added", 1000ms), 0);

    // Beta: its lock released once, its lockout time written once (8 bytes).
    EXPECT_EQ(bus(1).locked(2), 0);
    EXPECT_EQ(bus(1).lockTime(2), 600);
    int writes = 0;
    for (const packsim::Request& r : bus(1).requests(2))
        if (r.cid == 0xF2) {
            ++writes;
            EXPECT_EQ(r.payload, (std::vector<uint8_t>{0x02, 0x58}));
        }
    EXPECT_EQ(writes, 1);
    bool antitheftReported = false;
    for (const ReceivedList& l : listsOf(kBeta, 3))
        if (l.type(0) == 2 && l.field(0, "portId") == 17 && l.field(0, "inputState") == 1)
            antitheftReported = true;
    EXPECT_TRUE(antitheftReported);

    // Let a few polls pass, then look at the samples.
    size_t mark = hub.count();
    ASSERT_GE(hub.waitFor(
                  [](const ReceivedList& l) {
                      return l.type(0) == 9 && l.field(0, "portNum") == 8 && l.field(0, "seqNum") == 2;
                  },
                  20000ms * kSlowdown, mark),
              0);
    for (uint32_t serial : {kAlpha, kBeta, kGamma}) {
        SCOPED_TRACE(serial);
        std::vector<int> ports;
        std::map<int, std::vector<long long>> seqs;
        for (const ReceivedList& l : listsOf(serial, 3))
            if (l.type(0) == 9) {
                int port = static_cast<int>(l.field(0, "portNum"));
                ports.push_back(port);
                seqs[port].push_back(l.field(0, "seqNum"));
            }
        ASSERT_GE(ports.size(), 16u);
        // Pack Voltage, Temperature, Current, Remaining Capacity, Cycles, SOC, SOH, TTD.
        EXPECT_EQ(std::vector<int>(ports.begin(), ports.begin() + 8),
                  (std::vector<int>{1, 3, 2, 4, 5, 7, 6, 8}));
        for (const auto& ps : seqs)
            for (size_t i = 0; i < ps.second.size(); ++i)
                EXPECT_EQ(ps.second[i], static_cast<long long>(i)) << "port " << ps.first;
    }
    for (const ReceivedList& l : listsOf(kAlpha, 3)) {
        if (l.type(0) == 9 && l.field(0, "portNum") == 8) {
            EXPECT_TRUE(json_is_null(json_object_get(l.object(0), "sample")));
        }
    }
    for (const ReceivedList& l : listsOf(kGamma, 3)) {
        if (l.type(0) == 9 && l.field(0, "portNum") == 8) {
            EXPECT_NEAR(l.number(0, "sample"), 50.0, 1e-3);
        }
    }

    // The hub's requests: every device answers with its own live objects.
    mark = hub.count();
    for (auto [type, withPort] : {std::pair{0, false}, {12, false}, {2, true}, {4, true}})
        ASSERT_EQ(hub.send(request(type, 0xFFFFFFFFu, withPort)), 1);
    std::map<std::pair<uint32_t, int>, size_t> counts;
    eventually(
        [&] {
            counts = replyCounts(hub, mark);
            return counts.size() >= 12;
        },
        10000ms * kSlowdown, 20ms);
    for (uint32_t serial : {kAlpha, kBeta, kGamma}) {
        EXPECT_EQ((counts[{serial, 0}]), 1u);
        EXPECT_EQ((counts[{serial, 12}]), 1u);
        EXPECT_EQ((counts[{serial, 2}]), 17u);
        EXPECT_EQ((counts[{serial, 4}]), 8u);
    }

    // A sample-rate setting for Gamma's current changes Gamma only.
    ASSERT_EQ(hub.send("{\"msg\":0,\"objects\":[{\"type\":4,\"deviceSerial\":" + std::to_string(kGamma) +
                       ",\"portId\":2,\"sampleRate\":2}]}"),
              1);
    mark = hub.count();
    ASSERT_EQ(hub.send(request(4, 0xFFFFFFFFu, true)), 1);
    std::map<uint32_t, long long> rates;
    hub.waitFor(
        [&](const ReceivedList& l) {
            if (l.msg == 1 && l.type(0) == 4)
                for (size_t j = 0; j < l.size(); ++j)
                    if (l.field(j, "portId") == 2)
                        rates[static_cast<uint32_t>(l.field(j, "deviceSerial"))] = l.field(j, "sampleRate");
            return rates.size() == 3;
        },
        10000ms * kSlowdown, mark);
    EXPECT_EQ(rates[kGamma], 2);
    EXPECT_EQ(rates[kAlpha], 1);
    EXPECT_EQ(rates[kBeta], 1);

    // Stop: every online device reports OFFLINE, the buses close, DONE.
    mark = hub.count();
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
    for (uint32_t serial : {kAlpha, kBeta, kGamma})
        EXPECT_GE(waitStatus(serial, 1, 5000ms, mark), 0) << std::hex << serial;
    for (const char* label : {"Alpha", "Beta", "Gamma"})
        EXPECT_EQ(daemon.countLog(std::string("Battery ") + label + " destroyed"), 1);
    EXPECT_EQ(daemon.countLog("DONE", "main"), 1);
}

TEST_F(E2e, SilentPackGoesOfflineAtItsSeventhPollAndWhatWasSentMeanwhileArrives)
{
    startBuses(2);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    ASSERT_TRUE(bus(2).addPack(pack(2)));
    writeDeviceFile({"Alpha", 1, kAlpha, 1, 0});
    writeDeviceFile({"Beta", 2, kBeta, 2, 0});
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(kAlpha, 2, 20000ms * kSlowdown), 0) << daemon.process().stderrText();
    ASSERT_GE(waitStatus(kBeta, 2, 20000ms * kSlowdown), 0);

    // Alpha falls silent. During its first unanswered exchange the hub goes away.
    bus(1).setSilent(1, true);
    size_t logMark = daemon.process().stderrLines().size();
    int first = daemon.waitLog("Sample device Alpha", 10000ms * kSlowdown, "SouthDevice", logMark);
    ASSERT_GE(first, 0);
    // The next request Alpha receives is one of this poll's unanswered tries:
    // the daemon is waiting for its answer.
    bus(1).clearRequests(1);
    ASSERT_TRUE(bus(1).waitForRequests(1, 1, 5000ms * kSlowdown));
    hub.stop();

    int offline = daemon.waitLog("Device Alpha OFFLINE", 150000ms * kSlowdown, "SouthDevice", logMark);
    ASSERT_GE(offline, 0);
    EXPECT_EQ(daemon.countLogBetween("Sample device Alpha", static_cast<size_t>(first), static_cast<size_t>(offline)), 7);

    // The hub comes back: the client reconnects by itself, and Beta's samples
    // and Alpha's OFFLINE, sent meanwhile, arrive in order.
    ASSERT_TRUE(hub.restart());
    ASSERT_GE(waitStatus(kAlpha, 1, 20000ms * kSlowdown), 0);
    // Beta's poll in the cycle of Alpha's seventh may come after the OFFLINE:
    // wait for its eighth sample rather than count at once.
    ASSERT_GE(hub.waitFor(
                  [](const ReceivedList& l) {
                      return l.msg == 3 && l.type(0) == 9 && static_cast<uint32_t>(l.field(0, "deviceSerial")) == kBeta &&
                             l.field(0, "portNum") == 1 && l.field(0, "seqNum") == 7;
                  },
                  20000ms * kSlowdown),
              0);
    std::vector<long long> seqs;
    for (const ReceivedList& l : listsOf(kBeta, 3))
        if (l.type(0) == 9 && l.field(0, "portNum") == 1)
            seqs.push_back(l.field(0, "seqNum"));
    ASSERT_GE(seqs.size(), 8u);
    for (size_t i = 0; i < seqs.size(); ++i)
        EXPECT_EQ(seqs[i], static_cast<long long>(i % 256));
    // Nothing of Alpha's was sent between its first silent poll and OFFLINE.
    auto alphaLists = listsOf(kAlpha, 3);
    ASSERT_FALSE(alphaLists.empty());
    EXPECT_EQ(alphaLists.back().field(0, "status"), 1);

    // Alpha answers again: ONLINE at its first answer.
    size_t mark = hub.count();
    bus(1).setSilent(1, false);
    ASSERT_GE(waitStatus(kAlpha, 2, 30000ms * kSlowdown, mark), 0);
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
}

TEST_F(E2e, RequestsAreAnsweredWhileASilentPackBlocksThePollAndStopWaitsForThatPoll)
{
    // Both packs start silent. The one the daemon polls first stays silent, so
    // that the stop comes during a poll with another device after it in the
    // list, whatever order the directory lists the files in.
    startBuses(2);
    auto alpha = pack(1);
    alpha.silent = true;
    auto delta = pack(4);
    delta.silent = true;
    ASSERT_TRUE(bus(1).addPack(alpha));
    ASSERT_TRUE(bus(2).addPack(delta));
    writeDeviceFile({"Alpha", 1, kAlpha, 1, 0});
    writeDeviceFile({"Delta", 2, kDelta, 4, 0});
    ASSERT_TRUE(startDaemon());
    int alphaAdded = daemon.waitLog("Battery Alpha added", 10000ms * kSlowdown);
    int deltaAdded = daemon.waitLog("Battery Delta added", 10000ms * kSlowdown);
    ASSERT_GE(alphaAdded, 0) << daemon.process().stderrText();
    ASSERT_GE(deltaAdded, 0);
    struct Pack {
        std::string label;
        int bus;
        int address;
        uint32_t serial;
    };
    const Pack a{"Alpha", 1, 1, kAlpha}, d{"Delta", 2, 4, kDelta};
    const Pack& blocking = alphaAdded < deltaAdded ? a : d;  // first in the list
    const Pack& answering = alphaAdded < deltaAdded ? d : a;
    bus(answering.bus).setSilent(answering.address, false);
    ASSERT_GE(waitStatus(answering.serial, 2, 60000ms * kSlowdown), 0) << daemon.process().stderrText();

    // Inside the blocking pack's next poll (about ten seconds of unanswered
    // exchanges): its first request has arrived.
    bus(blocking.bus).clearRequests();
    size_t logMark = daemon.process().stderrLines().size();
    ASSERT_GE(daemon.waitLog("Sample device " + blocking.label, 30000ms * kSlowdown, "SouthDevice", logMark), 0);
    ASSERT_TRUE(bus(blocking.bus).waitForRequests(blocking.address, 1, 10000ms * kSlowdown));
    for (uint32_t serial : {kAlpha, kDelta}) {
        size_t mark = hub.count();
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(hub.send(request(4, serial, true)), 1);
        ASSERT_GE(hub.waitFor([](const ReceivedList& l) { return l.msg == 1; }, 5000ms * kSlowdown, mark), 0);
        // Well within the first unanswered exchange (about three seconds).
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms * kSlowdown) << std::hex << serial;
    }
    // The poll was still in its first exchanges when the replies came (no
    // wake-up burst yet).
    EXPECT_LT(bus(blocking.bus).requests(blocking.address).size(), 5u);

    // SIGTERM during that poll: the loop ends once the poll is over, before
    // the next device in the list.
    auto t0 = std::chrono::steady_clock::now();
    daemon.process().signal(SIGTERM);
    int status = daemon.process().wait(60000ms * kSlowdown);
    EXPECT_EQ(status, 0);
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 3000ms);  // the poll went on
    auto log = daemon.log();
    size_t stopAt = log.size();
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].message == "Stop listening")
            stopAt = i;
    ASSERT_LT(stopAt, log.size());
    for (size_t i = stopAt; i < log.size(); ++i)
        EXPECT_NE(log[i].message.rfind("Sample device", 0), 0u) << log[i].message;

    // The blocking pack never answered: no status of its own, ever.
    for (const ReceivedList& l : listsOf(blocking.serial, 3))
        EXPECT_NE(l.type(0), 0) << "status event from a pack that never answered";
    EXPECT_EQ(daemon.countLog("DONE", "main"), 1);
}

TEST_F(E2e, StartsWithoutAHubAndConnectsOnceItAppears)
{
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    writeDeviceFile({"Alpha", 1, kAlpha, 1, 0});
    hub.stop();
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(daemon.waitLogContaining("Cannot connect to hub", 5000ms * kSlowdown), 0)
        << daemon.process().stderrText();
    // The pack comes ONLINE meanwhile; the event waits for the hub.
    ASSERT_GE(daemon.waitLog("Device Alpha ONLINE", 10000ms * kSlowdown), 0);
    EXPECT_TRUE(daemon.process().running());

    ASSERT_TRUE(hub.restart());
    EXPECT_GE(daemon.waitLogContaining("Connected to hub", 10000ms * kSlowdown), 0);
    EXPECT_GE(waitStatus(kAlpha, 2, 10000ms * kSlowdown), 0);
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
}

}  // namespace
