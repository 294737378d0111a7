// The battery driver against simulated packs on a real pseudo-terminal bus.

#include "SimBus.h"

#include "battery/ShinwaRequest.h"

#include "BusFill.h"
#include "LogCapture.h"
#include "Slowdown.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <climits>
#include <future>
#include <memory>
#include <thread>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>


namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

const int TELEMETRY = 0x01, READ_LOCK = 0x5E, WRITE_LOCK = 0xF2, RELEASE = 0xE4;

int countOf(const std::vector<int>& v, int cid)
{
    int n = 0;
    for (int c : v)
        n += c == cid;
    return n;
}

// Puts `bytes` on the bus as soon as pack `address` has received `count`
// frames, from a thread of its own: before the pack's answer when the pack
// takes long enough to answer.
class InjectAtRequest {
public:
    InjectAtRequest(packsim::PackSimulator& sim, int address, size_t count, Bytes bytes)
        : thread([&sim, address, count, bytes] {
              if (sim.waitForRequests(address, count, milliseconds(5000 * kSlowdown)))
                  sim.inject(bytes);
          })
    {
    }
    ~InjectAtRequest() { thread.join(); }

private:
    std::thread thread;
};

int countAt(const LogCapture& log, const std::string& message, const std::string& priority)
{
    int n = 0;
    for (const LogLine& l : log.lines())
        n += l.message == message && l.priority == priority;
    return n;
}

double threadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST(Battery, WithoutABusEveryExchangeFailsAtOnce)
{
    ZelmorBattery b("A label of seventy characters, far longer than the sixty-three kept..", "/dev/ttyS1", 1, 1,
                    600);
    EXPECT_EQ(std::strlen(b.label), 63u);
    EXPECT_EQ(b.bus.fd(), -1);
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b.service(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(50));
    EXPECT_EQ(b.nextAntiTheft, 0);
    const std::string sample = std::string("Sample ") + b.label;
    EXPECT_EQ(log.count(sample, "ZelmorBattery"), 2);
    EXPECT_EQ(log.count(std::string("Service antiTheft ") + b.label, "ZelmorBattery"), 1);
    EXPECT_EQ(log.count("TX 25 CID = 0x01 commands to wake the battery"), 0);
}

TEST(Battery, DestructorClosesEveryDescriptorIncludingZero)
{
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(dup2(p[0], 0), 0);
    close(p[0]);
    {
        ZelmorBattery b("zero", "/dev/ttyS1", 1, 1, 0);
        b.bus.attach(0);
    }
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
    dup2(saved, 0);
    close(saved);
    close(p[1]);
}

TEST_F(SimBus, ServiceReadsTheModelledTelemetry)
{
    ASSERT_TRUE(sim.addPack(pack(2, 600)));
    auto b = battery(2, 600);
    // The schedule runs on the monotonic clock, not on the wall clock.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t before = ts.tv_sec;
    EXPECT_EQ(b->service(), 1);
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t after = ts.tv_sec;
    // The lockout time agreed: no write, and no lock to release.
    EXPECT_EQ(cids(2), (std::vector<int>{READ_LOCK, TELEMETRY}));
    EXPECT_GE(b->nextAntiTheft, before + 60);
    EXPECT_LE(b->nextAntiTheft, after + 60);

    const ShinwaTelemetry& t = b->telemetry;
    EXPECT_GT(t.soc, 29.0f);
    EXPECT_LT(t.soc, 91.0f);
    EXPECT_NEAR(t.capacity, t.soc, 0.02);  // 100 Ah pack
    float sum = 0;
    for (const auto& c : t.cells) {
        EXPECT_GT(c.voltage, 3.0f);
        EXPECT_LT(c.voltage, 3.6f);
        sum += c.voltage;
    }
    EXPECT_NEAR(t.packVoltage, sum, 0.02);
    EXPECT_GT(t.temperatures[7], 15.0f);
    EXPECT_GT(t.cycles, 0.0f);
    EXPECT_NEAR(t.soh, 96.5f, 0.01);
    // A fresh pack is charging.
    EXPECT_GT(t.current, 0.0f);
    EXPECT_TRUE(t.alarmWord() & (1u << 24));
    EXPECT_FALSE(t.alarmWord() & (1u << 25));
}

TEST_F(SimBus, AntiTheftServiceRunsFirstAndThenOnlyWhenDue)
{
    ASSERT_TRUE(sim.addPack(pack(1, 600)));
    auto b = battery(1, 600);
    int64_t now = 1000;  // the schedule's clock, moved by the test
    b->setClock([&] { return now; });
    ASSERT_EQ(b->service(), 1);
    now += 60;  // due only once the time is later than the last service + 60
    ASSERT_EQ(b->service(), 1);
    EXPECT_EQ(countOf(cids(1), READ_LOCK), 1);
    now += 1;
    ASSERT_EQ(b->service(), 1);
    ASSERT_EQ(b->service(), 1);
    EXPECT_EQ(cids(1), (std::vector<int>{READ_LOCK, TELEMETRY, TELEMETRY, READ_LOCK, TELEMETRY, TELEMETRY}));
}

TEST_F(SimBus, ADifferingLockoutTimeGetsOneWritePerService)
{
    struct Case {
        unsigned packValue;
        int configured;
        int writesInTwoServices;
        unsigned packAfter;
    } cases[] = {
        {600, 600, 0, 600},
        {300, 600, 1, 600},
        // Above 16 bits: never equal, the low 16 bits are written each time.
        {0, 70000, 2, 70000 & 0xFFFF},
    };
    int address = 1;
    for (const Case& c : cases) {
        ASSERT_TRUE(sim.addPack(pack(address, c.packValue)));
        auto b = battery(address, c.configured);
        LogCapture log;
        for (int i = 0; i < 2; ++i) {
            b->nextAntiTheft = 0;
            auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(b->service(), 1);
            // Three exchanges answered at once: the lockout-time read's
            // answer came with no echo, so the write's answer, a copy of
            // the request, is taken without waiting for more.
            EXPECT_LT(secondsSince(start), 0.9 * kSlowdown);
        }
        std::vector<packsim::Request> writes;
        for (const packsim::Request& r : sim.requests(address))
            if (r.cid == WRITE_LOCK)
                writes.push_back(r);
        EXPECT_EQ(static_cast<int>(writes.size()), c.writesInTwoServices) << "configured " << c.configured;
        for (const packsim::Request& w : writes)
            EXPECT_EQ(w.payload, (Bytes{static_cast<uint8_t>(c.packAfter >> 8), static_cast<uint8_t>(c.packAfter)}));
        EXPECT_EQ(sim.lockTime(address), static_cast<int>(c.packAfter));
        EXPECT_EQ(log.count("Updated lock timeout to  " + std::to_string(c.configured), "ZelmorBattery"),
                  c.writesInTwoServices);
        ++address;
    }
    // A write is one 8-byte frame.
    const Bytes expected = packsim::makeFrame(0x02, WRITE_LOCK, {0x02, 0x58});
    ASSERT_EQ(expected.size(), 8u);
    bool seen = false;
    for (const packsim::TraceEntry& e : sim.trace())
        seen = seen || (!e.sent && e.bytes == expected);
    EXPECT_TRUE(seen);
}

TEST_F(SimBus, AnEngagedLockIsReleasedOnceAfterTheTelemetry)
{
    packsim::PackConfig c = pack(4, 600);
    c.locked = true;
    ASSERT_TRUE(sim.addPack(c));
    auto b = battery(4, 600);
    LogCapture log;
    EXPECT_EQ(b->service(), 1);
    EXPECT_EQ(cids(4), (std::vector<int>{READ_LOCK, TELEMETRY, RELEASE}));
    EXPECT_EQ(log.count("Anti-Theft was enabled, releasing lock", "ZelmorBattery"), 1);
    EXPECT_EQ(sim.locked(4), 0);

    // Released: the next poll sends no release.
    sim.clearRequests();
    EXPECT_EQ(b->service(), 1);
    EXPECT_EQ(cids(4), (std::vector<int>{TELEMETRY}));
}

TEST_F(SimBus, AFrameFromAnotherAddressWakesThePackAndAsksOnceMoreWhateverItsCid)
{
    // The pack's answer from another address, or a frame of another address
    // with another CID (a lockout-time answer) before the pack's own answer.
    struct Case {
        const char* name;
        bool sameCid;
    } cases[] = {{"the request's CID", true}, {"another CID", false}};
    int address = 2;
    for (const Case& k : cases) {
        packsim::PackConfig c = pack(address, 600);
        c.locked = true;
        c.replyDelayMs = 300;
        ASSERT_TRUE(sim.addPack(c));
        if (k.sameCid)
            sim.setFault(address, packsim::Fault::OtherAddress, 9, 1);  // the next answer only
        auto b = battery(address, 600);
        b->nextAntiTheft = INT_MAX;  // no lockout-time service in this poll
        LogCapture log;
        std::unique_ptr<InjectAtRequest> injector;
        if (!k.sameCid)
            injector.reset(new InjectAtRequest(sim, address, 1, packsim::makeFrame(9, READ_LOCK, {0, 0, 0, 0})));
        EXPECT_EQ(b->service(), 1) << k.name;
        injector.reset();
        EXPECT_EQ(countAt(log, "This is not my frame", "ERROR"), 1) << k.name;
        EXPECT_EQ(log.count("TX 25 CID = 0x01 commands to wake the battery", "ZelmorBattery"), 1) << k.name;
        // First request, the 35-frame burst, the second request; the release
        // is skipped on this path although the lock is engaged.
        EXPECT_EQ(cids(address), std::vector<int>(37, TELEMETRY)) << k.name;
        EXPECT_EQ(sim.locked(address), 1) << k.name;
        EXPECT_TRUE(b->telemetry.alarmWord() & (1u << 15)) << k.name;
        ++address;
    }

    // When the second answer is not the pack's either, the poll fails.
    sim.setFault(2, packsim::Fault::OtherAddress, 3);
    auto b = battery(2, 600);
    b->nextAntiTheft = INT_MAX;
    EXPECT_EQ(b->service(), 0);
}

TEST_F(SimBus, WakeWritesTheBurstAndFlushesTheInput)
{
    packsim::PackConfig c = pack(2, 0);
    c.silent = true;
    ASSERT_TRUE(sim.addPack(c));
    auto b = battery(2, 0);
    ASSERT_TRUE(sim.inject({0x7E, 0x02, 0x01, 0x00, 0xFC, 0x0D, 0x55}));
    struct pollfd pfd = {b->bus.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    b->wake();
    int queued = -1;
    ASSERT_EQ(ioctl(b->bus.fd(), FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0);
    ASSERT_TRUE(sim.waitForRequests(2, 35, milliseconds(2000)));
    for (const packsim::Request& r : sim.requests(2)) {
        EXPECT_EQ(r.cid, TELEMETRY);
        EXPECT_TRUE(r.payload.empty());
    }
    EXPECT_EQ(sim.requests(2).size(), 35u);
}

TEST_F(SimBus, ASleepingPackAnswersAfterTheWakeUpBurst)
{
    packsim::PackConfig c = pack(6, 0);
    c.asleep = true;
    c.wakeFrames = 10;
    ASSERT_TRUE(sim.addPack(c));
    auto b = battery(6, 0);
    b->nextAntiTheft = INT_MAX;
    EXPECT_EQ(b->service(), 1);
    // Three unanswered tries, the burst, and the answered request.
    EXPECT_EQ(countOf(cids(6), TELEMETRY), 3 + 35 + 1);
    EXPECT_GT(b->telemetry.soc, 0.0f);
}

TEST_F(SimBus, ASilentPackCostsAboutThreeSecondsPerExchangeAndTenPerPoll)
{
    packsim::PackConfig c = pack(5, 600);
    c.silent = true;
    ASSERT_TRUE(sim.addPack(c));
    auto b = battery(5, 600);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b->service(), 0);
    double elapsed = secondsSince(start);
    EXPECT_GT(elapsed, 9.0);
    EXPECT_LT(elapsed, 13.0);
    EXPECT_EQ(b->nextAntiTheft, 0);  // tried again at the next poll

    std::vector<packsim::Request> r = sim.requests(5);
    ASSERT_EQ(r.size(), 3u + 3u + 35u + 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r[i].cid, READ_LOCK);
    // One unanswered exchange: three tries of 100 ms + 1 s each.
    double exchange = std::chrono::duration<double>(r[3].time - r[0].time).count();
    EXPECT_GT(exchange, 3.0);
    EXPECT_LT(exchange, 4.2);
    double retry = std::chrono::duration<double>(r[1].time - r[0].time).count();
    EXPECT_GT(retry, 1.0);
    EXPECT_LT(retry, 1.5);
}

TEST_F(SimBus, FaultyTelemetryAnswersAreJudgedOnTheFirstRead)
{
    ASSERT_TRUE(sim.addPack(pack(3, 0)));
    auto b = battery(3, 0);
    struct Case {
        const char* name;
        packsim::Fault fault;
        int arg;
        int result;
        int notMine;
        double maxSeconds = 0.9;
    } cases[] = {
        // A good frame may still follow within the read's wait.
        {"bad checksum", packsim::Fault::BadChecksum, -1, 0, 0, 1.6},
        // A frame that has begun is read on until nothing more comes for a second.
        {"cut short", packsim::Fault::Short, -1, 0, 0, 2.0},
        {"other address", packsim::Fault::OtherAddress, 9, 0, 1},
        {"noise before the frame", packsim::Fault::Noise, 7, 1, 0},
        // After the 100 ms pause, but within the read's one second.
        {"late", packsim::Fault::Late, 400, 1, 0},
        {"no fault", packsim::Fault::None, -1, 1, 0},
    };
    for (const Case& c : cases) {
        sim.setFault(3, c.fault, c.arg, 1);
        sim.clearRequests();
        LogCapture log;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(b->readTelemetry(), c.result) << c.name;
        EXPECT_LT(secondsSince(start), c.maxSeconds * kSlowdown) << c.name;
        EXPECT_EQ(sim.requests(3).size(), 1u) << c.name;
        EXPECT_EQ(log.count("This is not my frame", "ZelmorBattery"), c.notMine) << c.name;
    }
}

TEST_F(SimBus, TelemetryPayloadsAtTheLimits)
{
    packsim::PackConfig c = pack(7, 0);
    c.fixedPayload = true;
    ASSERT_TRUE(sim.addPack(c));
    auto b = battery(7, 0);

    // LEN 0: as if the pack had not answered.
    EXPECT_EQ(b->readTelemetry(), 0);

    // A payload without a complete block: answered, nothing changes.
    sim.update(7, [](packsim::PackConfig& p) { p.payload = {0x03}; });
    EXPECT_EQ(b->readTelemetry(), 1);
    EXPECT_FLOAT_EQ(b->telemetry.soc, -1.0f);

    // The largest answer that fits the 128-byte exchange buffer: 122 payload
    // bytes (a state-of-charge block and an unknown block filling the rest).
    Bytes big = {0x03, 0x01, 0x1F, 0x40, 0x20, 58};
    big.resize(122, 0x00);
    sim.update(7, [&](packsim::PackConfig& p) { p.payload = big; });
    EXPECT_EQ(b->readTelemetry(), 1);
    EXPECT_FLOAT_EQ(b->telemetry.soc, 80.0f);
}

TEST_F(SimBus, TheLockoutTimeIsTakenOnlyFromAWholeGoodAnswerOfThePack)
{
    ASSERT_TRUE(sim.addPack(pack(1, 0x1234)));
    auto b = battery(1, 0x1234);
    // Bytes 6 and 7 of the 10-byte answer, and only when the frame is whole,
    // from this pack, with a good checksum.
    struct Case {
        const char* name;
        packsim::Fault fault;
        int arg;
        int result;
    } cases[] = {
        {"cut after 8 bytes", packsim::Fault::Short, 8, 0},
        {"cut after 9 bytes", packsim::Fault::Short, 9, 0},
        {"bad checksum", packsim::Fault::BadChecksum, -1, 0},
        {"other address", packsim::Fault::OtherAddress, 3, 0},
        {"whole", packsim::Fault::None, -1, 1},
    };
    for (const Case& c : cases) {
        sim.setFault(1, c.fault, c.arg, 1);
        uint16_t value = 0;
        EXPECT_EQ(b->readLockTime(&value), c.result) << c.name;
        EXPECT_EQ(value, c.result ? 0x1234 : 0) << c.name;
    }
}

TEST_F(SimBus, AnAnswerStillOnTheWireIsReadToItsEnd)
{
    ASSERT_TRUE(sim.addPack(pack(2, 0)));
    auto b = battery(2, 0);
    // The first half of the telemetry answer comes at once, the rest 400 ms
    // after the request, well after the first read.
    sim.setFault(2, packsim::Fault::Split, 400, 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b->readTelemetry(), 1);
    EXPECT_LT(secondsSince(start), 1.0 * kSlowdown);
    EXPECT_EQ(sim.requests(2).size(), 1u);  // no second try, no wake-up
    EXPECT_GT(b->telemetry.soc, 0.0f);
}

TEST_F(SimBus, ASixteenCellPackAt9600BaudIsAnsweredAtEveryPollWithoutAWakeUp)
{
    packsim::PackConfig c = pack(1, 600);
    c.replyDelayMs = 20;
    ASSERT_TRUE(sim.addPack(c));
    sim.setBaud(9600);  // an 86-byte answer takes about 90 ms on the wire
    auto b = battery(1, 600);
    for (int poll = 0; poll < 5; ++poll) {
        sim.clearRequests();
        EXPECT_EQ(b->service(), 1) << "poll " << poll;
        // One request per exchange: no retry and no wake-up burst.
        const std::vector<int> expected =
            poll == 0 ? std::vector<int>{READ_LOCK, TELEMETRY} : std::vector<int>{TELEMETRY};
        EXPECT_EQ(cids(1), expected) << "poll " << poll;
    }
    EXPECT_GT(b->telemetry.cells[15].voltage, 0.0f);
}

// Voluntary context switches of the calling thread so far: its wake-ups.
static long wakeUpsOfThisThread()
{
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

TEST_F(SimBus, AnAnswerComingByteByByteIsGatheredInAFewWakeUpsAndFoundWhateverItsPauses)
{
    // At 9600 baud an answer of 86 bytes is 90 ms on the wire; asked for
    // 90 ms after the request, most of it comes after the read begins. The
    // reader sleeps for the bytes its frame still needs, not a wake-up per
    // byte (which was about 80 here), and a pause inside the answer (a
    // pack's split answer) still ends with the answer found.
    struct Case {
        const char* name;
        int replyDelayMs;
        int splitMs;  // the rest of the answer this long after its first half; 0: none
        long wakeUpsAtMost;
    } cases[] = {
        {"paced, most of it after the pause", 90, 0, 12},
        {"paced, its first half at once, the rest 300 ms later", 20, 300, 16},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        sim.removePack(1);
        packsim::PackConfig c = pack(1, 600);
        c.replyDelayMs = k.replyDelayMs;
        ASSERT_TRUE(sim.addPack(c));
        sim.setBaud(9600);
        if (k.splitMs > 0)
            sim.setFault(1, packsim::Fault::Split, k.splitMs, 1);
        auto b = battery(1, 600);
        sim.clearRequests();
        const long before = wakeUpsOfThisThread();
        EXPECT_EQ(b->readTelemetry(), 1);
        const long wakeUps = wakeUpsOfThisThread() - before;
        EXPECT_EQ(cids(1), std::vector<int>{TELEMETRY});  // found in its first attempt
        EXPECT_LE(wakeUps, k.wakeUpsAtMost);
        EXPECT_GT(b->telemetry.cells[15].voltage, 0.0f);
    }
}

TEST_F(SimBus, TheRestOfAnAnswerLateBeyondAReadsWaitIsDiscardedBeforeTheNextRequest)
{
    ASSERT_TRUE(sim.addPack(pack(2, 0x1234)));
    auto b = battery(2, 0x1234);
    size_t sentBefore = sim.sentCount();
    // Nothing more for longer than a read waits: the exchange gives up.
    sim.setFault(2, packsim::Fault::Split, 1600, 1);
    EXPECT_EQ(b->readTelemetry(), 0);
    ASSERT_TRUE(sim.waitForSent(sentBefore + 2, milliseconds(3000)));
    Bytes rest;
    for (const packsim::TraceEntry& e : sim.trace())
        if (e.sent && e.note.find("(rest)") != std::string::npos)
            rest = e.bytes;
    ASSERT_FALSE(rest.empty());
    // The pseudo-terminal passes it on in a moment: wait until it is there.
    int queued = 0;
    eventually([&] { return ioctl(b->bus.fd(), FIONREAD, &queued) == 0 && queued >= static_cast<int>(rest.size()); },
               milliseconds(2000), milliseconds(2));
    ASSERT_EQ(queued, static_cast<int>(rest.size()));

    // It can only answer the earlier request: the next exchange discards it
    // and reads its own answer.
    LogCapture log;
    uint16_t value = 0;
    EXPECT_EQ(b->readLockTime(&value), 1);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(log.count("Discarded " + std::to_string(rest.size()) + " bytes of earlier input before a request",
                        "ZelmorBattery"),
              1);
}

TEST_F(SimBus, AFrameOfThePackWithAnotherCidIsSkippedAndItsOwnAnswerTaken)
{
    packsim::PackConfig c = pack(2, 0x1234);
    c.replyDelayMs = 300;  // a telemetry frame of the pack comes first
    ASSERT_TRUE(sim.addPack(c));
    auto b = battery(2, 0x1234);
    LogCapture log;
    uint16_t value = 0;
    auto start = std::chrono::steady_clock::now();
    {
        InjectAtRequest injector(sim, 2, 1, packsim::makeFrame(0x02, TELEMETRY, {0x03, 0x01, 0x1F}));
        EXPECT_EQ(b->readLockTime(&value), 1);
    }
    EXPECT_EQ(value, 0x1234);
    EXPECT_LT(secondsSince(start), 1.0 * kSlowdown);  // within the one read's wait
    EXPECT_EQ(sim.requests(2).size(), 1u);
    EXPECT_EQ(log.count("Skipped a frame with CID 0x01 in answer to CID 0x5E", "ZelmorBattery"), 1);
}

TEST_F(SimBus, AHungUpBusIsClosedOnceAndReopenedAtTheSamePathByItsOpener)
{
    ASSERT_TRUE(sim.addPack(pack(1, 600)));
    auto b = battery(1, 600);
    int64_t now = 1000;  // the schedule's clock, moved by the test
    b->setClock([&] { return now; });
    int opens = 0;
    b->bus.setOpener([&](const char* port, bool quiet) {
        ++opens;
        return openBus(serialConfig.get(), cQlog("Application"), port, quiet);
    });
    ASSERT_EQ(b->service(), 1);
    sim.hangUp();
    LogCapture log;
    double cpuBefore = threadCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b->service(), 0);
    EXPECT_LT(secondsSince(start), 3.0 * kSlowdown);
    EXPECT_LT(threadCpuSeconds() - cpuBefore, 0.5);  // no spinning on the dead descriptor
    EXPECT_EQ(b->bus.fd(), -1);
    EXPECT_TRUE(b->bus.lost());
    EXPECT_EQ(log.count("Battery Pack: bus /dev/ttyS1 lost (hang-up); closing it and reopening it at the next polls",
                        "ZelmorBattery"),
              1);

    // Nothing behind the path yet: the reopening fails, said once.
    ::unlink(devicePath().c_str());
    EXPECT_EQ(b->service(), 0);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(log.count("Battery Pack: bus /dev/ttyS1 cannot be reopened yet; trying again with a back-off of up "
                        "to 30 s",
                        "ZelmorBattery"),
              1);
    for (const LogLine& l : log.lines()) {  // the opener's own failure is only a debug line
        if (l.message == "Could not open serial device /dev/ttyS1") {
            EXPECT_EQ(l.priority, "DEBUG");
        }
    }

    // The device returns at the same path: the next poll after the back-off
    // reopens it and gets an answer.
    packsim::PackSimulator back;
    ASSERT_EQ(back.start(), 0);
    ASSERT_TRUE(back.addPack(pack(1, 600)));
    linkTo(back);
    EXPECT_EQ(b->service(), 0);  // within the back-off: not tried
    EXPECT_EQ(opens, 1);
    now += SerialBus::REOPEN_MIN_S;
    EXPECT_EQ(b->service(), 1);
    EXPECT_EQ(opens, 2);
    EXPECT_FALSE(b->bus.lost());
    EXPECT_EQ(log.count("Battery Pack: bus /dev/ttyS1 reopened", "ZelmorBattery"), 1);
    EXPECT_EQ(log.count("Battery Pack: bus /dev/ttyS1 cannot be reopened yet; trying again with a back-off of up "
                        "to 30 s",
                        "ZelmorBattery"),
              1);
}

TEST_F(SimBus, TheReopenBackOffDoublesFromOneSecondUpToThirty)
{
    ASSERT_TRUE(sim.addPack(pack(1, 600)));
    auto b = battery(1, 600);
    int64_t now = 1000;  // the schedule's clock, moved by the test
    b->setClock([&] { return now; });
    b->nextAntiTheft = INT64_MAX;
    std::vector<int64_t> tries;
    b->bus.setOpener([&](const char*, bool) {
        tries.push_back(now);
        return -1;
    });
    sim.hangUp();
    EXPECT_EQ(b->service(), 0);
    ASSERT_TRUE(b->bus.lost());
    for (; now <= 1200; ++now)
        b->service();
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < tries.size(); ++i)
        gaps.push_back(tries[i] - tries[i - 1]);
    EXPECT_EQ(tries.front(), 1000);  // the first try at the poll after the loss
    EXPECT_EQ(gaps, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 30, 30, 30}));
}

TEST_F(SimBus, NoBusCallWaitsLongerThanASecondOnABusThatIsNeverRead)
{
    ASSERT_TRUE(sim.addPack(pack(1, 600)));
    auto b = battery(1, 600);
    // Nobody drains the far side, and its output is filled to the brim.
    sim.stop();
    const int fd = b->bus.fd();
    ASSERT_TRUE(fillOutput(fd));

    auto start = std::chrono::steady_clock::now();
    std::future<int> result = std::async(std::launch::async, [&] { return b->readTelemetry(); });
    if (result.wait_for(std::chrono::seconds(6 * kSlowdown)) != std::future_status::ready) {
        ADD_FAILURE() << "a write on the full bus blocked";
        ASSERT_EQ(sim.start(), 0);  // drain it, so that the write ends
    }
    EXPECT_EQ(result.get(), 0);
    // Three attempts whose writes each wait a second at most.
    EXPECT_GT(secondsSince(start), 2.5);
    EXPECT_LT(secondsSince(start), 4.5 * kSlowdown);
    EXPECT_GE(b->bus.fd(), 0);  // a full bus is not a lost bus
    EXPECT_FALSE(hasRoom(fd)) << "the path stayed full";

    // Drained at last: the pack's first frame is a marker written after the
    // exchange, so none of the exchange's requests got onto the wire.
    ASSERT_EQ(sim.start(), 0);
    uint8_t marker[16];
    const int n = ShinwaRequest(1, READ_LOCK, nullptr, 0).encode(marker, sizeof marker);
    ASSERT_EQ(::write(fd, marker, static_cast<size_t>(n)), n);
    ASSERT_TRUE(sim.waitForRequests(1, 1, milliseconds(5000)));
    EXPECT_EQ(cids(1).front(), READ_LOCK);
}

TEST_F(SimBus, AStrayByteAndALateLockoutAnswerBeforeTheTelemetryAnswerChangeNothing)
{
    // The pack's lockout time is the configured one: a write could only come
    // from the late answer's 0. Its telemetry answers carry their request's
    // number as the cycle count.
    packsim::PackConfig c = pack(1, 600);
    c.locked = true;
    c.numbered = true;
    c.replyDelayMs = 300;  // the late answer comes first
    ASSERT_TRUE(sim.addPack(c));
    auto b = battery(1, 600);
    Bytes late = {0x00};
    const Bytes lockAnswer = packsim::makeFrame(1, READ_LOCK, {0x00, 0x00, 0x00, 0x00});
    late.insert(late.end(), lockAnswer.begin(), lockAnswer.end());
    LogCapture log;
    for (int poll = 1; poll <= 2; ++poll) {
        b->nextAntiTheft = 0;  // the lockout time is read at each poll
        // The telemetry request is the pack's second frame in the first
        // poll (after the lockout-time read and before the release), its
        // fifth in the second.
        InjectAtRequest injector(sim, 1, poll == 1 ? 2 : 5, late);
        EXPECT_EQ(b->service(), 1) << poll;
        EXPECT_EQ(b->telemetry.cycles, poll) << poll;
    }
    EXPECT_EQ(cids(1), (std::vector<int>{READ_LOCK, TELEMETRY, RELEASE, READ_LOCK, TELEMETRY}));
    EXPECT_EQ(sim.lockTime(1), 600);
    EXPECT_EQ(sim.locked(1), 0);
    EXPECT_EQ(log.count("Skipped 1 bytes of noise", "ZelmorBattery"), 2);
    EXPECT_EQ(log.count("Skipped a frame with CID 0x5E in answer to CID 0x01", "ZelmorBattery"), 2);
    EXPECT_EQ(log.count("Anti-Theft was enabled, releasing lock", "ZelmorBattery"), 1);
}

TEST_F(SimBus, AnAnswerLateForTheFirstAttemptIsDiscardedBeforeTheSecond)
{
    // The first request's answer comes after its attempt has given up, and
    // before the second attempt begins (the trace holds the second attempt
    // until it is there): it must not be taken for the second request's.
    packsim::PackConfig c = pack(1, 0);
    c.numbered = true;
    ASSERT_TRUE(sim.addPack(c));
    sim.setFault(1, packsim::Fault::Late, 1300, 1);
    auto b = battery(1, 0);
    bool arrived = false;
    b->setTrace([&](const WireEvent& e) {
        if (e.type != WireEvent::ATTEMPT || e.attempt != 2)
            return;
        int queued = 0;
        arrived = eventually([&] { return ioctl(b->bus.fd(), FIONREAD, &queued) == 0 && queued > 0; },
                             milliseconds(2000 * kSlowdown), milliseconds(2));
    });
    LogCapture log;
    EXPECT_EQ(b->readTelemetry(), 1);
    EXPECT_TRUE(arrived);
    EXPECT_EQ(b->telemetry.cycles, 2);  // the answer to request #2
    EXPECT_EQ(sim.requests(1).size(), 2u);
    EXPECT_EQ(log.count("Discarded 94 bytes of earlier input before a request", "ZelmorBattery"), 1);
}

TEST_F(SimBus, APackThatKeepsTalkingEndsEachAttemptWithinItsBound)
{
    sim.setBaud(9600);
    packsim::PackConfig c = pack(1, 0);
    c.chattyMs = -1;
    ASSERT_TRUE(sim.addPack(c));
    auto b = battery(1, 0);
    ASSERT_EQ(b->answerBoundMs(), 134);  // 128 bytes at 9600 baud
    const int pauseMs = ZelmorBattery::ANSWER_PAUSE_US / 1000;
    const double boundSeconds = (pauseMs + SerialBus::WAIT_MS + b->answerBoundMs()) / 1000.0;
    struct Case {
        const char* name;
        bool silent;
        int packBaud;
        int result;
        enum { ANSWER, FRAMES, GARBLE } came;  // beside noise at the edges
    } cases[] = {
        // Its answer goes between two of its frames.
        {"answers", false, 0, 1, Case::ANSWER},
        {"never answers", true, 0, 0, Case::FRAMES},
        // A bus at the wrong baud rate: the pack cannot read the request,
        // and what it says comes as noise and bad checksums.
        {"at 19200 baud on a 9600 baud bus", false, 19200, 0, Case::GARBLE},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(sim.update(1, [&](packsim::PackConfig& p) { p.silent = k.silent; }));
        sim.setPackBaud(k.packBaud);
        std::vector<std::chrono::steady_clock::time_point> sent, timeOuts;
        b->setTrace([&](const WireEvent& e) {
            if (e.type == WireEvent::SENT)
                sent.push_back(std::chrono::steady_clock::now());
            if (e.type == WireEvent::TIME_OUT)
                timeOuts.push_back(std::chrono::steady_clock::now());
        });
        const WireCounts before = b->wireCounts();
        const auto start = std::chrono::steady_clock::now();
        std::future<int> result = std::async(std::launch::async, [&] { return b->readTelemetry(); });
        if (result.wait_for(std::chrono::seconds(5 * kSlowdown)) != std::future_status::ready) {
            ADD_FAILURE() << k.name << ": the exchange read on while the pack talked";
            sim.setChatty(1, 0);  // so that it ends
        }
        EXPECT_EQ(result.get(), k.result) << k.name;
        const double took = secondsSince(start);
        // Bytes came: one attempt, whatever its outcome.
        EXPECT_EQ(sent.size(), 1u) << k.name;
        if (k.result == 1) {
            EXPECT_LT(took, 0.8 * kSlowdown) << k.name;
        } else {
            ASSERT_EQ(timeOuts.size(), 1u) << k.name;
            const double attempt = std::chrono::duration<double>(timeOuts[0] - sent[0]).count();
            EXPECT_GT(attempt, (pauseMs + SerialBus::WAIT_MS) / 1000.0 - 0.01) << k.name;
            EXPECT_LT(attempt, boundSeconds + 0.1 * kSlowdown) << k.name;
        }
        WireCounts poll = b->wireCounts();
        poll -= before;
        EXPECT_EQ(poll.answers, static_cast<uint64_t>(k.result)) << k.name;
        EXPECT_EQ(poll.otherAddress, 0u) << k.name;
        if (k.came == Case::FRAMES) {
            EXPECT_GT(poll.otherCid, 0u) << k.name;
        }
        if (k.came == Case::GARBLE) {
            EXPECT_EQ(poll.otherCid, 0u) << k.name;
            EXPECT_GT(poll.badChecksum + poll.noiseBytes, 0u) << k.name;
        }
    }
}

// A bus that never stops bringing bytes (a device at the wrong speed
// streaming, a line that floods faster than it is read): the attempt still
// ends at its bound. The reader sleeps for the bytes a frame still needs;
// once the attempt's time is up it reads what came during that sleep, and
// then stops, however much more is waiting.
TEST(Battery, AFloodingBusEndsTheAttemptAtItsBound)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    char name[128];
    ASSERT_TRUE(grantpt(master) == 0 && unlockpt(master) == 0 && ptsname_r(master, name, sizeof name) == 0);
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    termios tio;
    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    ZelmorBattery b("Pack", "/dev/ttyS1", 1, 1, 0);
    b.bus.attach(slave);
    ASSERT_EQ(b.bus.byteTimeUs(), 1041);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const Bytes noise(256, 0x00);  // no start byte: never a frame
        uint8_t sink[256];
        while (flooding) {
            while (::read(master, sink, sizeof sink) > 0) {
            }
            pollfd p{master, POLLOUT, 0};
            if (::poll(&p, 1, 10) > 0 && ::write(master, noise.data(), noise.size()) < 0 && errno != EAGAIN)
                break;
        }
    });
    uint8_t buffer[ZelmorBattery::BUFFER_SIZE];
    ShinwaRequest request(1, 0x01, nullptr, 0);
    const int length = request.encode(buffer, sizeof buffer);
    const auto start = std::chrono::steady_clock::now();
    std::future<int> result = std::async(std::launch::async, [&] { return b.transact(buffer, sizeof buffer, length); });
    const bool ended = result.wait_for(std::chrono::seconds(5 * kSlowdown)) == std::future_status::ready;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    flooding = false;  // so that a reader that went on ends too
    EXPECT_TRUE(ended) << "the attempt read on while the bus flooded";
    EXPECT_EQ(result.get(), -1);  // bytes came, none an answer: one attempt, failed
    flood.join();
    if (ended) {
        const double boundSeconds =
            (ZelmorBattery::ANSWER_PAUSE_US / 1000 + SerialBus::WAIT_MS + b.answerBoundMs()) / 1000.0;
        EXPECT_LT(took, boundSeconds + 0.5 * kSlowdown);
    }
    ::close(master);
}

TEST(BatteryTime, TheAntiTheftScheduleHolds64BitTimes)
{
    static_assert(sizeof(ZelmorBattery::nextAntiTheft) == 8, "seconds since the epoch in 64 bits");
    ZelmorBattery b("Pack", "/dev/ttyS1", 1, 1, 600);
    // A service due after 2038: not due now, so the silent bus is not asked.
    b.nextAntiTheft = static_cast<int64_t>(INT32_MAX) + 3600;
    LogCapture log;
    EXPECT_EQ(b.service(), 0);
    EXPECT_EQ(log.count("Service antiTheft Pack", "ZelmorBattery"), 0);
    EXPECT_EQ(b.nextAntiTheft, static_cast<int64_t>(INT32_MAX) + 3600);
}

}  // namespace

namespace {

// The INFO lines of a category that start with `prefix`.
std::vector<std::string> infoLines(const LogCapture& log, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const LogLine& l : log.lines())
        if (l.category == "ZelmorBattery" && l.priority == "INFO" && l.message.rfind(prefix, 0) == 0)
            out.push_back(l.message);
    return out;
}

}  // namespace

TEST_F(SimBus, SilenceSinceStartAndFailingChecksumsAreSaidOncePerEpisodeWithAHint)
{
    ASSERT_TRUE(sim.addPack(pack(5, 0)));
    ASSERT_TRUE(sim.setFault(5, packsim::Fault::BadChecksum, -1, 0));  // every answer
    auto b = battery(5, 0);
    b->nextAntiTheft = INT_MAX;  // telemetry only
    LogCapture log;
    for (int poll = 0; poll < ZelmorBattery::SILENT_POLLS + 1; ++poll)
        EXPECT_EQ(b->service(), 0) << "poll " << poll;
    EXPECT_EQ(infoLines(log, "Battery Pack: no answer yet"),
              (std::vector<std::string>{"Battery Pack: no answer yet from address 5 on /dev/ttyS1 after 3 polls since "
                                        "start: " +
                                        std::string(wireVerdictText(WireVerdict::BAD_CHECKSUM))}));
    EXPECT_EQ(infoLines(log, "Battery Pack: answers on /dev/ttyS1 keep failing their checksums").size(), 1u);
    EXPECT_GE(b->wireCounts().badChecksum, 2u * (ZelmorBattery::SILENT_POLLS + 1));
    EXPECT_EQ(b->wireCounts().answers, 0u);
    // What the burst brought back is discarded, and said so.
    EXPECT_GE(log.count("TX 25 CID = 0x01 commands to wake the battery", "ZelmorBattery"), 1);

    // The episode ends with the first good answer.
    ASSERT_TRUE(sim.setFault(5, packsim::Fault::None));
    EXPECT_EQ(b->service(), 1);
    EXPECT_EQ(infoLines(log, "Battery Pack: first answer, at poll 5 since start").size(), 1u);
    EXPECT_EQ(infoLines(log, "Battery Pack: answers on /dev/ttyS1 pass their checksums again").size(), 1u);
    EXPECT_EQ(b->polls(), 5u);
    EXPECT_TRUE(b->everAnswered());
}

// The spread warning: once when the spread of the latest cells goes above
// it, once when it is back within; nothing more while it stays, nothing for
// a spread that only reaches it, and nothing at all without the setting.
TEST_F(SimBus, ACellSpreadAboveTheWarningIsSaidOncePerEpisode)
{
    auto cells = [](std::vector<int> mv) {
        std::vector<uint8_t> p = {0x01, static_cast<uint8_t>(mv.size())};
        for (int v : mv)
            p.insert(p.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)});
        return p;
    };
    auto answering = [&](const std::vector<uint8_t>& payload) {
        packsim::PackConfig c = pack(5, 0);
        c.fixedPayload = true;
        c.payload = payload;
        sim.removePack(5);
        ASSERT_TRUE(sim.addPack(c));
    };
    auto b = battery(5, 0);
    b->nextAntiTheft = INT_MAX;  // telemetry only
    b->setSpreadWarning(50);
    LogCapture log;
    const std::vector<std::vector<uint8_t>> polls = {
        cells({3300, 3350}),              // 50 mV: reaches it, not above
        cells({3300, 3351, 3320}),        // 51 mV: above
        cells({3290, 3360}),              // still above: said once
        {0x03, 0x01, 0x13, 0x88},         // no cell block: the latest cells stand
        cells({3300, 3310, 3400, 3250}),  // 150 mV
        cells({3300, 3310}),              // back within (two earlier slots not counted)
    };
    for (const auto& payload : polls) {
        answering(payload);
        EXPECT_EQ(b->service(), 1);
    }
    EXPECT_EQ(infoLines(log, "Battery Pack: cell spread"),
              (std::vector<std::string>{"Battery Pack: cell spread 51 mV is above 50 mV (cells from 3.300 to 3.351 V)",
                                        "Battery Pack: cell spread 10 mV is back within 50 mV"}));
    EXPECT_EQ(b->answeredPolls(), polls.size());

    b->setSpreadWarning(0);
    answering(cells({3000, 3400}));
    EXPECT_EQ(b->service(), 1);
    EXPECT_EQ(infoLines(log, "Battery Pack: cell spread").size(), 2u);
}
