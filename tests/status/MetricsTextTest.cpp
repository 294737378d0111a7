// The metrics file's text: what a pack that answered and one that never did
// export, label escaping, and the format's rules (one HELP and TYPE per
// metric before its samples, counters ending in _total), checked with
// promtool when it is installed.
#include "TempDir.h"

#include "battery/AlarmInputs.h"
#include "status/MetricsText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>

namespace {

// The labels of answered(), in the order the formatter writes them; serial 0xA1 is written as
// eight hex digits.
const char* const kPackLabels = R"(label="Alpha",serial="0x000000A1",bus="/dev/ttyS1",address="1")";

// A pack that answered, with values chosen so every expected sample below can be worked out by
// hand.
BatteryStatus answered()
{
    BatteryStatus b;
    b.label = "Alpha";
    b.serial = 0xA1;
    b.bus = "/dev/ttyS1";
    b.address = 1;
    b.online = true;
    // 12 seconds before the document's update time: the timestamp sample is 1699999988 and the age
    // sample 12.
    b.lastAnswer = 1700000000 - 12;
    b.polls = 40;
    b.answeredPolls = 38;
    b.wire.answers = 41;
    b.wire.badChecksum = 2;
    TelemetryValues& t = b.telemetry;
    t.soc = 64.5f;
    t.soh = 96.5f;
    t.packVoltage = 53.77f;
    t.current = -2.25f;
    t.capacity = 64.07f;
    t.cycles = 120;
    t.temperatures = {27, -1};
    // 16 cells once, 3 in the latest answer: only those count.
    t.cells = {3.301f, 3.345f, 3.320f, 2.0f, 4.0f};
    // Only the first three cells count: lowest 3.301, highest 3.345, spread 3.345 − 3.301 = 0.044;
    // the stale 2.0 and 4.0 are ignored.
    t.latestCells = 3;
    // Two alarm bits set; the rows below expect exactly the Charging and Antitheft alarms on.
    t.alarmWord = (1u << 24) | (1u << ANTI_THEFT_BIT);
    return b;
}

// Not online and no telemetry: five polls with none answered, and 15 unanswered attempts on the
// wire.
BatteryStatus neverAnswered()
{
    BatteryStatus b;
    b.label = "Bravo";
    b.serial = 0xB2;
    b.bus = "/dev/ttyS2";
    b.address = 2;
    b.polls = 5;
    b.wire.unanswered = 15;
    return b;
}

// Fixed start and update times and hub state, so the hub and time samples are exact: the rows
// expect connected 1, 3 queued and 7 dropped.
StatusDocument document(std::vector<BatteryStatus> batteries)
{
    StatusDocument doc;
    doc.version = "1.2.3";
    doc.started = 1699990000;
    doc.updated = 1700000000;
    doc.hub = {true, 3, 7};
    doc.batteries = std::move(batteries);
    return doc;
}

// The value of each sample line, by its name and labels as written.
std::map<std::string, std::string> samples(const std::string& text)
{
    // Keyed by everything before the last space, so a label value with spaces stays inside the
    // key.
    std::map<std::string, std::string> out;
    for (const std::string& l : linesOf(text))
        if (!l.empty() && l[0] != '#')
            out[l.substr(0, l.rfind(' '))] = l.substr(l.rfind(' ') + 1);
    return out;
}

std::string at(const std::map<std::string, std::string>& s, const std::string& key)
{
    // (none) marks an absent sample, so a missing one fails the comparison readably.
    auto it = s.find(key);
    return it == s.end() ? "(none)" : it->second;
}

TEST(MetricsText, APackThatAnsweredInBaseUnits)
{
    const auto s = samples(formatMetrics(document({answered()})));
    const std::string pack = kPackLabels;
    // Worked values: capacity 64.07 × 3600 = 230652 coulombs; failed polls 40 − 38 = 2; the bus
    // totals repeat the only pack on /dev/ttyS1; noise bytes stay at 0, never set.
    struct Row {
        std::string sample, value;
    } rows[] = {
        {"zelmord_pack_online{" + pack + "}", "1"},
        {"zelmord_pack_soc_percent{" + pack + "}", "64.5"},
        {"zelmord_pack_soh_percent{" + pack + "}", "96.5"},
        {"zelmord_pack_voltage_volts{" + pack + "}", "53.77"},
        {"zelmord_pack_current_amperes{" + pack + "}", "-2.25"},
        {"zelmord_pack_remaining_capacity_coulombs{" + pack + "}", "230652"},
        {"zelmord_pack_cycles{" + pack + "}", "120"},
        {"zelmord_pack_temperature_celsius{" + pack + ",sensor=\"0\"}", "27"},
        {"zelmord_pack_temperature_celsius{" + pack + ",sensor=\"1\"}", "-1"},
        {"zelmord_pack_cells{" + pack + "}", "3"},
        {"zelmord_pack_cell_lowest_volts{" + pack + "}", "3.301"},
        {"zelmord_pack_cell_highest_volts{" + pack + "}", "3.345"},
        {"zelmord_pack_cell_spread_volts{" + pack + "}", "0.044"},
        {"zelmord_pack_alarm{" + pack + ",alarm=\"Charging\"}", "1"},
        {"zelmord_pack_alarm{" + pack + ",alarm=\"Antitheft\"}", "1"},
        {"zelmord_pack_alarm{" + pack + ",alarm=\"Discharging\"}", "0"},
        {"zelmord_pack_last_answer_timestamp_seconds{" + pack + "}", "1699999988"},
        {"zelmord_pack_last_answer_age_seconds{" + pack + "}", "12"},
        {"zelmord_pack_polls_total{" + pack + "}", "40"},
        {"zelmord_pack_answered_polls_total{" + pack + "}", "38"},
        {"zelmord_pack_failed_polls_total{" + pack + "}", "2"},
        {"zelmord_pack_answer_frames_total{" + pack + "}", "41"},
        {"zelmord_pack_bad_checksum_frames_total{" + pack + "}", "2"},
        {"zelmord_pack_noise_bytes_total{" + pack + "}", "0"},
        {"zelmord_bus_polls_total{bus=\"/dev/ttyS1\"}", "40"},
        {"zelmord_bus_failed_polls_total{bus=\"/dev/ttyS1\"}", "2"},
        {"zelmord_hub_connected", "1"},
        {"zelmord_hub_queued_lists", "3"},
        {"zelmord_hub_dropped_lists_total", "7"},
        {"zelmord_start_time_seconds", "1699990000"},
        {"zelmord_build_info{version=\"1.2.3\"}", "1"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(at(s, r.sample), r.value) << r.sample;
    // Each alarm input is exported as a sample of its own, on or off, so the count of pack_alarm
    // samples equals ALARM_INPUTS.
    size_t alarms = 0;
    for (const auto& kv : s)
        alarms += kv.first.rfind("zelmord_pack_alarm{", 0) == 0;
    EXPECT_EQ(alarms, static_cast<size_t>(ALARM_INPUTS));
}

// A pack that never answered has no measurement to export: it is offline,
// with its counters, and nothing else (no -1 as a value).
TEST(MetricsText, APackThatNeverAnsweredExportsNoMeasurement)
{
    const std::string text = formatMetrics(document({neverAnswered()}));
    const auto s = samples(text);
    const std::string pack = R"(label="Bravo",serial="0x000000B2",bus="/dev/ttyS2",address="2")";
    EXPECT_EQ(at(s, "zelmord_pack_online{" + pack + "}"), "0");
    EXPECT_EQ(at(s, "zelmord_pack_polls_total{" + pack + "}"), "5");
    // Failed polls are polls minus answered ones: 5 − 0.
    EXPECT_EQ(at(s, "zelmord_pack_failed_polls_total{" + pack + "}"), "5");
    EXPECT_EQ(at(s, "zelmord_pack_unanswered_attempts_total{" + pack + "}"), "15");
    std::set<std::string> names;
    // Apart from counters, only the online flag and the hub, start time and build samples may
    // appear.
    for (const auto& kv : s)
        names.insert(kv.first.substr(0, kv.first.find('{')));
    for (const std::string& name : names)
        EXPECT_TRUE(name.find("_total") != std::string::npos || name == "zelmord_pack_online" ||
                    name.rfind("zelmord_hub_", 0) == 0 || name == "zelmord_start_time_seconds" ||
                    name == "zelmord_build_info")
            << name << " exported for a pack that never answered";
    // No HELP line for soc either: a metric without samples is left out whole.
    EXPECT_EQ(text.find("# HELP zelmord_pack_soc_percent"), std::string::npos) << "a metric without samples";
    for (const auto& kv : s)
        EXPECT_NE(kv.second, "-1") << kv.first;
    // An answer without a cell block, after one: the cells are unknown.
    BatteryStatus noCells = answered();
    // A soc of -1 counts as unknown: with no cells and soc -1, neither the spread nor soc is
    // written.
    noCells.telemetry.cells.clear();
    noCells.telemetry.latestCells = 0;
    noCells.telemetry.soc = -1;
    const auto c = samples(formatMetrics(document({noCells})));
    EXPECT_EQ(at(c, std::string("zelmord_pack_cell_spread_volts{") + kPackLabels + "}"), "(none)");
    EXPECT_EQ(at(c, std::string("zelmord_pack_soc_percent{") + kPackLabels + "}"), "(none)");
}

TEST(MetricsText, LabelValuesAreEscaped)
{
    struct Case {
        std::string value, escaped;
    } cases[] = {
        {"Rack 2", "Rack 2"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\packs\\", "C:\\\\packs\\\\"},
        {"two\nlines", "two\\nlines"},
        {"Süd €", "Süd €"},                          // UTF-8 as it is
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},  // not UTF-8: U+FFFD
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // Backslash, quote and newline are escaped and valid UTF-8 passes; each byte of an invalid
    // sequence becomes one U+FFFD, so the cut sequence gives two, the overlong pair two and the
    // encoded surrogate three.
    for (const Case& c : cases)
        EXPECT_EQ(metricLabelValue(c.value), c.escaped) << c.value;
}

// The format's rules, over packs of both kinds and hostile labels: every
// metric's HELP and TYPE once, right before its samples, which stay
// together; counters named _total; names and label names as the format
// allows. promtool, when installed, agrees.
TEST(MetricsText, OneHelpAndTypePerMetricBeforeItsSamples)
{
    BatteryStatus hostile = answered();
    // The label holds every character that needs escaping or could break the label set, and the
    // bus holds a quote.
    hostile.label = "a\"b\\c\nd}{,=";
    hostile.bus = "/dev/tty\"S9";
    const std::string text = formatMetrics(document({answered(), neverAnswered(), hostile}));
    static const std::regex help("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]+");
    static const std::regex type("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter)");
    // A name, then optionally lowercase label names each with a quoted value in which a backslash
    // escapes any character, then a number.
    static const std::regex sample("([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{([a-z]+=\"([^\"\\\\]|\\\\.)*\",?)+\\})? "
                                   "-?[0-9.e+]+");
    // `seen` catches a repeated HELP; `current` is the metric whose samples may follow.
    std::set<std::string> seen;
    std::string current, currentType;
    const std::vector<std::string> lines = linesOf(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (std::regex_match(lines[i], m, help)) {
            EXPECT_TRUE(seen.insert(m[1]).second) << "HELP twice: " << m[1];
            current = m[1];
            ASSERT_LT(i + 1, lines.size());
            std::smatch t;
            ASSERT_TRUE(std::regex_match(lines[i + 1], t, type)) << lines[i + 1];
            EXPECT_EQ(t[1], current);
            currentType = t[2];
            // A metric is a counter exactly when its name ends in _total and is longer than that
            // suffix.
            EXPECT_EQ(currentType == "counter", current.size() > 6 && current.substr(current.size() - 6) == "_total")
                << current;
            ASSERT_LT(i + 2, lines.size());
            // The line after TYPE must begin with the metric's name, so every HELP has at least
            // one sample.
            EXPECT_EQ(lines[i + 2].compare(0, current.size(), current), 0) << current << " has no sample";
            // With the loop's own increment this moves past the TYPE line to the first sample.
            ++i;
        } else {
            ASSERT_TRUE(std::regex_match(lines[i], m, sample)) << lines[i];
            // Any other line must be a sample of the metric opened last, so samples stay together
            // and no other comment line appears.
            EXPECT_EQ(m[1], current) << "a sample away from its metric's lines";
        }
    }
    // The hostile label in escaped form.
    EXPECT_NE(text.find(R"(label="a\"b\\c\nd}{,=")"), std::string::npos) << text;

    // command -v exits nonzero when promtool is not on PATH.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/setup.sh installs it)";
    TempDir dir;
    const std::string file = dir.write("zelmord.prom", text);
    const std::string out = dir.file("promtool.txt");
    // Exit status 0 and, below, empty output are both required; the output is shown when they are
    // not.
    EXPECT_EQ(0, std::system(("promtool check metrics <'" + file + "' >'" + out + "' 2>&1").c_str()))
        << readText(out);
    EXPECT_EQ(readText(out), "");
}

}  // namespace
