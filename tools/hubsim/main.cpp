// zelmor-hubsim: a stand-in hub for commissioning and tests.
//
// Accepts south clients (the daemon) on --host/--port, prints every list it
// receives as one JSON line on standard output, and sends every JSON line
// read on standard input to all connected clients. With --live it draws a
// table of the devices instead. Runs until SIGINT or SIGTERM.
#include "HubServer.h"
#include "LiveView.h"

#include "gateway/cObjectList.h"
#include "gateway/cQlog.h"
#include "gateway/HubJson.h"
#include "gateway/HubWire.h"
#include "util/WholeNumber.h"

#include <jansson.h>
#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

const char* kName = "zelmor-hubsim";
const size_t kMaxLine = 1024 * 1024;
// --live: how often every device is asked for its records again.
const uint64_t kRequestEveryMs = 5000;

void usage(FILE* to)
{
    std::fprintf(to,
                 "Usage: %s [--host ADDRESS] [--port PORT] [--live]\n"
                 "  --host ADDRESS  address to listen on (default 127.0.0.1)\n"
                 "  --port PORT     port to listen on (default 50000)\n"
                 "  --live          draw a live table of the devices instead of JSON lines;\n"
                 "                  type a device's number and Enter for its details\n"
                 "Received lists are printed as JSON lines on standard output; JSON lines\n"
                 "read on standard input, e.g.\n"
                 "  {\"msg\":1,\"objects\":[{\"type\":0,\"deviceSerial\":4294967295}]}\n"
                 "are sent to every connected south client. Stops on SIGINT or SIGTERM.\n",
                 kName);
}

// Reads standard input line by line and broadcasts each line as a list.
class StdinReader {
public:
    // `command`, when set, is offered every line first; a line it takes is
    // not sent.
    StdinReader(HubServer& server, std::function<bool(const std::string&)> command = nullptr)
        : server(server), command(std::move(command))
    {
        stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~StdinReader()
    {
        stop();
        if (stopFd >= 0)
            close(stopFd);
    }
    void start() { thread = std::thread(&StdinReader::run, this); }
    void stop()
    {
        if (!thread.joinable())
            return;
        uint64_t one = 1;
        ssize_t n = write(stopFd, &one, sizeof one);
        (void)n;
        thread.join();
    }

private:
    void run()
    {
        std::string pending;
        bool discarding = false;  // inside a line that was too long
        char buf[65536];
        for (;;) {
            pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[1].revents)
                return;
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (!pending.empty() && !discarding)
                    handleLine(pending);
                return;  // end of input: the hub keeps running
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    if (!discarding)
                        handleLine(pending);
                    discarding = false;
                    pending.clear();
                } else if (!discarding) {
                    pending += buf[i];
                    if (pending.size() > kMaxLine) {
                        ++lineNo;
                        std::fprintf(stderr, "%s: line %d: longer than %zu bytes; not sent\n", kName,
                                     lineNo, kMaxLine);
                        discarding = true;
                        pending.clear();
                    }
                }
            }
        }
    }

    void handleLine(const std::string& raw)
    {
        ++lineNo;
        const size_t b = raw.find_first_not_of(" \t\r");
        if (b == std::string::npos)
            return;  // blank line
        const std::string line = raw.substr(b, raw.find_last_not_of(" \t\r") - b + 1);
        if (command && command(line))
            return;
        std::string error;
        hubwire::ListPtr list = hubjson::listFromText(line, error);
        if (!list) {
            std::fprintf(stderr, "%s: line %d: %s; not sent\n", kName, lineNo, error.c_str());
            return;
        }
        int clients = server.broadcast(*list);
        if (clients < 0)
            std::fprintf(stderr, "%s: line %d: list too large for one frame; not sent\n", kName, lineNo);
        else if (clients == 0)
            std::fprintf(stderr, "%s: line %d: no south client connected; not sent\n", kName, lineNo);
    }

    HubServer& server;
    std::function<bool(const std::string&)> command;
    int stopFd = -1;
    int lineNo = 0;
    std::thread thread;
};

// What the command line asks for.
struct Options {
    std::string host = "127.0.0.1";
    int port = 50000;
    bool live = false;
};

// The arguments into `o`: true to go on, else false with the exit status
// in `status` (0 after --help, 2 after saying what is wrong).
bool parseOptions(int argc, char** argv, Options* o, int* status)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--host" || arg == "--port") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--host") {
                o->host = value;
            } else {
                long long v = 0;
                if (!parseWholeNumber(value, 0, 65535, &v)) {
                    std::fprintf(stderr, "%s: bad port \"%s\"\n", kName, value.c_str());
                    *status = 2;
                    return false;
                }
                o->port = static_cast<int>(v);
            }
        } else if (arg == "--live") {
            o->live = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            *status = 0;
            return false;
        } else {
            std::fprintf(stderr, "%s: unknown or incomplete option \"%s\"\n", kName, arg.c_str());
            usage(stderr);
            *status = 2;
            return false;
        }
    }
    return true;
}

// A received list as one JSON line on standard output, with when it was
// sent and received.
void printListLine(cObjectList& list, uint64_t receivedAt, std::mutex& outLock)
{
    json_t* root = hubjson::listToJSON(list);
    json_object_set_new(root, "sent", json_integer(static_cast<json_int_t>(list.getSentAt())));
    json_object_set_new(root, "received", json_integer(static_cast<json_int_t>(receivedAt)));
    std::string line = hubjson::dump(root);
    json_decref(root);
    std::lock_guard<std::mutex> g(outLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The live table, drawn to the terminal's size (80 by 24 when it has none).
void drawScreen(const LiveView& view, const std::string& title, size_t clients, uint64_t now, std::mutex& outLock)
{
    struct winsize size;
    const bool sized = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0;
    std::string screen = view.render(title, clients, now, sized ? size.ws_col : 80, sized ? size.ws_row : 24);
    std::lock_guard<std::mutex> g(outLock);
    std::fwrite(screen.data(), 1, screen.size(), stdout);
    std::fflush(stdout);
}

// Waits for one of `stopSignals`; under --live meanwhile asks the devices
// for their records again every kRequestEveryMs, and redraws the table on
// news and every second for the clock.
void runUntilStopped(HubServer& server, LiveView& view, const Options& o, const sigset_t& stopSignals,
                     std::mutex& outLock)
{
    const std::string title = std::string(kName) + " on " + o.host + ":" + std::to_string(server.port());
    uint64_t lastRequest = hubwire::nowMs();
    uint64_t lastDraw = 0;
    for (;;) {
        timespec wait{0, o.live ? 250 * 1000 * 1000 : 0};
        if (!o.live)
            wait.tv_sec = 3600;
        int sig = sigtimedwait(&stopSignals, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM)
            break;
        if (!o.live)
            continue;
        const uint64_t now = hubwire::nowMs();
        if (now - lastRequest >= kRequestEveryMs) {
            server.broadcast(*LiveView::requestAll());
            lastRequest = now;
        }
        if (view.takeDirty() || now - lastDraw >= 1000) {
            drawScreen(view, title, server.clientCount(), now, outLock);
            lastDraw = now;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    int status = 0;
    if (!parseOptions(argc, argv, &o, &status))
        return status;

    // Logging to standard error; under --live only errors, so that the
    // table is not scribbled over.
    cQlog::init(nullptr);
    if (o.live) {
        log4cpp::Category::getRoot().setPriority(log4cpp::Priority::ERROR);
        cQlog::refresh();
    }
    cQlog log("zelmor-hubsim");

    // SIGINT and SIGTERM are taken by sigtimedwait, never by a handler: they
    // are blocked before any thread starts, so every thread inherits it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    HubServer server;
    LiveView view;
    std::mutex outLock;
    const bool live = o.live;
    server.setListHandler([&](int, cObjectList& list, uint64_t receivedAt) {
        if (live)
            view.update(list, receivedAt);
        else
            printListLine(list, receivedAt, outLock);
    });
    server.setConnectionHandler([&](int client, bool connected, const std::string&) {
        if (live && connected)
            server.sendTo(client, *LiveView::requestAll());
    });

    std::string error;
    if (!server.start(o.host, o.port, &error)) {
        std::fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", kName, o.host.c_str(), o.port, error.c_str());
        return 1;
    }
    log.info("Listening on %s:%d", o.host.c_str(), server.port());

    // Under --live, a device's number typed on the terminal shows its details.
    StdinReader input(server, live ? std::function<bool(const std::string&)>(
                                         [&view](const std::string& line) { return view.takeCommand(line); })
                                   : nullptr);
    input.start();
    runUntilStopped(server, view, o, stopSignals, outLock);
    log.info("Stopping");
    input.stop();
    server.stop();
    return 0;
}
