// One daemon per status file: a second daemon on the same configuration
// (which serves nothing, the buses being the first's) leaves the status file
// to the daemon that serves them, and says why.
#include "E2eFixture.h"
#include "Wait.h"

#include "status/StatusDocument.h"
#include "status/StatusWriter.h"

#include <fstream>
#include <sstream>

using namespace std::chrono_literals;

namespace {

const uint32_t kServed = 0x00E5E5E5;

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// `zelmorctl status` on the daemon's configuration: its exit status.
int ctlStatus(Daemon& d, std::string* output)
{
    Process ctl;
    if (!ctl.start({binPath("zelmorctl"), "status", "--config", d.configPath()}))
        return -1;
    const int status = ctl.wait(30000ms * kSlowdown);
    *output = ctl.stderrText();
    for (const std::string& l : ctl.stdoutLines())
        *output += l + "\n";
    return status;
}

TEST_F(E2e, ASecondDaemonLeavesTheStatusFileToTheFirst)
{
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    writeDeviceFile({"Served", 1, kServed, 1, 0});
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(kServed, 2, 20000ms * kSlowdown), 0) << daemon.process().stderrText();
    const std::string pid = std::to_string(daemon.process().pid());
    EXPECT_EQ(readFile(StatusWriter::lockPath(daemon.statusPath())), pid + "\n");
    std::string output;
    ASSERT_TRUE(eventually([&] { return ctlStatus(daemon, &output) == 0; }, 10000ms * kSlowdown)) << output;

    Daemon second(dir);
    second.config = daemon.config;
    ASSERT_TRUE(second.start());
    EXPECT_GE(second.waitLog("Status file " + daemon.statusPath() + " is kept by another zelmord (pid " + pid +
                                 "); this one writes none",
                             10000ms * kSlowdown, "StatusFile"),
              0)
        << second.process().stderrText();
    ASSERT_GE(second.waitLog("Running the application...", 10000ms * kSlowdown), 0);
    EXPECT_EQ(second.stop(30000ms * kSlowdown), 0);

    // The file is still the first daemon's, and its reader finds it fresh.
    StatusDocument doc;
    std::string why;
    const std::string text = readFile(daemon.statusPath());
    ASSERT_TRUE(parseStatus(text.data(), text.size(), &doc, &why)) << why;
    EXPECT_EQ(doc.pid, daemon.process().pid());
    ASSERT_EQ(doc.batteries.size(), 1u);
    EXPECT_EQ(ctlStatus(daemon, &output), 0) << output;
    EXPECT_EQ(output.find("stale"), std::string::npos) << output;
}

}  // namespace
