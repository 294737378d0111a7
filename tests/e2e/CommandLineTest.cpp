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

TEST(CommandLine, AnUnknownOptionIsRefusedAndAnyOtherArgumentIsTheConfigurationPath)
{
    // An unknown option exits 1 saying why; a path that cannot be read (an
    // option after the path is no option) still ends the daemon with 1 and
    // no output.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    for (const Case& c :
         {Case{{"--verbose"}, "zelmord: unknown option --verbose (the only argument is the configuration file; "
                              "see zelmord --help)"},
          Case{{"-v", "zelmord.conf"}, "zelmord: unknown option -v "},
          Case{{"missing.conf", "--help"}, ""}, Case{{"-"}, ""}}) {
        SCOPED_TRACE(c.args[0]);
        TempDir dir;
        Process p;
        // A readable zelmord.conf beside it: an option must not start the daemon.
        dir.write("zelmord.conf", "opxd.south.port = 1\n");
        std::vector<std::string> argv{binPath("zelmord")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(p.start(argv, {}, dir.path()));
        EXPECT_EQ(p.wait(5000ms), 1);
        EXPECT_TRUE(p.stdoutLines().empty());
        if (c.error.empty()) {
            EXPECT_TRUE(p.stderrLines().empty()) << p.stderrText();
        } else {
            ASSERT_EQ(p.stderrLines().size(), 1u) << p.stderrText();
            EXPECT_EQ(p.stderrLines()[0].rfind(c.error, 0), 0u) << p.stderrText();
        }
    }
}

}  // namespace
