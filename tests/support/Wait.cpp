/*
 * Deadline fixes an end on the steady clock when made; eventually polls a predicate against one
 * until it holds or the end passes. Wall-clock steps do not move these limits.
 */
#include "Wait.h"

#include <algorithm>
#include <thread>

Deadline::Deadline(std::chrono::milliseconds timeout) : end(std::chrono::steady_clock::now() + timeout) {}

bool Deadline::passed() const
{
    return std::chrono::steady_clock::now() >= end;
}

std::chrono::milliseconds Deadline::left() const
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Clamped so a passed deadline never gives a negative timeout.
    return std::max(left, std::chrono::milliseconds(0));
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every)
{
    Deadline deadline(timeout);
    // pred is checked before the deadline, so a condition that comes true during the last sleep is
    // still seen.
    while (!pred()) {
        if (deadline.passed())
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}
