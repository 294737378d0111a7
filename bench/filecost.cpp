// zelmor-filecost: what one write of the status file and of the metrics file
// costs at 4x8 and 4x32 packs: bytes per write, the CPU of making the text,
// and the CPU and time of a whole write through the daemon's writer thread
// (text handed over, temporary written, synced, renamed), from documents
// such as the daemon builds after a poll.
//
//   zelmor-filecost [--dir DIR] [--writes N]
//
// DIR (default /tmp) holds the files while it runs: put it on the file
// system the files live on (/run: memory; /var/lib: the disk).
#include "status/MetricsText.h"
#include "status/StatusDocument.h"
#include "status/StatusWriter.h"
#include "util/WholeNumber.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wallSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `packs` per bus on 4 buses, every value known, as after a few hours.
StatusDocument document(int packs)
{
    StatusDocument doc;
    doc.pid = getpid();
    doc.version = "0.1.0";
    doc.started = 1765500000;
    doc.updated = 1765571234;
    doc.hub = {true, 0, 0};
    for (int bus = 1; bus <= 4; ++bus)
        for (int p = 1; p <= packs; ++p) {
            BatteryStatus b;
            b.label = "Rack " + std::to_string(bus) + " pack " + std::to_string(p);
            b.serial = 0x10000000u + static_cast<uint32_t>(bus * 100 + p);
            b.bus = "/dev/ttyS" + std::to_string(bus);
            b.address = p;
            b.online = true;
            b.lastAnswer = doc.updated - 2;
            b.lockTime = 600;
            b.polls = 480 + static_cast<uint64_t>(p);
            b.answeredPolls = b.polls - 1;
            b.wire.answers = 2 * b.polls;
            b.wire.unanswered = 3;
            TelemetryValues& t = b.telemetry;
            t.soc = 64.5f;
            t.packVoltage = 53.77f;
            t.current = -9.67f;
            t.capacity = 64.07f;
            t.cycles = 120;
            t.soh = 96.5f;
            t.temperatures.assign(8, 27.0f);
            for (int c = 0; c < 16; ++c)
                t.cells.push_back(3.32f + 0.001f * static_cast<float>(c % 4));
            t.latestCells = 16;
            t.alarmWord = 1u << 24;
            doc.batteries.push_back(b);
        }
    return doc;
}

// CPU microseconds per call of `work`, over `n` calls.
double cpuMicros(int n, const std::function<void()>& work)
{
    const double start = cpuSeconds();
    for (int i = 0; i < n; ++i)
        work();
    return (cpuSeconds() - start) * 1e6 / n;
}

struct Cost {
    size_t bytes;
    double formatUs;  // making the text
    double writeUs;   // making it and writing it, both threads
    double wallMs;    // one write, from the hand-over to the rename
};

// `format` made `n` times alone, then `n` times handed to a writer of
// `kind` for `path` and waited for.
Cost measure(const std::function<std::string()>& format, const std::string& path, const StatusWriter::Kind& kind,
             int n)
{
    Cost c{};
    c.bytes = format().size();
    c.formatUs = cpuMicros(10 * n, [&] { format(); });
    StatusWriter writer(path, StatusWriter::STALL_MS, kind);
    const double wall = wallSeconds();
    c.writeUs = cpuMicros(n, [&] {
        writer.publish(format());
        writer.flush();
    });
    c.wallMs = (wallSeconds() - wall) * 1e3 / n;
    return c;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir = "/tmp";
    long long writes = 200;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
            dir = argv[++i];
        else if (std::strcmp(argv[i], "--writes") == 0 && i + 1 < argc &&
                 parseWholeNumber(argv[i + 1], 1, 100000, &writes))
            ++i;
        else {
            std::fprintf(stderr, "usage: zelmor-filecost [--dir DIR] [--writes N]\n");
            return 2;
        }
    }
    char work[] = "zelmor-filecost.XXXXXX";
    const std::string base = dir + "/" + work;
    std::string scratch(base);
    if (!mkdtemp(&scratch[0])) {
        std::perror(base.c_str());
        return 1;
    }
    std::printf("| packs | file | bytes per write | text CPU us | write CPU us | write ms |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (int packs : {8, 32}) {
        const StatusDocument doc = document(packs);
        const Cost status = measure([&] { return formatStatus(doc); }, scratch + "/status.json",
                                    StatusWriter::STATUS_FILE, static_cast<int>(writes));
        const Cost metrics = measure([&] { return formatMetrics(doc); }, scratch + "/zelmord.prom",
                                     StatusWriter::METRICS_FILE, static_cast<int>(writes));
        for (const auto& row : {std::make_pair("status", status), std::make_pair("metrics", metrics)})
            std::printf("| 4x%d | %s | %zu | %.0f | %.0f | %.2f |\n", packs, row.first, row.second.bytes,
                        row.second.formatUs, row.second.writeUs, row.second.wallMs);
    }
    for (const char* name : {"status.json", "status.json.lock", "zelmord.prom", "zelmord.prom.lock"})
        unlink((scratch + "/" + name).c_str());
    rmdir(scratch.c_str());
    return 0;
}
