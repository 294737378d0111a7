#include "app/Watchdog.h"

#include <memory>

Watchdog::Watchdog(std::function<void()> report, Clock::duration minGap, Now now)
    : report(std::move(report)), minGap(minGap), now(std::move(now)), lastReport(this->now() - minGap)
{
}

int Watchdog::join()
{
    std::lock_guard<std::mutex> hold(lock);
    for (size_t i = 0; i < state.size(); ++i)
        if (state[i] == Slot::FREE) {
            state[i] = Slot::JOINED;
            return static_cast<int>(i);
        }
    state.push_back(Slot::JOINED);
    return static_cast<int>(state.size()) - 1;
}

void Watchdog::leave(int slot)
{
    std::lock_guard<std::mutex> hold(lock);
    if (slot >= 0 && static_cast<size_t>(slot) < state.size())
        state[slot] = Slot::FREE;
}

void Watchdog::progress(int slot)
{
    std::lock_guard<std::mutex> hold(lock);
    if (slot < 0 || static_cast<size_t>(slot) >= state.size() || state[slot] == Slot::FREE)
        return;
    state[slot] = Slot::PROGRESSED;
    for (Slot s : state)
        if (s == Slot::JOINED)
            return;  // a thread taking part has not moved since the last report
    const Clock::time_point at = now();
    if (at - lastReport < minGap)
        return;  // the progress stays counted for a later step
    for (Slot& s : state)
        if (s == Slot::PROGRESSED)
            s = Slot::JOINED;
    lastReport = at;
    ++sent;
    if (report)
        report();
}

uint64_t Watchdog::reports() const
{
    std::lock_guard<std::mutex> hold(lock);
    return sent;
}

namespace {

// Reports at most once a second: a step takes far less than the watchdog's
// interval, and a report per exchange would be a system call per exchange.
const auto kMinGap = std::chrono::seconds(1);

std::mutex processLock;
std::shared_ptr<Watchdog> processWatchdog;
thread_local std::shared_ptr<Watchdog> joinedTo;
thread_local int joinedSlot = -1;

}  // namespace

void watchdogStart(std::function<void()> report)
{
    std::lock_guard<std::mutex> hold(processLock);
    processWatchdog = std::make_shared<Watchdog>(std::move(report), kMinGap);
}

void watchdogStop()
{
    std::lock_guard<std::mutex> hold(processLock);
    processWatchdog.reset();
}

void watchdogJoin()
{
    std::shared_ptr<Watchdog> w;
    {
        std::lock_guard<std::mutex> hold(processLock);
        w = processWatchdog;
    }
    if (!w)
        return;
    joinedSlot = w->join();
    joinedTo = w;
}

void watchdogLeave()
{
    if (joinedTo)
        joinedTo->leave(joinedSlot);
    joinedTo.reset();
    joinedSlot = -1;
}

void watchdogProgress()
{
    if (!joinedTo)
        return;
    std::lock_guard<std::mutex> hold(processLock);
    if (joinedTo == processWatchdog)  // stopped: no report after watchdogStop
        joinedTo->progress(joinedSlot);
}
