// The watchdog's rule: one report once every polling thread taking part has
// made progress, at most one per gap.
#include "app/Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(Watchdog, ReportsOnlyWhenEveryThreadTakingPartHasMoved)
{
    int reports = 0;
    Watchdog w([&] { ++reports; }, 0ms);
    const int a = w.join();
    const int b = w.join();
    w.progress(a);
    w.progress(a);
    EXPECT_EQ(reports, 0) << "b has not moved: no report";
    w.progress(b);
    EXPECT_EQ(reports, 1);
    w.progress(b);
    EXPECT_EQ(reports, 1) << "a has not moved since the report";
    w.progress(a);
    EXPECT_EQ(reports, 2);

    // A thread that stops polling no longer holds the reports back; its
    // slot is taken by the next to join, which must move first.
    w.leave(b);
    w.progress(a);
    EXPECT_EQ(reports, 3);
    const int c = w.join();
    EXPECT_EQ(c, b);
    w.progress(a);
    EXPECT_EQ(reports, 3);
    w.progress(c);
    EXPECT_EQ(reports, 4);
    w.progress(-1);
    w.progress(7);
    EXPECT_EQ(reports, 4) << "no slot: no effect";
}

TEST(Watchdog, ProgressWithinTheGapIsKeptForTheNextStep)
{
    // The watchdog's clock, stepped by hand.
    Watchdog::Clock::time_point now{};
    int reports = 0;
    Watchdog w([&] { ++reports; }, 200ms, [&] { return now; });
    const int a = w.join();
    w.progress(a);
    EXPECT_EQ(reports, 1);
    now += 199ms;
    w.progress(a);  // within the gap: counted, not reported
    EXPECT_EQ(reports, 1);
    now += 1ms;
    w.progress(a);
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(w.reports(), 2u);

    // A thread that has not moved since the report holds it back after the
    // gap as well; its next step brings the report at once.
    const int b = w.join();
    now += 1h;
    w.progress(a);
    EXPECT_EQ(reports, 2);
    w.progress(b);
    EXPECT_EQ(reports, 3);
}

TEST(Watchdog, TheProcessWatchdogReportsOnlyForJoinedThreadsWhileStarted)
{
    int reports = 0;
    watchdogProgress();  // not started: nothing
    watchdogStart([&] { ++reports; });
    watchdogProgress();  // this thread has not joined
    EXPECT_EQ(reports, 0);
    watchdogJoin();
    watchdogProgress();
    EXPECT_EQ(reports, 1);
    watchdogStop();
    watchdogProgress();
    EXPECT_EQ(reports, 1) << "stopped: no report";
    watchdogLeave();
}

}  // namespace
