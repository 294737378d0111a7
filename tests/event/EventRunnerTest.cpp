// The event command's runner with real programs: small shell scripts written
// into a temporary directory, run as the daemon runs them.
#include "LogCapture.h"
#include "Slowdown.h"
#include "TempDir.h"
#include "Wait.h"

#include "event/EventRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The NUL-separated items of `text`.
std::vector<std::string> items(const std::string& text)
{
    // Splits on NUL and drops any text after the last NUL, so "a\0b\0" gives {"a", "b"} and text
    // with no NUL gives nothing; the /proc cmdline and environ files end every item with NUL, so
    // nothing is lost there.
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at = text.find('\0'); at != std::string::npos; from = at + 1, at = text.find('\0', from))
        out.push_back(text.substr(from, at - from));
    return out;
}

// Fixed field values let the tests compare argument vectors and environments exactly; the default
// label "Alpha" is what the runner's log lines name as "of battery Alpha", and detail is left at
// its default unless a test sets it.
PackEvent event(const std::string& name, const std::string& label = "Alpha")
{
    PackEvent e;
    e.name = name;
    e.serial = "0x0001E240";
    e.label = label;
    e.bus = "/dev/ttyS1";
    e.address = "3";
    e.time = 1700000000;
    return e;
}

// Each test gets its own temporary directory and its own captured log lines; countLogContaining
// reads only the lines tagged "EventRunner".
class EventRunnerTest : public ::testing::Test {
protected:
    // A script at <dir>/cmd: `body` after "#!/bin/sh", with OUT the
    // directory it records into.
    std::string script(const std::string& body)
    {
        ::mkdir(out().c_str(), 0755);
        // OUT is single-quoted, so the shell takes the directory path literally; the out directory
        // is made first so every run can write into it, and the chmod lets the runner execute the
        // script directly.
        const std::string path = dir.write("cmd", "#!/bin/sh\nOUT='" + out() + "'\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // Runs record into <dir>/out, and the queue test's "go" file lives there as well.
    std::string out() const { return dir.file("out"); }
    // Limits are scaled by kSlowdown so slower machines get proportionally longer; a 5 s timeout
    // is far above any run here that is meant to finish.
    EventRunner::Settings settings(const std::string& command)
    {
        EventRunner::Settings s;
        s.command = command;
        s.timeoutMs = 5000 * kSlowdown;
        s.killGraceMs = 300 * kSlowdown;
        return s;
    }
    // Counts messages, not occurrences: a message holding `part` twice adds one.
    int countLogContaining(const std::string& part) const
    {
        int n = 0;
        for (const std::string& m : logs.messages("EventRunner"))
            n += m.find(part) != std::string::npos;
        return n;
    }

    TempDir dir;
    LogCapture logs;
};

TEST_F(EventRunnerTest, ShellTextInALabelArrivesByteForByteAndRunsNothing)
{
    // Each run records its own argument vector, environment and descriptors
    // as the kernel shows them.
    const std::string cmd = script("cat /proc/$$/cmdline > \"$OUT/$$.argv\"\n"
                                   "cat /proc/$$/environ > \"$OUT/$$.env\"\n"
                                   "ls -l /proc/$$/fd > \"$OUT/$$.fds\"\n");
    // Holds command substitution, backticks, a separator, quotes, a pipe, a background sign,
    // redirection, a newline and a glob; if any shell evaluated the label, one of x, y, z or w
    // would appear.
    const std::string hostile = "$(touch " + dir.file("x") + ") `touch " + dir.file("y") + "`; touch " +
                                dir.file("z") + " \"quotes\" ' ; | & > " + dir.file("w") + "\nnew line\\n *";
    // A descriptor of the process without close-on-exec: it must not reach the command.
    const std::string canary = dir.write("canary", "");
    // Opened without O_CLOEXEC, so only the runner's own handling can keep it out of the command;
    // the fds check below looks for the canary path.
    const int leak = ::open(canary.c_str(), O_RDONLY);
    ASSERT_GE(leak, 0);
    {
        // The inner block ends the runner before `leak` is closed, so the descriptor stays open
        // for the whole run.
        EventRunner runner(settings(cmd));
        PackEvent e = event("ALARM_ON", hostile);
        e.bus = "/dev/tty$(id)";
        e.detail = "Over Voltage; `id`";
        ASSERT_TRUE(runner.post(e));
        // finished() counts runs that have ended, so 1 means this single run is done and its files
        // are complete.
        ASSERT_TRUE(eventually([&] { return runner.finished() == 1; }, 10000ms * kSlowdown));
    }
    ::close(leak);

    // None of the hostile commands may have run, whether the label, bus or detail was evaluated.
    for (const char* name : {"x", "y", "z", "w"})
        EXPECT_NE(0, ::access(dir.file(name).c_str(), F_OK)) << name << " was created";
    // The one run's three files, named after its process id.
    std::vector<std::string> files;
    // Only this run writes into out, so exactly its three files are expected: .argv, .env and
    // .fds.
    if (DIR* d = ::opendir(out().c_str())) {
        while (dirent* f = ::readdir(d))
            if (f->d_name[0] != '.')
                files.emplace_back(f->d_name);
        ::closedir(d);
    }
    ASSERT_EQ(files.size(), 3u);
    // The run's process id is the name before the first dot, e.g. "4321.argv" gives "4321".
    const std::string pid = files[0].substr(0, files[0].find('.'));

    // The script runs as "/bin/sh <script> ARGS...": the arguments follow it as given.
    const std::vector<std::string> argv = items(readText(out() + "/" + pid + ".argv"));
    // The script path comes first, then the name, serial, label, bus, address and detail, in that
    // order.
    const std::vector<std::string> expectedArgs = {cmd, "ALARM_ON", "0x0001E240", hostile, "/dev/tty$(id)", "3",
                                                   "Over Voltage; `id`"};
    ASSERT_GE(argv.size(), expectedArgs.size());
    // Only the tail is compared, since the vector starts with whatever the kernel shows for the
    // interpreter before the script path.
    EXPECT_EQ(std::vector<std::string>(argv.end() - static_cast<std::ptrdiff_t>(expectedArgs.size()), argv.end()),
              expectedArgs);

    // The environment: PATH and the event, nothing of the test's own.
    const std::vector<std::string> env = items(readText(out() + "/" + pid + ".env"));
    // Compared whole and in order: any inherited variable or a different order fails the test.
    const std::vector<std::string> expectedEnv = {std::string("PATH=") + EventRunner::PATH_VALUE,
                                                  "ZELMOR_EVENT=ALARM_ON",
                                                  "ZELMOR_SERIAL=0x0001E240",
                                                  "ZELMOR_LABEL=" + hostile,
                                                  "ZELMOR_BUS=/dev/tty$(id)",
                                                  "ZELMOR_ADDRESS=3",
                                                  "ZELMOR_DETAIL=Over Voltage; `id`",
                                                  "ZELMOR_TIME=1700000000"};
    EXPECT_EQ(env, expectedEnv);

    // Standard input from /dev/null; the process's own descriptor stayed behind.
    const std::string fds = readText(out() + "/" + pid + ".fds");
    // ls -l prints descriptor 0 as "0 -> /dev/null" when standard input is the null device.
    EXPECT_NE(fds.find(" 0 -> /dev/null"), std::string::npos) << fds;
    // The canary path appears in the listing only if the open descriptor was inherited.
    EXPECT_EQ(fds.find(canary), std::string::npos) << fds;
}

// The signal mask as the kernel shows it for `pid`'s status text: the hex
// value of its line `field` ("SigBlk").
unsigned long long signalSet(const std::string& status, const std::string& field)
{
    // A missing field yields all bits set, so the checks that follow fail rather than pass;
    // otherwise it skips ":\t" and parses hex up to the newline, e.g. "SigBlk:\t0000000000004003"
    // gives 0x4003.
    const size_t at = status.find(field + ":\t");
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

TEST_F(EventRunnerTest, TheCommandStartsWithTheDaemonsBlockedAndIgnoredSignalsBackToNormal)
{
    // The daemon blocks its stop signals in every thread and ignores SIGPIPE.
    // A shell clears the mask by itself; perl shows what it was given.
    ::mkdir(out().c_str(), 0755);
    // Perl copies /proc/self/status into out/status, so the masks are read as the command received
    // them.
    const std::string cmd = dir.write("cmd", "#!/usr/bin/perl\nopen(my $in, '<', '/proc/self/status') or exit 1;\n"
                                             "open(my $to, '>', '" + out() + "/status') or exit 1;\n"
                                             "print $to $_ while <$in>;\n");
    ::chmod(cmd.c_str(), 0755);
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    // Blocked only around construction, so the runner's thread inherits the mask while this thread
    // is restored at once.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, &before), 0);
    // SIGPIPE is ignored process-wide, as in the daemon, and restored after the runner ends.
    struct sigaction ignore = {}, was = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &was), 0);
    {
        EventRunner runner(settings(cmd));
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
        ASSERT_TRUE(runner.post(event("ONLINE")));
        ASSERT_TRUE(eventually([&] { return runner.finished() == 1; }, 10000ms * kSlowdown));
    }
    ::sigaction(SIGPIPE, &was, nullptr);
    const std::string status = readText(out() + "/status");
    // In /proc masks signal n is bit n-1, e.g. SIGINT (2) is 0x2 and SIGPIPE (13) is 0x1000.
    auto bit = [](int sig) { return 1ull << (sig - 1); };
    EXPECT_EQ(signalSet(status, "SigBlk") & (bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP)), 0u) << status;
    EXPECT_EQ(signalSet(status, "SigIgn") & bit(SIGPIPE), 0u) << status;
    // Any failure to restore signals or start the command would show as a "failed" log line.
    EXPECT_EQ(countLogContaining("failed"), 0);
}

TEST_F(EventRunnerTest, AHangingCommandIsStoppedAtItsLimitAndTheNextEventsStillRun)
{
    // HANG sleeps; STUBBORN ignores SIGTERM (and so do its sleeps); the others record themselves.
    const std::string cmd = script("case \"$1\" in\n"
                                   "HANG) sleep 60 ;;\n"
                                   "STUBBORN) trap '' TERM; while :; do sleep 1; done ;;\n"
                                   "*) touch \"$OUT/$1\" ;;\n"
                                   "esac\n");
    // A 300 ms limit stops HANG long before its 60 s sleep ends.
    EventRunner::Settings s = settings(cmd);
    s.timeoutMs = 300 * kSlowdown;
    s.runningMax = 1;  // the next event waits for the hanging one
    // The daemon's threads block the stop signals; the runner's thread
    // inherits that, and its commands must not.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, &before), 0);
    // Constructed while the stop signals are blocked, so any command that still had them blocked
    // would ignore the SIGTERM sent at the limit.
    EventRunner runner(s);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    // With one run at a time, ONLINE starts only after HANG is stopped, so the time to its file is
    // at least the limit and far under the 60 s sleep.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(runner.post(event("HANG")));
    ASSERT_TRUE(runner.post(event("ONLINE")));
    ASSERT_TRUE(eventually([&] { return ::access((out() + "/ONLINE").c_str(), F_OK) == 0; }, 10000ms * kSlowdown));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 300ms * kSlowdown);
    EXPECT_LT(took, 3000ms * kSlowdown);
    // Exactly one limit message for HANG; its sleep dies on SIGTERM, so no kill follows.
    EXPECT_EQ(countLogContaining("for HANG of battery Alpha still running after"), 1);
    EXPECT_EQ(countLogContaining("did not end on SIGTERM"), 0);
    // The stop was the failure's log line; the next run that succeeds ends the episode.
    EXPECT_EQ(countLogContaining("failed for"), 0);
    // Two finished: the stopped HANG and ONLINE.
    ASSERT_TRUE(eventually([&] { return runner.finished() == 2; }, 5000ms * kSlowdown));
    // The stopped HANG counts as the episode's one failed run, which ONLINE's success closes.
    EXPECT_TRUE(logs.contains("Event command " + cmd + " succeeds again (1 failed run(s))", "EventRunner"));

    // One that ignores SIGTERM is killed after the grace.
    ASSERT_TRUE(runner.post(event("STUBBORN")));
    ASSERT_TRUE(runner.post(event("OFFLINE")));
    ASSERT_TRUE(eventually([&] { return ::access((out() + "/OFFLINE").c_str(), F_OK) == 0; }, 10000ms * kSlowdown));
    EXPECT_EQ(countLogContaining("for STUBBORN of battery Alpha did not end on SIGTERM: killed"), 1);
    // Four finished in all; the kill message stands for the failure, so no "failed for" line
    // appears.
    ASSERT_TRUE(eventually([&] { return runner.finished() == 4; }, 5000ms * kSlowdown));
    EXPECT_EQ(countLogContaining("failed for"), 0);
}

TEST_F(EventRunnerTest, TheStopEndsARunInProgressWithinItsGrace)
{
    const std::string cmd = script("touch \"$OUT/began\"; sleep 60\n");
    EventRunner::Settings s = settings(cmd);
    s.stopGraceMs = 200 * kSlowdown;
    // Held by pointer so reset() can destroy the runner mid-test and time the stop.
    auto runner = std::make_unique<EventRunner>(s);
    ASSERT_TRUE(runner->post(event("ONLINE")));
    ASSERT_TRUE(runner->post(event("OFFLINE", "Beta")));
    ASSERT_TRUE(runner->post(event("OFFLINE", "Gamma")));
    // Two start at once under the default of two running; the Gamma event stays queued.
    ASSERT_TRUE(eventually([&] { return countLogContaining("Event command started for") == 2; }, 10000ms * kSlowdown));
    ASSERT_TRUE(eventually([&] { return ::access((out() + "/began").c_str(), F_OK) == 0; }, 10000ms * kSlowdown));
    const auto began = std::chrono::steady_clock::now();
    // Destroying the runner must end both sleeping runs within the stop grace, far under their 60
    // s sleep.
    runner.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2000ms * kSlowdown);
    EXPECT_EQ(countLogContaining("still running after"), 2);  // two at once (runningMax 2)
    // The queued Gamma event is reported as not run.
    EXPECT_EQ(countLogContaining("1 queued event(s) not run at the stop"), 1);
}

TEST_F(EventRunnerTest, AFullQueueDropsAndCountsAndSaysSoOncePerEpisode)
{
    // Each run waits for <out>/go.
    const std::string cmd = script("touch \"$OUT/began\"\n"
                                   "while [ ! -e \"$OUT/go\" ]; do sleep 0.02; done\n");
    EventRunner::Settings s = settings(cmd);
    // One running and at most two waiting.
    s.runningMax = 1;
    s.queueMax = 2;
    EventRunner runner(s);
    ASSERT_TRUE(runner.post(event("ONLINE")));
    // Waiting until ONLINE has begun keeps it out of the queue count.
    ASSERT_TRUE(eventually([&] { return ::access((out() + "/began").c_str(), F_OK) == 0; }, 10000ms * kSlowdown));
    // One running: two wait, two are dropped.
    EXPECT_TRUE(runner.post(event("ALARM_ON")));
    EXPECT_TRUE(runner.post(event("ALARM_OFF")));
    // The queue already holds two, so post refuses and returns false.
    EXPECT_FALSE(runner.post(event("ANTITHEFT")));
    EXPECT_FALSE(runner.post(event("OFFLINE")));
    EXPECT_EQ(runner.dropped(), 2u);
    // Only the first drop of the episode is logged, naming the event and the number waiting.
    EXPECT_EQ(countLogContaining("Event queue full (2 events waiting for the event command): ANTITHEFT of battery "
                                 "Alpha dropped"),
              1);
    // The second drop adds no line.
    EXPECT_EQ(countLogContaining("Event queue full"), 1);

    // Every run polls for this file, so the running one and both queued ones go on to finish.
    dir.write("out/go", "");
    // Three finished: ONLINE and the two that waited.
    ASSERT_TRUE(eventually([&] { return runner.finished() == 3; }, 10000ms * kSlowdown));
    // The first accepted post after the drops logs the episode's total; the dropped() count is not
    // reset by it.
    EXPECT_TRUE(runner.post(event("BUS_LOST")));
    EXPECT_TRUE(logs.contains("Event queue has room again: 2 event(s) dropped", "EventRunner"));
    ASSERT_TRUE(eventually([&] { return runner.finished() == 4; }, 10000ms * kSlowdown));
    EXPECT_EQ(runner.dropped(), 2u);
    EXPECT_EQ(countLogContaining("failed"), 0);
}

TEST_F(EventRunnerTest, AFailingCommandIsLoggedOncePerEpisode)
{
    // FAIL exits with status 3; CRASH kills its own shell with SIGKILL, signal 9.
    const std::string cmd = script("[ \"$1\" = FAIL ] && exit 3\n"
                                   "[ \"$1\" = CRASH ] && kill -KILL $$\n"
                                   "exit 0\n");
    EventRunner::Settings s = settings(cmd);
    s.runningMax = 1;
    EventRunner runner(s);
    // With one run at a time the order holds: the first FAIL opens an episode and is logged, the
    // next FAIL and CRASH are not, ONLINE closes it with 3 failed runs, then CRASH opens a second
    // logged episode and the last FAIL is silent.
    for (const char* name : {"FAIL", "FAIL", "CRASH", "ONLINE", "CRASH", "FAIL"})
        ASSERT_TRUE(runner.post(event(name)));
    ASSERT_TRUE(eventually([&] { return runner.finished() == 6; }, 10000ms * kSlowdown));
    EXPECT_EQ(countLogContaining("failed for"), 2);
    EXPECT_TRUE(logs.contains("Event command " + cmd +
                                  " failed for FAIL of battery Alpha: exit status 3; further failures are not logged "
                                  "until it succeeds again",
                              "EventRunner"));
    EXPECT_TRUE(logs.contains("Event command " + cmd +
                                  " failed for CRASH of battery Alpha: ended by signal 9; further failures are not "
                                  "logged until it succeeds again",
                              "EventRunner"));
    EXPECT_TRUE(logs.contains("Event command " + cmd + " succeeds again (3 failed run(s))", "EventRunner"));

    // A program that cannot be started (removed after the start) fails the same way.
    ASSERT_EQ(::unlink(cmd.c_str()), 0);
    ASSERT_TRUE(runner.post(event("ONLINE")));
    ASSERT_TRUE(eventually([&] { return runner.finished() == 7; }, 10000ms * kSlowdown));
    // It falls in the second episode, so no new "failed for" line appears.
    EXPECT_EQ(countLogContaining("failed for"), 2);  // the episode goes on
}

TEST_F(EventRunnerTest, ACommandThatCannotServeIsNamedWithTheReason)
{
    // Without the chmod "plain" has no execute permission, while "runnable" gets it.
    const std::string plain = dir.write("plain", "#!/bin/sh\n");
    const std::string runnable = dir.write("runnable", "#!/bin/sh\n");
    ::chmod(runnable.c_str(), 0755);
    struct Case {
        std::string path;
        std::string problem;
    } cases[] = {
        {"", "not an absolute path"},
        {"bin/notify", "not an absolute path"},
        {dir.file("missing"), "No such file or directory"},
        {dir.path(), "not a regular file"},
        {plain, "not executable: Permission denied"},
        {runnable, ""},
    };
    // eventCommandProblem returns the reason a path cannot serve, or an empty string when it can;
    // the empty path is reported as not absolute, and a missing file gives the system's error
    // text.
    for (const Case& c : cases)
        EXPECT_EQ(eventCommandProblem(c.path), c.problem) << c.path;
}

}  // namespace
