// The daemon's start-up, banner and stop, run as the real binary.
#include "Daemon.h"
#include "Net.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

TEST(Lifecycle, UnloadableConfigurationExitsWithOneAndPrintsNothing)
{
    TempDir dir;
    Process p;
    // The file is never written in the temporary directory, so loading fails before any logging
    // starts.
    ASSERT_TRUE(p.start({binPath("zelmord"), dir.file("missing.conf")}));
    EXPECT_EQ(p.wait(5000ms), 1);
    EXPECT_TRUE(p.stdoutLines().empty());
    EXPECT_TRUE(p.stderrLines().empty());

    // Without an argument ./zelmord.conf is read: absent here too.
    Process q;
    // The third argument is the working directory, and this empty directory holds no zelmord.conf.
    ASSERT_TRUE(q.start({binPath("zelmord")}, {}, dir.path()));
    EXPECT_EQ(q.wait(5000ms), 1);
    EXPECT_TRUE(q.stderrLines().empty());
}

TEST(Lifecycle, ReadsZelmordConfFromWorkingDirectoryAndUsesFirstArgument)
{
    TempDir dir;
    Daemon d(dir);
    // A free port for the south listener keeps this daemon from colliding with other listeners on
    // the host.
    d.config["opxd.south.port"] = std::to_string(freeTcpPort());
    ASSERT_TRUE(d.start());  // writes <dir>/zelmord.conf
    ASSERT_GE(d.waitLog("Running the application...", 5000ms), 0) << d.process().stderrText();
    EXPECT_EQ(d.stop(5000ms), 0);

    // No argument: ./zelmord.conf. Several arguments: the first counts.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{binPath("zelmord")},
          std::vector<std::string>{binPath("zelmord"), "zelmord.conf", "ignored", "also"}}) {
        Process p;
        // The working directory is dir, so both the implicit ./zelmord.conf and the relative
        // "zelmord.conf" argument find the file written by d.start().
        ASSERT_TRUE(p.start(args, {}, dir.path()));
        EXPECT_GE(p.waitStderr(
                      [](const std::string& l) { return l.find("Running the application...") != std::string::npos; },
                      5000ms),
                  0);
        // SIGINT must end the daemon with status 0, just as SIGTERM does in the banner test.
        p.signal(SIGINT);
        EXPECT_EQ(p.wait(5000ms), 0);
    }
}

TEST(Lifecycle, BannerThenStopOnSigterm)
{
    TempDir dir;
    Daemon d(dir);
    d.config["opxd.south.port"] = std::to_string(freeTcpPort());
    d.config["zelmord.tick.ms"] = "1000";  // the daemon's own tick
    ASSERT_TRUE(d.start());
    ASSERT_GE(d.waitLog("Running the application...", 5000ms), 0) << d.process().stderrText();

    std::vector<LogEntry> banner;
    for (const LogEntry& e : d.log())
        if (e.category == "main")
            banner.push_back(e);
    // Four banner lines, then the empty fifth entry checked below.
    ASSERT_GE(banner.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(banner[i].priority, "INFO");
        EXPECT_EQ(banner[i].message.size(), 51u) << banner[i].message;
    }
    EXPECT_EQ(banner[0].message, std::string(51, '#'));
    EXPECT_EQ(banner[1].message, "#      Started Zelmor Device Daemon               #");
    // The build line has fixed columns: 14 characters of prefix, an 11-character value in 14–24, "
    // - " in 25–27, an 8-character value in 28–35, and padding from 36 to the closing '#' at 50.
    EXPECT_EQ(banner[2].message.substr(0, 14), "#      Build: ");
    EXPECT_EQ(banner[2].message.substr(25, 3), " - ");
    EXPECT_EQ(banner[2].message.substr(36), "              #");
    EXPECT_EQ(banner[3].message, banner[0].message);
    EXPECT_EQ(banner[4].message, "");

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(d.stop(5000ms), 0);
    // Even with a 1000 ms tick, the stop must take under 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);

    std::vector<std::string> order;
    for (const LogEntry& e : d.log())
        if (e.message == "Stop listening" || e.message == "Exiting the application..." ||
            e.message == "DONE")
            order.push_back(e.message);
    // Each message must appear exactly once and in this order, because a duplicate or a swap
    // breaks the equality.
    EXPECT_EQ(order, (std::vector<std::string>{"Stop listening", "Exiting the application...", "DONE"}));
}

}  // namespace
