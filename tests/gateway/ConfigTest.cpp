// The configuration file reader (cConfig) and the log categories (cQlog).
#include "gateway/cConfig.h"
#include "gateway/cQlog.h"

#include <log4cpp/Category.hh>

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Loads one file that has both comment styles, a blank line, both '=' and ':' as separators,
// trailing blanks and a value that is not a number. A key with nothing after its separator reads
// as an empty string, not as absent.
TEST(Config, ReadsKeysCommentsAndDefaults)
{
    TempDir dir;
    std::string path = dir.write("z.conf",
                                 "# comment\n"
                                 "! other comment\n"
                                 "\n"
                                 "opxd.host = 10.0.0.7  \n"
                                 "opxd.south.port=50123\n"
                                 "zelmord.device.dir: /tmp/devs\n"
                                 "bad.int = 12abc\n"
                                 "empty.key =\n");
    ASSERT_NE(cConfig::load(path.c_str()), 0);
    // The two blanks after the address are dropped from the value.
    EXPECT_STREQ(cConfig::getString("opxd.host", "x"), "10.0.0.7");
    EXPECT_EQ(cConfig::getInt("opxd.south.port", 1), 50123);
    EXPECT_STREQ(cConfig::getString("zelmord.device.dir", "x"), "/tmp/devs");
    // "12abc" has trailing letters, so getInt gives the default 7 rather than the leading 12.
    EXPECT_EQ(cConfig::getInt("bad.int", 7), 7);
    EXPECT_STREQ(cConfig::getString("empty.key", "x"), "");
    EXPECT_STREQ(cConfig::getString("absent", "dflt"), "dflt");
    EXPECT_EQ(cConfig::getInt("absent", 42), 42);
}

TEST(Config, ValuesThatAreNoWholeNumberGiveTheDefault)
{
    // The value of "nul" is a NUL byte. sizeof text - 1 passes a length that includes it, so the
    // buffer is not cut at the first NUL. "big" is beyond the range of int.
    const char text[] = "nul = \0\nspace = 12 \nplus = +7\nbig = 99999999999\n";
    cConfig::loadBuffer(text, sizeof text - 1, "buffer");
    EXPECT_EQ(cConfig::getInt("nul", 5), 5);
    EXPECT_EQ(cConfig::getInt("space", 5), 12);  // blanks around values are dropped
    // A leading plus sign is accepted.
    EXPECT_EQ(cConfig::getInt("plus", 5), 7);
    EXPECT_EQ(cConfig::getInt("big", 5), 5);
}

TEST(Config, AMalformedNumberIsLoggedWithFileKeyValueAndDefault)
{
    // A '#' after a value does not start a comment: the whole text "50732 # hub port" is the
    // value, so the port gets its default. 4294967296 is one more than the largest 32-bit unsigned
    // value.
    const char text[] = "opxd.south.port = 50732 # hub port\nletter = 5000O\nhuge = 4294967296\nfine = -3\n";
    cConfig::loadBuffer(text, sizeof text - 1, "/etc/zelmord.conf");
    // The capture starts after loading, so only messages that getInt logs are checked.
    LogCapture log;
    EXPECT_EQ(cConfig::getInt("opxd.south.port", 50000), 50000);
    EXPECT_EQ(cConfig::getInt("letter", 1), 1);
    EXPECT_EQ(cConfig::getInt("huge", 2), 2);
    // A negative number is accepted and logs nothing, and so does an absent key. That leaves three
    // messages for the five lookups.
    EXPECT_EQ(cConfig::getInt("fine", 0), -3);
    EXPECT_EQ(cConfig::getInt("absent", 4), 4);
    EXPECT_EQ(log.messages("cConfig"),
              (std::vector<std::string>{
                  "Configuration file /etc/zelmord.conf: opxd.south.port = \"50732 # hub port\" is not a whole "
                  "number in range; the default 50000 is used",
                  "Configuration file /etc/zelmord.conf: letter = \"5000O\" is not a whole number in range; the "
                  "default 1 is used",
                  "Configuration file /etc/zelmord.conf: huge = \"4294967296\" is not a whole number in range; the "
                  "default 2 is used"}));
    EXPECT_EQ(log.lines().front().priority, "ERROR");
}

TEST(Config, MissingFileFailsAndKeepsNothingPrinted)
{
    testing::internal::CaptureStderr();
    // A missing file makes load return 0, and the next check expects nothing on stderr.
    EXPECT_EQ(cConfig::load("/nonexistent/zelmord.conf"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A configuration is read up to 1 MiB, whatever fills it.
TEST(Config, AFileOfExactlyTheSizeLimitIsReadOneByteMoreIsNot)
{
    for (size_t size : {cConfig::kMaxFileBytes, cConfig::kMaxFileBytes + 1}) {
        const std::string key = "opxd.host = 10.0.0.9\n";
        // Builds exactly `size` bytes: the 21-byte key line, a '#', size - 23 filler bytes and a
        // newline. The file is then one key line and one long comment line. At kMaxFileBytes + 1
        // the whole load fails and even the first key is absent.
        std::string text = key + "#" + std::string(size - key.size() - 2, 'x') + "\n";
        ASSERT_EQ(text.size(), size);
        TempDir dir;
        // Without clear(), a key left by the previous iteration or test could answer getString.
        cConfig::clear();
        const int loaded = cConfig::load(dir.write("z.conf", text).c_str());
        EXPECT_EQ(loaded != 0, size == cConfig::kMaxFileBytes) << size;
        EXPECT_STREQ(cConfig::getString("opxd.host", "none"), loaded ? "10.0.0.9" : "none") << size;
    }
    // cConfig state is shared by all tests, so none of these keys is left for later ones.
    cConfig::clear();
}

TEST(Config, UnreadableLineIsReportedWithFileAndLine)
{
    TempDir dir;
    std::string path = dir.write("z.conf", "a = 1\nthis line has no separator\nb = 2\n");
    testing::internal::CaptureStderr();
    ASSERT_NE(cConfig::load(path.c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // The stderr report names the file and the line as "path:2:".
    EXPECT_NE(err.find(path + ":2:"), std::string::npos) << err;
    EXPECT_EQ(cConfig::getInt("a", 0), 1);
    EXPECT_EQ(cConfig::getInt("b", 0), 2);
    ASSERT_EQ(cConfig::skippedLines().size(), 1u);
    EXPECT_EQ(cConfig::skippedLines()[0].number, 2);
    EXPECT_EQ(cConfig::skippedLines()[0].reason, "no '='");

    // Comments and blank lines are not skipped lines; a separator without
    // a key is. The next source read replaces the list.
    const char text[] = "# c\n! c\n\n  \t\n: x\n = y\nk: v\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(cConfig::loadBuffer(text, sizeof text - 1, "buffer"), 2);
    // The captured stderr is thrown away; only the skipped list is checked.
    testing::internal::GetCapturedStderr();
    const std::vector<cConfig::SkippedLine> skipped = cConfig::skippedLines();
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].number, 5);
    EXPECT_EQ(skipped[0].reason, "no key before ':'");
    EXPECT_EQ(skipped[1].number, 6);
    EXPECT_EQ(skipped[1].reason, "no key before '='");
    EXPECT_STREQ(cConfig::getString("k", nullptr), "v");
    cConfig::clear();
    EXPECT_TRUE(cConfig::skippedLines().empty());
}

TEST(Config, ReturnedTextOutlivesReload)
{
    TempDir dir;
    ASSERT_NE(cConfig::load(dir.write("a.conf", "k = first\n").c_str()), 0);
    // `kept` points at text returned before the next load. The test expects it to still read
    // "first" after the value is replaced, so returned strings must outlive a reload.
    const char* kept = cConfig::getString("k", "");
    ASSERT_NE(cConfig::load(dir.write("b.conf", "k = second\n").c_str()), 0);
    EXPECT_STREQ(kept, "first");
    EXPECT_STREQ(cConfig::getString("k", ""), "second");
}

TEST(Qlog, DebugIsSkippedWhileDisabledAndFormattedWhenEnabled)
{
    LogCapture capture;
    cQlog log("QlogTest");
    // Debug output is expected here, so this category's level lets debug through.
    log.debug("value %d", 5);
    log.info("info %s", "x");
    log.error("%s", std::string(2000, 'e').c_str());  // longer than the stack buffer
    auto msgs = capture.messages("QlogTest");
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], "value 5");
    EXPECT_EQ(msgs[1], "info x");
    EXPECT_EQ(msgs[2].size(), 2000u);

    // A disabled debug level never evaluates the format.
    cQlog::getLog("QlogQuiet").setPriority(600);
    cQlog quiet("QlogQuiet");
    EXPECT_FALSE(quiet.isDebugEnabled());
    // Were the message formatted, "never" would appear in the capture; a count of 0 shows it was
    // not emitted.
    quiet.debug("%s", "never");
    EXPECT_EQ(capture.count("never"), 0);
}

}  // namespace

// The level test uses a cached priority: a logger made before logging is
// (re)configured must follow the new configuration.
TEST(Qlog, CachedLevelFollowsReconfiguration)
{
    TempDir dir;
    // Made before init, so its cached level is only right if init updates it.
    cQlog early("QlogCached");
    cQlog::init(nullptr);  // default set-up: INFO
    EXPECT_FALSE(early.isDebugEnabled());

    std::string path = dir.write("log.conf",
                                 "log4cpp.rootCategory=INFO, A\n"
                                 "log4cpp.appender.A=org.apache.log4j.ConsoleAppender\n"
                                 "log4cpp.appender.A.layout=org.apache.log4j.BasicLayout\n"
                                 "log4cpp.category.QlogCached=DEBUG\n");
    // init returns 1 when it has read the given file.
    EXPECT_EQ(cQlog::init(path.c_str()), 1);
    EXPECT_TRUE(early.isDebugEnabled());

    // The priority is changed on the category directly. refresh() is then called so that the
    // cached level follows the change.
    cQlog::getLog("QlogCached").setPriority(log4cpp::Priority::ERROR);
    cQlog::refresh();
    EXPECT_FALSE(early.isDebugEnabled());
}
