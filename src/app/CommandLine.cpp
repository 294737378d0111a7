/*
 * Answers the first command-line argument before the daemon starts. Help and version text go to
 * the given output stream, and an unknown option is reported on the error stream. Anything else
 * falls through with -1, so the caller goes on to treat it as the configuration path. Only argv[1]
 * is looked at; later arguments are ignored here.
 */
#include "app/CommandLine.h"

#include "BuildStamp.h"

#include <cstring>

namespace {

const char kUsage[] =
    "Usage: zelmord [CONFIGURATION-FILE]\n"
    "       zelmord -h | --help | -V | --version\n"
    "\n"
    "The Zelmor Device Daemon: polls the battery packs on the gateway's serial\n"
    "buses and publishes each of them as a device on the local object hub.\n"
    "It stays in the foreground; SIGINT or SIGTERM stop it, SIGHUP reopens its\n"
    "log files.\n"
    "\n"
    "  CONFIGURATION-FILE  the configuration file (default ./zelmord.conf)\n"
    "  -h, --help          print this help and exit\n"
    "  -V, --version       print the version and exit\n"
    "\n"
    "Exit status: 0 after a stop by SIGINT or SIGTERM, 1 when the configuration\n"
    "file cannot be read (nothing is printed) or the argument is an unknown\n"
    "option (said on standard error), 247 when the stop signals cannot be\n"
    "taken over.\n";

bool is(const char* arg, const char* shortForm, const char* longForm)
{
    return std::strcmp(arg, shortForm) == 0 || std::strcmp(arg, longForm) == 0;
}

}  // namespace

int answerCommandLine(int argc, char** argv, std::FILE* out, std::FILE* err)
{
    if (argc < 2 || !argv[1])
        return -1;
    if (is(argv[1], "-h", "--help")) {
        std::fputs(kUsage, out);
        return 0;
    }
    if (is(argv[1], "-V", "--version")) {
        std::fprintf(out, "zelmord %s\n", ZELMOR_VERSION_TEXT);
        return 0;
    }
    // A lone "-" has argv[1][1] == '\0', so it is not taken as an option; it falls through to -1
    // like a path.
    if (argv[1][0] == '-' && argv[1][1] != '\0') {
        // The status of a configuration file that cannot be read.
        std::fprintf(err,
                     "zelmord: unknown option %s (the only argument is the configuration file; "
                     "see zelmord --help)\n",
                     argv[1]);
        return 1;
    }
    return -1;
}
