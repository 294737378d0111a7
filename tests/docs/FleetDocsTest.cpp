// docs/fleet.md as an integrator uses it: every metric name it gives is one
// the daemon writes, its Prometheus configuration and alert rules pass
// promtool, and the rules fire on the series they are meant for.
#include "TempDir.h"

#include "status/MetricsText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

namespace {

namespace fs = std::filesystem;

// Each call reads the page afresh, so SetUp reads it twice, once for each block.
std::string page()
{
    return readText(fs::path(ZELMOR_SOURCE_DIR) / "docs" / "fleet.md");
}

// The fenced ```yaml block of the page that contains `part`.
std::string yamlBlock(const std::string& text, const std::string& part)
{
    // Only fences opened exactly as "```yaml" and a newline are seen; the first block containing
    // `part` wins, so the key passed should appear in one block only.
    for (size_t at = text.find("```yaml\n"); at != std::string::npos; at = text.find("```yaml\n", at + 1)) {
        // Eight is the length of "```yaml\n", so the block starts on the line after the fence.
        const size_t begin = at + 8;
        const size_t end = text.find("```", begin);
        const std::string block = text.substr(begin, end - begin);
        if (block.find(part) != std::string::npos)
            return block;
    }
    // With no matching block the empty text is written to the file, and the promtool checks on it
    // then fail.
    return "";
}

// The metrics of a document in which every value is known.
std::set<std::string> writtenMetrics()
{
    // Every field is filled so that the output includes the metrics tied to these values.
    StatusDocument doc;
    BatteryStatus b;
    b.label = "A";
    b.bus = "/dev/ttyS1";
    b.online = true;
    b.lastAnswer = 1700000000;
    b.telemetry.soc = b.telemetry.soh = b.telemetry.packVoltage = b.telemetry.capacity = b.telemetry.cycles = 1;
    b.telemetry.temperatures = {20};
    b.telemetry.cells = {3.3f};
    b.telemetry.latestCells = 1;
    doc.batteries = {b};
    std::set<std::string> names;
    // Only the "# TYPE" lines are read, so each metric family counts once whatever its labels or
    // samples.
    static const std::regex type("# TYPE ([a-z_]+) .*");
    for (const std::string& l : linesOf(formatMetrics(doc))) {
        std::smatch m;
        if (std::regex_match(l, m, type))
            names.insert(m[1]);
    }
    return names;
}

TEST(FleetDocs, EveryMetricNamedIsOneTheDaemonWrites)
{
    const std::set<std::string> written = writtenMetrics();
    // The lower bounds on both sets keep the check from passing when formatting or quoting yields
    // almost nothing.
    ASSERT_GT(written.size(), 30u);
    const std::string text = page();
    // The match has to end on a letter, so a trailing underscore or punctuation after a name is
    // not taken in.
    static const std::regex name("zelmord_[a-z_]*[a-z]");
    std::set<std::string> named;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it)
        named.insert(it->str());
    EXPECT_GT(named.size(), 15u);
    for (const std::string& n : named)
        EXPECT_TRUE(written.count(n)) << n << " is named in docs/fleet.md but not written by the daemon";
}

class FleetRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A missing promtool makes `command -v` return nonzero, and the fixture skips rather than
        // fails.
        if (std::system("command -v promtool >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/setup.sh installs it)";
        // promtool check config also checks the rule files the configuration lists, so both files
        // go in the same directory.
        config = dir.write("prometheus.yml", yamlBlock(page(), "scrape_configs:"));
        rules = dir.write("zelmord-rules.yml", yamlBlock(page(), "groups:"));
    }
    // promtool with `args`, in the directory: its exit status; its output in `out`.
    int promtool(const std::string& args, std::string* out)
    {
        const std::string log = dir.file("promtool.txt");
        // The cd lets relative file names resolve in the temporary directory; stdout and stderr
        // both land in the log read into `out`.
        const int status = std::system(("cd '" + dir.path() + "' && promtool " + args + " >'" + log + "' 2>&1").c_str());
        *out = readText(log);
        return status;
    }
    TempDir dir;
    std::string config, rules;
};

TEST_F(FleetRules, TheConfigurationAndTheRulesPassPromtool)
{
    std::string out;
    EXPECT_EQ(promtool("check rules zelmord-rules.yml", &out), 0) << out;
    // The count pins the rule file to four rules, the four alerts tested below.
    EXPECT_NE(out.find("SUCCESS: 4 rules found"), std::string::npos) << out;
    // The configuration with its rule file.
    EXPECT_EQ(promtool("check config prometheus.yml", &out), 0) << out;
}

// Each rule fires on the series it is meant for, after its wait, and not on
// a healthy pack.
TEST_F(FleetRules, EachRuleFiresWhenItShould)
{
    // Alpha is the failing pack and Bravo the healthy one; promtool compares exp_alerts exactly,
    // so any alert on Bravo fails the test.
    const std::string pack = R"(label="Alpha",serial="0x000000A1",bus="/dev/ttyS1",address="1",instance="gw17:9100")";
    const std::string healthy = R"(label="Bravo",serial="0x000000B2",bus="/dev/ttyS1",address="2",instance="gw17:9100")";
    // With a 30s interval, '1 1 0x20' reads as 1 at 0s and 30s, then 0 from 1m on. At 4m it has
    // been offline for 3m, so no alert; at 7m it has been offline for 6m, past the five minutes.
    // The mtime series stops changing at 1m. The regex_replace turns label="Alpha" into label:
    // "Alpha" for YAML maps.
    const std::string tests = R"(rule_files:
  - zelmord-rules.yml
evaluation_interval: 30s
tests:
  - interval: 30s
    input_series:
      - series: 'zelmord_pack_online{)" + pack + R"(}'
        values: '1 1 0x20'
      - series: 'zelmord_pack_online{)" + healthy + R"(}'
        values: '1x22'
      - series: 'zelmord_pack_soc_percent{)" + pack + R"(}'
        values: '25 22 19x20'
      - series: 'zelmord_pack_soc_percent{)" + healthy + R"(}'
        values: '80x22'
      - series: 'zelmord_pack_cell_spread_volts{)" + pack + R"(}'
        values: '0.02 0.12x40'
      - series: 'zelmord_pack_cell_spread_volts{)" + healthy + R"(}'
        values: '0.1x40'
      - series: 'node_textfile_mtime_seconds{file="/var/lib/prometheus/node-exporter/zelmord.prom",instance="gw17:9100"}'
        values: '0 30 60 60x40'
    alert_rule_test:
      - eval_time: 4m
        alertname: BatteryPackOffline
        exp_alerts: []
      - eval_time: 7m
        alertname: BatteryPackOffline
        exp_alerts:
          - exp_labels: {severity: critical, )" + std::regex_replace(pack, std::regex("=\""), ": \"") + R"(}
            exp_annotations:
              summary: "Pack Alpha (0x000000A1) on gw17:9100 is offline"
              description: "No answer on /dev/ttyS1 at address 1 for 5 minutes and more."
      - eval_time: 7m
        alertname: BatteryPackLowCharge
        exp_alerts:
          - exp_labels: {severity: warning, )" + std::regex_replace(pack, std::regex("=\""), ": \"") + R"(}
            exp_annotations:
              summary: "Pack Alpha on gw17:9100 is at 19 % charge"
      - eval_time: 10m
        alertname: BatteryPackCellSpread
        exp_alerts: []
      - eval_time: 17m
        alertname: BatteryPackCellSpread
        exp_alerts:
          - exp_labels: {severity: warning, )" + std::regex_replace(pack, std::regex("=\""), ": \"") + R"(}
            exp_annotations:
              summary: "Pack Alpha on gw17:9100: cells 0.12 V apart"
              description: "A spread that stays high after a full charge points at a failing cell."
      - eval_time: 6m
        alertname: ZelmordMetricsNotUpdated
        exp_alerts: []
      - eval_time: 9m
        alertname: ZelmordMetricsNotUpdated
        exp_alerts:
          - exp_labels: {severity: critical, file: "/var/lib/prometheus/node-exporter/zelmord.prom", instance: "gw17:9100"}
            exp_annotations:
              summary: "zelmord on gw17:9100 has not rewritten its metrics file for 5 minutes"
)";
    // The test file names the rule file relatively, so it must sit in the same directory.
    dir.write("zelmord-rules.test.yml", tests);
    std::string out;
    // promtool test rules exits nonzero when any expected alert differs, and its output is shown
    // on failure.
    EXPECT_EQ(promtool("test rules zelmord-rules.test.yml", &out), 0) << out;
}

}  // namespace
