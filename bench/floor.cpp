// zelmor-floor: the bench's floor. Links the daemon's libraries (log4cpp,
// jansson, libxml2, the threads library and zelmord's own), sets logging up
// as the daemon does, and sleeps until SIGINT or SIGTERM: whatever the
// daemon costs above this is its own doing.
//
//   zelmor-floor [CONFIG] [--hub PORT]
//
// With --hub it also connects to a hub on 127.0.0.1:PORT and sends every
// byte it receives straight back, from a thread that waits in poll as the
// daemon's hub thread does: a request comes back as its own reply, with no
// work between. The bench times those replies beside the daemon's, so that
// the machine's own delays (scheduling, other work on its cores) show apart
// from the daemon's.
#include "gateway/cConfig.h"
#include "gateway/cQlog.h"

#include <jansson.h>
#include <libxml/parser.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void echoHub(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buffer[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0)
            continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = send(fd, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
            if (w <= 0)
                return;
            done += w;
        }
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* config = nullptr;
    int hubPort = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hub") == 0 && i + 1 < argc)
            hubPort = std::atoi(argv[++i]);
        else
            config = argv[i];
    }
    if (config) {
        cConfig::load(config);
        cQlog::init(config);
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
    if (hubPort > 0)
        std::thread(echoHub, hubPort).detach();
    int sig = 0;
    sigwait(&set, &sig);
    xmlCleanupParser();
    return 0;
}
