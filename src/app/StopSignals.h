// Stop signals (SIGINT, SIGTERM) and SIGHUP handled where logging is safe.
//
// install() blocks the three signals in the calling thread, before any other
// thread exists (threads inherit the mask), and starts one thread that waits
// for them with sigwait and calls the given handler on its own, ordinary
// context: `handler` for SIGINT and SIGTERM, `hangup` (when given) for SIGHUP,
// which is otherwise ignored. stop() ends that thread.
#pragma once

#include <atomic>
#include <pthread.h>

class StopSignals {
public:
    typedef void (*Handler)(int signal);

    StopSignals() = default;
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Returns 0, or -1 with errno set when the signals cannot be taken over.
    int install(Handler handler, Handler hangup = nullptr);
    void stop();

private:
    static void* waitLoop(void* self);

    Handler handler = nullptr;
    Handler hangupHandler = nullptr;
    pthread_t thread{};
    bool started = false;
    std::atomic<bool> stopping{false};
};
