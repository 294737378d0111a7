/*
 * Moves SIGINT, SIGTERM and SIGHUP onto one thread that waits for them with sigwait and calls
 * plain function pointers there. install() records the handlers, installs a do-nothing handler,
 * blocks the signals and starts the thread. stop(), also run by the destructor, wakes that thread
 * and joins it.
 */
#include "app/StopSignals.h"

#include "util/ThreadName.h"

#include <cerrno>
#include <csignal>

namespace {

void ignoreAsync(int) {}

sigset_t stopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

StopSignals::~StopSignals()
{
    stop();
}

int StopSignals::install(Handler h, Handler hangup)
{
    handler = h;
    hangupHandler = hangup;
    // A handler is installed as well (empty mask, no flags), so a signal that
    // would ever reach an unblocked thread does nothing unsafe there.
    struct sigaction sa = {};
    sa.sa_handler = ignoreAsync;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0 ||
        sigaction(SIGHUP, &sa, nullptr) != 0)
        return -1;
    sigset_t set = stopSet();
    // pthread functions return their error instead of setting errno, so it is copied into errno
    // for the caller.
    int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    rc = pthread_create(&thread, nullptr, waitLoop, this);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    // `started` stays false after a failed install, so stop() and the destructor never join a
    // thread that was not created.
    started = true;
    return 0;
}

void* StopSignals::waitLoop(void* arg)
{
    auto* self = static_cast<StopSignals*>(arg);
    setThreadName("stop-signals");
    sigset_t set = stopSet();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        // stop() sets `stopping` before sending SIGTERM, so that signal ends the loop instead of
        // calling the stop handler.
        if (self->stopping.load())
            return nullptr;
        if (sig == SIGHUP) {
            if (self->hangupHandler)
                self->hangupHandler(sig);
            // Without a hangup handler, SIGHUP is received and dropped.
            continue;
        }
        self->handler(sig);
    }
}

void StopSignals::stop()
{
    if (!started)
        return;
    // Cleared first, so a second call, such as from the destructor after an explicit stop(),
    // returns at once.
    started = false;
    stopping = true;
    pthread_kill(thread, SIGTERM);  // wakes sigwait; the thread sees `stopping`
    pthread_join(thread, nullptr);
}
