// A wall clock that a test steps (an NTP step on a gateway without a
// real-time clock). A test program that uses WallClockStep gets this file's
// time(), gettimeofday() and clock_gettime() in place of the C library's:
// every reading of the wall clock in the program, the daemon's code and the
// C++ library's system_clock among them, is off by the step; the monotonic
// clock is not. Without a step they read the real clock.
#pragma once

#include <chrono>

// Steps the wall clock by `by` from the real one for the life of the object.
class WallClockStep {
public:
    explicit WallClockStep(std::chrono::seconds by);
    ~WallClockStep();
    // Steps it again: now `by` from the real one.
    void to(std::chrono::seconds by);
    WallClockStep(const WallClockStep&) = delete;
    WallClockStep& operator=(const WallClockStep&) = delete;
};

// The real wall clock, in whole seconds since the epoch.
long long realWallClockSeconds();
