// The metrics file as fleet tools read it: the daemon on simulated buses
// writes it, promtool finds it clean, and node-exporter's textfile collector
// serves it over HTTP, where a pack's SOC and a growing counter are found.
// Without the key nothing of it exists.
#include "E2eFixture.h"
#include "Net.h"
#include "Wait.h"

#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>

using namespace std::chrono_literals;

namespace {

const uint32_t kAlpha = 0x000000A1;
const uint32_t kBravo = 0x000000B2;

// The path of `program` found on PATH, or "".
std::string onPath(const std::string& program)
{
    std::string path;
    if (FILE* p = popen(("command -v " + program + " 2>/dev/null").c_str(), "r")) {
        char line[4096];
        if (std::fgets(line, sizeof line, p))
            path = line;
        pclose(p);
    }
    while (!path.empty() && path.back() == '\n')
        path.pop_back();
    return path;
}

// The value of the sample of `name` whose labels contain `labels`, or "".
std::string sampleValue(const std::string& text, const std::string& name, const std::string& labels)
{
    for (const std::string& l : linesOf(text))
        if (l.compare(0, name.size() + 1, name + "{") == 0 && l.find(labels) != std::string::npos)
            return l.substr(l.rfind(' ') + 1);
    return "";
}

bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

bool hasThread(pid_t pid, const std::string& name)
{
    for (const auto& t : threadsOf(pid))
        if (t.second == name)
            return true;
    return false;
}

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

TEST_F(E2e, TheMetricsFileIsCleanForPromtoolAndServedByNodeExporter)
{
    startBuses(2);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    ASSERT_TRUE(bus(2).addPack(pack(2)));
    writeDeviceFile({"Alpha", 1, kAlpha, 1, 0});
    writeDeviceFile({"Bravo \"2\"", 2, kBravo, 2, 0});
    // Its directory is made when missing, as the status file's is.
    const std::string textfiles = dir.file("textfile");
    const std::string metrics = textfiles + "/zelmord.prom";
    daemon.config["zelmord.metrics.file"] = metrics;
    // The simulated packs' cells are 9 mV apart.
    daemon.config["zelmord.cell.spread.warn.mv"] = "5";
    // Both buses' pollers report, each from its own thread.
    daemon.config["zelmord.bus.parallel"] = "1";
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(kAlpha, 2, 20000ms * kSlowdown), 0);
    ASSERT_GE(waitStatus(kBravo, 2, 20000ms * kSlowdown), 0);

    const std::string alpha = "label=\"Alpha\",serial=\"0x000000A1\",bus=\"/dev/ttyS1\",address=\"1\"";
    const std::string bravo = "label=\"Bravo \\\"2\\\"\",serial=\"0x000000B2\"";
    ASSERT_TRUE(eventually(
        [&] {
            const std::string text = readText(metrics);
            return !sampleValue(text, "zelmord_pack_soc_percent", alpha).empty() &&
                   !sampleValue(text, "zelmord_pack_soc_percent", bravo).empty();
        },
        10000ms * kSlowdown))
        << readText(metrics);
    const std::string text = readText(metrics);
    EXPECT_EQ(sampleValue(text, "zelmord_pack_online", alpha), "1") << text;
    EXPECT_EQ(sampleValue(text, "zelmord_pack_cell_spread_volts", alpha), "0.009") << text;
    EXPECT_EQ(sampleValue(text, "zelmord_pack_cells", alpha), "16") << text;
    EXPECT_TRUE(hasThread(daemon.process().pid(), "metrics-writer"));
    EXPECT_GE(daemon.waitLogContaining("Battery Alpha: cell spread 9 mV is above 5 mV (cells from ", 5000ms * kSlowdown),
              0);
    // Only the file and its lock: the temporaries are renamed away.
    EXPECT_EQ(filesIn(textfiles).size(), 2u);

    // The spread in zelmorctl's views: -v beside SOC and SOH, and --json.
    // The status file is written on its own thread: it may still show a pack
    // as it was before its first answer (exit status 1) for a moment.
    std::string verbose;
    EXPECT_TRUE(eventually(
        [&] {
            Process ctl;
            if (!ctl.start({binPath("zelmorctl"), "status", "-v", "--config", daemon.configPath()}))
                return false;
            const int status = ctl.wait(30000ms * kSlowdown);
            verbose.clear();
            for (const std::string& l : ctl.stdoutLines())
                verbose += l + "\n";
            return status == 0;
        },
        10000ms * kSlowdown, 100ms))
        << verbose;
    EXPECT_TRUE(std::regex_search(verbose, std::regex("\n  Alpha \\(/dev/ttyS1, address 1\\): SOC [0-9]+%, SOH 96.5%, "
                                                      "spread 9 mV, 3\\.[0-9]{3} to 3\\.[0-9]{3} V \\(16 cells\\)\n")))
        << verbose;
    EXPECT_NE(readText(daemon.statusPath()).find("\"cellSpread\": 0.009"), std::string::npos);

    if (onPath("promtool").empty())
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/setup.sh installs it)";
    const std::string report = dir.file("promtool.txt");
    EXPECT_EQ(0, std::system(("promtool check metrics <'" + metrics + "' >'" + report + "' 2>&1").c_str()))
        << readText(report);
    EXPECT_EQ(readText(report), "");

    const std::string nodeExporter = onPath("prometheus-node-exporter");
    if (nodeExporter.empty())
        GTEST_SKIP() << "prometheus-node-exporter is not installed (scripts/setup.sh installs it)";
    const int port = freeTcpPort();
    ASSERT_GT(port, 0);
    Process exporter;
    ASSERT_TRUE(exporter.start({nodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                "--collector.disable-defaults", "--collector.textfile",
                                "--collector.textfile.directory=" + textfiles}));
    std::string scraped;
    auto scrape = [&] { return httpGet(port, "/metrics", &scraped, 2000ms * kSlowdown) == 200; };
    ASSERT_TRUE(eventually(scrape, 10000ms * kSlowdown, 50ms)) << exporter.stderrText();
    EXPECT_NE(scraped.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << scraped;
    const std::string soc = sampleValue(scraped, "zelmord_pack_soc_percent", "label=\"Alpha\"");
    EXPECT_FALSE(soc.empty()) << scraped;
    EXPECT_GE(std::atof(soc.c_str()), 30.0);  // the simulated pack's range
    EXPECT_LE(std::atof(soc.c_str()), 90.0);
    EXPECT_FALSE(sampleValue(scraped, "zelmord_pack_soc_percent", bravo).empty()) << scraped;

    // A counter grows between scrapes: the packs are polled every 30 ticks.
    const long long polls = std::atoll(sampleValue(scraped, "zelmord_pack_polls_total", "label=\"Alpha\"").c_str());
    EXPECT_GT(polls, 0) << scraped;
    EXPECT_TRUE(eventually(
        [&] {
            return scrape() &&
                   std::atoll(sampleValue(scraped, "zelmord_pack_polls_total", "label=\"Alpha\"").c_str()) > polls;
        },
        10000ms * kSlowdown, 100ms))
        << scraped;
    exporter.signal(SIGTERM);
    EXPECT_GE(exporter.wait(10000ms), 0);
    EXPECT_EQ(daemon.stop(30000ms), 0);
}

TEST_F(E2e, WithoutTheMetricsKeyThereIsNoMetricsThreadNorFile)
{
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    writeDeviceFile({"Alpha", 1, kAlpha, 1, 0});
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(kAlpha, 2, 20000ms * kSlowdown), 0);
    ASSERT_TRUE(eventually([&] { return hasThread(daemon.process().pid(), "status-writer"); }, 5000ms * kSlowdown));
    EXPECT_FALSE(hasThread(daemon.process().pid(), "metrics-writer"));
    for (const std::string& name : filesIn(dir.path()))
        EXPECT_EQ(name.find(".prom"), std::string::npos) << name;
    // No spread warning without its key.
    EXPECT_EQ(daemon.waitLogContaining("cell spread", 0ms), -1);
}

// The metrics file does not need the status file: with the status file off
// it is written all the same, and a pack that never answered is in it with
// no measurement.
TEST_F(E2e, TheMetricsFileIsWrittenWithTheStatusFileOff)
{
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    writeDeviceFile({"Alpha", 1, kAlpha, 1, 0});
    writeDeviceFile({"Silent", 1, kBravo, 9, 0});  // no pack at address 9
    daemon.config["zelmord.status.file"] = "";
    daemon.config["zelmord.metrics.file"] = dir.file("zelmord.prom");
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(kAlpha, 2, 20000ms * kSlowdown), 0);
    const std::string silent = "label=\"Silent\"";
    std::string text;
    ASSERT_TRUE(eventually(
        [&] {
            text = readText(dir.file("zelmord.prom"));
            return !sampleValue(text, "zelmord_pack_soc_percent", "label=\"Alpha\"").empty() &&
                   std::atoll(sampleValue(text, "zelmord_pack_polls_total", silent).c_str()) > 0;
        },
        30000ms * kSlowdown))
        << text;
    EXPECT_EQ(sampleValue(text, "zelmord_pack_online", silent), "0");
    EXPECT_EQ(sampleValue(text, "zelmord_pack_soc_percent", silent), "");
    EXPECT_EQ(sampleValue(text, "zelmord_pack_last_answer_age_seconds", silent), "");
    EXPECT_FALSE(hasThread(daemon.process().pid(), "status-writer"));
    EXPECT_FALSE(exists(daemon.statusPath()));
}

}  // namespace
