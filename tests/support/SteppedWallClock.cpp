#include "SteppedWallClock.h"

#include <atomic>
#include <ctime>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

std::atomic<long long> stepSeconds{0};

// The kernel's clock, past the C library (whose entry points this file
// replaces). A 32-bit build has 64-bit time (cmake/armhf.cmake): its call
// for that is clock_gettime64.
int kernelClock(clockid_t id, timespec* ts)
{
#ifdef SYS_clock_gettime64
    return static_cast<int>(::syscall(SYS_clock_gettime64, id, ts));
#else
    return static_cast<int>(::syscall(SYS_clock_gettime, id, ts));
#endif
}

bool isWallClock(clockid_t id)
{
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

}  // namespace

WallClockStep::WallClockStep(std::chrono::seconds by)
{
    stepSeconds = by.count();
}

WallClockStep::~WallClockStep()
{
    stepSeconds = 0;
}

void WallClockStep::to(std::chrono::seconds by)
{
    stepSeconds = by.count();
}

long long realWallClockSeconds()
{
    timespec ts{};
    kernelClock(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec);
}

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept
{
    const int r = kernelClock(id, ts);
    if (r == 0 && isWallClock(id))
        ts->tv_sec += static_cast<time_t>(stepSeconds.load());
    return r;
}

extern "C" int gettimeofday(struct timeval* tv, void* tz) noexcept
{
    (void)tz;
    timespec ts{};
    const int r = clock_gettime(CLOCK_REALTIME, &ts);
    if (r == 0) {  // `tv` is declared never null
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    }
    return r;
}

extern "C" time_t time(time_t* out) noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out)
        *out = ts.tv_sec;
    return ts.tv_sec;
}
