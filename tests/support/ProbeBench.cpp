/*
 * Runs the zelmorctl probe command against a simulated pack wired with one kind of line problem,
 * and collects its output. faultOf and echoes map each WireProblem onto simulator settings.
 * probeWire applies those settings directly, and packsimOptions writes them as the equivalent
 * command-line options. For NOISE_ONLY, probeWire runs a thread that injects bytes after each
 * request the pack hears.
 */
#include "ProbeBench.h"

#include "Daemon.h"
#include "PackSimulator.h"
#include "Process.h"
#include "Slowdown.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

const int kAddress = 3;
const unsigned kLockTime = 600;
// SOC 73.45 %, pack voltage 53.01 V.
const std::vector<uint8_t> kTelemetry = {0x03, 0x01, 0x1C, 0xB1, 0x08, 0x01, 0x14, 0xB5};
const std::vector<uint8_t> kNoise = {0x00, 0xFF, 0x55, 0xAA};

bool echoes(WireProblem p)
{
    return p == WireProblem::ECHOING_ADAPTER || p == WireProblem::ECHO_ONLY;
}

packsim::Fault faultOf(WireProblem p)
{
    switch (p) {
    case WireProblem::BAD_CHECKSUMS:
        return packsim::Fault::BadChecksum;
    case WireProblem::OTHER_ADDRESS:
        return packsim::Fault::OtherAddress;
    case WireProblem::SILENT:
    case WireProblem::ECHO_ONLY:
    case WireProblem::NOISE_ONLY:
        return packsim::Fault::Silent;
    case WireProblem::NOISE_BEFORE_ANSWER:
        return packsim::Fault::Noise;
    case WireProblem::ECHOING_ADAPTER:
    case WireProblem::WRONG_BAUD:
        // These problems are set up as echo or a different pack baud, not as a pack fault.
        break;
    }
    return packsim::Fault::None;
}

void replaceAll(std::string* text, const std::string& what, const std::string& with)
{
    // The search resumes after the inserted text, so a replacement that contains `what` is not
    // replaced again.
    for (size_t at = text->find(what); at != std::string::npos; at = text->find(what, at + with.size()))
        text->replace(at, what.size(), with);
}

}  // namespace

std::string packsimOptions(WireProblem problem)
{
    if (problem == WireProblem::NOISE_ONLY)
        return "";
    const packsim::Fault fault = faultOf(problem);
    std::string pack = "addr=" + std::to_string(kAddress) + ",lock=" + std::to_string(kLockTime);
    if (fault != packsim::Fault::None)
        pack += std::string(",fault=") + packsim::faultName(fault) +
                (fault == packsim::Fault::OtherAddress ? ":" + std::to_string(kAddress + 1) : "");
    // For OTHER_ADDRESS this gives "--baud 9600 --pack addr=3,lock=600,fault=" followed by the
    // fault's name and ":4".
    return std::string("--baud 9600") + (echoes(problem) ? " --echo" : "") +
           (problem == WireProblem::WRONG_BAUD ? " --pack-baud 19200" : "") + " --pack " + pack;
}

ProbeRun probeWire(WireProblem problem, const std::vector<std::string>& args)
{
    ProbeRun run;
    packsim::PackSimulator sim;
    // When the simulator does not start, run is returned as default-constructed.
    if (sim.start() != 0)
        return run;
    sim.setBaud(9600);
    sim.setEcho(echoes(problem));
    if (problem == WireProblem::WRONG_BAUD)
        sim.setPackBaud(19200);
    packsim::PackConfig c;
    c.address = kAddress;
    c.lockTime = kLockTime;
    c.fixedPayload = true;
    c.payload = kTelemetry;
    c.fault = faultOf(problem);
    if (problem == WireProblem::OTHER_ADDRESS)
        c.faultArg = kAddress + 1;
    if (!sim.addPack(c))
        return run;

    // Noise on the line after each request the pack hears.
    std::atomic<bool> done{false};
    std::thread noise;
    if (problem == WireProblem::NOISE_ONLY)
        noise = std::thread([&] {
            size_t heard = 0;
            while (!done)
                if (sim.waitForRequests(kAddress, heard + 1, 100ms)) {
                    // heard takes the full request count, so requests that arrived together lead
                    // to one burst of noise.
                    heard = sim.requests(kAddress).size();
                    sim.inject(kNoise);
                }
        });

    std::vector<std::string> argv = {binPath("zelmorctl"), "probe", sim.slavePath(), std::to_string(kAddress),
                                     "--trace"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process probe;
    if (probe.start(argv))
        run.status = probe.wait(60000ms * kSlowdown);
    // Set only after the probe has ended; the noise thread sees it within one 100 ms wait and
    // leaves its loop before the join.
    done = true;
    if (noise.joinable())
        noise.join();
    run.out = probe.stdoutLines();
    run.err = probe.stderrText();
    for (std::string& l : run.out)
        replaceAll(&l, sim.slavePath(), "/dev/ttyS1");
    replaceAll(&run.err, sim.slavePath(), "/dev/ttyS1");
    return run;
}
