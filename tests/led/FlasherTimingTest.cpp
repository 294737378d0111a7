// The flashing itself: colours, order and timing of the LED writes of running
// bus threads, and how they stop.
#include "FakeBoard.h"
#include "LogCapture.h"
#include "Slowdown.h"
#include "TestDevices.h"

#include "gateway/cConfig.h"
#include "led/LEDflasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A pause ends no earlier than asked; a busy machine or a sanitizer build
// only makes it later. Durations are checked against a tight lower bound and
// an upper bound that stretches with kSlowdown.
constexpr double kEarly = 0.05;
constexpr double kLate = 0.2 * kSlowdown;
// A stop must beat the shortest flashing pause (half a second).
constexpr double kStopBound = kSlowdown > 1 ? 0.45 : 0.3;

enum class Light { Dark, Red, Green, Both };

Light light(const Record& r)
{
    if (r[1] && r[3])
        return Light::Both;
    return r[3] ? Light::Green : r[1] ? Light::Red : Light::Dark;
}

const char* name(Light l)
{
    switch (l) {
    case Light::Dark: return "dark";
    case Light::Red: return "red";
    case Light::Green: return "green";
    case Light::Both: return "both";
    }
    return "?";
}

// A stretch of time in which the pair showed one light.
struct Segment {
    Light light;
    double seconds;  // up to the next change; -1 for the last one
};

std::vector<Segment> segments(const std::vector<BoardWrite>& writes)
{
    std::vector<Segment> out;
    Clock::time_point since;
    for (const BoardWrite& w : writes) {
        Light l = light(w.record);
        if (!out.empty() && out.back().light == l)
            continue;
        if (!out.empty())
            out.back().seconds = std::chrono::duration<double>(w.at - since).count();
        out.push_back({l, -1});
        since = w.at;
    }
    return out;
}

std::string describe(const std::vector<Segment>& s)
{
    std::string out;
    for (const Segment& x : s) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s %.3f, ", name(x.light), x.seconds);
        out += buf;
    }
    return out;
}

// Checks that `got` starts with the lights and durations of `want` (the last
// segment of `got`, still going on, is not compared).
void expectSegments(const std::vector<Segment>& want, const std::vector<Segment>& got)
{
    SCOPED_TRACE(describe(got));
    ASSERT_GE(got.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(name(want[i].light), std::string(name(got[i].light)));
        EXPECT_GE(got[i].seconds, want[i].seconds - kEarly);
        EXPECT_LE(got[i].seconds, want[i].seconds + kLate);
    }
}

std::vector<Record> records(const std::vector<BoardWrite>& writes)
{
    std::vector<Record> out;
    for (const BoardWrite& w : writes)
        out.push_back(w.record);
    return out;
}

std::string address(const char* format, const BUSflasher& bus)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, static_cast<const void*>(&bus));
    return buf;
}

class Flashing : public ::testing::Test {
protected:
    void SetUp() override
    {
        cConfig::clear();
        board.setLEDs(defaultLEDs());
    }

    // Waits until the board holds `count` writes on `fd`.
    bool waitWrites(int fd, size_t count, milliseconds timeout)
    {
        return board.waitFor(
            [&](const std::vector<BoardWrite>& all) {
                size_t n = 0;
                for (const BoardWrite& w : all)
                    n += w.fd == fd ? 1 : 0;
                return n >= count;
            },
            timeout);
    }

    // Stops `flasher`, checks that it was prompt and that every bus in
    // `flashed` logged START and DONE and ended dark.
    void stopAndCheck(LEDflasher& flasher, const std::vector<int>& flashed, const std::vector<int>& fds)
    {
        Clock::time_point begin = Clock::now();
        flasher.stop();
        double took = std::chrono::duration<double>(Clock::now() - begin).count();
        EXPECT_LT(took, kStopBound) << "stop waits out the flashing pauses";
        for (size_t i = 0; i < flashed.size(); ++i) {
            const BUSflasher& bus = flasher.bus(flashed[i]);
            EXPECT_EQ(1, logs.count(address("%p START", bus), "BUSflasher"));
            EXPECT_EQ(1, logs.count(address("%p DONE", bus), "BUSflasher"));
            std::vector<BoardWrite> w = board.writesTo(fds[i]);
            ASSERT_FALSE(w.empty());
            EXPECT_EQ(Light::Dark, light(w.back().record)) << "bus index " << flashed[i];
        }
        EXPECT_EQ(0, board.openDescriptors());
    }

    FakeBoard board;
    LogCapture logs;
};

TEST_F(Flashing, AnsweringDeviceFlashesGreenHalfASecondEveryTwo)
{
    std::atomic<bool> answering{true};
    LEDflasher flasher;
    flasher.addDevice(flagDevice(answering), "/dev/ttyS1");
    flasher.start();
    for (int bus = 1; bus < 4; ++bus)
        EXPECT_FALSE(flasher.bus(bus).hasThread());
    ASSERT_EQ(1u, board.opens().size());
    int fd = board.opens()[0].fd;

    // Two cycles and the start of the third.
    ASSERT_TRUE(waitWrites(fd, 9, milliseconds(6000 * kSlowdown)));
    std::vector<BoardWrite> w = board.writesTo(fd);
    const Record dark = {2, 0, 1, 0};
    const Record green = {2, 0, 1, 1};
    std::vector<Record> got = records(w);
    got.resize(9);
    EXPECT_EQ((std::vector<Record>{dark, dark, green, dark, dark, dark, green, dark, dark}), got)
        << "per cycle: off, colour, toggle on, toggle off";
    expectSegments({{Light::Dark, 1.0}, {Light::Green, 0.5}, {Light::Dark, 1.5}, {Light::Green, 0.5}},
                   segments(w));

    stopAndCheck(flasher, {0}, {fd});
    for (const BoardWrite& x : board.writes())
        EXPECT_EQ(fd, x.fd) << "a bus without devices never writes";
}

TEST_F(Flashing, EachDeviceOfABusShowsItsOwnLastPoll)
{
    std::atomic<bool> answering{true};
    std::atomic<bool> silent{false};  // as made: no answer yet
    LEDflasher flasher;
    flasher.addDevice(flagDevice(answering), "/dev/ttyS2");
    flasher.addDevice(flagDevice(silent), "/dev/ttyS2");
    flasher.start();
    ASSERT_EQ(1u, board.opens().size());
    int fd = board.opens()[0].fd;

    // One cycle (7 writes) and the start of the next.
    ASSERT_TRUE(waitWrites(fd, 8, milliseconds(5000 * kSlowdown)));
    // The silent device answers now: the next cycle shows it green.
    silent = true;
    ASSERT_TRUE(waitWrites(fd, 15, milliseconds(5000 * kSlowdown)));

    std::vector<BoardWrite> w = board.writesTo(fd);
    for (const BoardWrite& x : w) {
        EXPECT_EQ(4, x.record[0]);
        EXPECT_EQ(3, x.record[2]);
    }
    expectSegments({{Light::Dark, 1.0},
                    {Light::Green, 0.5},
                    {Light::Dark, 0.5},
                    {Light::Red, 0.5},
                    {Light::Dark, 1.5},
                    {Light::Green, 0.5},
                    {Light::Dark, 0.5},
                    {Light::Green, 0.5}},
                   segments(w));

    stopAndCheck(flasher, {1}, {fd});
}

TEST_F(Flashing, StopInTheMiddleOfAFlashLeavesEveryPairDark)
{
    std::atomic<bool> answering{true};
    std::atomic<bool> failing{false};
    LEDflasher flasher;
    flasher.addDevice(flagDevice(answering), "/dev/ttyS1");
    flasher.addDevice(flagDevice(failing), "/dev/ttyS4");
    flasher.start();
    ASSERT_EQ(2u, board.opens().size());
    int fd1 = board.opens()[0].fd;
    int fd4 = board.opens()[1].fd;
    // Both pairs lit (green on bus 1, red on bus 4).
    ASSERT_TRUE(waitWrites(fd1, 3, milliseconds(3000 * kSlowdown)));
    ASSERT_TRUE(waitWrites(fd4, 3, milliseconds(3000 * kSlowdown)));
    EXPECT_EQ(Light::Green, light(board.writesTo(fd1).back().record));
    EXPECT_EQ(Light::Red, light(board.writesTo(fd4).back().record));

    stopAndCheck(flasher, {0, 3}, {fd1, fd4});
    std::vector<std::string> order = logs.messages("BUSflasher");
    auto at = [&](const std::string& m) { return std::find(order.begin(), order.end(), m) - order.begin(); };
    EXPECT_LT(at(address("%p DONE", flasher.bus(3))), at(address("%p DONE", flasher.bus(0))))
        << "bus 4 is stopped first";
}

TEST_F(Flashing, FailedWritesDoNotStopTheFlashing)
{
    std::atomic<bool> answering{true};
    // The first cycle's off, colour and on writes fail (a board that is busy
    // or briefly away): the pair goes on flashing with the next ones.
    board.failWrites(3);
    LEDflasher flasher;
    flasher.addDevice(flagDevice(answering), "/dev/ttyS3");
    flasher.start();
    ASSERT_EQ(1u, board.opens().size());
    int fd = board.opens()[0].fd;

    // The rest of the first cycle (off) and the whole second one.
    ASSERT_TRUE(waitWrites(fd, 5, milliseconds(6000 * kSlowdown)));
    EXPECT_EQ(3, board.failedWrites());
    const Record dark = {6, 0, 5, 0};
    const Record green = {6, 0, 5, 1};
    std::vector<Record> got = records(board.writesTo(fd));
    got.resize(5);
    EXPECT_EQ((std::vector<Record>{dark, dark, dark, green, dark}), got);

    stopAndCheck(flasher, {2}, {fd});
}

// Every bus steps on one half-second grid of the monotonic clock: buses with
// cycles of different lengths write at the same instants, whenever started.
TEST_F(Flashing, BusesStepTogetherOnAHalfSecondGrid)
{
    std::atomic<bool> answering{true};
    std::atomic<bool> failing{false};
    LEDflasher flasher;
    flasher.addDevice(flagDevice(answering), "/dev/ttyS1");
    std::this_thread::sleep_for(milliseconds(170));  // bus 3 made off the grid
    flasher.addDevice(flagDevice(answering), "/dev/ttyS3");
    flasher.addDevice(flagDevice(failing), "/dev/ttyS3");
    flasher.bus(0).startThread();
    std::this_thread::sleep_for(milliseconds(230));
    flasher.bus(2).startThread();
    ASSERT_EQ(2u, board.opens().size());
    int fd1 = board.opens()[0].fd;
    int fd3 = board.opens()[1].fd;
    ASSERT_TRUE(waitWrites(fd1, 8, milliseconds(8000 * kSlowdown)));
    ASSERT_TRUE(waitWrites(fd3, 8, milliseconds(8000 * kSlowdown)));
    const auto grid = milliseconds(500);
    // A write comes late by the scheduling delay, never early.
    const auto margin = milliseconds(static_cast<int>(std::min(kLate, 0.3) * 1000));
    for (const BoardWrite& w : board.writes()) {
        auto offset = w.at.time_since_epoch() % grid;
        EXPECT_LT(offset, margin) << "write on fd " << w.fd << " "
                                   << std::chrono::duration_cast<milliseconds>(offset).count()
                                   << " ms after a grid point";
    }
    stopAndCheck(flasher, {0, 2}, {fd1, fd3});
}

}  // namespace
