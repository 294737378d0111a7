// zelmorctl, the operators' tool, run as a program against simulated packs
// and the real daemon.
#include "E2eFixture.h"
#include "ConfigFiles.h"
#include "Wait.h"

#include "battery/BusOpen.h"
#include "battery/ShinwaRequest.h"
#include "battery/ZelmorBattery.h"
#include "config/ConfigSchema.h"
#include "gateway/SerialConfig.h"

#include <jansson.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Runs the zelmorctl binary as a child process and checks the exit status, output, standard error
// and peak memory of its status, probe, check, decode, --version and --help commands. The E2e
// fixture tests start simulated buses with packs, and for some the real daemon, then compare what
// zelmorctl prints with the hub lists, the status file and the simulator's own state. The plain
// TEST cases write configuration, status and trace files into a TempDir and run the binary on its
// own. zelmorctl() builds argv from binPath and fills a Result. zelmorctlUntil repeats that run
// through eventually() until the wanted exit status comes, because the status file can lag what
// the hub has already seen. lineOf and Result::has then search the captured standard output.
const uint32_t kAlpha = 0x000000A1;
// Serial of the Bravo device file. kAlpha above is Alpha's serial: status prints it as 0x000000A1,
// and it is the key that waitStatus and listsOf use to find that pack.
const uint32_t kBravo = 0x000000B2;

// status stays -1 when the process could not be started, so every test that expects a real exit
// status fails instead of passing on the default.
struct Result {
    int status = -1;
    long peakKiB = 0;  // peak resident memory
    std::vector<std::string> out;
    std::string err;
    // Substring match on any output line, not a whole-line match; the tests that need an exact
    // line use std::find on out instead.
    bool has(const std::string& part) const
    {
        for (const std::string& l : out)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    // Standard output rejoined with newlines, then standard error; the tests use it only as the
    // failure text of assertions.
    std::string all() const
    {
        std::string s;
        for (const std::string& l : out)
            s += l + "\n";
        return s + err;
    }
};

// Runs binPath("zelmorctl") with args after it and env handed to Process::start. The wait is
// capped at 60 s times kSlowdown. If the start fails, the default Result comes back: status -1 and
// no output.
Result zelmorctl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {})
{
    std::vector<std::string> argv = {binPath("zelmorctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p;
    Result r;
    if (!p.start(argv, env))
        return r;
    r.status = p.wait(60000ms * kSlowdown);
    // Peak memory and output are read only after wait returns, so they cover the whole run.
    r.peakKiB = p.peakResidentKiB();
    r.out = p.stdoutLines();
    r.err = p.stderrText();
    return r;
}

// Runs zelmorctl again until it exits with `status` or `timeout` has passed;
// the last run's result.
Result zelmorctlUntil(const std::vector<std::string>& args, int status, std::chrono::milliseconds timeout)
{
    // r is captured by reference so the last run outlives the eventually loop. If the timeout
    // passes, the caller gets that last non-matching result, and its assertion prints why.
    Result r;
    eventually(
        [&] {
            r = zelmorctl(args);
            return r.status == status;
        },
        timeout);
    return r;
}

// Matches label plus one space at the start of a line, so "Alpha" does not match a row whose label
// merely begins with Alpha. With no match it returns an empty string, and every caller's find then
// gives npos, failing the check.
std::string lineOf(const Result& r, const std::string& label)
{
    for (const std::string& l : r.out)
        if (l.compare(0, label.size() + 1, label + " ") == 0)
            return l;
    return "";
}

TEST_F(E2e, ZelmorctlStatusFollowsAPackGoingOffline)
{
    // Two packs on bus 1 at addresses 1 and 2. The device files name bus 1 with addresses 1 and 2,
    // so the daemon polls both packs.
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    ASSERT_TRUE(bus(1).addPack(pack(2)));
    writeDeviceFile({"Alpha", 1, kAlpha, 1, 0});
    writeDeviceFile({"Bravo", 1, kBravo, 2, 0});
    const std::vector<std::string> status = {"status", "--config", daemon.configPath()};

    // Before the daemon: no status file.
    daemon.config["zelmord.tick.ms"] = "10";
    // daemon.configPath() is this directory's zelmord.conf. Writing it before startDaemon gives
    // zelmorctl the status file path before any status file exists. Exit status 2 is the
    // documented result when the file cannot be read.
    dir.write("zelmord.conf", "zelmord.status.file = " + daemon.statusPath() + "\n");
    Result none = zelmorctl(status);
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("cannot read status file " + daemon.statusPath()), std::string::npos) << none.err;

    ASSERT_TRUE(startDaemon());
    // Waits until the hub has received status 2 for both packs before zelmorctl is asked. The
    // status file may still be behind, hence zelmorctlUntil on the next line.
    ASSERT_GE(waitStatus(kAlpha, 2, 20000ms * kSlowdown), 0);
    ASSERT_GE(waitStatus(kBravo, 2, 20000ms * kSlowdown), 0);
    Result online = zelmorctlUntil(status, 0, 10000ms * kSlowdown);
    ASSERT_EQ(online.status, 0) << online.all();
    // The row shows the bus name from the device file, not the pseudo-terminal path, then the
    // address and the state in fixed columns.
    EXPECT_NE(lineOf(online, "Alpha").find("0x000000A1 /dev/ttyS1   1 ONLINE"), std::string::npos) << online.all();
    EXPECT_NE(lineOf(online, "Bravo").find("ONLINE"), std::string::npos) << online.all();
    EXPECT_TRUE(online.has("hub connected")) << online.all();

    // Bravo's answers now carry another address: seven polls later it is OFFLINE.
    size_t from = hub.lists().size();
    // From now on pack 2's answers carry address 9, the same fault that the probe test below
    // reports as "frames came from address 9".
    bus(1).setFault(2, packsim::Fault::OtherAddress, 9);
    ASSERT_GE(waitStatus(kBravo, 1, 60000ms * kSlowdown, from), 0);
    // The status file follows within one poll (0.3 s here; generous margin).
    Result offline = zelmorctlUntil(status, 1, 5000ms * kSlowdown);
    ASSERT_EQ(offline.status, 1) << offline.all();
    EXPECT_NE(lineOf(offline, "Bravo").find("OFFLINE"), std::string::npos) << offline.all();
    EXPECT_NE(lineOf(offline, "Alpha").find("ONLINE"), std::string::npos) << offline.all();

    // The status file as `status --json` prints it, and Bravo in it.
    auto statusJson = [&](json_t** bravo) -> json_t* {
        Result json = zelmorctl({"status", "--json", "--config", daemon.configPath()});
        std::string text;
        for (const std::string& l : json.out)
            text += l + "\n";
        json_error_t error;
        json_t* doc = json_loads(text.c_str(), 0, &error);
        *bravo = nullptr;  // in the order of the directory listing
        size_t i;
        json_t* b;
        json_array_foreach(json_object_get(doc, "batteries"), i, b)
        {
            if (std::string(json_string_value(json_object_get(b, "label"))) == "Bravo")
                *bravo = b;
        }
        EXPECT_NE(*bravo, nullptr) << text;
        return doc;
    };
    json_t* bravo = nullptr;
    json_t* doc = statusJson(&bravo);
    ASSERT_NE(bravo, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(bravo, "status")), "OFFLINE");
    // At least seven failed polls, matching the seven polls after which Bravo is reported OFFLINE.
    EXPECT_GE(json_integer_value(json_object_get(bravo, "failedPolls")), 7);
    // lastAnswer is still an integer while the pack is offline: the time of the last good answer
    // is kept.
    EXPECT_TRUE(json_is_integer(json_object_get(bravo, "lastAnswer")));
    EXPECT_TRUE(json_is_true(json_object_get(json_object_get(doc, "hub"), "connected")));
    json_decref(doc);

    // Bravo answers again: ONLINE, and no failed polls left in the status
    // file.
    from = hub.lists().size();
    bus(1).setFault(2, packsim::Fault::None);
    ASSERT_GE(waitStatus(kBravo, 2, 60000ms * kSlowdown, from), 0);
    Result again = zelmorctlUntil(status, 0, 5000ms * kSlowdown);
    ASSERT_EQ(again.status, 0) << again.all();
    doc = statusJson(&bravo);
    ASSERT_NE(bravo, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(bravo, "status")), "ONLINE");
    // The failed-poll counter goes back to exactly 0 on the first good answer; it does not just
    // stop growing.
    EXPECT_EQ(json_integer_value(json_object_get(bravo, "failedPolls")), 0);
    json_decref(doc);

    // A stopped daemon leaves a stale file.
    EXPECT_EQ(daemon.stop(30000ms), 0);
    Result stale = zelmorctl(status);
    EXPECT_EQ(stale.status, 2);
    EXPECT_NE(stale.err.find("is stale: zelmord (pid "), std::string::npos) << stale.err;
}

TEST_F(E2e, ZelmorctlProbeReadsSetsAndReleases)
{
    startBuses(1);
    auto p = pack(3);
    // The pack starts with its anti-theft lock engaged and a lockout time of 300, so the changes
    // made later can be seen.
    p.locked = true;
    p.lockTime = 300;
    ASSERT_TRUE(bus(1).addPack(p));
    // Configuration with only the serial configuration and status file keys. The serial
    // configuration maps /dev/ttyS1 to the simulated bus's pseudo-terminal, which is what lets
    // probe take the bus name.
    std::string conf = dir.write("ctl.conf", "zelmord.serialconf.file = " + daemon.serialConfPath() +
                                                 "\nzelmord.status.file = " + daemon.statusPath() + "\n");

    Result read = zelmorctl({"probe", "/dev/ttyS1", "3", "--config", conf});
    ASSERT_EQ(read.status, 0) << read.all();
    EXPECT_TRUE(read.has("Pack at address 3 on /dev/ttyS1")) << read.all();
    EXPECT_TRUE(read.has("Pack voltage")) << read.all();
    EXPECT_TRUE(read.has("Anti-theft     engaged")) << read.all();
    EXPECT_TRUE(read.has("Lockout time   300")) << read.all();
    EXPECT_EQ(bus(1).locked(3), 1);  // reading changes nothing
    EXPECT_EQ(bus(1).lockTime(3), 300);

    // Both actions run in one call. The bus(1) getters below confirm that the simulated pack
    // itself changed, not just the printed text.
    Result act = zelmorctl({"probe", "/dev/ttyS1", "3", "--set-lock", "600", "--release", "--config", conf});
    ASSERT_EQ(act.status, 0) << act.all();
    EXPECT_TRUE(act.has("Set lockout time 600: the pack answered; it now holds 600")) << act.all();
    EXPECT_TRUE(act.has("Release anti-theft lock: the pack answered; lock released")) << act.all();
    EXPECT_EQ(bus(1).lockTime(3), 600);
    EXPECT_EQ(bus(1).locked(3), 0);

    // A device path needs no configuration.
    Result json = zelmorctl({"probe", bus(1).slavePath(), "3", "--json"});
    ASSERT_EQ(json.status, 0) << json.all();
    std::string text;
    for (const std::string& l : json.out)
        text += l + "\n";
    json_error_t error;
    json_t* doc = json_loads(text.c_str(), 0, &error);
    ASSERT_NE(doc, nullptr) << text;
    EXPECT_STREQ(json_string_value(json_object_get(doc, "antiTheft")), "released");
    EXPECT_EQ(json_integer_value(json_object_get(doc, "lockTime")), 600);
    EXPECT_GT(json_number_value(json_object_get(json_object_get(doc, "telemetry"), "soc")), 0.0);
    json_decref(doc);

    // The failures, each with its own exit status.
    bus(1).setFault(3, packsim::Fault::OtherAddress, 9);
    Result other = zelmorctl({"probe", "/dev/ttyS1", "3", "--config", conf});
    EXPECT_EQ(other.status, 8) << other.all();
    EXPECT_NE(other.err.find("no answer from the pack at address 3 on bus /dev/ttyS1 (device " + bus(1).slavePath() +
                             "): answers came from another address: check the pack's address (frames came from "
                             "address 9)"),
              std::string::npos)
        << other.err;
    // A path that does not exist: exit status 4, before any frame is sent.
    Result noBus = zelmorctl({"probe", dir.file("no-such-tty"), "3"});
    EXPECT_EQ(noBus.status, 4) << noBus.all();
    EXPECT_NE(noBus.err.find("cannot open bus " + dir.file("no-such-tty") + ": cannot open"), std::string::npos)
        << noBus.err;
    // A running daemon (this process stands in for it) serves the bus.
    dir.write("status.json", "{\"daemon\":\"zelmord\",\"pid\":" + std::to_string(getpid()) +
                                 ",\"updated\":1,\"batteries\":[{\"label\":\"X\",\"bus\":\"/dev/ttyS1\"}]}");
    Result busy = zelmorctl({"probe", bus(1).slavePath(), "3", "--config", conf});
    EXPECT_EQ(busy.status, 5) << busy.all();
    EXPECT_NE(busy.err.find("is served by the running zelmord (pid " + std::to_string(getpid())),
              std::string::npos);
}

TEST_F(E2e, ZelmorctlCheckNamesEachMistakeWithItsFile)
{
    startBuses(1);
    // Bus /dev/ttyS1 maps to the simulated pseudo-terminal. /dev/ttyS3 has no device and is owned
    // by modbusd, so Other.xml on bus 3 is reported as belonging to another program.
    dir.write("serialconf.xml", serialConfigXml({{"/dev/ttyS1", bus(1).slavePath()}, {"/dev/ttyS3", "", "modbusd"}}));
    writeDeviceFile({"Alpha", 1, kAlpha, 1, 0});
    writeDeviceFile({"Other", 3, 0xC3, 1, 0});
    // Device file on bus 2, which the serial configuration does not list.
    writeDeviceFile({"Missing", 2, 0xD4, 1, 0});
    // A backup copy carrying Alpha's serial. Only one of two files with the same serial is kept:
    // the name that sorts first.
    dir.write("devices/Alpha.xml~", deviceFileXml("Alpha", kAlpha, 0, 0, "/dev/ttyS1"));
    dir.write("devices/wrong.xml", "<battery/>");
    dir.write("devices/NoLabel.xml", "<device><label></label><serial>E5</serial>"
                                     "<serialport><port>/dev/ttyS1</port></serialport></device>");
    // A tab and a trailing newline in the label, written as the character reference &#9; and a raw
    // newline, to show how control characters are replaced.
    dir.write("devices/Tab.xml", "<device><label>Tab&#9;Here\n</label><serial>E6</serial><address>6</address>"
                                 "<serialport><port>/dev/ttyS1</port></serialport></device>");
    // A trailing comment makes the value no whole number. check reports this and names the default
    // the daemon would fall back to.
    daemon.config["opxd.south.port"] = "50732 # hub port";
    daemon.config["zelmord.devices.dir"] = "/etc/opx/zelmord/devices";
    // An LED name the I/O board's table lacks; check can only find this out by reading the board,
    // hence the preload below.
    daemon.config["ovd.zolio.led.bus1.green"] = "LED_NOPE";
    std::string conf = daemon.configPath();
    std::string text;
    // The whole daemon.config map is written out as key = value lines, over the file at conf.
    for (const auto& kv : daemon.config)
        text += kv.first + " = " + kv.second + "\n";
    dir.write("zelmord.conf", text);

    // LD_PRELOAD loads the board simulator library into zelmorctl, and ZELMOR_BOARDSIM_DEV names
    // the board device from the same configuration. verify_asan_link_order=0 stops
    // AddressSanitizer from refusing to start because another library comes before its runtime.
    Result r = zelmorctl({"check", conf}, {{"LD_PRELOAD", libPath("libzelmor-boardsim.so")},
                                          {"ZELMOR_BOARDSIM_DEV", daemon.config["ovd.zolio.dev"]},
                                          {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    // Exit status 1 means problems were found; every problem listed below is expected in the same
    // run.
    EXPECT_EQ(r.status, 1) << r.all();
    const std::string devices = daemon.deviceDir() + "/";
    // Of the file and its backup, the name that sorts first is kept.
    EXPECT_TRUE(r.has(devices + "Alpha.xml: Alpha, serial 0x000000A1, bus /dev/ttyS1, address 1")) << r.all();
    // Control characters in a label are replaced as the file is read.
    EXPECT_TRUE(r.has(devices + "Tab.xml: Tab?Here?, serial 0x000000E6, bus /dev/ttyS1, address 6")) << r.all();
    for (const std::string& problem :
         {conf + ": opxd.south.port = \"50732 # hub port\" is not a whole number in range; the daemon would use "
                 "the default 50000",
          conf + ": unknown key zelmord.devices.dir (did you mean zelmord.device.dir?)",
          devices + "Alpha.xml~: left out: serial 0x000000A1 is already used by " + devices + "Alpha.xml",
          devices + "Other.xml: bus /dev/ttyS3 belongs to \"modbusd\" in " + daemon.serialConfPath(),
          devices + "Missing.xml: bus /dev/ttyS2 is not in the serial configuration " + daemon.serialConfPath(),
          devices + "wrong.xml: left out: its root element is <battery>, not <device>",
          devices + "NoLabel.xml: left out: its label is empty",
          conf + ": LED ovd.zolio.led.bus1.green = LED_NOPE (bus /dev/ttyS1) is not in the I/O board's LED table"})
        EXPECT_TRUE(r.has(problem)) << problem << "\n" << r.all();

    // The demo's own configuration, with its buses there, is clean.
    TempDir demo;
    Process writer;
    // demo.sh config writes the demo's configuration into the TempDir given as DEMO_DIR; it must
    // finish within 30 s with exit status 0.
    ASSERT_TRUE(writer.start({"/bin/bash", std::string(ZELMOR_SOURCE_DIR) + "/scripts/demo.sh", "config"},
                             {{"DEMO_DIR", demo.path()}}));
    ASSERT_EQ(writer.wait(30000ms), 0) << writer.stderrText();
    startBuses(2);
    // Links named ttyS1 and ttyS2 in the demo directory point at the simulated pseudo-terminals,
    // so devices exist at those names when check looks.
    ASSERT_EQ(symlink(bus(1).slavePath().c_str(), demo.file("ttyS1").c_str()), 0);
    ASSERT_EQ(symlink(bus(2).slavePath().c_str(), demo.file("ttyS2").c_str()), 0);
    // As root: the pseudo-terminals' own permissions are not this test's.
    Result clean = zelmorctl({"check", demo.file("zelmord.conf"), "--user", "root"});
    EXPECT_EQ(clean.status, 0) << clean.all();
    EXPECT_TRUE(clean.has("No problems found.")) << clean.all();
    EXPECT_TRUE(clean.has("Charlie, serial 0x10000003, bus /dev/ttyS2, address 3")) << clean.all();
}

// A label with control characters is cleaned once, as the file is read: the
// hub, the status file, zelmorctl and the log all see the same label, and no
// log line or table row is split.
TEST_F(E2e, ALabelWithControlCharactersIsCleanedEverywhere)
{
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    // The label holds a tab, a newline, a carriage return and a two-byte sequence before x. A
    // newline left as it is would start a new log line beginning with "ERROR forged".
    dir.write("devices/rack.xml", "<device><label>Rack&#9;2&#10;ERROR forged&#13;\xC2\x85x</label>"
                                  "<address>1</address><serial>A1</serial>"
                                  "<serialport><port>/dev/ttyS1</port></serialport></device>");
    const std::string cleaned = "Rack?2?ERROR forged??x";
    ASSERT_TRUE(startDaemon());
    const int at = waitStatus(kAlpha, 2, 20000ms * kSlowdown);
    ASSERT_GE(at, 0) << daemon.process().stderrText();
    std::vector<std::string> hubLabels;
    // Collects the label field of every type 0 entry in each hub list received for kAlpha. All of
    // them must hold the cleaned text, not just the first.
    for (const ReceivedList& l : listsOf(kAlpha))
        for (size_t i = 0; i < l.size(); ++i)
            if (l.type(i) == 0)
                hubLabels.push_back(l.text(i, "label"));
    ASSERT_FALSE(hubLabels.empty());
    for (const std::string& label : hubLabels)
        EXPECT_EQ(label, cleaned);

    // A configuration with only the status file key, enough for zelmorctl status; the daemon keeps
    // its own configuration.
    dir.write("zelmord.conf", "zelmord.status.file = " + daemon.statusPath() + "\n");
    Result status = zelmorctlUntil({"status", "--config", dir.file("zelmord.conf")}, 0, 10000ms * kSlowdown);
    ASSERT_EQ(status.status, 0) << status.all();
    // The row starts with the cleaned label (cut to fit 80 columns when it is long).
    std::string row;
    for (const std::string& l : status.out)
        if (l.find("0x000000A1 /dev/ttyS1   1 ONLINE") != std::string::npos)
            row = l;
    // Only the first 12 characters are compared: the 22-character cleaned label may be cut, with
    // "~", to keep the row within 80 columns.
    EXPECT_EQ(row.compare(0, 12, cleaned, 0, 12), 0) << status.all();
    // The raw status file holds the cleaned label between quotes with no JSON escapes, so it was
    // cleaned before it was written.
    EXPECT_NE(readText(daemon.statusPath()).find("\"" + cleaned + "\""), std::string::npos)
        << readText(daemon.statusPath());

    // Exactly one "added" line carries the cleaned label: the label is cleaned once and used the
    // same way everywhere.
    EXPECT_EQ(daemon.countLog("Battery " + cleaned + " added"), 1);
    // No log line begins with the label's second line.
    for (const LogEntry& e : daemon.log())
        if (e.message.find("ERROR forged") != std::string::npos) {
            EXPECT_NE(e.message.find(cleaned), std::string::npos) << e.message;
        }
    EXPECT_EQ(daemon.stop(30000ms), 0);
}

// A status file written by something else may carry control characters in
// its texts (JSON escapes): none reaches the terminal. A file not rewritten
// for long is marked on standard output as well, not only on standard error.
TEST(Zelmorctl, StatusCleansTheFilesTextsAndMarksAStaleFile)
{
    TempDir dir;
    const long long now = static_cast<long long>(time(nullptr));
    auto document = [&](long long updated) {
        return "{\"daemon\": \"zelmord\", \"pid\": " + std::to_string(getpid()) +
               ", \"updated\": " + std::to_string(updated) +
               ", \"pollSeconds\": 30.0, \"hub\": {\"connected\": true, \"queued\": 0, \"dropped\": 0},"
               " \"batteries\": [{\"label\": \"Rack\\u001b[2J\\u0085x\", \"serial\": \"0x000000A1\","
               " \"bus\": \"/dev/tty\\u0007S1\", \"address\": 1, \"status\": \"ONLINE\", \"failedPolls\": 0,"
               " \"lastAnswer\": " + std::to_string(updated) + ", \"antiTheft\": \"released\", \"lockTime\": 600,"
               " \"telemetry\": {\"soc\": 64.0, \"packVoltage\": 53.77, \"current\": 9.67}}]}\n";
    };
    const std::string conf = dir.write("zelmord.conf", "zelmord.status.file = " + dir.file("status.json") + "\n");
    struct Case {
        long long updated;
        int status;
        std::string header;
        std::string state;
    };
    // A file updated now exits 0. One updated 1000 s ago exits 2, its header says "(stale)", and
    // each state carries a '?'.
    for (const Case& c : {Case{now, 0, "ago; hub connected", " ONLINE "},
                          Case{now - 1000, 2, "ago (stale); hub connected", " ONLINE? "}}) {
        SCOPED_TRACE(c.status);
        dir.write("status.json", document(c.updated));
        // The same checks run with and without -v, so the verbose output is also cleaned.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--config", conf},
                                                     {"status", "-v", "--config", conf}}) {
            Result r = zelmorctl(args);
            EXPECT_EQ(r.status, c.status) << r.all();
            ASSERT_GE(r.out.size(), 3u) << r.all();
            EXPECT_NE(r.out[0].find(c.header), std::string::npos) << r.all();
            // Each escaped character shows as one '?': the label prints as "Rack?[2J?x" and the
            // bus as "/dev/tty?S1", with the row starting at column 0.
            EXPECT_EQ(lineOf(r, "Rack?[2J?x").find("Rack?[2J?x 0x000000A1 /dev/tty?S1   1" + c.state), 0u)
                << r.all();
            // Every byte printed must be 0x20 or above, not DEL and not 0xC2, so no control
            // character, raw or encoded in two bytes, reaches the terminal.
            for (const std::string& line : r.out)
                for (const char ch : line)
                    EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F &&
                                static_cast<unsigned char>(ch) != 0xC2)
                        << line;
            // The word "is stale" appears on standard error exactly when the case expects exit
            // status 2.
            EXPECT_EQ(r.err.find("is stale") != std::string::npos, c.status == 2) << r.err;
        }
    }
}

// The battery table fits an 80-column terminal with a discharging pack (its
// current negative, its alarm "Discharging") and a label longer than the
// room left: each column as wide as its widest value, the long label cut
// with "~", the other rows whole.
TEST(Zelmorctl, StatusRowsFit80ColumnsWithADischargingPackAndALongLabel)
{
    TempDir dir;
    const long long now = static_cast<long long>(time(nullptr));
    // The serial is 0x000000A followed by the address digit. lastAnswer is 190 s before now, and
    // alarmWord goes into the telemetry. Bravo's row, with alarm word 1u << 25, must print
    // Discharging.
    auto battery = [&](const std::string& label, int address, const char* current, unsigned alarmWord) {
        return "{\"label\": \"" + label + "\", \"serial\": \"0x000000A" + std::to_string(address) +
               "\", \"bus\": \"/dev/ttyS1\", \"address\": " + std::to_string(address) +
               ", \"status\": \"ONLINE\", \"failedPolls\": 0, \"lastAnswer\": " + std::to_string(now - 190) +
               ", \"antiTheft\": \"released\", \"lockTime\": 600, \"telemetry\": {\"soc\": 100.0, "
               "\"packVoltage\": 53.77, \"current\": " + current + ", \"alarmWord\": " +
               std::to_string(alarmWord) + "}}";
    };
    const std::string longLabel = "Rack 2 north, left-hand string, pack 7";
    dir.write("status.json", "{\"daemon\": \"zelmord\", \"pid\": " + std::to_string(getpid()) +
                                 ", \"updated\": " + std::to_string(now) +
                                 ", \"pollSeconds\": 30.0, \"hub\": {\"connected\": true, \"queued\": 0,"
                                 " \"dropped\": 0}, \"batteries\": [" +
                                 battery("Alpha", 1, "9.67", 1u << 24) + ", " +
                                 battery("Bravo-east", 2, "-12.25", 1u << 25) + ", " +
                                 battery(longLabel, 3, "-12.25", 1u << 25) + "]}\n");
    const std::string conf = dir.write("zelmord.conf", "zelmord.status.file = " + dir.file("status.json") + "\n");
    Result r = zelmorctl({"status", "--config", conf});
    ASSERT_EQ(r.status, 0) << r.all();
    // Five lines: the header, the column headings and one row per battery.
    ASSERT_EQ(r.out.size(), 5u) << r.all();
    const size_t serialAt = r.out[1].find("SERIAL");
    for (size_t i = 1; i < r.out.size(); ++i) {
        EXPECT_LE(r.out[i].size(), 80u) << r.out[i];
        if (i > 1) {
            // Each data row has its serial, with the space before it, exactly under the SERIAL
            // heading, so every column is as wide as its widest value.
            EXPECT_EQ(r.out[i].find(" 0x000000A"), serialAt - 1) << r.all();
        }
    }
    EXPECT_EQ(r.out[2].find("Alpha "), 0u) << r.all();
    EXPECT_EQ(r.out[3].find("Bravo-east "), 0u) << r.all();
    EXPECT_NE(r.out[3].find(" -12.25 Discharging"), std::string::npos) << r.all();
    const std::string& cut = r.out[4];
    // The long label keeps at least its first 8 characters, "Rack 2 n", but never appears whole;
    // it ends with "~" right before the serial column.
    EXPECT_EQ(cut.find(longLabel.substr(0, 8)), 0u) << r.all();
    EXPECT_EQ(cut.find(longLabel), std::string::npos) << r.all();
    EXPECT_NE(cut.find("~ 0x000000A3"), std::string::npos) << r.all();
}

// zelmorctl --version says what zelmord --version says; --help names every
// option that the synopsis of docs/zelmorctl.md shows.
TEST(Zelmorctl, VersionAndHelpAgreeWithTheDaemonAndTheDocs)
{
    Process daemon;
    ASSERT_TRUE(daemon.start({binPath("zelmord"), "--version"}));
    ASSERT_EQ(daemon.wait(5000ms), 0);
    ASSERT_EQ(daemon.stdoutLines().size(), 1u);
    // Whatever follows the word zelmord, for example " <version> (built ...)", which zelmorctl
    // must repeat word for word after its own name.
    const std::string version = daemon.stdoutLines()[0].substr(std::string("zelmord").size());
    // rfind with position 0 is a starts-with test; ZELMOR_TEST_VERSION is joined to the literals
    // around it at compile time.
    EXPECT_EQ(version.rfind(" " ZELMOR_TEST_VERSION " (built ", 0), 0u) << version;
    for (const char* option : {"--version", "-V"}) {
        Result r = zelmorctl({option});
        EXPECT_EQ(r.status, 0) << r.all();
        // Exactly one line on standard output and nothing on standard error, for both the long and
        // the short option.
        EXPECT_EQ(r.out, std::vector<std::string>{"zelmorctl" + version}) << r.all();
        EXPECT_EQ(r.err, "");
    }

    Result help = zelmorctl({"--help"});
    ASSERT_EQ(help.status, 0);
    const std::string page = readText(std::string(ZELMOR_SOURCE_DIR) + "/docs/zelmorctl.md");
    // The synopsis runs from the start of the page to the first blank line after the first
    // indented "    zelmorctl " line.
    const std::string synopsis = page.substr(0, page.find("\n\n", page.find("    zelmorctl ")));
    // An option is a - or -- word that follows the start of the text, whitespace, '[', '|' or '('.
    // For example "[--json]" yields "--json", and "|-V" yields "-V".
    const std::regex option(R"((?:^|[\s\[|(])(--?[A-Za-z][-A-Za-z]*))");
    size_t options = 0;
    for (auto m = std::sregex_iterator(synopsis.begin(), synopsis.end(), option); m != std::sregex_iterator(); ++m) {
        EXPECT_TRUE(help.has((*m)[1].str())) << (*m)[1].str() << "\n" << help.all();
        ++options;
    }
    // At least 10 options, so an empty or misread synopsis fails instead of passing with nothing
    // checked.
    EXPECT_GE(options, 10u);
}

// Every number key of the configuration, given a value out of its range and
// then one that is no number: check names the file, the key, the value and
// the default the daemon would use, for each.
TEST(Zelmorctl, CheckReportsABadValueOfEveryNumberKey)
{
    // Two passes, each in its own TempDir: every number key first gets max + 1, then the text "12
    // ms".
    for (const bool outOfRange : {true, false}) {
        TempDir dir;
        // A device directory and an empty serial configuration exist, so the problems expected are
        // about the number keys.
        std::string text = "zelmord.device.dir = " + dir.path() + "\nzelmord.serialconf.file = " +
                           dir.write("serialconf.xml", "<serialconfig/>") + "\n";
        std::vector<std::string> expected;
        // Text keys are skipped; every other schema key gets a line in the file and an expected
        // message, built from the key's own min, max and default.
        for (const ConfigKey& k : configSchema()) {
            if (k.kind == ConfigKind::Text)
                continue;
            // A key with max 1000 gets the value "1001", which is out of range. "12 ms" cannot be
            // parsed as a whole number at all.
            const std::string value = outOfRange ? std::to_string(static_cast<long long>(k.max) + 1) : "12 ms";
            text += std::string(k.key) + " = " + value + "\n";
            expected.push_back(dir.file("zelmord.conf") + ": " + k.key + " = \"" + value + "\" " +
                               (outOfRange ? "is out of range (" + std::to_string(k.min) + " to " +
                                                 std::to_string(k.max) + ")"
                                           : std::string("is not a whole number in range")) +
                               "; the daemon would use the default " + std::to_string(k.number));
        }
        // At least 7 number keys, so a schema that came back empty cannot make the test pass with
        // nothing checked.
        ASSERT_GE(expected.size(), 7u);
        Result r = zelmorctl({"check", dir.write("zelmord.conf", text)});
        EXPECT_EQ(r.status, 1) << r.all();
        for (const std::string& problem : expected)
            EXPECT_TRUE(r.has("  " + problem)) << problem << "\n" << r.all();
    }
}

// check judges the bus device and the I/O board as the service's user would
// find them, from their owner, group and mode, without opening them: plain
// files stand for the devices, and "nobody" (in no group of theirs) for the
// service's user.
TEST(Zelmorctl, CheckReportsWhatKeepsTheServicesUserFromItsDevices)
{
    // The test needs a real user who is not in the group of the files created here.
    if (!getpwnam("nobody"))
        GTEST_SKIP() << "no user nobody on this machine";
    TempDir dir;
    // Plain empty files stand in for the bus device and the I/O board; check judges them only from
    // stat, so no real devices are needed.
    const std::string bus = dir.write("ttyS1", "");
    const std::string board = dir.write("zolio0", "");
    dir.write("devices/Alpha.xml", deviceFileXml("Alpha", kAlpha, 1, 0, "/dev/ttyS1"));
    const std::string conf =
        dir.write("zelmord.conf", "zelmord.device.dir = " + dir.file("devices") + "\nzelmord.serialconf.file = " +
                                      dir.write("serialconf.xml", serialConfigXml({{"/dev/ttyS1", bus}})) +
                                      "\novd.zolio.dev = " + board + "\n");
    struct stat st;
    ASSERT_EQ(stat(bus.c_str(), &st), 0);
    // Owner and group by name when the system knows them, otherwise as numbers, just as check is
    // expected to print them.
    const std::string owner = getpwuid(st.st_uid) ? getpwuid(st.st_uid)->pw_name : std::to_string(st.st_uid);
    const std::string group = getgrgid(st.st_gid) ? getgrgid(st.st_gid)->gr_name : std::to_string(st.st_gid);
    struct Case {
        mode_t busMode, boardMode;
        std::vector<std::string> args;
        int status;
        std::string line;  // on standard output
    };
    const std::string busIs = bus + " is " + owner + ":" + group;
    for (const Case& c : std::vector<Case>{
             {0660, 0666, {"--user", "nobody"}, 1,
              "  " + busIs + " 0660; the nobody user is not in group " + group + ": add it or change the udev rule"},
             // The group may only write: joining it would not help.
             {0620, 0666, {"--user", "nobody"}, 1,
              "  " + busIs + " 0620; the nobody user may not read and write it: change the udev rule"},
             {0666, 0600, {"--user", "nobody"}, 1,
              "  " + board + " is " + owner + ":" + group +
                  " 0600; the nobody user may not read and write it: change the udev rule"},
             {0666, 0666, {"--user", "nobody"}, 0, "No problems found."},
             // root opens anything; a user this machine lacks is a note.
             {0600, 0600, {"--user", "root"}, 0, "No problems found."},
             {0600, 0600, {"--user", "zelmord-nosuch"}, 0,
              "Permissions not checked: there is no user zelmord-nosuch on this machine"},
         }) {
        // Modes are set afresh for each case, since each case changes them.
        ASSERT_EQ(chmod(bus.c_str(), c.busMode), 0);
        ASSERT_EQ(chmod(board.c_str(), c.boardMode), 0);
        std::vector<std::string> args = {"check", conf};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = zelmorctl(args);
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.all();
        EXPECT_TRUE(std::find(r.out.begin(), r.out.end(), c.line) != r.out.end()) << c.line << "\n" << r.all();
        // Nothing was opened or changed: the files keep their mode.
        ASSERT_EQ(stat(bus.c_str(), &st), 0);
        // The mode is unchanged after check ran, so check only looked at the file and changed
        // nothing.
        EXPECT_EQ(st.st_mode & 07777, c.busMode);
    }
    // --user anywhere, with --config; without its name it is wrong usage.
    ASSERT_EQ(chmod(bus.c_str(), 0666), 0);
    ASSERT_EQ(chmod(board.c_str(), 0666), 0);
    // --user may come before --config; with both devices at 0666 there is nothing to report.
    EXPECT_EQ(zelmorctl({"check", "--user", "nobody", "--config", conf}).status, 0);
    // --user as the last argument, with no name after it, is wrong usage: exit status 64.
    EXPECT_EQ(zelmorctl({"check", conf, "--user"}).status, 64);

    // The metrics file's directory: the user must write in it.
    const std::string textfiles = dir.file("textfiles");
    ASSERT_EQ(mkdir(textfiles.c_str(), 0755), 0);
    // chmod after mkdir because the umask may have taken bits from the mode given to mkdir.
    ASSERT_EQ(chmod(textfiles.c_str(), 0755), 0);
    dir.write("metrics.conf", readText(conf) + "zelmord.metrics.file = " + textfiles + "/zelmord.prom\n");
    Result metrics = zelmorctl({"check", dir.file("metrics.conf"), "--user", "nobody"});
    EXPECT_EQ(metrics.status, 1) << metrics.all();
    // The directory belongs to the test's user at 0755, so nobody cannot create the metrics file
    // in it; check names the directory, its owner and mode, and the file meant to go there.
    EXPECT_TRUE(metrics.has(textfiles + " is " + owner + ":" + group +
                            " 0755; the nobody user may not write in it, where the metrics file " + textfiles +
                            "/zelmord.prom goes: give it the directory (fleet.md)"))
        << metrics.all();
    // Mode 0777 lets every user write in the directory, and check then passes.
    ASSERT_EQ(chmod(textfiles.c_str(), 0777), 0);
    EXPECT_EQ(zelmorctl({"check", dir.file("metrics.conf"), "--user", "nobody"}).status, 0);
}

// Lines the daemon skips, and unknown keys whatever their prefix, with the
// key meant; keys of other programs far from the daemon's are not looked at.
TEST(Zelmorctl, CheckCountsSkippedLinesAndGuessesEveryMisspeltKey)
{
    TempDir dir;
    dir.write("devices/Alpha.xml", deviceFileXml("Alpha", kAlpha, 1, 0, "/dev/ttyS1"));
    // The head counts 6 lines: two keys, a # comment, a ! comment, a blank line and another
    // program's key, which check must accept without comment.
    const std::string head =
        "zelmord.device.dir = " + dir.file("devices") + "\nzelmord.serialconf.file = " +
        dir.write("serialconf.xml", serialConfigXml({{"/dev/ttyS1", dir.write("ttyS1", "")}})) +
        "\n# a comment\n! another\n\nopxd.north.address = 127.0.0.2\n";
    Result clean = zelmorctl({"check", dir.write("zelmord.conf", head)});
    EXPECT_EQ(clean.status, 0) << clean.all();

    const std::string conf = dir.write("zelmord.conf", head +
                                                           "just some words\n"          // line 7
                                                           "= value\n"                  // line 8
                                                           "opxd.south.prot = 50000\n"
                                                           "ovd.zolio.led.bus1.gren = LED_X\n"
                                                           "zelmrod.tick.ms = 100\n"
                                                           "zelmord.whatever = 1\n");
    Result r = zelmorctl({"check", conf});
    EXPECT_EQ(r.status, 1) << r.all();
    for (const char* problem : {
             "line 7: no '=': the daemon skips this line",
             "line 8: no key before '=': the daemon skips this line",
             "unknown key opxd.south.prot (did you mean opxd.south.port?)",
             "unknown key ovd.zolio.led.bus1.gren (did you mean ovd.zolio.led.bus1.green?)",
             "unknown key zelmrod.tick.ms (did you mean zelmord.tick.ms?)",
         })
        EXPECT_TRUE(r.has("  " + conf + ": " + problem)) << problem << "\n" << r.all();
    // No known key is close to zelmord.whatever, so its line must end there, with no guess after
    // it.
    EXPECT_TRUE(std::find(r.out.begin(), r.out.end(), "  " + conf + ": unknown key zelmord.whatever") != r.out.end())
        << r.all();
    EXPECT_FALSE(r.has("opxd.north.address")) << r.all();
    // Six problems: the two skipped lines and the four unknown keys.
    EXPECT_TRUE(r.has("6 problems found.")) << r.all();
}

// What is not a regular file of sensible size is refused before it is read:
// the documented status, and little memory.
TEST(Zelmorctl, FilesThatAreNoConfigurationAreRefusedInBoundedMemory)
{
    TempDir dir;
    const std::string big = dir.file("big.conf");
    {
        // 256 MB of NULs, written sparse.
        int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 256L * 1024 * 1024), 0);
        ::close(fd);
    }
    // 64 MiB is far below the 256 MB file, so reading the file whole would exceed this bound.
    const long kBoundKiB = 64 * 1024;
    struct Case {
        std::string file;
        std::string reason;
    } cases[] = {
        {"/dev/zero", "not a regular file"},
        {dir.path(), "a directory, not a regular file"},
        {big, "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"check", c.file}, {"status", "--config", c.file}}) {
            SCOPED_TRACE(args[0] + " " + c.file);
            Result r = zelmorctl(args);
            // Exit status 6 for both check and status when the configuration file itself is
            // refused: a device, a directory, or a file over 1048576 bytes.
            EXPECT_EQ(r.status, 6) << r.all();
            EXPECT_NE(r.err.find("zelmorctl: cannot read configuration file " + c.file + ": " + c.reason),
                      std::string::npos)
                << r.err;
            // A peak above zero shows that memory was measured at all, so the upper bound below
            // means something.
            EXPECT_GT(r.peakKiB, 0);
            EXPECT_LT(r.peakKiB, kBoundKiB);
        }
        // The same as the status file that the configuration names.
        SCOPED_TRACE("status file " + c.file);
        const std::string conf = dir.write("status.conf", "zelmord.status.file = " + c.file + "\n");
        Result r = zelmorctl({"status", "--config", conf});
        // When the same kinds of path are named as the status file, the refusal gives exit status
        // 2, like any status file that cannot be read.
        EXPECT_EQ(r.status, 2) << r.all();
        EXPECT_NE(r.err.find("zelmorctl: cannot read status file " + c.file + ": " + c.reason), std::string::npos)
            << r.err;
        EXPECT_LT(r.peakKiB, kBoundKiB);
    }
}

// What probe refuses before it talks to a pack: each wrong argument and
// each bus it cannot take, with its message and documented exit status.
TEST(Zelmorctl, ProbeRefusesWrongArgumentsAndBusesItCannotTake)
{
    TempDir dir;
    // The only bus the serial configuration knows is /dev/ttyS1, owned by zelmord; ttyS9 is not in
    // it.
    const std::string serial =
        dir.write("serialconf.xml", "<serialconfig><port name=\"/dev/ttyS1\" owner=\"zelmord\"/></serialconfig>");
    const std::string conf = dir.write("zelmord.conf", "zelmord.serialconf.file = " + serial + "\n");
    const std::string usage = "\nUsage: zelmorctl probe BUS ADDRESS [--json]";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{}, 64, "zelmorctl probe: BUS and ADDRESS are needed" + usage},
        {{"/dev/ttyS1", "3", "4"}, 64, "zelmorctl probe: BUS and ADDRESS are needed" + usage},
        {{"/dev/ttyS1", "256"}, 64, "zelmorctl probe: ADDRESS must be 0 to 255, not \"256\"\n"},
        {{"/dev/ttyS1", "0x03"}, 64, "zelmorctl probe: ADDRESS must be 0 to 255, not \"0x03\"\n"},
        {{"/dev/ttyS1", "-1"}, 64, "zelmorctl probe: unknown option \"-1\"" + usage},
        {{"/dev/ttyS1", "3", "--set-lock", "65536"}, 64,
         "zelmorctl probe: --set-lock takes a lockout time of 0 to 65535, not \"65536\"\n"},
        // An option without its value.
        {{"/dev/ttyS1", "3", "--set-lock"}, 64, "zelmorctl probe: unknown option \"--set-lock\"" + usage},
        {{"/dev/ttyS1", "3", "--config"}, 64, "zelmorctl probe: unknown option \"--config\"" + usage},
        {{"ttyS9", "3", "--config", conf}, 4,
         "zelmorctl: bus ttyS9 is not in the serial configuration " + serial + ", and is no device path\n"},
        {{"/dev/tty\"S9", "3", "--config", conf}, 4,
         "zelmorctl: device path /dev/tty\"S9 holds characters that cannot be used\n"},
        {{"/dev/ttyS1", "3", "--config", dir.file("none.conf")}, 6,
         "zelmorctl: cannot read configuration file " + dir.file("none.conf")},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"probe"};
        std::string command = "zelmorctl probe";
        for (const std::string& a : c.args) {
            args.push_back(a);
            command += " " + a;
        }
        Result r = zelmorctl(args);
        SCOPED_TRACE(command + "\n" + r.all());
        EXPECT_EQ(r.status, c.status);
        // A prefix match, since messages such as the unreadable-configuration one go on with the
        // reason after what is shown.
        EXPECT_EQ(r.err.compare(0, c.message.size(), c.message), 0);
        // Nothing goes to standard output when probe refuses.
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(E2e, ZelmorctlDecodesATraceWithOneCorruptedFrame)
{
    startBuses(1);
    auto p = pack(1);
    p.fault = packsim::Fault::BadChecksum;
    // Only the pack's first answer carries a bad checksum; later answers are good.
    p.faultCount = 1;  // the first answer only
    ASSERT_TRUE(bus(1).addPack(p));
    // Opens the bus the way zelmord would: through the serial configuration, as the zelmord owner.
    qserial::SerialConfig serial(daemon.serialConfPath(), "zelmord");
    cQlog log("ZelmorctlTest");
    ZelmorBattery battery("T", "/dev/ttyS1", 1, 1, 0);
    battery.bus.attach(openBus(&serial, log, "/dev/ttyS1"));
    ASSERT_GE(battery.bus.fd(), 0);
    // The first read meets the corrupted answer and returns 0; the second returns 1. The trace
    // then holds two requests and two answers.
    EXPECT_EQ(battery.readTelemetry(), 0);
    EXPECT_EQ(battery.readTelemetry(), 1);

    // The trace as zelmor-packsim --trace prints it.
    std::string trace;
    // Times are printed in seconds relative to the first trace entry.
    const auto start = bus(1).trace().front().time;
    for (const packsim::TraceEntry& e : bus(1).trace()) {
        char when[32];
        // For example, an entry 1.5 s after the first prints as "[     1.500] ".
        std::snprintf(when, sizeof when, "[%10.3f] ",
                      std::chrono::duration<double>(e.time - start).count());
        trace += when + std::string(e.sent ? "TX " : "RX ") + packsim::hex(e.bytes) +
                 (e.note.empty() ? "" : "  " + e.note) + "\n";
    }
    // A first line of two hex bytes that form no frame, which decode must report as noise.
    std::string file = dir.write("trace.txt", "00 FF\n" + trace);
    Result r = zelmorctl({"decode", file});
    EXPECT_EQ(r.status, 1) << trace << r.all();
    // Four frames, one with a bad checksum, and the two noise bytes from the first line.
    EXPECT_TRUE(r.has("4 frames, 1 with a bad checksum, 2 noise bytes")) << trace << r.all();
    int bad = 0, good = 0;
    for (const std::string& l : r.out) {
        bad += l.find("checksum BAD") != std::string::npos;
        good += l.find("frame: addr 1, CID 0x01 (telemetry)") != std::string::npos &&
                l.find("checksum good") != std::string::npos;
    }
    EXPECT_EQ(bad, 1) << r.all();
    EXPECT_EQ(good, 3) << r.all();  // two requests and the good answer
    // Directions are named from the simulator's side: RX lines are requests to the pack, and TX
    // lines are its answers.
    EXPECT_TRUE(r.has("RX (to pack)")) << r.all();
    EXPECT_TRUE(r.has("TX (from pack)")) << r.all();
    EXPECT_TRUE(r.has("Pack voltage")) << r.all();
    EXPECT_TRUE(r.has("noise: 00 FF")) << r.all();

    Result missing = zelmorctl({"decode", dir.file("none.txt")});
    // A trace file that does not exist gives exit status 6.
    EXPECT_EQ(missing.status, 6);
    EXPECT_NE(missing.err.find("cannot read " + dir.file("none.txt")), std::string::npos);
}

// A telemetry answer shows every value at the resolution the frame carries.
TEST(ZelmorctlDecode, ShowsTelemetryAtTheFramesResolution)
{
    // SOC 73.45, SOH 95.30, capacity 64.07, pack 53.01 V, current 9.67 A,
    // cells 3.300 and 3.328 V, sensors 20 and -1 C.
    std::vector<uint8_t> frame = {SHINWA_START, 0x01, 0x01, 0};
    const std::vector<uint8_t> payload = {0x03, 0x01, 0x1C, 0xB1, 0x09, 0x01, 0x25, 0x3A, 0x04, 0x01, 0x19, 0x07,
                                          0x08, 0x01, 0x14, 0xB5, 0x02, 0x01, 0x71, 0x69, 0x01, 0x02, 0x0C, 0xE4,
                                          0x2D, 0x00, 0x05, 0x02, 0x00, 0x46, 0x00, 0x31, 0x07, 0x01, 0x00, 0x78};
    frame[3] = static_cast<uint8_t>(payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The checksum is computed over every byte so far, start byte included; the end byte comes
    // after it.
    frame.push_back(ShinwaRequest::checksum(frame.data(), static_cast<int>(frame.size())));
    frame.push_back(SHINWA_END);
    TempDir dir;
    // A single TX line in the simulator's trace format, so decode reads it as the pack's answer.
    Result r = zelmorctl({"decode", dir.write("answer.txt", "[  1.000] TX " + packsim::hex(frame) + "\n")});
    EXPECT_EQ(r.status, 0) << r.all();
    // Each expected line must match a whole output line, indentation and padding included.
    for (const char* line : {"    SOC            73.45 %", "    SOH            95.30 %", "    Remaining      64.07 Ah",
                             "    Pack voltage   53.01 V", "    Current        9.67 A", "    Cycles         120",
                             "    Cells (V)      3.300 3.328", "    Temps (C)      20 -1"})
        EXPECT_TRUE(std::find(r.out.begin(), r.out.end(), line) != r.out.end()) << line << "\n" << r.all();
}

// Whatever it is given, decode ends with its documented status and holds
// no more than a bounded piece of the input: a directory or a device is
// refused, input without line ends is refused at its first 64 KiB.
TEST(ZelmorctlDecode, RefusesWhatIsNoTraceInBoundedMemory)
{
    TempDir dir;
    const std::string zeros = dir.file("zeros.bin");  // 256 MB of NULs (sparse)
    {
        int fd = ::open(zeros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 256LL * 1024 * 1024), 0);
        ::close(fd);
    }
    ASSERT_EQ(mkdir(dir.file("traces").c_str(), 0755), 0);
    // shellCommand gives the binary path in a form the shell can run, since each case runs through
    // /bin/sh.
    const std::string ctl = shellCommand(binPath("zelmorctl"));
    struct Case {
        const char* name;
        std::string command;
        std::string message;
    } cases[] = {
        {"directory", ctl + " decode '" + dir.file("traces") + "'",
         "zelmorctl: cannot read " + dir.file("traces") + ": a directory, not a regular file or pipe"},
        {"/dev/zero", ctl + " decode /dev/zero", "zelmorctl: cannot read /dev/zero: not a regular file or pipe"},
        {"256 MB of NULs", ctl + " decode '" + zeros + "'",
         "zelmorctl: cannot read " + zeros + ": line 1 is longer than 65536 bytes: not a trace or hex dump"},
        {"/dev/zero on standard input", ctl + " decode < /dev/zero",
         "zelmorctl: cannot read standard input: line 1 is longer than 65536 bytes: not a trace or hex dump"},
        {"NULs through a pipe", "cat '" + zeros + "' | " + ctl + " decode -",
         "zelmorctl: cannot read standard input: line 1 is longer than 65536 bytes"},
    };
    for (const Case& c : cases) {
        Process p;
        // The peak of the shell and all it ran (the shell is replaced by
        // zelmorctl where nothing else runs).
        ASSERT_TRUE(p.start({"/bin/sh", "-c", "exec " + c.command})) << c.name;
        EXPECT_EQ(p.wait(60000ms * kSlowdown), 6) << c.name << ": " << p.stderrText();
        EXPECT_NE(p.stderrText().find(c.message), std::string::npos) << c.name << ": " << p.stderrText();
        EXPECT_GT(p.peakResidentKiB(), 0) << c.name;
        // Each case must stay below 64 MiB, far less than the 256 MB of input.
        EXPECT_LT(p.peakResidentKiB(), 64 * 1024) << c.name;
    }
}

}  // namespace
