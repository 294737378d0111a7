// Application::run() on a thread of its own, for tests that act while the
// loop runs: the thread's id (to see it asleep, Process.h waitAsleep) and
// when run() returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/types.h>

class Application;

class LoopThread {
public:
    using Clock = std::chrono::steady_clock;

    // Calls app.run() on a new thread; returns once its id is known.
    explicit LoopThread(Application& app);
    // Asks a loop still running to end (Application::exit) and waits for the thread.
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    pid_t id() const { return tid; }
    bool returned() const;
    // Waits until run() has returned; whether it did within `timeout`.
    bool waitReturned(std::chrono::milliseconds timeout);
    // When run() returned (meaningful once it has).
    Clock::time_point returnedAt() const;

private:
    Application& app;
    pid_t tid = 0;
    mutable std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool done = false;
    Clock::time_point doneAt;
    std::thread thread;
};
