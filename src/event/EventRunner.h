// The event command ("zelmord.event.command"): a program that the daemon runs
// once for each event of a pack or a bus (PackEvent), with the event in its
// arguments and its environment.
//
// The polling threads hand events over with post(), which never waits: the
// event joins a bounded queue, or is dropped and counted when the queue is
// full. The runner's own thread ("event-runner") starts the program for the
// events in queue order with posix_spawn (never through a shell), at most
// `runningMax` at once, each in a process group of its own, with standard
// input from /dev/null, no descriptor of the daemon beyond standard output
// and error, and only PATH and the ZELMOR_* variables in its environment. A
// run that lasts longer than `timeoutMs` is stopped (SIGTERM to its group,
// then SIGKILL) and logged; a failing run is logged once per episode (until
// a run succeeds again). The thread sleeps in poll() on the children's
// process descriptors and a wake-up descriptor: it reaps each child as it
// ends and never waits in a loop.
#pragma once

#include "gateway/cQlog.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One event, as the command receives it. Every field is passed as it stands,
// byte for byte.
struct PackEvent {
    std::string name;     // ONLINE, OFFLINE, ALARM_ON, ALARM_OFF, ANTITHEFT, BUS_LOST, BUS_BACK
    std::string serial;   // the pack's serial, "0x0001E240"
    std::string label;    // the pack's label
    std::string bus;      // the pack's bus, "/dev/ttyS1"
    std::string address;  // the pack's bus address, decimal
    std::string detail;   // ALARM_ON, ALARM_OFF: the input's label ("Over Voltage"); else empty
    int64_t time = 0;     // when the daemon found it, seconds since the epoch
};

class EventRunner {
public:
    struct Settings {
        std::string command;     // absolute path of the program
        int timeoutMs = 10000;   // a run's time limit
        int runningMax = 2;      // runs at once
        int queueMax = 64;       // events waiting for a run
        int killGraceMs = 2000;  // from SIGTERM to SIGKILL
        int stopGraceMs = 2000;  // at the runner's end, the time left to runs in progress
    };

    // Starts the runner's thread (a failure to start it is logged; every
    // event is then dropped).
    explicit EventRunner(const Settings& settings);
    // Ends the thread: events still queued are not run (their number is
    // logged); runs in progress get at most `stopGraceMs` more, then are
    // stopped as over their time limit.
    ~EventRunner();
    EventRunner(const EventRunner&) = delete;
    EventRunner& operator=(const EventRunner&) = delete;

    // Queues `event` for a run; never waits for the runner. False when the
    // queue is full: the event is dropped and counted (the first drop of an
    // episode is logged, and the episode's count when there is room again).
    // Safe from any thread.
    bool post(PackEvent event);

    // Events dropped since start.
    uint64_t dropped() const;
    // Runs that ended (reaped), whatever their outcome.
    uint64_t finished() const;

    // The argument vector and environment of a run for `event` (argv[0] is
    // the command).
    static std::vector<std::string> argumentsOf(const std::string& command, const PackEvent& event);
    static std::vector<std::string> environmentOf(const PackEvent& event);

    // The PATH that a run gets.
    static const char* const PATH_VALUE;

private:
    struct Child;
    void run();
    void start(PackEvent event, std::vector<Child>& children);
    void reap(Child& child, int status);
    void overTime(Child& child);
    void failed(const PackEvent& event, const std::string& why);
    void wake();

    cQlog log;
    const Settings settings;
    int wakeFd = -1;  // eventfd: an event queued, or the stop

    mutable std::mutex lock;  // guards what follows, up to the thread
    std::deque<PackEvent> queue;
    bool stopping = false;
    bool dropping = false;        // a drop episode is under way
    uint64_t droppedTotal = 0;
    uint64_t droppedInEpisode = 0;
    uint64_t finishedTotal = 0;

    // Used by the runner's thread only.
    bool failing = false;  // a failure episode is under way (its first failure logged)
    uint64_t failedRuns = 0;

    std::thread thread;
};

// What keeps `path` from serving as the event command ("" when nothing
// does): not an absolute path, missing, not a regular file, not executable.
std::string eventCommandProblem(const std::string& path);
