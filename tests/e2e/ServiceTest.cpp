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
#include <sys/syscall.h>
#include <sys/wait.h>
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
    // One report per change: nothing repeated while the count stands, over
    // the passes of three more polls.
    size_t from = daemon.process().stderrLines().size();
    for (int poll = 0; poll < 3; ++poll) {
        const int at = daemon.waitLog("Sample device Alpha", 5000ms * kSlowdown, "", from);
        ASSERT_GE(at, 0) << "poll " << poll;
        from = static_cast<size_t>(at) + 1;
    }
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
    seen = sm.until("STOPPING=1", 1000ms);
    EXPECT_EQ(seen.back(), "STOPPING=1");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "STATUS=Batteries online: 1, offline: 0"), 1);
    // Before the battery's second of shutdown: the time the rest of the stop
    // needs (one second per battery, 10 s, the hub's 2 s flush).
    seen = sm.until("EXTEND_TIMEOUT_USEC=13000000", 1000ms);
    EXPECT_EQ(seen.back(), "EXTEND_TIMEOUT_USEC=13000000");
}

// The thread of `pid` named `name`, or -1. Looked for again for a while: a
// listing of /proc/PID/task may miss a thread while another one ends.
pid_t threadNamed(pid_t pid, const std::string& name)
{
    pid_t found = -1;
    eventually(
        [&] {
            for (const auto& t : threadsOf(pid))
                if (t.second == name)
                    found = t.first;
            return found > 0;
        },
        2000ms * kSlowdown);
    return found;
}

// A thread of the daemon held with ptrace while the rest of the process runs
// on; let go when released or destroyed.
class HeldThread {
public:
    HeldThread() = default;
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;
    ~HeldThread() { release(); }

    // Takes thread `t` under ptrace; false (errno set) when that is not allowed.
    bool seize(pid_t t)
    {
        if (ptrace(PTRACE_SEIZE, t, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0)
            return false;
        tid = t;
        return true;
    }
    // Stops it where it is.
    bool stop()
    {
        int st = 0;
        return ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && waitpid(tid, &st, __WALL) == tid &&
               WIFSTOPPED(st);
    }
    // Lets the stopped thread run until it enters the system call `nr`, and
    // holds it there: to the process, a call that does not return.
    bool stopInSyscall(long nr, std::chrono::milliseconds timeout)
    {
        Deadline deadline(timeout);
        int sig = 0;
        for (;;) {
            if (ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig))) != 0)
                return false;
            int st = 0;
            pid_t r = 0;
            eventually([&] { return (r = waitpid(tid, &st, __WALL | WNOHANG)) != 0; }, deadline.left());
            if (r != tid || !WIFSTOPPED(st))
                return false;
            sig = 0;
            if (WSTOPSIG(st) == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
                    info.op == PTRACE_SYSCALL_INFO_ENTRY && static_cast<long>(info.entry.nr) == nr)
                    return true;
            } else if ((st >> 16) == 0) {
                sig = WSTOPSIG(st);  // a signal for the thread: passed on
            }
        }
    }
    // Lets it go on; true when it was held. A thread killed meanwhile (its
    // process ended) is reaped.
    bool release()
    {
        if (tid <= 0)
            return false;
        const pid_t t = tid;
        tid = -1;
        if (ptrace(PTRACE_DETACH, t, nullptr, nullptr) == 0)
            return true;
        int st = 0;
        if (ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr) == 0 && waitpid(t, &st, __WALL) == t && WIFSTOPPED(st))
            ptrace(PTRACE_DETACH, t, nullptr, nullptr);
        return false;
    }

private:
    pid_t tid = -1;
};


// Over `span`: at least `count` pings, none more than 4 s apart (under a
// watchdog interval of 5 s).
void expectSteadyPings(NotifySocket& sm, std::chrono::milliseconds span, size_t count)
{
    auto pings = sm.watchdogPings(span);
    EXPECT_GE(pings.size(), count);
    EXPECT_LE(longestGap(pings, span), 4000ms * kSlowdown);
}

// Holds the thread `name` of process `pid` (ptrace-stopped) for 5 s: the
// pings stop, but for one that its progress made since the last report may
// still bring, at another thread's next step, within `lastWithin`; released,
// they come back.
void expectHoldingStopsThePings(NotifySocket& sm, pid_t pid, const char* name, std::chrono::milliseconds lastWithin)
{
    const pid_t tid = threadNamed(pid, name);
    ASSERT_GT(tid, 0) << name;
    HeldThread held;
    if (!held.seize(tid))
        GTEST_SKIP() << "ptrace is not allowed here: " << std::strerror(errno);
    ASSERT_TRUE(held.stop());
    // Pings sent before the thread stopped (between the last read and the
    // hold, a while on a loaded machine) are not pings of the held time.
    sm.drain();
    auto pings = sm.watchdogPings(5000ms);
    EXPECT_LE(pings.size(), 1u) << name << " held";
    EXPECT_TRUE(pings.empty() || pings.front() < lastWithin) << name << " held";
    ASSERT_TRUE(held.release());
    EXPECT_GE(sm.watchdogPings(4000ms).size(), 1u) << name << " released";
}

// The daemon under a service watchdog, its reports on a stand-in socket.
// The tests hold threads of it with ptrace, which the emulator does not pass on.
class ServiceWatchdog : public E2e {
protected:
    void SetUp() override
    {
#ifdef ZELMOR_TEST_EMULATED
        GTEST_SKIP() << "holds threads of the daemon with ptrace, which the emulator does not pass on";
#endif
        ASSERT_TRUE(sm.ok());
    }
    // Starts the daemon with a watchdog interval of `usec` and waits for
    // READY with `status`.
    void startWatched(const char* usec, const std::string& status)
    {
        daemon.env["NOTIFY_SOCKET"] = sm.path();
        daemon.env["WATCHDOG_USEC"] = usec;
        ASSERT_TRUE(startDaemon());
        ASSERT_FALSE(sm.until("READY=1\nSTATUS=" + status, 10000ms * kSlowdown).empty())
            << daemon.process().stderrText();
    }

    NotifySocket sm{dir.file("notify")};
};

TEST_F(ServiceWatchdog, PingsFollowEveryPollerAndStopWhenOneIsHeld)
{
    startBuses(2);
    packsim::PackConfig silent = pack(1);
    silent.silent = true;
    ASSERT_TRUE(bus(1).addPack(silent));
    ASSERT_TRUE(bus(2).addPack(pack(2)));
    writeDeviceFile({"Silent", 1, 0x00A1A1A1, 1, 0});
    writeDeviceFile({"Answers", 2, 0x00B2B2B2, 2, 0});
    daemon.config["zelmord.bus.parallel"] = "1";
    daemon.config["zelmord.tick.ms"] = "100";  // polls every 3 s
    ASSERT_NO_FATAL_FAILURE(startWatched("5000000", "Batteries online: 0, offline: 2"));
    ASSERT_GE(daemon.waitLog("Sample device Silent", 10000ms * kSlowdown), 0);

    // The silent pack's poll takes about ten seconds (three unanswered
    // exchanges, a wake-up, three more): the pings go on through it, one
    // per exchange attempt at least.
    // The answering pack's poller sleeps up to half the interval between
    // its polls: the gaps stay within the interval, far below the poll.
    expectSteadyPings(sm, 12000ms, 5);

    // The other bus's poller held: no more pings, although the silent
    // pack's poller goes on.
    expectHoldingStopsThePings(sm, daemon.process().pid(), "poll-bus2", 2500ms * kSlowdown);
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
}

// An idle poller sleeps until its next poll, here 30 s away (a poll every
// 30 ticks of a second), in steps of half the watchdog's interval: the
// pings come at least that often, well within the interval.
TEST_F(ServiceWatchdog, AnIdlePollerPingsTwicePerIntervalWhilePollsAreFarApart)
{
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    writeDeviceFile({"Alpha", 1, 0x00A1A1A1, 1, 0});
    daemon.config["zelmord.tick.ms"] = "1000";
    ASSERT_NO_FATAL_FAILURE(startWatched("5000000", "Batteries online: 0, offline: 1"));

    // Before the first poll, 30 s after the start: pings 2.5 s apart, not
    // the whole interval (5 s).
    auto pings = sm.watchdogPings(12000ms);
    EXPECT_GE(pings.size(), 4u);
    EXPECT_LE(longestGap(pings, 12000ms), 3500ms * kSlowdown);
    EXPECT_EQ(daemon.countLog("Sample device Alpha"), 0) << "a poll came within the span";
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
}

// The hub client's thread takes part too: connected to a hub that sends
// nothing, it wakes at least every half interval, so the pings go on; held,
// it stops them as a poller would.
TEST_F(ServiceWatchdog, PingsFollowTheHubClientThreadWhileTheHubIsIdle)
{
    // No battery: nothing goes to the hub or comes from it.
    ASSERT_NO_FATAL_FAILURE(startWatched("5000000", "Batteries online: 0, offline: 0"));
    ASSERT_GE(daemon.waitLogContaining("Connected to hub", 10000ms * kSlowdown), 0);

    expectSteadyPings(sm, 6000ms, 2);

    expectHoldingStopsThePings(sm, daemon.process().pid(), "hub-client", 3000ms * kSlowdown);
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
}

// A status write that does not end (held in its fsync, as on a disk that no
// longer answers) is logged once, with the file and how long, while the
// pings go on, and its end is logged too. Held at the stop, it holds the stop
// no longer than the bound: the watchdog's interval here.
TEST_F(ServiceWatchdog, AStatusWriteThatDoesNotEndIsLoggedAndDoesNotHoldTheStop)
{
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    writeDeviceFile({"Alpha", 1, 0x00A1A1A1, 1, 0});
    daemon.config["zelmord.tick.ms"] = "100";  // a poll, and a new document, every 3 s
    ASSERT_NO_FATAL_FAILURE(startWatched("2000000", "Batteries online: 0, offline: 1"));
    const pid_t writer = threadNamed(daemon.process().pid(), "status-writer");
    ASSERT_GT(writer, 0);
    const std::string file = "Status file " + daemon.statusPath();
    const std::string stalled = file + " not updated: a write has not ended for ";
    auto stalledLines = [&] {
        int n = 0;
        for (const LogEntry& e : daemon.log())
            n += e.priority == "ERROR" && e.message.rfind(stalled, 0) == 0;
        return n;
    };

    HeldThread held;
    if (!held.seize(writer))
        GTEST_SKIP() << "ptrace is not allowed here: " << std::strerror(errno);
    ASSERT_TRUE(held.stop());
    ASSERT_TRUE(held.stopInSyscall(SYS_fsync, 10000ms * kSlowdown));
    ASSERT_GE(daemon.waitLogContaining(stalled, 10000ms * kSlowdown), 0) << daemon.process().stderrText();
    // Another poll passes: not said again, and no ping is missed.
    EXPECT_FALSE(sm.watchdogPings(3500ms).empty());
    EXPECT_EQ(stalledLines(), 1);
    ASSERT_TRUE(held.release());
    EXPECT_GE(daemon.waitLogContaining(file + ": the write ended after ", 5000ms * kSlowdown), 0);

    ASSERT_TRUE(held.seize(writer));
    ASSERT_TRUE(held.stop());
    ASSERT_TRUE(held.stopInSyscall(SYS_fsync, 10000ms * kSlowdown));
    ASSERT_TRUE(daemon.process().signal(SIGTERM));
    // The battery's second, the hub's flush, at most 2 s for the writer.
    EXPECT_GE(daemon.waitLogContaining(file + ": a write has not ended for ", 10000ms * kSlowdown), 0);
    EXPECT_GE(daemon.waitLog("DONE", 5000ms * kSlowdown), 0) << "the stop waits for the write";
    held.release();
    EXPECT_EQ(daemon.process().wait(5000ms * kSlowdown), 0);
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
