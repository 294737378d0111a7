/*
 * Runs the event command for queued events on a thread of its own. post() appends under the lock
 * and signals an eventfd. run() spawns children from the queue while fewer than runningMax are
 * running, then sleeps in poll() on the eventfd and each child's process descriptor until a child
 * ends, a deadline passes or more work arrives. Each child moves through RUNNING, TERM_SENT,
 * KILL_SENT and STUCK as its deadlines pass, and reap() and failed() keep the failure episode that
 * limits logging to one line. The queue, drop counters, finished count and stop flag are shared
 * under the lock, while the failure state belongs to the runner's thread alone.
 */
#include "event/EventRunner.h"

#include "util/ErrorText.h"
#include "util/ThreadName.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Without a process descriptor (a kernel before 5.3) a child's end is looked
// for this often.
const int kReapCheckMs = 100;

// A descriptor that becomes readable when process `pid` ends, or -1.
int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    // pidfd_open with no flags; on a kernel without it the call returns -1, and the child is then
    // looked for with waitpid every kReapCheckMs instead.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// `status` as waitpid gave it; -1: not known (the child was reaped elsewhere).
std::string exitText(int status)
{
    // Tested first because -1 is the marker reap() passes when waitpid reported ECHILD, not a real
    // status word.
    if (status == -1)
        return "exit status unknown";
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status));
    // Neither exited nor signalled, for example stopped: the raw status word is shown.
    return "status " + std::to_string(status);
}

// Whole milliseconds, truncated toward zero, used only for the over-time log line.
int64_t msSince(Clock::time_point from, Clock::time_point now)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count();
}

}  // namespace

const char* const EventRunner::PATH_VALUE = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// One running command: its process, the descriptor poll watches for its end, the event it serves,
// and the deadline that drives its stop sequence.
struct EventRunner::Child {
    pid_t pid = -1;
    int pidfd = -1;  // -1: none (then looked for every kReapCheckMs)
    PackEvent event;
    Clock::time_point begun;
    // When overTime() is next due: begun plus timeoutMs, then now plus killGraceMs after each
    // signal, or sooner once the stop clamps it; max once STUCK, so it no longer bounds the poll
    // timeout.
    Clock::time_point deadline;
    enum Stage {
        RUNNING,
        TERM_SENT,
        KILL_SENT,
        STUCK,  // not ended by SIGKILL within the grace (in the kernel): only reaped, never timed again
    };
    Stage stage = RUNNING;
};

// Any failure here leaves stopping set, so post() refuses every event from then on.
EventRunner::EventRunner(const Settings& settings) : log("EventRunner"), settings(settings)
{
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        log.error("Event command %s: cannot start the event runner: %s; no event command is run",
                  settings.command.c_str(), errorText(errno).c_str());
        // No thread exists in this case, so the destructor's join is skipped through joinable().
        stopping = true;
        return;
    }
    try {
        // Started after wakeFd is open, because run() polls wakeFd from its first pass.
        thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        log.error("Event command %s: cannot start the event runner: %s; no event command is run",
                  settings.command.c_str(), e.what());
        stopping = true;
    }
}

EventRunner::~EventRunner()
{
    {
        std::lock_guard<std::mutex> g(lock);
        // Set under the same lock run() holds while it checks the queue, so the stop cannot slip
        // between that check and poll; the eventfd keeps the wake-up below even if it comes before
        // the poll.
        stopping = true;
    }
    wake();
    // A child still running can hold the join for stopGraceMs plus two killGraceMs before it
    // counts as stuck and the thread returns.
    if (thread.joinable())
        thread.join();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void EventRunner::wake()
{
    // An eventfd takes exactly an 8-byte value, and any nonzero write makes it readable.
    const uint64_t one = 1;
    if (wakeFd >= 0 && ::write(wakeFd, &one, sizeof one) < 0) {
        // The counter is full: the runner is awake already.
    }
}

// Decides under the lock and logs only after releasing it, so a slow log line never holds up the
// runner or other posters.
bool EventRunner::post(PackEvent event)
{
    bool queued = false, firstDrop = false, room = false;
    uint64_t episode = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        if (stopping)
            return false;
        // Example with queueMax 64: with 64 events waiting, the next one is dropped, sets dropping
        // and is the one logged; further drops are only counted, and the next event that fits ends
        // the episode and reports the count.
        if (queue.size() >= static_cast<size_t>(settings.queueMax)) {
            ++droppedTotal;
            ++droppedInEpisode;
            firstDrop = !dropping;
            dropping = true;
        } else {
            queue.push_back(std::move(event));
            queued = true;
            // room is true only for the first event queued after an episode; episode carries that
            // episode's count out of the lock.
            room = dropping;
            episode = droppedInEpisode;
            droppedInEpisode = 0;
            dropping = false;
        }
    }
    if (firstDrop)
        log.error("Event queue full (%d events waiting for the event command): %s of battery %s dropped; further "
                  "drops are counted until there is room again",
                  settings.queueMax, event.name.c_str(), event.label.c_str());  // dropped: still ours
    if (room)
        log.info("Event queue has room again: %llu event(s) dropped", static_cast<unsigned long long>(episode));
    // Only a queued event gives the runner work; a drop changes nothing it waits for.
    if (queued)
        wake();
    return queued;
}

uint64_t EventRunner::dropped() const
{
    std::lock_guard<std::mutex> g(lock);
    return droppedTotal;
}

uint64_t EventRunner::finished() const
{
    std::lock_guard<std::mutex> g(lock);
    return finishedTotal;
}

// Always seven entries in this order, with empty fields passed as empty strings, so the program
// can rely on positions.
std::vector<std::string> EventRunner::argumentsOf(const std::string& command, const PackEvent& e)
{
    return {command, e.name, e.serial, e.label, e.bus, e.address, e.detail};
}

// These eight entries are the whole environment: nothing of the daemon's own is passed, and the
// time is given as decimal seconds.
std::vector<std::string> EventRunner::environmentOf(const PackEvent& e)
{
    return {std::string("PATH=") + PATH_VALUE,
            "ZELMOR_EVENT=" + e.name,
            "ZELMOR_SERIAL=" + e.serial,
            "ZELMOR_LABEL=" + e.label,
            "ZELMOR_BUS=" + e.bus,
            "ZELMOR_ADDRESS=" + e.address,
            "ZELMOR_DETAIL=" + e.detail,
            "ZELMOR_TIME=" + std::to_string(e.time)};
}

// Counts every failure but logs only the first of an episode; reap() clears failing and failedRuns
// on the next success.
void EventRunner::failed(const PackEvent& event, const std::string& why)
{
    ++failedRuns;
    if (failing)
        return;
    failing = true;
    log.error("Event command %s failed for %s of battery %s: %s; further failures are not logged until it "
              "succeeds again",
              settings.command.c_str(), event.name.c_str(), event.label.c_str(), why.c_str());
}

// argv and envp point into args and envs, so those vectors must live until posix_spawn has
// returned.
void EventRunner::start(PackEvent event, std::vector<Child>& children)
{
    const std::vector<std::string> args = argumentsOf(settings.command, event);
    const std::vector<std::string> envs = environmentOf(event);
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : envs)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Standard input from /dev/null; output and error stay the daemon's (the
    // journal under the service); every other descriptor is closed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens /dev/null onto descriptor 0 in the child only; the daemon's own standard input is
    // untouched.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Descriptors 3 and up are closed in the child, wakeFd and other children's pidfds included,
    // whatever their close-on-exec flag.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The daemon blocks its stop signals in every thread and ignores
    // SIGPIPE: the program starts with none blocked and the usual actions,
    // in a process group of its own, so that a stop reaches what it starts.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Each listed signal is reset to its default action in the child; this matters for SIGPIPE,
    // because an ignored disposition would otherwise carry across exec.
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 makes the child's pid its group id, so kill(-pid) in overTime() reaches it and
    // whatever it starts within that group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    // The path is used as given, with no PATH search and no shell; err is an errno value returned
    // directly, not -1.
    const int err = posix_spawn(&pid, settings.command.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // A spawn failure counts both as a failure and as a finished run, so finished() advances for
    // it as it does for a reaped run.
    if (err != 0) {
        failed(event, "cannot be started: " + errorText(err));
        std::lock_guard<std::mutex> g(lock);
        ++finishedTotal;
        return;
    }
    Child c;
    c.pid = pid;
    c.pidfd = openPidfd(pid);
    c.event = std::move(event);
    c.begun = Clock::now();
    // timeoutMs counts from the spawn, not from when the event was queued.
    c.deadline = c.begun + std::chrono::milliseconds(settings.timeoutMs);
    log.debug("Event command started for %s of battery %s (pid %d)", c.event.name.c_str(), c.event.label.c_str(),
              static_cast<int>(pid));
    children.push_back(std::move(c));
}

// Called each time a child's deadline has passed, and each call moves it one stage on. With
// timeoutMs 10000 and killGraceMs 2000, a child that ignores everything gets SIGTERM at 10 s,
// SIGKILL at 12 s, and is marked stuck at 14 s.
void EventRunner::overTime(Child& c)
{
    const Clock::time_point now = Clock::now();
    // The negative pid in the kill calls signals the whole process group the child leads.
    if (c.stage == Child::RUNNING) {
        log.error("Event command %s for %s of battery %s still running after %lld ms: stopping it (SIGTERM, then "
                  "SIGKILL after %d ms)",
                  settings.command.c_str(), c.event.name.c_str(), c.event.label.c_str(),
                  static_cast<long long>(msSince(c.begun, now)), settings.killGraceMs);
        ::kill(-c.pid, SIGTERM);
        c.stage = Child::TERM_SENT;
        c.deadline = now + std::chrono::milliseconds(settings.killGraceMs);
    } else if (c.stage == Child::TERM_SENT) {
        log.error("Event command %s for %s of battery %s did not end on SIGTERM: killed", settings.command.c_str(),
                  c.event.name.c_str(), c.event.label.c_str());
        ::kill(-c.pid, SIGKILL);
        c.stage = Child::KILL_SENT;
        c.deadline = now + std::chrono::milliseconds(settings.killGraceMs);
    } else {
        c.stage = Child::STUCK;
        // max takes it out of the poll timeout, but the loop still watches its pidfd or checks it
        // with waitpid.
        c.deadline = Clock::time_point::max();
    }
}

// An ended child comes here once, with -1 as status when waitpid reported that there was no child
// to collect.
void EventRunner::reap(Child& c, int status)
{
    if (c.pidfd >= 0)
        ::close(c.pidfd);
    c.pidfd = -1;
    {
        std::lock_guard<std::mutex> g(lock);
        ++finishedTotal;
    }
    // A run that had to be stopped counts as a failure whatever its status, since a program may
    // still exit 0 on SIGTERM.
    if (c.stage != Child::RUNNING) {
        // A failure whose stop was logged: it begins an episode without a line of its own.
        ++failedRuns;
        failing = true;
        return;
    }
    // Only exit status 0 is success; a signal or a nonzero exit starts or continues an episode.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        if (failing)
            log.info("Event command %s succeeds again (%llu failed run(s))", settings.command.c_str(),
                     static_cast<unsigned long long>(failedRuns));
        failing = false;
        failedRuns = 0;
        return;
    }
    failed(c.event, exitText(status));
}

// Each pass starts queued events up to runningMax, handles the stop once, then polls, then reaps
// or advances every child.
void EventRunner::run()
{
    setThreadName("event-runner");
    std::vector<Child> children;
    bool stopNoted = false;
    for (;;) {
        bool stop = false;
        for (;;) {
            PackEvent next;
            {
                std::lock_guard<std::mutex> g(lock);
                stop = stopping;
                // With runningMax children running, events stay queued until a reap frees a slot
                // and the loop comes round.
                if (stop || queue.empty() || children.size() >= static_cast<size_t>(settings.runningMax))
                    break;
                next = std::move(queue.front());
                queue.pop_front();
            }
            // Runs outside the lock, so a slow spawn never blocks post().
            start(std::move(next), children);
        }
        // stopNoted makes the queue drain and the deadline clamp happen once; later passes only
        // wait for the children.
        if (stop && !stopNoted) {
            stopNoted = true;
            size_t left = 0;
            {
                std::lock_guard<std::mutex> g(lock);
                left = queue.size();
                queue.clear();
            }
            if (left > 0)
                log.info("Event command: %zu queued event(s) not run at the stop", left);
            // Example with stopGraceMs 2000: a child with 8 s of its limit left gets 2 s, while a
            // child whose deadline is already sooner keeps it.
            const Clock::time_point last = Clock::now() + std::chrono::milliseconds(settings.stopGraceMs);
            for (Child& c : children)
                c.deadline = std::min(c.deadline, last);
        }
        // At the stop, a child that SIGKILL did not end within the grace is
        // left behind (a process stuck in the kernel).
        if (stop &&
            std::all_of(children.begin(), children.end(), [](const Child& c) { return c.stage == Child::STUCK; }))
            return;

        // Reached only while running normally or while some child is not stuck; an empty child set
        // counts as all stuck and ended the thread above.
        std::vector<pollfd> fds;
        // fds[0] is always the eventfd, and fds[i + 1] belongs to children[i]; the reap loop keeps
        // that pairing by erasing both together.
        fds.push_back({wakeFd, POLLIN, 0});
        Clock::time_point until = Clock::time_point::max();
        bool check = false;
        for (const Child& c : children) {
            fds.push_back({c.pidfd, POLLIN, 0});  // a negative descriptor is left out by poll
            until = std::min(until, c.deadline);
            // A child without a pidfd cannot wake poll, so the wait is capped at kReapCheckMs to
            // look for its end.
            check = check || c.pidfd < 0;
        }
        int timeout = -1;
        if (until != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            // One millisecond is added because the count is truncated, so the wake-up falls at or
            // after the deadline. For example, 1500.7 ms left counts as 1500 and the wait is 1501.
            // The value is clamped to 0 through INT32_MAX.
            timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left + 1, INT32_MAX)));
        }
        if (check)
            timeout = timeout < 0 ? kReapCheckMs : std::min(timeout, kReapCheckMs);
        // EINTR just starts another pass; any other poll error ends the thread.
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            log.error("Event command: the event runner cannot wait: %s", errorText(errno).c_str());
            return;
        }
        // Reading resets the eventfd counter to zero so the next poll can sleep again; the queue
        // itself is checked at the top of the loop.
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            if (::read(wakeFd, &count, sizeof count) < 0) {
                // Nothing to read: woken by another wake-up already taken.
            }
        }
        for (size_t i = 0; i < children.size();) {
            Child& c = children[i];
            int status = 0;
            // A child without a pidfd is checked on every pass; one with a pidfd only when poll
            // flagged its descriptor.
            const bool look = c.pidfd < 0 || (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR));
            // ECHILD: someone else reaped it (SIGCHLD ignored); it counts as
            // ended, with an unknown status.
            const pid_t ended = look ? ::waitpid(c.pid, &status, WNOHANG) : 0;
            // ended is 0 while the child still runs, and that case falls through to the deadline
            // check.
            if (ended == c.pid || (ended < 0 && errno == ECHILD)) {
                reap(c, ended == c.pid ? status : -1);
                children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
                // Keeps fds aligned with children for the rest of this pass; i is not advanced
                // because the next child now sits at index i.
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                continue;
            }
            if (Clock::now() >= c.deadline)
                overTime(c);
            ++i;
        }
    }
}

// Checks in order the shape of the path, its existence, its kind, then execute permission through
// access(), which tests the real user; the first problem found is returned.
std::string eventCommandProblem(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return "not an absolute path";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return errorText(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (::access(path.c_str(), X_OK) != 0)
        return "not executable: " + errorText(errno);
    return std::string();
}
