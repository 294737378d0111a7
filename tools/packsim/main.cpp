// zelmor-packsim: battery packs on a pseudo-terminal, for benches and tests.

#include "PackSimulator.h"
#include "util/WholeNumber.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

// Prints the help, with the simulator's command help put in at the `%s`; it goes to standard
// output for --help and to standard error after a bad option.
void usage(FILE* out)
{
    std::fprintf(out,
                 "Usage: zelmor-packsim [--link PATH] [--baud N] [--echo] [--echo-stray WHEN[:HH]]\n"
                 "                      [--pack-baud N] [--trace] [--pack PACK]...\n"
                 "\n"
                 "Simulates battery packs answering the Shinwa protocol on a pseudo-terminal.\n"
                 "The first line on standard output is the pseudo-terminal's path.\n"
                 "\n"
                 "Options:\n"
                 "  --pack PACK   add a pack (repeatable; default: one pack, addr=1)\n"
                 "  --link PATH   make PATH a symbolic link to the pseudo-terminal (removed\n"
                 "                at exit)\n"
                 "  --baud N      pace the answers' bytes as a wire at N baud does (10 bits a\n"
                 "                byte); 0, the default, sends each answer at once\n"
                 "  --echo        an adapter that echoes: every byte written to the bus comes\n"
                 "                back to the writer (paced as the answers)\n"
                 "  --echo-stray WHEN[:HH]\n"
                 "                a stray byte (HH in hex, default 00: a driver's turn-around\n"
                 "                glitch) before the echo of a write; WHEN: once, or N for\n"
                 "                every Nth write\n"
                 "  --pack-baud N the packs talk at N baud while the bus user's line is at the\n"
                 "                --baud rate (9600 when none): both directions are read as a\n"
                 "                receiver at the wrong speed reads them (a wrong baud rate)\n"
                 "  --trace       print every frame received (RX) and sent (TX) in hex on\n"
                 "                standard error\n"
                 "  --help        this text\n"
                 "\n"
                 "PACK: comma-separated key=value items:\n"
                 "  addr=N          bus address, 0 to 255 (required)\n"
                 "  lock=N          lockout-time register, 0 to 65535 (default 0)\n"
                 "  antitheft=0|1   anti-theft lock engaged at start (alarm bit 15)\n"
                 "  sleep=0|1       asleep at start: answers only after a wake-up burst\n"
                 "  wake=N          telemetry requests in a row that wake it (default 10)\n"
                 "  silent=0|1      answers nothing\n"
                 "  fault=KIND[:ARG] faulty answers: none, silent, otheraddr[:ADDR],\n"
                 "                  badcrc, short[:BYTES], late[:MS] (default 300),\n"
                 "                  split[:MS] (first half at once, rest at MS, default 400),\n"
                 "                  noise[:N] (N noise bytes before the frame, default 4)\n"
                 "  faults=N        fault only the next N answers (default: all)\n"
                 "  cycle=ON:OFF    comes and goes: answers ON s, then silent OFF s\n"
                 "  period=S        seconds of one charge/discharge cycle (default 600)\n"
                 "  delay=MS        answer delay (default 20)\n"
                 "  every=0|1       answers every frame in turn (none dropped when the bus is\n"
                 "                  busy), as a pack without half-duplex loss\n"
                 "  halfduplex=0|1  loses what arrives while it transmits\n"
                 "  late=N:MS       every Nth answer comes after MS ms\n"
                 "  numbered=0|1    a telemetry answer carries the number of the request it\n"
                 "                  answers (1, 2, ...) as its cycle count\n"
                 "  stray=WHEN[:HH] a stray byte (HH, default 00) before its answers; WHEN:\n"
                 "                  once, or N for every Nth answer\n"
                 "  chatty=on|MS    keeps talking (for MS ms): frames of its own address with\n"
                 "                  CIDs no request uses, back to back, paced at the baud rate\n"
                 "                  (9600 when none is set)\n"
                 "\n"
                 "Example: zelmor-packsim --link /tmp/ttyPACK --trace \\\n"
                 "           --pack addr=1,lock=600,antitheft=1 --pack addr=2,sleep=1,cycle=60:45\n"
                 "\n"
                 "%s"
                 "Each command is answered on standard output (\"ok\", \"error: ...\" or a status).\n"
                 "SIGINT, SIGTERM or \"quit\" end the program.\n",
                 packsim::PackSimulator::commandHelp());
}

// What the command line asks for.
struct Options {
    // One configuration per --pack, in command-line order. When there is none, parseOptions adds a
    // single default pack at address 1.
    std::vector<packsim::PackConfig> packs;
    // Empty means no symbolic link is made or removed.
    std::string link;
    bool trace = false;
    bool echo = false;
    // 0 leaves the answers unpaced; packBaud 0 means the packs run at the bus user's speed.
    int baud = 0;
    int packBaud = 0;
    packsim::StrayByte echoStray;
};

// The arguments into `o`: true to go on, else false with the exit status
// in `status` (0 after --help, 2 after saying what is wrong).
bool parseOptions(int argc, char** argv, Options* o, int* status)
{
    // An option that takes a value matches only when a value follows it. Otherwise it falls to the
    // last branch: "--baud" as the final argument is reported as unknown or incomplete, with
    // status 2.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            *status = 0;
            return false;
        } else if (a == "--trace") {
            o->trace = true;
        } else if (a == "--echo") {
            o->echo = true;
        } else if ((a == "--baud" || a == "--pack-baud") && i + 1 < argc) {
            long long v = 0;
            // The error message names the accepted range, 0 to 4000000, for both rates.
            if (!parseWholeNumber(argv[++i], 0, 4000000, &v)) {
                std::fprintf(stderr, "zelmor-packsim: %s must be 0 to 4000000\n", a.c_str());
                *status = 2;
                return false;
            }
            (a == "--baud" ? o->baud : o->packBaud) = static_cast<int>(v);
        } else if (a == "--echo-stray" && i + 1 < argc) {
            if (!packsim::parseStray(argv[++i], &o->echoStray)) {
                std::fprintf(stderr, "zelmor-packsim: --echo-stray must be once, N or off, with :HH for the byte\n");
                *status = 2;
                return false;
            }
        } else if ((a == "--link" || a == "--pack") && i + 1 < argc) {
            // The pre-increment uses up the value, so the loop does not read it again as an
            // option.
            std::string value = argv[++i];
            if (a == "--link") {
                o->link = value;
            } else {
                // A fresh PackConfig for each --pack, so no setting carries over from one pack to
                // the next.
                packsim::PackConfig c;
                std::string why;
                if (!packsim::parsePackOptions(value, &c, &why)) {
                    std::fprintf(stderr, "zelmor-packsim: --pack %s: %s\n", value.c_str(), why.c_str());
                    *status = 2;
                    return false;
                }
                // Duplicate addresses are not checked here: addPack rejects them later, in
                // startSimulator.
                o->packs.push_back(c);
            }
        } else {
            std::fprintf(stderr, "zelmor-packsim: unknown or incomplete option %s\n", a.c_str());
            usage(stderr);
            *status = 2;
            return false;
        }
    }
    // With no --pack given, the run still has one pack with all defaults.
    if (o->packs.empty())
        o->packs.push_back(packsim::PackConfig());
    return true;
}

// A descriptor that becomes readable on SIGINT, SIGTERM or SIGHUP, or -1
// after saying why. The signals are blocked first: the simulator's thread
// inherits the mask.
int stopSignalFd()
{
    // The signals are blocked before the PackSimulator is built in main. Its thread then inherits
    // the mask, and none of the three signals ends the process by default action; each only makes
    // `sfd` readable.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    // Close-on-exec keeps the descriptor out of any program started later.
    int sfd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (sfd < 0)
        std::perror("zelmor-packsim: signalfd");
    return sfd;
}

// Makes `link` a symbolic link to `slave`; false after saying why. A link
// left by an earlier run is replaced; anything else is not touched.
bool makeLink(const std::string& link, const std::string& slave)
{
    // readlink succeeds only on a symbolic link. A regular file at `link` makes it fail, so the
    // file stays, and symlink below then fails and is reported.
    char target[512];
    if (readlink(link.c_str(), target, sizeof target) >= 0)
        unlink(link.c_str());
    if (symlink(slave.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "zelmor-packsim: cannot link %s to %s: %s\n", link.c_str(), slave.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Removes `link` if it still points to `slave`.
void removeLink(const std::string& link, const std::string& slave)
{
    char target[512];
    // One byte is held back because readlink does not terminate the string. A target longer than
    // 511 bytes comes back truncated, so it never matches and the link stays.
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len >= 0) {
        target[len] = '\0';
        // Only a link that still points at this run's slave is removed. One replaced meanwhile,
        // for example by a later run, is left alone.
        if (slave == target)
            unlink(link.c_str());
    }
}

// Sets the simulator up as `o` asks, opens its pseudo-terminal, links it and
// starts it; the pseudo-terminal's path is the first line on standard
// output. 0, or the exit status after saying why.
int startSimulator(packsim::PackSimulator& sim, const Options& o)
{
    // Bus-wide settings are applied before any pack is added and before the thread starts.
    sim.setBaud(o.baud);
    sim.setEcho(o.echo);
    sim.setEchoStray(o.echoStray);
    sim.setPackBaud(o.packBaud);
    for (const packsim::PackConfig& c : o.packs)
        if (!sim.addPack(c)) {
            std::fprintf(stderr, "zelmor-packsim: address %d given twice\n", c.address);
            return 2;
        }
    // Opened before start so that the slave path exists for the link before answering begins.
    int r = sim.open();
    if (r != 0) {
        std::fprintf(stderr, "zelmor-packsim: cannot open a pseudo-terminal: %s\n", std::strerror(-r));
        return 1;
    }
    const std::string slave = sim.slavePath();
    if (!o.link.empty() && !makeLink(o.link, slave))
        return 1;
    if (o.trace)
        sim.setTraceOutput(stderr);
    // The link made above is removed again when start fails; unlink is called directly here
    // instead of removeLink.
    r = sim.start();
    if (r != 0) {
        std::fprintf(stderr, "zelmor-packsim: cannot start: %s\n", std::strerror(-r));
        if (!o.link.empty())
            unlink(o.link.c_str());
        return 1;
    }
    // The path is printed only once answering has started, so a reader of the first line can open
    // it at once. The flush matters because standard output to a pipe is block-buffered.
    std::printf("%s\n", slave.c_str());
    std::fflush(stdout);
    return 0;
}

// Answers the commands read on standard input until a stop signal arrives
// on `sfd` or a command ends the program. Once standard input ends, only a
// signal does.
void serveCommands(packsim::PackSimulator& sim, int sfd)
{
    std::string pending;
    bool stdinOpen = true;
    bool quit = false;
    while (!quit) {
        // The signal descriptor comes first, so after standard input ends, polling only the first
        // entry still watches for signals.
        struct pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // A timeout of -1 waits with no limit; EINTR just retries the poll.
        int n = poll(fds, stdinOpen ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A stop signal wins over pending input. The signal is not read from `sfd`, since the loop
        // ends here.
        if (fds[0].revents & POLLIN)
            break;
        // Any event, hang-up or error included, leads to a read. A result of 0 or less then marks
        // input as ended, and only a signal can stop the loop.
        if (stdinOpen && fds[1].revents) {
            char buf[1024];
            ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
            if (got <= 0) {
                stdinOpen = false;  // keep running until a signal
                continue;
            }
            // Bytes gather in `pending` until a newline arrives; only whole lines run. A last line
            // without a newline is never run.
            pending.append(buf, static_cast<size_t>(got));
            std::string::size_type nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                std::string reply;
                // A result of -1 means "quit". Lines still in `pending` after it are dropped.
                int result = sim.command(line, &reply);
                if (!reply.empty())
                    std::printf("%s\n", reply.c_str());
                // Flushed after each command, even one with an empty reply, so a driving script
                // sees every answer as soon as it is made.
                std::fflush(stdout);
                if (result < 0) {
                    quit = true;
                    break;
                }
            }
        }
    }
}

}  // namespace

// Options are parsed first, then the signals are blocked, then the simulator is built and started.
// After that the commands are served, and the program hangs up and removes the link. This order
// keeps the signal mask in place before the simulator's thread exists.
int main(int argc, char** argv)
{
    Options o;
    int status = 0;
    if (!parseOptions(argc, argv, &o, &status))
        return status;
    // Must come before `sim` is constructed and started; see stopSignalFd.
    int sfd = stopSignalFd();
    if (sfd < 0)
        return 1;
    packsim::PackSimulator sim;
    status = startSimulator(sim, o);
    if (status != 0)
        return status;
    serveCommands(sim, sfd);
    // Stops the thread and closes the master side, so the bus user sees a hang-up. The link is
    // removed only afterwards.
    sim.hangUp();
    if (!o.link.empty())
        removeLink(o.link, sim.slavePath());
    close(sfd);
    return 0;
}
