// zelmord as a systemd service: the Type=notify reports on a stand-in
// NOTIFY_SOCKET, and SIGHUP reopening a rotated log file.
#include "E2eFixture.h"
#include "Net.h"
#include "NotifySocket.h"
#include "Wait.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(E2e, NotifiesReadyAfterTheBatteriesStartThenStatusChangesAndStopping)
{
    NotifySocket sm(dir.file("notify"));
    ASSERT_TRUE(sm.ok());
    startBuses(1);
    packsim::PackConfig pack;
    pack.address = 1;
    pack.replyDelayMs = 5;
    ASSERT_TRUE(bus(1).addPack(pack));
    writeDeviceFile({"Alpha", 1, 0x00A1A1A1, 1, 0});
    daemon.env["NOTIFY_SOCKET"] = sm.path();
    ASSERT_TRUE(startDaemon());

    auto seen = sm.until("READY=1\nSTATUS=Batteries online: 0, offline: 1", 10000ms * kSlowdown);
    ASSERT_FALSE(seen.empty()) << daemon.process().stderrText();
    EXPECT_EQ(seen.front(), "READY=1\nSTATUS=Batteries online: 0, offline: 1");
    // The battery was started before READY (its log line comes first).
    EXPECT_GE(daemon.waitLog("Battery Alpha added", 5000ms), 0);

    seen = sm.until("STATUS=Batteries online: 1, offline: 0", 20000ms * kSlowdown);
    EXPECT_EQ(seen.back(), "STATUS=Batteries online: 1, offline: 0") << daemon.process().stderrText();
    // One report per change: nothing repeated while the count stands.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
    seen = sm.until("STOPPING=1", 1000ms);
    EXPECT_EQ(seen.back(), "STOPPING=1");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "STATUS=Batteries online: 1, offline: 0"), 1);
    // Before the battery's second of shutdown: the time the rest of the stop
    // needs (one second per battery, 10 s, the hub's 2 s flush).
    seen = sm.until("EXTEND_TIMEOUT_USEC=13000000", 1000ms);
    EXPECT_EQ(seen.back(), "EXTEND_TIMEOUT_USEC=13000000");
}

// The thread of `pid` named `name`, or -1.
pid_t threadNamed(pid_t pid, const std::string& name)
{
    for (const auto& t : threadsOf(pid))
        if (t.second == name)
            return t.first;
    return -1;
}


TEST_F(E2e, WatchdogPingsFollowEveryPollerAndStopWhenOneIsHeld)
{
#ifdef ZELMOR_TEST_EMULATED
    GTEST_SKIP() << "holds one thread of the daemon with ptrace, which the emulator does not pass on";
#endif
    NotifySocket sm(dir.file("notify"));
    ASSERT_TRUE(sm.ok());
    startBuses(2);
    packsim::PackConfig silent = pack(1);
    silent.silent = true;
    ASSERT_TRUE(bus(1).addPack(silent));
    ASSERT_TRUE(bus(2).addPack(pack(2)));
    writeDeviceFile({"Silent", 1, 0x00A1A1A1, 1, 0});
    writeDeviceFile({"Answers", 2, 0x00B2B2B2, 2, 0});
    daemon.config["zelmord.bus.parallel"] = "1";
    daemon.config["zelmord.tick.ms"] = "100";  // polls every 3 s
    daemon.env["NOTIFY_SOCKET"] = sm.path();
    daemon.env["WATCHDOG_USEC"] = "5000000";
    ASSERT_TRUE(startDaemon());
    ASSERT_FALSE(sm.until("READY=1\nSTATUS=Batteries online: 0, offline: 2", 10000ms * kSlowdown).empty());
    ASSERT_GE(daemon.waitLog("Sample device Silent", 10000ms * kSlowdown), 0);

    // The silent pack's poll takes about ten seconds (three unanswered
    // exchanges, a wake-up, three more): the pings go on through it, one
    // per exchange attempt at least.
    const auto span = 12000ms;
    auto pings = sm.watchdogPings(span);
    EXPECT_GE(pings.size(), 5u);
    // The answering pack's poller sleeps up to half the interval between
    // its polls: the gaps stay within the 5 s interval, far below the poll.
    EXPECT_LE(longestGap(pings, span), 4000ms * kSlowdown);

    // The other bus's poller held (ptrace-stopped): no more pings, although
    // the silent pack's poller goes on; released, they come back.
    const pid_t poller = threadNamed(daemon.process().pid(), "poll-bus2");
    ASSERT_GT(poller, 0);
    if (ptrace(PTRACE_SEIZE, poller, nullptr, nullptr) != 0)
        GTEST_SKIP() << "ptrace is not allowed here: " << std::strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, poller, nullptr, nullptr), 0);
    int st = 0;
    ASSERT_EQ(waitpid(poller, &st, __WALL), poller);
    pings = sm.watchdogPings(5000ms);
    // Its progress made since the last report may still count once, at the
    // other poller's next step; then nothing.
    EXPECT_LE(pings.size(), 1u);
    EXPECT_TRUE(pings.empty() || pings.front() < 2500ms * kSlowdown);
    ASSERT_EQ(ptrace(PTRACE_DETACH, poller, nullptr, nullptr), 0);
    pings = sm.watchdogPings(4000ms);
    EXPECT_GE(pings.size(), 1u);
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
}

// READY=1 is held in its send while the service manager's queue is full:
// whatever the daemon has done by then, it did before READY.
TEST_F(E2e, ReadyIsSentOnlyOnceTheBatteriesAreStarted)
{
    NotifySocket sm(dir.file("notify"));
    ASSERT_TRUE(sm.ok());
    ASSERT_TRUE(sm.fill());
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    writeDeviceFile({"Alpha", 1, 0x00A1A1A1, 1, 0});
    daemon.env["NOTIFY_SOCKET"] = sm.path();
    ASSERT_TRUE(startDaemon());

    const std::string proc = "/proc/" + std::to_string(daemon.process().pid());
    auto waitsToSend = [&] {
        std::string wchan = readFile(proc + "/wchan");
        return wchan.find("unix_wait_for_peer") != std::string::npos;
    };
    ASSERT_TRUE(eventually(waitsToSend, 10000ms * kSlowdown, 50ms)) << "the daemon never waited to send READY";
    // The battery's bus is open, its device made: the battery is started.
    char target[256];
    bool busOpen = false;
    for (int fd = 0; fd < 64 && !busOpen; ++fd) {
        ssize_t n = readlink((proc + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        busOpen = n > 0 && std::string(target, static_cast<size_t>(n)) == bus(1).slavePath();
    }
    EXPECT_TRUE(busOpen) << "READY before the bus was opened";
    EXPECT_GE(daemon.waitLog("Battery Alpha added", 5000ms * kSlowdown), 0);

    auto seen = sm.until("READY=1\nSTATUS=Batteries online: 0, offline: 1", 10000ms * kSlowdown);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "READY=1\nSTATUS=Batteries online: 0, offline: 1");
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
}

TEST(Service, HangupReopensARotatedLogFileAndTheDaemonGoesOn)
{
    TempDir dir;
    Daemon d(dir);
    d.config["opxd.south.port"] = std::to_string(freeTcpPort());
    // No hub: the client logs a retry every few milliseconds from its own
    // thread, so lines are written while the file is reopened.
    d.config["opxd.reconnect.min.ms"] = "5";
    d.config["opxd.reconnect.max.ms"] = "5";
    const std::string logPath = dir.file("zelmord.log");
    d.config["log4cpp.rootCategory"] = "DEBUG, A1, F";
    d.config["log4cpp.appender.F"] = "org.apache.log4j.FileAppender";
    d.config["log4cpp.appender.F.fileName"] = logPath;
    d.config["log4cpp.appender.F.layout"] = "org.apache.log4j.PatternLayout";
    d.config["log4cpp.appender.F.layout.ConversionPattern"] = "%p %c: %m%n";
    ASSERT_TRUE(d.start());
    ASSERT_GE(d.waitLog("Running the application...", 5000ms * kSlowdown), 0) << d.process().stderrText();

    ASSERT_EQ(std::rename(logPath.c_str(), dir.file("zelmord.log.1").c_str()), 0);
    size_t mark = d.process().stderrLines().size();
    ASSERT_TRUE(d.process().signal(SIGHUP));
    ASSERT_GE(d.waitLog("SIGHUP: log files reopened", 5000ms * kSlowdown, "main", mark), 0)
        << d.process().stderrText();
    EXPECT_TRUE(d.process().running());
    EXPECT_EQ(d.stop(5000ms * kSlowdown), 0);

    std::string rotated = readFile(dir.file("zelmord.log.1"));
    std::string fresh = readFile(logPath);
    EXPECT_NE(rotated.find("INFO main: #      Started Zelmor Device Daemon"), std::string::npos) << rotated;
    EXPECT_EQ(rotated.find("SIGHUP"), std::string::npos) << rotated;
    EXPECT_NE(fresh.find("INFO main: SIGHUP: log files reopened\n"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("INFO main: Stop listening\n"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("INFO main: DONE\n"), std::string::npos) << fresh;
}

}  // namespace
