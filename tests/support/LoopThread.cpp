/*
 * Runs Application::run on a worker thread and records, under one mutex, the thread's id and
 * whether and when run returned. The constructor blocks until the id is set, so id() is valid once
 * construction ends.
 */
#include "LoopThread.h"

#include "Process.h"

#include "app/Application.h"

LoopThread::LoopThread(Application& a) : app(a)
{
    thread = std::thread([this] {
        {
            std::lock_guard<std::mutex> g(lock);
            tid = currentThreadId();
            started = true;
        }
        changed.notify_all();
        app.run();
        {
            std::lock_guard<std::mutex> g(lock);
            done = true;
            doneAt = Clock::now();
        }
        changed.notify_all();
    });
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [this] { return started; });
}

LoopThread::~LoopThread()
{
    // exit is asked only of a loop still running; join waits for the thread either way.
    if (!returned())
        app.exit();
    thread.join();
}

bool LoopThread::returned() const
{
    std::lock_guard<std::mutex> g(lock);
    return done;
}

bool LoopThread::waitReturned(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, timeout, [this] { return done; });
}

LoopThread::Clock::time_point LoopThread::returnedAt() const
{
    std::lock_guard<std::mutex> g(lock);
    return doneAt;
}
