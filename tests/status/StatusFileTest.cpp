// The status file: its document and its writer thread.
#include "LogCapture.h"
#include "TempDir.h"

#include "battery/AlarmInputs.h"
#include "status/StatusDocument.h"
#include "status/StatusWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::set<std::string> entries(const std::string& path)
{
    std::set<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

StatusDocument sample()
{
    StatusDocument doc;
    doc.pid = getpid();
    doc.version = "1.2.3";
    doc.started = 1699990000;
    doc.updated = 1700000000;
    doc.pollSeconds = 30;
    doc.hub = {true, 3, 7};
    BatteryStatus a;
    a.label = "Rack 2 \"A\"";
    a.serial = 0xB2B2B2B2;
    a.bus = "/dev/ttyS1";
    a.address = 3;
    a.online = true;
    a.lastAnswer = 1699999990;
    a.telemetry.soc = 80.5f;
    a.telemetry.packVoltage = 53.2f;
    a.telemetry.current = -12.25f;  // discharging
    a.telemetry.cycles = 12;
    a.telemetry.temperatures = {20, -1};
    a.telemetry.cells = {3.301f, 3.302f, 3.350f};
    a.telemetry.latestCells = 2;  // the third from an earlier answer
    a.telemetry.alarmWord = (1u << 15) | (1u << 25);
    a.lockTime = 600;
    BatteryStatus b;  // never answered
    b.label = "B";
    b.serial = 0x11;
    b.bus = "/dev/ttyS2";
    b.failedPolls = 9;
    b.telemetry.current = -1;  // a value, but never reported
    b.polls = 9;
    b.wire.unanswered = 27;
    b.wire.badChecksum = 4;
    b.wire.noiseBytes = 130;
    BatteryStatus c = a;  // a second pack on the first bus
    c.address = 4;
    c.polls = 5;
    c.wire.answers = 5;
    c.wire.echoes = 6;
    a.polls = 10;
    a.answeredPolls = 8;
    a.wire.answers = 11;
    a.wire.echoes = 12;
    a.wire.otherCid = 1;
    doc.batteries = {a, b, c};
    return doc;
}

TEST(StatusFile, DocumentReadsBackAsWritten)
{
    StatusDocument doc = sample();
    std::string text = formatStatus(doc);
    StatusDocument back;
    std::string error;
    ASSERT_TRUE(parseStatus(text.data(), text.size(), &back, &error)) << error;
    EXPECT_EQ(back.pid, doc.pid);
    EXPECT_EQ(back.version, "1.2.3");
    EXPECT_EQ(back.started, 1699990000);
    EXPECT_EQ(back.updated, doc.updated);
    EXPECT_TRUE(back.hub.connected);
    EXPECT_EQ(back.hub.queued, 3u);
    EXPECT_EQ(back.hub.dropped, 7u);
    ASSERT_EQ(back.batteries.size(), 3u);
    const BatteryStatus& a = back.batteries[0];
    EXPECT_EQ(a.label, "Rack 2 \"A\"");
    EXPECT_EQ(a.serial, 0xB2B2B2B2u);
    EXPECT_TRUE(a.online);
    EXPECT_FLOAT_EQ(a.telemetry.current, -12.25f);
    EXPECT_FLOAT_EQ(a.telemetry.soc, 80.5f);
    EXPECT_EQ(a.telemetry.temperatures, (std::vector<float>{20, -1}));
    EXPECT_EQ(a.telemetry.cells, (std::vector<float>{3.301f, 3.302f, 3.350f}));
    // The spread of the latest cells, written for readers and worked out again.
    EXPECT_EQ(a.telemetry.latestCells, 2u);
    EXPECT_EQ(a.telemetry.cellSpread().spreadMv(), 1);
    for (const char* value : {"\"cellLowest\": 3.301,", "\"cellHighest\": 3.302,", "\"cellSpread\": 0.001,"})
        EXPECT_NE(text.find(value), std::string::npos) << value << "\n" << text;
    EXPECT_NE(text.find("\"cellSpread\": null"), std::string::npos) << text;  // the pack never answered
    EXPECT_LT(a.telemetry.capacity, 0.0f);  // never sent
    EXPECT_STREQ(antiTheftText(a.answered(), a.telemetry.alarmWord), "engaged");
    EXPECT_EQ(alarmLabels(a.telemetry.alarmWord), (std::vector<std::string>{"Antitheft", "Discharging"}));
    EXPECT_NE(text.find("\"antiTheft\": \"engaged\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"alarms\": [\n          \"Antitheft\",\n          \"Discharging\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("\"status\": \"OFFLINE\""), std::string::npos);
    const BatteryStatus& never = back.batteries[1];
    EXPECT_NE(text.find("\"antiTheft\": \"unknown\""), std::string::npos) << text;
    EXPECT_LT(never.telemetry.soc, 0.0f);
    EXPECT_NE(text.find("\"current\": null"), std::string::npos) << text;
    EXPECT_EQ(never.failedPolls, 9);

    // The frame scanner's counts per pack, and summed per bus.
    for (size_t i = 0; i < doc.batteries.size(); ++i) {
        EXPECT_EQ(back.batteries[i].polls, doc.batteries[i].polls);
        EXPECT_EQ(back.batteries[i].answeredPolls, doc.batteries[i].answeredPolls);
        EXPECT_TRUE(back.batteries[i].wire == doc.batteries[i].wire) << i;
    }
    EXPECT_NE(text.find("\"badChecksum\": 4"), std::string::npos) << text;
    const std::vector<BusStatus> buses = busTotals(back);
    ASSERT_EQ(buses.size(), 2u);
    EXPECT_EQ(buses[0].bus, "/dev/ttyS1");
    EXPECT_EQ(buses[0].polls, 15u);
    EXPECT_EQ(buses[0].wire.answers, 16u);
    EXPECT_EQ(buses[0].wire.echoes, 18u);
    EXPECT_EQ(buses[1].wire.noiseBytes, 130u);
    EXPECT_NE(text.find("\"buses\": [\n    {\n      \"bus\": \"/dev/ttyS1\",\n      \"polls\": 15"), std::string::npos)
        << text;

    for (const char* bad : {"", "{", "[]", "{\"daemon\":\"other\",\"batteries\":[]}", "{\"daemon\":\"zelmord\"}"})
        EXPECT_FALSE(parseStatus(bad, std::strlen(bad), &back, &error)) << bad;
}

TEST(StatusFile, StaleWhenTheDaemonIsGoneOrTheFileIsOld)
{
    StatusDocument doc = sample();
    std::string why;
    EXPECT_FALSE(isStale(doc, doc.updated + 150, &why));  // 3 x 30 s + 60 s
    EXPECT_TRUE(isStale(doc, doc.updated + 151, &why));
    EXPECT_NE(why.find("not rewritten for 151 s"), std::string::npos) << why;
    doc.batteries.clear();  // nothing to poll: the file is not rewritten
    EXPECT_FALSE(isStale(doc, doc.updated + 100000, &why));
    doc.pid = 999999999;  // above any pid
    EXPECT_TRUE(isStale(doc, doc.updated, &why));
    EXPECT_EQ(why, "zelmord (pid 999999999) is not running");
}

TEST(StatusFile, WriterReplacesTheFileAndReportsAFailureOnce)
{
    TempDir dir;
    LogCapture log;
    {
        // The directory does not exist yet: it is made.
        StatusWriter w(dir.file("run/status.json"));
        w.publish("one\n");
        w.flush();
        EXPECT_EQ(readFile(dir.file("run/status.json")), "one\n");
        // No temporary left; the lock file stays (see OneWriterPerStatusFile).
        EXPECT_EQ(entries(dir.file("run")), (std::set<std::string>{"status.json", "status.json.lock"}));

        // A directory in the way of the file: every write fails, one error.
        std::string blocked = dir.file("blocked/status.json");
        ASSERT_EQ(mkdir(dir.file("blocked").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((blocked + "/x").c_str(), 0755), 0);
        StatusWriter f(blocked);
        for (int i = 0; i < 3; ++i) {
            f.publish("try\n");
            f.flush();
        }
        int errors = 0;
        for (const LogLine& l : log.lines())
            errors += l.category == "StatusFile" && l.priority == "ERROR";
        EXPECT_EQ(errors, 1);
        EXPECT_TRUE(log.contains("Cannot write status file " + blocked +
                                     ": Is a directory (said once until it works again)",
                                 "StatusFile"));
        ASSERT_EQ(rmdir((blocked + "/x").c_str()), 0);
        ASSERT_EQ(rmdir(blocked.c_str()), 0);
        f.publish("works\n");
        f.flush();
        EXPECT_EQ(readFile(blocked), "works\n");
        EXPECT_TRUE(log.contains("Status file " + blocked + " written again", "StatusFile"));

        // The last text published before destruction is written.
        w.publish("two\n");
        w.publish("three\n");
    }
    EXPECT_EQ(readFile(dir.file("run/status.json")), "three\n");

    StatusWriter off("");
    EXPECT_FALSE(off.enabled());
    off.publish("nothing");
    off.flush();
}

// A writer recovers as often as it fails: each failed write removes its
// temporary, so more failures in a row than there are temporary names still
// leave it a name once the obstacle is gone; and each recovery clears the
// failure, so the next one is logged again.
TEST(StatusFile, AWriterRecoversAfterEveryRunOfFailures)
{
    TempDir dir;
    const std::string path = dir.file("status.json");
    LogCapture log;
    StatusWriter w(path);
    auto logged = [&](const std::string& priority) {
        int n = 0;
        for (const LogLine& l : log.lines())
            n += l.category == "StatusFile" && l.priority == priority;
        return n;
    };
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run of failures " + std::to_string(run));
        // A directory in the place of the file: each write fails at its rename.
        unlink(path.c_str());
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((path + "/x").c_str(), 0755), 0);
        for (int i = 0; i <= StatusWriter::TEMPORARY_NAMES; ++i) {
            w.publish("failed " + std::to_string(i) + "\n");
            w.flush();
        }
        EXPECT_EQ(logged("ERROR"), run) << "each run of failures is logged once";
        ASSERT_EQ(rmdir((path + "/x").c_str()), 0);
        ASSERT_EQ(rmdir(path.c_str()), 0);
        w.publish("written " + std::to_string(run) + "\n");
        w.flush();
        EXPECT_EQ(readFile(path), "written " + std::to_string(run) + "\n");
        EXPECT_EQ(log.count("Status file " + path + " written again", "StatusFile"), run);
        EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"status.json", "status.json.lock"}))
            << "no temporary left";
    }
    EXPECT_EQ(log.count("Cannot write status file " + path + ": Is a directory (said once until it works again)",
                        "StatusFile"),
              2);
}

// Whatever lies at the names of the writer's temporary (a FIFO that would
// block an open, a link to a file that would be overwritten) is never
// opened: the writer takes the next name, and with every name taken it fails
// (logged) instead of hanging, so the stop that joins it still ends.
TEST(StatusFile, AFifoOrALinkAtATemporaryNameIsNeverOpened)
{
    TempDir dir;
    const std::string path = dir.file("status.json");
    const std::string victim = dir.write("victim", "keep me\n");
    auto plant = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const std::string name = StatusWriter::temporaryPath(path, getpid(), i);
            if (i % 2 == 0)
                ASSERT_EQ(mkfifo(name.c_str(), 0644), 0) << name;
            else
                ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0) << name;
        }
    };
    std::set<std::string> planted = {"victim"};
    for (int i = 0; i < StatusWriter::TEMPORARY_NAMES; ++i) {
        const std::string name = StatusWriter::temporaryPath(path, getpid(), i);
        EXPECT_EQ(name.rfind(dir.path() + "/.status.json.", 0), 0u) << name;  // beside the file, per process
        EXPECT_NE(name.find("." + std::to_string(getpid()) + "."), std::string::npos) << name;
        planted.insert(name.substr(dir.path().size() + 1));
    }

    LogCapture log;
    {
        plant(0, 2);
        StatusWriter w(path);
        w.publish("first\n");
        w.flush();
        EXPECT_EQ(readFile(path), "first\n");

        plant(2, StatusWriter::TEMPORARY_NAMES);
        w.publish("second\n");
        w.flush();
        EXPECT_EQ(readFile(path), "first\n");  // not replaced, and not hung
        EXPECT_TRUE(log.contains("Cannot write status file " + path +
                                     ": File exists (said once until it works again)",
                                 "StatusFile"));
        w.publish("third\n");
    }  // the stop joins the writer: it returns
    EXPECT_EQ(readFile(victim), "keep me\n");
    std::set<std::string> left = entries(dir.path());
    left.erase("status.json");
    left.erase("status.json.lock");
    EXPECT_EQ(left, planted);  // what was there is left alone; nothing of the writer's own remains
}

// One writer per status file: a second writer on the file (another daemon on
// the same configuration) writes nothing and says whose the file is; the
// first one's lock goes with it, and the lock file holds the holder's pid.
TEST(StatusFile, OneWriterPerStatusFile)
{
    TempDir dir;
    LogCapture log;
    const std::string path = dir.file("run/status.json");
    const std::string pid = std::to_string(getpid());
    {
        StatusWriter first(path);
        EXPECT_TRUE(first.enabled());
        EXPECT_EQ(readFile(StatusWriter::lockPath(path)), pid + "\n");
        first.publish("first\n");
        first.flush();
        {
            StatusWriter second(path);
            EXPECT_FALSE(second.enabled());
            second.publish("second\n");
            second.flush();
        }
        EXPECT_TRUE(log.contains("Status file " + path + " is kept by another zelmord (pid " + pid +
                                     "); this one writes none",
                                 "StatusFile"));
        EXPECT_EQ(readFile(path), "first\n");
    }
    StatusWriter next(path);  // the lock went with the first writer
    EXPECT_TRUE(next.enabled());

    // A lock file that cannot be used (a directory at its name): said, and
    // the status file is written all the same.
    const std::string blocked = dir.file("status.json");
    ASSERT_EQ(mkdir(StatusWriter::lockPath(blocked).c_str(), 0755), 0);
    StatusWriter unguarded(blocked);
    EXPECT_TRUE(unguarded.enabled());
    unguarded.publish("written\n");
    unguarded.flush();
    EXPECT_EQ(readFile(blocked), "written\n");
    EXPECT_TRUE(log.contains("Status file " + blocked + ": lock file " + StatusWriter::lockPath(blocked) +
                                 " cannot be used: Is a directory; a second daemon on this file is not noticed",
                             "StatusFile"));
}

// The file is replaced, never rewritten in place: a reader that reads it in
// a loop while it is rewritten always finds one whole document.
TEST(StatusFile, AReaderInALoopAlwaysFindsAWholeDocument)
{
    TempDir dir;
    const std::string path = dir.file("status.json");
    StatusDocument doc = sample();
    for (int i = 0; i < 200; ++i)  // a document of several pages: its write takes more than one step
        doc.batteries.push_back(doc.batteries[0]);
    const size_t whole = doc.batteries.size();
    StatusWriter w(path);
    w.publish(formatStatus(doc));
    w.flush();

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, broken{0};
    std::string firstBroken;
    std::thread reader([&] {
        while (!done) {
            const std::string text = readFile(path);
            StatusDocument back;
            if (!parseStatus(text.data(), text.size(), &back, nullptr) || back.batteries.size() != whole) {
                if (broken++ == 0)
                    firstBroken = text.substr(0, 200);
            }
            ++reads;
        }
    });
    const auto until = std::chrono::steady_clock::now() + 2s;
    for (long long n = 1; std::chrono::steady_clock::now() < until || reads < 100; ++n) {
        doc.updated = n;
        w.publish(formatStatus(doc));
        w.flush();
    }
    done = true;
    reader.join();
    EXPECT_GE(reads, 100);
    EXPECT_EQ(broken, 0) << "first broken read: [" << firstBroken << "]";
}

}  // namespace
