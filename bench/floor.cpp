// zelmor-floor: the bench's floor. Links the daemon's libraries (log4cpp,
// jansson, libxml2, the threads library and zelmord's own), sets logging up
// as the daemon does, and sleeps until SIGINT or SIGTERM: whatever the
// daemon costs above this is its own doing.
#include "gateway/cConfig.h"
#include "gateway/cQlog.h"

#include <jansson.h>
#include <libxml/parser.h>

#include <csignal>

int main(int argc, char** argv)
{
    if (argc > 1) {
        cConfig::load(argv[1]);
        cQlog::init(argv[1]);
    } else {
        cQlog::init(nullptr);
    }
    xmlInitParser();
    json_decref(json_object());
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    xmlCleanupParser();
    return 0;
}
