// The status file: its document, its writer thread, and a daemon's file
// read back while the daemon polls.
#include "LogCapture.h"
#include "TempDir.h"

#include "app/StatusFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads a whole file into a string; a file that cannot be opened reads back as empty text.
std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Builds a document with one battery that has every field set and one that has never answered. The
// quoted label checks escaping through the format-and-parse round trip, and the test process's own
// pid counts as a running daemon.
StatusDocument sample()
{
    StatusDocument doc;
    doc.pid = getpid();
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
    a.soc = 80.5f;
    a.packVoltage = 53.2f;
    a.current = -12.25f;  // discharging
    a.cycles = 12;
    a.temperatures = {20, -5};
    a.cells = {3.301f, 3.302f};
    // These two bits are read back below as the labels "Antitheft" and "Discharging".
    a.alarmWord = (1u << 15) | (1u << 25);
    a.lockTime = 600;
    BatteryStatus b;  // never answered
    b.label = "B";
    b.serial = 0x11;
    b.bus = "/dev/ttyS2";
    b.failedPolls = 9;
    doc.batteries = {a, b};
    return doc;
}

TEST(StatusFile, DocumentReadsBackAsWritten)
{
    StatusDocument doc = sample();
    std::string text = formatStatus(doc);
    StatusDocument back;
    std::string error;
    // The text from formatStatus must parse back into the same values; the error string is printed
    // if parsing fails.
    ASSERT_TRUE(parseStatus(text.data(), text.size(), &back, &error)) << error;
    EXPECT_EQ(back.pid, doc.pid);
    EXPECT_EQ(back.updated, doc.updated);
    EXPECT_TRUE(back.hub.connected);
    EXPECT_EQ(back.hub.queued, 3u);
    EXPECT_EQ(back.hub.dropped, 7u);
    ASSERT_EQ(back.batteries.size(), 2u);
    const BatteryStatus& a = back.batteries[0];
    EXPECT_EQ(a.label, "Rack 2 \"A\"");
    EXPECT_EQ(a.serial, 0xB2B2B2B2u);
    EXPECT_TRUE(a.online);
    EXPECT_FLOAT_EQ(a.current, -12.25f);
    EXPECT_EQ(a.temperatures, (std::vector<float>{20, -5}));
    EXPECT_STREQ(antiTheftState(a), "engaged");
    EXPECT_EQ(alarmLabels(a.alarmWord), (std::vector<std::string>{"Antitheft", "Discharging"}));
    // The battery that never answered is written with the status OFFLINE.
    EXPECT_NE(text.find("\"status\": \"OFFLINE\""), std::string::npos);
    EXPECT_STREQ(antiTheftState(back.batteries[1]), "unknown");
    // A battery that never answered reads back with a negative state of charge, not zero.
    EXPECT_LT(back.batteries[1].soc, 0.0f);
    EXPECT_EQ(back.batteries[1].failedPolls, 9);

    // Each of these is rejected: empty text, an unclosed object, an array, a different daemon
    // name, and a document without batteries.
    for (const char* bad : {"", "{", "[]", "{\"daemon\":\"other\",\"batteries\":[]}", "{\"daemon\":\"zelmord\"}"})
        EXPECT_FALSE(parseStatus(bad, std::strlen(bad), &back, &error)) << bad;
}

TEST(StatusFile, StaleWhenTheDaemonIsGoneOrTheFileIsOld)
{
    StatusDocument doc = sample();
    std::string why;
    // The limit is 3 polls of 30 s plus 60 s, which is 150 s. At exactly 150 s the file is still
    // fresh; at 151 s it is stale.
    EXPECT_FALSE(isStale(doc, doc.updated + 150, &why));  // 3 x 30 s + 60 s
    EXPECT_TRUE(isStale(doc, doc.updated + 151, &why));
    EXPECT_NE(why.find("not rewritten for 151 s"), std::string::npos) << why;
    doc.batteries.clear();  // nothing to poll: the file is not rewritten
    EXPECT_FALSE(isStale(doc, doc.updated + 100000, &why));
    // A dead pid makes the file stale even when its age is zero.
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
        // A successful write leaves no status.json.tmp file behind.
        EXPECT_FALSE(access(dir.file("run/status.json.tmp").c_str(), F_OK) == 0);

        // A directory in the way of the file: every write fails, one error.
        std::string blocked = dir.file("blocked/status.json");
        ASSERT_EQ(mkdir(dir.file("blocked").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
        // A non-empty directory stands at the file's path, so every replacement fails with "Is a
        // directory".
        ASSERT_EQ(mkdir((blocked + "/x").c_str(), 0755), 0);
        StatusWriter f(blocked);
        for (int i = 0; i < 3; ++i) {
            f.publish("try\n");
            f.flush();
        }
        int errors = 0;
        for (const LogLine& l : log.lines())
            errors += l.category == "StatusFile" && l.priority == "ERROR";
        // Three failed flushes log only one error.
        EXPECT_EQ(errors, 1);
        EXPECT_TRUE(log.contains("Cannot write status file " + blocked +
                                     ": Is a directory (said once until it works again)",
                                 "StatusFile"));
        // Once the obstacle is removed, the next flush succeeds and the recovery is logged.
        ASSERT_EQ(rmdir((blocked + "/x").c_str()), 0);
        ASSERT_EQ(rmdir(blocked.c_str()), 0);
        f.publish("works\n");
        f.flush();
        EXPECT_EQ(readFile(blocked), "works\n");
        EXPECT_TRUE(log.contains("Status file " + blocked + " written again", "StatusFile"));

        // The last text published before destruction is written.
        w.publish("two\n");
        // Neither text is flushed, so the destructor writes only the last one, "three".
        w.publish("three\n");
    }
    EXPECT_EQ(readFile(dir.file("run/status.json")), "three\n");

    // With an empty path the writer is disabled, and publish and flush on it must return without
    // writing anything.
    StatusWriter off("");
    EXPECT_FALSE(off.enabled());
    off.publish("nothing");
    off.flush();
}

}  // namespace
