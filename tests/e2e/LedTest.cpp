// The bus LEDs of the real daemon, through its real open/ioctl/write path,
// on the preloaded I/O board simulator.
#include "E2eFixture.h"
#include "Wait.h"

#include <fstream>
#include <sstream>

using namespace std::chrono_literals;

namespace {

struct Record {
    double t;  // seconds (monotonic)
    int red, redOn, green, greenOn;
};

std::vector<Record> readBoardLog(const std::string& path)
{
    std::vector<Record> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        long long mono = 0, real = 0;
        Record r{};
        if (in >> mono >> real >> r.red >> r.redOn >> r.green >> r.greenOn) {
            r.t = static_cast<double>(mono) / 1e9;
            out.push_back(r);
        }
    }
    return out;
}

// Records of the pair whose green LED has number `green`.
std::vector<Record> pair(const std::vector<Record>& all, int green)
{
    std::vector<Record> out;
    for (const Record& r : all)
        if (r.green == green)
            out.push_back(r);
    return out;
}

// Time spans during which the pair was lit in one colour (greenLit: green).
std::vector<std::pair<double, double>> litSpans(const std::vector<Record>& recs, bool greenLit)
{
    std::vector<std::pair<double, double>> spans;
    double since = -1;
    for (const Record& r : recs) {
        bool lit = greenLit ? r.greenOn == 1 : r.redOn == 1;
        if (lit && since < 0)
            since = r.t;
        else if (!lit && since >= 0) {
            spans.push_back({since, r.t});
            since = -1;
        }
    }
    return spans;
}

TEST_F(E2e, BusLedsFlashPerPackAndEndDark)
{
    startBuses(2);
    packsim::PackConfig alpha, beta;
    alpha.address = 1;
    beta.address = 2;
    ASSERT_TRUE(bus(1).addPack(alpha));
    ASSERT_TRUE(bus(2).addPack(beta));
    writeDeviceFile({"Alpha", 1, 0xA1, 1, 0});
    writeDeviceFile({"Beta", 2, 0xB2, 2, 0});
    std::string boardLog = dir.file("board.log");
    daemon.env["LD_PRELOAD"] = libPath("libzelmor-boardsim.so");
    daemon.env["ZELMOR_BOARDSIM_DEV"] = daemon.config["ovd.zolio.dev"];
    daemon.env["ZELMOR_BOARDSIM_LOG"] = boardLog;
    daemon.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(0xA1, 2, 20000ms * kSlowdown), 0) << daemon.process().stderrText();
    ASSERT_GE(waitStatus(0xB2, 2, 20000ms * kSlowdown), 0);
    EXPECT_GE(daemon.waitLog("Found GREEN LED 1", 1000ms, "BUSflasher"), 0);
    EXPECT_GE(daemon.waitLog("Found RED LED 4", 1000ms, "BUSflasher"), 0);

    // Beta falls silent: bus 2 turns red after its first unanswered poll...
    bus(2).setSilent(2, true);
    auto redOnBus2 = [&] {
        auto recs = pair(readBoardLog(boardLog), 3);
        return !recs.empty() && recs.back().redOn == 1;
    };
    ASSERT_TRUE(eventually(redOnBus2, 40000ms * kSlowdown, 50ms));
    // ...and green again once it answers.
    bus(2).setSilent(2, false);
    double back = pair(readBoardLog(boardLog), 3).back().t;
    ASSERT_TRUE(eventually(
        [&] {
            for (const Record& r : pair(readBoardLog(boardLog), 3))
                if (r.t > back && r.greenOn == 1)
                    return true;
            return false;
        },
        40000ms * kSlowdown, 50ms));

    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
    auto all = readBoardLog(boardLog);
    auto bus1 = pair(all, 1);
    auto bus2 = pair(all, 3);
    ASSERT_FALSE(bus1.empty());
    ASSERT_FALSE(bus2.empty());
    // Every pair ends dark; buses 3 and 4 had no devices and were never written.
    for (const auto* recs : {&bus1, &bus2}) {
        EXPECT_EQ(recs->back().redOn, 0);
        EXPECT_EQ(recs->back().greenOn, 0);
    }
    EXPECT_TRUE(pair(all, 5).empty());
    EXPECT_TRUE(pair(all, 7).empty());
    // Each flasher thread ended before the daemon did.
    int done = -1;
    auto log = daemon.log();
    int threadsDone = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].category == "BUSflasher" && log[i].message.size() > 5 &&
            log[i].message.compare(log[i].message.size() - 5, 5, " DONE") == 0)
            ++threadsDone;
        if (log[i].message == "DONE" && log[i].category == "main")
            done = static_cast<int>(i);
    }
    EXPECT_EQ(threadsDone, 2);
    EXPECT_GE(done, 0);

    // Alpha answered throughout: after its first answer bus 1 shows green for
    // about 0.5 s every 2 s, and never red.
    double online = bus1.front().t + 1.5;
    std::vector<std::pair<double, double>> greens;
    for (auto span : litSpans(bus1, true))
        if (span.first > online)
            greens.push_back(span);
    for (auto span : litSpans(bus1, false)) {
        EXPECT_LT(span.first, online) << "red on bus 1 after its pack answered";
    }
    if (!greens.empty())
        greens.pop_back();  // the stop may cut the last flash short
    ASSERT_GE(greens.size(), 4u);
    for (size_t i = 0; i < greens.size(); ++i) {
        // Pauses end no earlier than asked; load and sanitizers only make
        // them later.
        EXPECT_GE(greens[i].second - greens[i].first, 0.45);
        EXPECT_LE(greens[i].second - greens[i].first, 0.5 + 0.2 * kSlowdown);
        if (i > 0) {
            EXPECT_GE(greens[i].first - greens[i - 1].first, 1.95);
            EXPECT_LE(greens[i].first - greens[i - 1].first, 2.0 + 0.3 * kSlowdown);
        }
    }
}

}  // namespace
