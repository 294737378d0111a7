// zelmord's --help and --version, and what stays a configuration path.
#include "Daemon.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(CommandLine, HelpAndVersionPrintOnStandardOutputAndExitZero)
{
    struct Case {
        const char* arg;
        const char* firstLineStart;
    };
    for (const Case& c : {Case{"--help", "Usage: zelmord [CONFIGURATION-FILE]"},
                          Case{"-h", "Usage: zelmord [CONFIGURATION-FILE]"},
                          Case{"--version", "zelmord " ZELMOR_TEST_VERSION " (built "},
                          Case{"-V", "zelmord " ZELMOR_TEST_VERSION " (built "}}) {
        SCOPED_TRACE(c.arg);
        TempDir dir;
        Process p;
        // Started where a zelmord.conf exists: the option must not start the daemon.
        dir.write("zelmord.conf", "opxd.south.port = 1\n");
        ASSERT_TRUE(p.start({binPath("zelmord"), c.arg}, {}, dir.path()));
        std::string start = c.firstLineStart;
        EXPECT_EQ(p.waitStdout([&](const std::string& l) { return l.rfind(start, 0) == 0; }, 5000ms), 0);
        EXPECT_EQ(p.wait(5000ms), 0);
        EXPECT_TRUE(p.stderrLines().empty()) << p.stderrText();
    }
}

TEST(CommandLine, AnyOtherArgumentIsTheConfigurationPath)
{
    // Unknown options and an option after the path are not options: a path
    // that cannot be read still ends the daemon with 1 and no output.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"-v"},
          std::vector<std::string>{"missing.conf", "--help"}}) {
        SCOPED_TRACE(args[0]);
        TempDir dir;
        Process p;
        std::vector<std::string> argv{binPath("zelmord")};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(p.start(argv, {}, dir.path()));
        EXPECT_EQ(p.wait(5000ms), 1);
        EXPECT_TRUE(p.stdoutLines().empty());
        EXPECT_TRUE(p.stderrLines().empty());
    }
}

}  // namespace
