// The wire as it may be in the field, end to end: the real daemon against a
// pack on a wire paced at 9600 baud, for each behaviour of adapter and pack
// the simulator offers. The pack numbers its telemetry answers (the number
// of the request answered, as the cycle count), so that each published
// value is traced to the request it answered. Each test's figures:
//   stale: publications that carry the answer to an earlier request than the
//          poll's last;
//   lockout writes: the pack's lockout time always equals the configured
//          one, so every write came from a wrong frame;
//   bursts: wake-up bursts, against the times the pack fell asleep;
//   offline: OFFLINE reports after the pack's first ONLINE.

#include "E2eFixture.h"

#include "LineSettings.h"
#include "NotifySocket.h"
#include "Process.h"
#include "ProbeBench.h"
#include "TempDir.h"

#include <jansson.h>

#include "battery/SerialBus.h"
#include "battery/ZelmorBattery.h"
#include "gateway/cObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const uint32_t kSerial = 0x00A0B0C1;
const int kLockTime = 600;
const int kCyclesPort = 5;
const char* const kBurstLine = "TX 25 CID = 0x01 commands to wake the battery";

struct Figures {
    int publications = 0;
    int stale = 0;
    int lockWrites = 0;
    int bursts = 0;
    int sleeps = 0;
    int offline = 0;
};

std::ostream& operator<<(std::ostream& out, const Figures& f)
{
    return out << f.publications << " publications, " << f.stale << " stale, " << f.lockWrites
               << " lockout writes, " << f.bursts << " bursts for " << f.sleeps << " sleeps, " << f.offline
               << " offline after online";
}

class Wire : public E2e {
protected:
    // Runs the daemon against one numbered pack (changed by `change`) on bus
    // 1 at 9600 baud, the adapter echoing when `echo` (with `echoStray`
    // before its echoes). The pack starts asleep (unless `change` wakes it)
    // and is put to sleep once more after `polls` answered polls; the run
    // ends after `polls` more.
    Figures run(const std::function<void(packsim::PackConfig&)>& change, bool echo, int polls = 5,
                const packsim::StrayByte& echoStray = {})
    {
        Figures f;
        startBuses(1);
        bus(1).setBaud(9600);
        bus(1).setEcho(echo);
        bus(1).setEchoStray(echoStray);
        packsim::PackConfig c = pack(1);
        c.replyDelayMs = 20;
        c.lockTime = kLockTime;
        c.numbered = true;
        c.asleep = true;
        change(c);
        EXPECT_TRUE(bus(1).addPack(c));
        f.sleeps = c.asleep ? 1 : 0;
        writeDeviceFile({"Pack", 1, kSerial, 1, kLockTime});
        daemon.config["zelmord.tick.ms"] = "30";
        EXPECT_TRUE(startDaemon());
        if (waitPublications(polls, 60s * kSlowdown) < polls)
            return f;
        EXPECT_TRUE(bus(1).setAsleep(1, true));
        ++f.sleeps;
        EXPECT_GE(waitPublications(2 * polls, 60s * kSlowdown), 2 * polls);
        // The stop reports the battery OFFLINE: what came before it counts.
        const auto stopAt = std::chrono::steady_clock::now();
        EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);

        // Published values against the requests, both on the wall clock.
        const auto wallMs = [offset = std::chrono::system_clock::now().time_since_epoch() -
                                      std::chrono::steady_clock::now().time_since_epoch()](
                                packsim::Clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch() + offset).count();
        };
        const std::vector<packsim::Request> requests = bus(1).requests(1);
        for (const ReceivedList& l : cyclesSamples()) {
            ++f.publications;
            int last = 0;  // the last telemetry request the pack had received
            for (const packsim::Request& r : requests)
                if (r.cid == 0x01 && wallMs(r.time) <= static_cast<long long>(l.receivedAt))
                    last = r.number;
            const int answered = static_cast<int>(l.number(0, "sample"));
            if (answered != last) {
                ++f.stale;
                ADD_FAILURE() << "published the answer to request #" << answered << ", the poll's was #" << last;
            }
        }
        f.lockWrites = static_cast<int>(
            std::count_if(requests.begin(), requests.end(), [](const packsim::Request& r) { return r.cid == 0xF2; }));
        f.bursts = daemon.countLog(kBurstLine, "ZelmorBattery");
        bool online = false;
        for (const ReceivedList& l : listsOf(kSerial, 3)) {
            if (l.type(0) != 0 || static_cast<long long>(l.receivedAt) >= wallMs(stopAt))
                continue;
            online = online || l.field(0, "status") == cObject::STATUS_ONLINE;
            f.offline += online && l.field(0, "status") == cObject::STATUS_OFFLINE;
        }
        std::cout << "[ figures  ] " << f << std::endl;
        return f;
    }

    std::vector<ReceivedList> cyclesSamples() const
    {
        std::vector<ReceivedList> out;
        for (const ReceivedList& l : listsOf(kSerial, 3))
            if (l.type(0) == 9 && l.field(0, "portNum") == kCyclesPort)
                out.push_back(l);
        return out;
    }

    // Waits until `n` cycle counts were published; returns how many were.
    int waitPublications(int n, std::chrono::milliseconds timeout)
    {
        hub.waitFor(
            [&, seen = 0](const ReceivedList& l) mutable {
                if (l.msg == 3 && l.type(0) == 9 && static_cast<uint32_t>(l.field(0, "deviceSerial")) == kSerial &&
                    l.field(0, "portNum") == kCyclesPort)
                    ++seen;
                return seen >= n;
            },
            timeout);
        return static_cast<int>(cyclesSamples().size());
    }

    static void expectSound(const Figures& f)
    {
        EXPECT_GE(f.publications, 10);
        EXPECT_EQ(f.stale, 0);
        EXPECT_EQ(f.lockWrites, 0);
        EXPECT_GE(f.bursts, 1);  // a sleeping pack was woken
        EXPECT_LE(f.bursts, f.sleeps);
        EXPECT_EQ(f.offline, 0);
    }
};

TEST_F(Wire, AnEchoingAdapterOnlyTheAnswersArePublished)
{
    Figures f = run([](packsim::PackConfig&) {}, true);
    expectSound(f);
    EXPECT_GT(daemon.countLog("Skipped the echo of the request (6 bytes)", "ZelmorBattery"), 0);
}

TEST_F(Wire, APackThatAnswersEveryFrameOfTheBurstOneBurstPerSleep)
{
    expectSound(run([](packsim::PackConfig& c) { c.everyFrame = true; }, false));
}

TEST_F(Wire, AnEchoingAdapterAndAPackThatAnswersEveryFrame)
{
    expectSound(run([](packsim::PackConfig& c) { c.everyFrame = true; }, true));
}

TEST_F(Wire, AHalfDuplexPackThatLosesWhatArrivesWhileItTransmits)
{
    expectSound(run([](packsim::PackConfig& c) { c.halfDuplex = true; }, false));
}

TEST_F(Wire, LateAnswersAreNeverTakenForALaterRequest)
{
    // Every third answer comes after the exchange's first read has given up.
    expectSound(run(
        [](packsim::PackConfig& c) {
            c.lateEvery = 3;
            c.lateMs = 1200;
        },
        false));
}

TEST_F(Wire, AStrayByteBeforeTheFirstEchoThePackComesOnlineAndStaysOnline)
{
    // Awake from the start: the stray byte comes before the echo of the
    // first request, which the pack answers.
    Figures f = run([](packsim::PackConfig& c) { c.asleep = false; }, true, 5, {1, 1, 0x00});
    expectSound(f);
    EXPECT_EQ(daemon.countLog("Skipped 1 bytes of noise", "ZelmorBattery"), 1);
    // That first exchange, the lockout-time read, was answered: not asked again.
    const std::vector<packsim::Request> requests = bus(1).requests(1);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const packsim::Request& r) { return r.cid == 0x5E; }),
              1);
}

TEST_F(Wire, AStrayByteBeforeEveryEchoTheLockoutWriteIsAnsweredByThePack)
{
    // The pack's lockout time differs: one write, at the first poll,
    // answered by the pack's copy after the echo's.
    Figures f = run(
        [](packsim::PackConfig& c) {
            c.asleep = false;
            c.lockTime = 0;
        },
        true, 5, {1, 0, 0x00});
    EXPECT_GE(f.publications, 10);
    EXPECT_EQ(f.stale, 0);
    EXPECT_EQ(f.offline, 0);
    EXPECT_EQ(f.lockWrites, 1);
    EXPECT_EQ(bus(1).lockTime(1), kLockTime);
    EXPECT_EQ(daemon.countLog("Updated lock timeout to  " + std::to_string(kLockTime), "ZelmorBattery"), 1);
    EXPECT_GT(daemon.countLog("Skipped 1 bytes of noise", "ZelmorBattery"), 10);
}

TEST_F(Wire, APackThatKeepsTalkingEachAttemptEndsInTimeTheWatchdogPingsGoOnAStopEndsTheDaemon)
{
    NotifySocket sm(dir.file("notify"));
    ASSERT_TRUE(sm.ok());
    startBuses(1);
    bus(1).setBaud(9600);
    packsim::PackConfig c = pack(1);
    c.silent = true;
    c.chattyMs = -1;
    ASSERT_TRUE(bus(1).addPack(c));
    writeDeviceFile({"Pack", 1, kSerial, 1, kLockTime});
    const auto interval = 8000ms;
    daemon.env["NOTIFY_SOCKET"] = sm.path();
    daemon.env["WATCHDOG_USEC"] = std::to_string(interval.count() * 1000);
    ASSERT_TRUE(startDaemon());
    ASSERT_FALSE(sm.until("READY=1\nSTATUS=Batteries online: 0, offline: 1", 10000ms * kSlowdown).empty());

    // A poll: two exchanges of one attempt each (bytes came, none an
    // answer), the wake-up burst after which the line never falls quiet,
    // one more exchange. The pings go on through it.
    const auto span = 15000ms;
    const std::vector<std::chrono::milliseconds> pings = sm.watchdogPings(span);
    // At most one ping per half interval: 3 in 15 s, none far apart.
    EXPECT_GE(pings.size(), 3u);
    EXPECT_LT(longestGap(pings, span), interval);

    // A stop right after a burst: the last exchange of the poll, then the
    // shutdown.
    ASSERT_GE(daemon.waitLogContaining("bytes after the wake-up burst", 15000ms * kSlowdown,
                                             daemon.process().stderrLines().size()),
              0);
    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
    const double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
    EXPECT_LT(stopSeconds, 5.0 * kSlowdown);

    // The attempt before each burst took the read's wait (the pause, the
    // first byte's wait) and at most one longest frame at 9600 baud more.
    const double pause = ZelmorBattery::ANSWER_PAUSE_US / 1e6, wait = SerialBus::WAIT_MS / 1e3;
    const double bound = pause + wait + 128 * 10 / 9600.0;
    const std::vector<packsim::Request> requests = bus(1).requests(1);
    int bursts = 0;
    for (size_t i = 1; i + ZelmorBattery::WAKE_FRAMES <= requests.size(); ++i) {
        const auto gapAfter = [&](size_t k) {
            return std::chrono::duration<double>(requests[k + 1].time - requests[k].time).count();
        };
        if (gapAfter(i) > 0.05 || gapAfter(i - 1) < 0.05)
            continue;  // not the first frame of a burst
        ++bursts;
        EXPECT_GT(gapAfter(i - 1), pause + wait - 0.02) << "burst " << bursts;
        EXPECT_LT(gapAfter(i - 1), bound + 0.15 * kSlowdown) << "burst " << bursts;
    }
    EXPECT_GE(bursts, 1);
    std::cout << "[ figures  ] stop " << stopSeconds << " s, " << pings.size() << " pings, longest gap "
              << longestGap(pings, span).count() << " ms, " << bursts << " bursts" << std::endl;
}

TEST_F(Wire, ASecondDaemonOrAProbeOnAServedBusIsRefused)
{
    startBuses(1);
    bus(1).setBaud(9600);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    writeDeviceFile({"Pack", 1, kSerial, 1, 0});
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(kSerial, 2, 20000ms * kSlowdown), 0) << daemon.process().stderrText();
    const std::string holder = "in use by zelmord (pid " + std::to_string(daemon.process().pid()) + ")";

    // What the refused programs must leave as it is: the line as the daemon
    // set it up (a refused program's own set-up would differ at least in its
    // read timing).
    const int line = ::open(bus(1).slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(line, 0);
    const std::string settings = lineSettings(line);

    // A second daemon on the same configuration leaves the battery out.
    Daemon second(dir);
    second.config = daemon.config;
    ASSERT_TRUE(second.start());
    EXPECT_GE(second.waitLog("Bus /dev/ttyS1 is " + holder, 10000ms * kSlowdown, "Application"), 0)
        << second.process().stderrText();
    EXPECT_GE(second.waitLog("Battery Pack (device file " + second.deviceDir() + "/Pack.xml) left out: " + holder,
                             10000ms * kSlowdown, "Application"),
              0);
    EXPECT_EQ(second.stop(30000ms * kSlowdown), 0);
    EXPECT_EQ(lineSettings(line), settings);

    // The probe, also with --force (which skips only the status file's word).
    for (const std::string& path : {std::string("/dev/ttyS1"), bus(1).slavePath()}) {
        Process probe;
        ASSERT_TRUE(probe.start({binPath("zelmorctl"), "probe", path, "1", "--force", "--config", daemon.configPath()}));
        EXPECT_EQ(probe.wait(30000ms * kSlowdown), 5) << probe.stderrText();
        EXPECT_NE(probe.stderrText().find("zelmorctl: bus " + path + " is " + holder + "; stop it first"),
                  std::string::npos)
            << probe.stderrText();
        EXPECT_EQ(lineSettings(line), settings) << path;
    }
    ::close(line);

    // The first daemon was never disturbed: it still serves the pack.
    size_t mark = hub.count();
    EXPECT_GE(hub.waitFor(
                  [](const ReceivedList& l) {
                      return l.msg == 3 && l.type(0) == 9 &&
                             static_cast<uint32_t>(l.field(0, "deviceSerial")) == kSerial;
                  },
                  20000ms * kSlowdown, mark),
              0);
    EXPECT_EQ(daemon.countLog("This is not my frame"), 0);
}

struct Decoded {
    int status = -1;
    std::string text;
};

// zelmorctl decode on a probe's trace.
Decoded decodeTrace(const std::string& trace)
{
    TempDir dir;
    Process decode;
    Decoded d;
    if (!decode.start({binPath("zelmorctl"), "decode", dir.write("trace.txt", trace)}))
        return d;
    d.status = decode.wait(30000ms * kSlowdown);
    for (const std::string& l : decode.stdoutLines())
        d.text += l + "\n";
    return d;
}

// The probe's --json on standard output.
json_t* jsonOf(const ProbeRun& run)
{
    std::string text;
    for (const std::string& l : run.out)
        text += l + "\n";
    json_error_t error;
    return json_loads(text.c_str(), 0, &error);
}

TEST(WireProbe, TracesEveryStepAndDecodeReadsTheTrace)
{
    const ProbeRun run = probeWire(WireProblem::ECHOING_ADAPTER, {"--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string& trace = run.err;
    // Each exchange: its attempt, the request, its echo and the answer, each
    // with its time since the exchange began.
    const std::regex exchange("\\[ +0\\.000\\] EXCHANGE CID 0x01\n"
                              "\\[ +0\\.0\\d\\d\\] ATTEMPT 1\n"
                              "\\[ +0\\.0\\d\\d\\] SENT 7E 03 01 00 FE 0D\n"
                              "\\[ +0\\.\\d\\d\\d\\] ECHO 7E 03 01 00 FE 0D\n"
                              "\\[ +0\\.\\d\\d\\d\\] ANSWER 7E 03 01 08 03 01 1C B1 08 01 14 B5 [0-9A-F]{2} 0D\n"
                              "\\[ +0\\.000\\] EXCHANGE CID 0x5E\n");
    EXPECT_TRUE(std::regex_search(trace, exchange)) << trace;
    EXPECT_NE(trace.find("] ANSWER 7E 03 5E 04 00 00 02 58 "), std::string::npos) << trace;

    json_t* doc = jsonOf(run);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(doc, "verdict")), "ANSWERED");
    json_t* wire = json_object_get(doc, "wire");
    EXPECT_EQ(json_integer_value(json_object_get(wire, "answers")), 2);
    EXPECT_EQ(json_integer_value(json_object_get(wire, "echoes")), 2);
    json_decref(doc);

    const Decoded d = decodeTrace(trace);
    EXPECT_EQ(d.status, 0) << d.text;
    // The request, its echo marked as such, the answer decoded.
    EXPECT_NE(d.text.find("] SENT (to pack)\n  frame: addr 3, CID 0x01 (telemetry), LEN 0, checksum good\n"),
              std::string::npos)
        << d.text;
    EXPECT_NE(d.text.find("] ECHO (the request echoed back, not from the pack)\n"
                          "  frame: addr 3, CID 0x01 (telemetry), LEN 0, checksum good\n    7E 03 01 00 FE 0D\n"),
              std::string::npos)
        << d.text;
    EXPECT_NE(d.text.find("] ANSWER (from pack)\n  frame: addr 3, CID 0x01 (telemetry), LEN 8, checksum good\n"),
              std::string::npos)
        << d.text;
    EXPECT_NE(d.text.find("    SOC            73.45 %"), std::string::npos) << d.text;
    EXPECT_NE(d.text.find("lockout time 600 (bytes 6 and 7)"), std::string::npos) << d.text;
    EXPECT_EQ(d.text.find("TX (from pack)"), std::string::npos) << d.text;
    EXPECT_NE(d.text.find("6 frames, 0 with a bad checksum, 0 noise bytes"), std::string::npos) << d.text;
}

// When the pack does not answer, the probe says what came instead, with an
// exit status of its own; --json carries the verdict and the counts; decode
// reads the trace and finds the noise and bad checksums in it.
TEST(WireProbe, SaysWhatCameInsteadOfAnAnswer)
{
    struct Case {
        WireProblem problem;
        int status;
        const char* verdict;
        const char* count;  // the count in --json's "wire" that shows it
        const char* says;   // after "zelmorctl: no answer from the pack ... (device /dev/ttyS1): "
        const char* shows;  // a line of the trace
        int decodeStatus;
    } cases[] = {
        {WireProblem::NOISE_BEFORE_ANSWER, 0, "ANSWERED", "noiseBytes", nullptr, "] NOISE 4 bytes: 00 FF 55 AA\n", 1},
        {WireProblem::SILENT, 3, "SILENT", "unanswered", "nothing came back: check the address, wiring and power",
         "] TIME-OUT\n", 0},
        {WireProblem::BAD_CHECKSUMS, 7, "BAD_CHECKSUM", "badChecksum",
         "answers came with bad checksums: check the bus's baud rate and parity, and noise on the wiring",
         "] BAD CHECKSUM 7E 03 01 08 03 01 1C B1 08 01 14 B5 ", 1},
        {WireProblem::OTHER_ADDRESS, 8, "OTHER_ADDRESS", "otherAddress",
         "answers came from another address: check the pack's address (frames came from address 4)",
         "] OTHER ADDRESS 4: 7E 04 01 08 ", 0},
        {WireProblem::ECHO_ONLY, 9, "ECHO_ONLY", "echoes",
         "only the echo of the requests came (the adapter echoes; the pack is silent)", "] ECHO 7E 03 01 00 FE 0D\n",
         0},
        {WireProblem::NOISE_ONLY, 10, "NOISE", "noiseBytes", "only bytes that form no frame came",
         "] NOISE 4 bytes: 00 FF 55 AA\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict + std::string(" / ") + packsimOptions(c.problem));
        const ProbeRun run = probeWire(c.problem, {"--json"});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.shows), std::string::npos) << run.err;
        const std::string message =
            "zelmorctl: no answer from the pack at address 3 on bus /dev/ttyS1 (device /dev/ttyS1): ";
        if (c.says)
            EXPECT_NE(run.err.find(message + c.says), std::string::npos) << run.err;
        else
            EXPECT_EQ(run.err.find(message), std::string::npos) << run.err;

        json_t* doc = jsonOf(run);
        ASSERT_NE(doc, nullptr);
        EXPECT_STREQ(json_string_value(json_object_get(doc, "verdict")), c.verdict);
        json_t* wire = json_object_get(doc, "wire");
        EXPECT_GT(json_integer_value(json_object_get(wire, c.count)), 0);
        EXPECT_EQ(json_integer_value(json_object_get(wire, "answers")), c.status == 0 ? 2 : 0);
        json_t* others = json_object_get(doc, "otherAddresses");
        EXPECT_EQ(json_array_size(others), c.problem == WireProblem::OTHER_ADDRESS ? 1u : 0u);
        if (c.problem == WireProblem::OTHER_ADDRESS) {
            EXPECT_EQ(json_integer_value(json_array_get(others, 0)), 4);
        }
        json_decref(doc);

        const Decoded d = decodeTrace(run.err);
        EXPECT_EQ(d.status, c.decodeStatus) << d.text;
        if (c.problem == WireProblem::ECHO_ONLY) {
            EXPECT_NE(d.text.find("] ECHO (the request echoed back, not from the pack)\n"), std::string::npos)
                << d.text;
        }
    }
}

}  // namespace
