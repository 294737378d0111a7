// The key table: readers take its defaults and ranges, and a value out of
// range is treated like a malformed number.
#include "config/ConfigSchema.h"
#include "gateway/cConfig.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

class ConfigSchemaTest : public ::testing::Test {
protected:
    void load(const std::string& text) { cConfig::loadBuffer(text.data(), text.size(), "/etc/zelmord/zelmord.conf"); }
    void TearDown() override { cConfig::clear(); }
};

TEST_F(ConfigSchemaTest, EveryKeyOnceWithADefaultInsideItsRange)
{
    std::set<std::string> seen;
    for (const ConfigKey& k : configSchema()) {
        EXPECT_TRUE(seen.insert(k.key).second) << k.key;
        EXPECT_TRUE(k.meaning && *k.meaning) << k.key;
        if (k.kind == ConfigKind::Text) {
            EXPECT_NE(k.text, nullptr) << k.key;
        } else {
            EXPECT_LE(k.min, k.number) << k.key;
            EXPECT_LE(k.number, k.max) << k.key;
        }
    }
    EXPECT_EQ(configKey("zelmord.devices.dir"), nullptr);
}

// The examples and each number key's bounds: inside them the value
// is taken, one step outside it is logged with the file, the key, the value
// and the default used, and the default is taken.
TEST_F(ConfigSchemaTest, AValueOutOfRangeIsLoggedAndTheDefaultUsed)
{
    struct Case {
        const char* key;
        const char* value;
        int expected;
        const char* problem;  // after `KEY = "VALUE" `; null: taken
    } cases[] = {
        {"opxd.queue.max", "-5", 10000, "is out of range (1 to 1000000)"},
        {"opxd.south.port", "70000", 50000, "is out of range (1 to 65535)"},
        {"zelmord.tick.ms", "0", 1000, "is out of range (1 to 60000)"},
        {"zelmord.bus.parallel", "2", 0, "is out of range (0 to 1)"},
        {"opxd.south.port", "65535", 65535, nullptr},
        {"opxd.south.port", "1", 1, nullptr},
        {"opxd.flush.ms", "0", 0, nullptr},
        {"opxd.flush.ms", "30001", 2000, "is out of range (0 to 30000)"},
        {"opxd.reconnect.max.ms", "3600001", 30000, "is out of range (1 to 3600000)"},
        {"opxd.reconnect.min.ms", "0", 1000, "is out of range (1 to 3600000)"},
        {"zelmord.tick.ms", "60000", 60000, nullptr},
        {"zelmord.bus.parallel", "1", 1, nullptr},
        {"opxd.flush.ms", "2s", 2000, "is not a whole number in range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        load(std::string(c.key) + " = " + c.value + "\n");
        LogCapture log;
        const ConfigKey* k = configKey(c.key);
        ASSERT_NE(k, nullptr);
        const int got = k->kind == ConfigKind::Flag ? configFlag(c.key) : configNumber(c.key);
        EXPECT_EQ(got, c.expected);
        if (!c.problem) {
            EXPECT_TRUE(log.messages("cConfig").empty());
            EXPECT_EQ(configValueProblem(*k, c.value), "");
            continue;
        }
        const std::string problem = std::string(c.key) + " = \"" + c.value + "\" " + c.problem;
        EXPECT_EQ(configValueProblem(*k, c.value), problem);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].priority, "ERROR");
        EXPECT_EQ(log.messages("cConfig"),
                  std::vector<std::string>{"Configuration file /etc/zelmord/zelmord.conf: " + problem +
                                           "; the default " + std::to_string(k->number) + " is used"});
    }
}

TEST_F(ConfigSchemaTest, ReadersGiveTheDefaultOfAnAbsentKey)
{
    load("opxd.host = 10.1.2.3\n");
    EXPECT_STREQ(configText("opxd.host"), "10.1.2.3");
    EXPECT_STREQ(configText("zelmord.status.file"), configKey("zelmord.status.file")->text);
    EXPECT_EQ(configNumber("opxd.south.port"), configKey("opxd.south.port")->number);
    EXPECT_FALSE(configFlag("zelmord.bus.parallel"));
}

// A reader of a key the table lacks (or of another kind) is a mistake in the
// code, and stops the program at once rather than taking a made-up default.
TEST_F(ConfigSchemaTest, ReadingAKeyTheTableLacksStopsTheProgram)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(configText("zelmord.devices.dir"), "");
    EXPECT_DEATH(configNumber("opxd.host"), "");
    EXPECT_DEATH(configFlag("zelmord.tick.ms"), "");
}

TEST_F(ConfigSchemaTest, UnknownDaemonKeysAndTheKeyMeant)
{
    load("zelmord.devices.dir = /x\nzelmord.tick.ms = 5\nzelmord.whatever = 1\nopxd.other = 1\nlog4cpp.x = y\n");
    EXPECT_EQ(unknownDaemonKeys(), (std::vector<std::string>{"zelmord.devices.dir", "zelmord.whatever"}));
    EXPECT_EQ(closestDaemonKey("zelmord.devices.dir"), "zelmord.device.dir");
    EXPECT_EQ(closestDaemonKey("zelmord.tick.m"), "zelmord.tick.ms");
    EXPECT_EQ(closestDaemonKey("zelmord.whatever"), "");
    // Whatever the prefix, a key close to one of the table is taken for it;
    // other programs' keys are not.
    load("zelmord.devices.dir = /x\nzelmord.whatever = 1\nopxd.hots = h\novd.zolio.devv = d\nopxd.other = 1\n"
         "zelmrod.tick.ms = 5\n");
    std::vector<std::string> found;
    for (const UnknownKey& k : unknownKeys())
        found.push_back(k.key + " > " + k.meant);
    EXPECT_EQ(found, (std::vector<std::string>{"opxd.hots > opxd.host", "ovd.zolio.devv > ovd.zolio.dev",
                                                "zelmord.devices.dir > zelmord.device.dir", "zelmord.whatever > ",
                                                "zelmrod.tick.ms > zelmord.tick.ms"}));
    load("zelmord.devices.dir = /x\nzelmord.tick.ms = 5\nzelmord.whatever = 1\nopxd.other = 1\nlog4cpp.x = y\n");

    LogCapture log;
    warnUnknownKeys();
    EXPECT_EQ(log.messages("Application"),
              (std::vector<std::string>{"Configuration file /etc/zelmord/zelmord.conf: unknown key "
                                        "zelmord.devices.dir, ignored (did you mean zelmord.device.dir?)",
                                        "Configuration file /etc/zelmord/zelmord.conf: unknown key zelmord.whatever, "
                                        "ignored"}));
}

}  // namespace
