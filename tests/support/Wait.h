// Waits in tests that end on what happens, not after a fixed sleep: a time
// limit on the monotonic clock, and a condition polled until it holds.
#pragma once

#include <chrono>
#include <functional>

// A time limit that runs from the moment it is made.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout);

    bool passed() const;
    // Whole milliseconds left (0 once passed), for calls that take a timeout.
    std::chrono::milliseconds left() const;
    std::chrono::steady_clock::time_point at() const { return end; }

private:
    std::chrono::steady_clock::time_point end;
};

// Polls `pred` every `every` until it holds or `timeout` passes (for states
// that give no event to wait on, such as a log line, a file or a connection
// flag); whether it held. `pred` runs at least once.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5));
