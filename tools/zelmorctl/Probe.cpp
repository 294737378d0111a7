// zelmorctl probe: one pack, through the daemon's own bus opening and
// battery driver, while the daemon is stopped.
#include "Ctl.h"

#include "battery/BusOpen.h"
#include "battery/AlarmInputs.h"
#include "battery/TelemetryJson.h"
#include "battery/ZelmorBattery.h"
#include "gateway/SerialConfig.h"
#include "config/ConfigSchema.h"
#include "gateway/cQlog.h"
#include "status/StatusDocument.h"
#include "util/WholeNumber.h"

#include <jansson.h>
#include <log4cpp/Priority.hh>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Trace lines on `err`, one per step of the exchanges, each with the time
// since its exchange began (or the wake-up burst was written), in seconds:
//   [   0.000] EXCHANGE CID 0x01                      a request is to be answered
//   [   0.000] ATTEMPT 1                              each attempt (1 to 3)
//   [   0.000] DISCARDED 9 bytes before the request: 7E 03 ...
//   [   0.006] SENT 7E 03 01 00 FE 0D                 the request written
//   [   1.107] TIME-OUT                               the attempt ended without an answer
//   [   0.000] BURST 35 frames: 7E 03 01 00 FE 0D     the wake-up burst, folded
//   [   0.321] DISCARDED 12 bytes after the burst
// and the bytes received, one line per piece as the frame scanner judged it
// (shown when it is decided: a run of noise when a start byte or the end of
// the attempt ends it):
//   ANSWER 7E 03 01 ...          ECHO 7E 03 01 00 FE 0D
//   OTHER ADDRESS 4: 7E 04 ...   OTHER CID 0x5E: 7E 03 5E ...
//   BAD CHECKSUM 7E 03 01 ...    CUT 7E 03 01 08
//   NOISE 4 bytes: 00 FF 55 AA
// Bytes follow the label, or the ": " after a label with a detail.
// zelmorctl decode reads them (Decode.cpp).
WireTrace traceLines(FILE* err)
{
    using Clock = std::chrono::steady_clock;
    auto since = std::make_shared<Clock::time_point>(Clock::now());
    return [err, since](const WireEvent& e) {
        const Clock::time_point now = Clock::now();
        if (e.type == WireEvent::EXCHANGE || e.type == WireEvent::BURST)
            *since = now;
        std::string bytes;
        char b[48];
        for (size_t i = 0; i < e.size; ++i) {
            std::snprintf(b, sizeof b, " %02X", e.bytes[i]);
            bytes += b;
        }
        std::string what;
        switch (e.type) {
        case WireEvent::EXCHANGE:
            std::snprintf(b, sizeof b, "EXCHANGE CID 0x%02X", e.cid);
            what = b;
            break;
        case WireEvent::ATTEMPT:
            what = "ATTEMPT " + std::to_string(e.attempt);
            break;
        case WireEvent::SENT:
            what = "SENT" + bytes;
            break;
        case WireEvent::BURST:
            what = "BURST " + std::to_string(e.count) + " frames:" + bytes;
            break;
        case WireEvent::TIME_OUT:
            what = "TIME-OUT";
            break;
        case WireEvent::DISCARDED:
            what = "DISCARDED " + std::to_string(e.count) + " bytes " +
                   (e.afterBurst ? "after the burst" : "before the request");
            if (e.size > 0 && e.size < static_cast<size_t>(e.count))
                what += " (the first " + std::to_string(e.size) + ")";
            what += bytes.empty() ? "" : ":" + bytes;
            break;
        case WireEvent::PIECE:
            what = pieceClassName(e.piece);
            if (e.piece == PieceClass::NOISE)
                what += " " + std::to_string(e.size) + " bytes:";
            else if (e.piece == PieceClass::OTHER_ADDRESS && e.size > 1)
                what += " " + std::to_string(e.bytes[1]) + ":";
            else if (e.piece == PieceClass::OTHER_CID && e.size > 2) {
                std::snprintf(b, sizeof b, " 0x%02X:", e.bytes[2]);
                what += b;
            }
            what += bytes;
            break;
        }
        std::fprintf(err, "[%8.3f] %s\n", std::chrono::duration<double>(now - *since).count(), what.c_str());
        std::fflush(err);
    };
}

// What the probe says when the pack does not answer: the verdict over the
// exchanges' wire counts, its name in --json and the exit status.
struct VerdictOutcome {
    WireVerdict verdict;
    const char* name;
    int status;
};
const VerdictOutcome kVerdicts[] = {
    {WireVerdict::ANSWERED, "ANSWERED", EXIT_NO_ANSWER},  // an answer that failed its checks
    {WireVerdict::OTHER_ADDRESS, "OTHER_ADDRESS", EXIT_OTHER_ADDRESS},
    {WireVerdict::BAD_CHECKSUM, "BAD_CHECKSUM", EXIT_BAD_CHECKSUM},
    {WireVerdict::NOISE, "NOISE", EXIT_NOISE},
    {WireVerdict::ECHO_ONLY, "ECHO_ONLY", EXIT_ECHO_ONLY},
    {WireVerdict::OTHER_CID, "OTHER_CID", EXIT_OTHER_CID},
    {WireVerdict::SILENT, "SILENT", EXIT_NO_ANSWER},
};

const VerdictOutcome& outcomeOf(WireVerdict v)
{
    for (const VerdictOutcome& o : kVerdicts)
        if (o.verdict == v)
            return o;
    return kVerdicts[sizeof kVerdicts / sizeof kVerdicts[0] - 1];
}

// The other addresses that frames came from, in the order first seen.
using Addresses = std::vector<int>;

// What came instead of an answer, for a person: the verdict's text, with
// the addresses that answered instead.
std::string sawText(const WireCounts& counts, const Addresses& others)
{
    const WireVerdict v = wireVerdict(counts);
    if (v == WireVerdict::ANSWERED)
        return "an answer came, but it failed its checks (--trace shows it)";
    std::string text = wireVerdictText(v);
    if (v == WireVerdict::OTHER_ADDRESS && !others.empty()) {
        text += " (frames came from address";
        for (size_t i = 0; i < others.size(); ++i)
            text += (i == 0 ? " " : i + 1 == others.size() ? " and " : ", ") + std::to_string(others[i]);
        text += ")";
    }
    return text;
}

json_t* countsJson(const WireCounts& c)
{
    json_t* o = json_object();
    json_object_set_new(o, "answers", json_integer(static_cast<json_int_t>(c.answers)));
    json_object_set_new(o, "echoes", json_integer(static_cast<json_int_t>(c.echoes)));
    json_object_set_new(o, "otherAddress", json_integer(static_cast<json_int_t>(c.otherAddress)));
    json_object_set_new(o, "otherCid", json_integer(static_cast<json_int_t>(c.otherCid)));
    json_object_set_new(o, "badChecksum", json_integer(static_cast<json_int_t>(c.badChecksum)));
    json_object_set_new(o, "cut", json_integer(static_cast<json_int_t>(c.cut)));
    json_object_set_new(o, "noiseBytes", json_integer(static_cast<json_int_t>(c.noiseBytes)));
    json_object_set_new(o, "unanswered", json_integer(static_cast<json_int_t>(c.unanswered)));
    return o;
}

void printJson(json_t* o, FILE* out)
{
    char* text = json_dumps(o, JSON_INDENT(2) | JSON_PRESERVE_ORDER | JSON_REAL_PRECISION(6));
    std::fprintf(out, "%s\n", text ? text : "{}");
    std::free(text);
    json_decref(o);
}

const char* kProbeUsage =
    "Usage: zelmorctl probe BUS ADDRESS [--json] [--set-lock N] [--release] [--trace] [--force] [--config FILE]\n";

bool wholeNumber(const std::string& text, long low, long high, long* value)
{
    long long v = 0;
    if (!parseWholeNumber(text, low, high, &v))
        return false;
    *value = static_cast<long>(v);
    return true;
}

std::string realPath(const std::string& path)
{
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The device a bus name stands for in the serial configuration (or itself).
std::string deviceOf(const qserial::SerialConfig* config, const std::string& bus)
{
    return config ? config->devicePath(bus) : bus;
}

// What the command line asks for.
struct ProbeOptions {
    std::string bus;
    long address = 0;
    bool json = false;
    bool release = false;
    bool force = false;  // also on a bus the running daemon serves
    bool trace = false;
    bool setLock = false;
    long lockValue = 0;  // with setLock
    std::string config = defaultConfigPath();
    bool configGiven = false;
};

// The arguments into `o`: EXIT_OK, or EXIT_USAGE after saying why on `err`.
int parseProbeOptions(const std::vector<std::string>& args, ProbeOptions* o, FILE* err)
{
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json")
            o->json = true;
        else if (a == "--release")
            o->release = true;
        else if (a == "--force")
            o->force = true;
        else if (a == "--trace")
            o->trace = true;
        else if (a == "--config" && i + 1 < args.size()) {
            o->config = args[++i];
            o->configGiven = true;
        } else if (a == "--set-lock" && i + 1 < args.size()) {
            if (!wholeNumber(args[++i], 0, 65535, &o->lockValue)) {
                std::fprintf(err, "zelmorctl probe: --set-lock takes a lockout time of 0 to 65535, not \"%s\"\n",
                             args[i].c_str());
                return EXIT_USAGE;
            }
            o->setLock = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(err, "zelmorctl probe: unknown option \"%s\"\n%s", a.c_str(), kProbeUsage);
            return EXIT_USAGE;
        } else
            positional.push_back(a);
    }
    if (positional.size() != 2) {
        std::fprintf(err, "zelmorctl probe: BUS and ADDRESS are needed\n%s", kProbeUsage);
        return EXIT_USAGE;
    }
    if (!wholeNumber(positional[1], 0, 255, &o->address)) {
        std::fprintf(err, "zelmorctl probe: ADDRESS must be 0 to 255, not \"%s\"\n", positional[1].c_str());
        return EXIT_USAGE;
    }
    o->bus = positional[0];
    return EXIT_OK;
}

// The bus as the daemon opens it: a port of the serial configuration, or a
// device path with the default line settings.
struct ProbeBus {
    std::unique_ptr<qserial::SerialConfig> serialConfig;  // the daemon's
    std::unique_ptr<qserial::SerialConfig> direct;        // for a device path
    std::string statusPath;  // read only with a configuration
    bool haveConfig = false;

    // What the bus is opened through.
    qserial::SerialConfig* opener() const { return direct ? direct.get() : serialConfig.get(); }
};

// Finds the bus `o` names: EXIT_OK, or EXIT_BAD_FILE or EXIT_NO_BUS after
// saying why on `err`. The serial configuration's messages are echoed on
// `err` through `tap` while it is read.
int resolveBus(const ProbeOptions& o, LogTap& tap, ProbeBus* b, FILE* err)
{
    const std::string& bus = o.bus;
    // The configuration is needed for a port name; a device path does
    // without it (and the default configuration may be absent then).
    if (o.configGiven || access(o.config.c_str(), F_OK) == 0 || bus.empty() || bus[0] != '/') {
        if (!loadConfiguration(o.config, err))
            return EXIT_BAD_FILE;
        b->haveConfig = true;
        b->statusPath = configText("zelmord.status.file");
        tap.setEcho(err);
        b->serialConfig.reset(new qserial::SerialConfig(
            configText("zelmord.serialconf.file"), "zelmord"));
        tap.setEcho(nullptr);
    }
    bool listed = false;
    if (b->serialConfig)
        for (const qserial::SerialPort& p : b->serialConfig->ports())
            listed = listed || p.name == bus;
    if (listed)
        return EXIT_OK;
    if (bus.empty() || bus[0] != '/') {
        std::fprintf(err, "zelmorctl: bus %s is not in the serial configuration %s, and is no device path\n",
                     bus.c_str(), configText("zelmord.serialconf.file"));
        return EXIT_NO_BUS;
    }
    // A device path: opened the same way, with the default line settings.
    b->direct.reset(new qserial::SerialConfig("", "zelmord"));  // no file: no port yet
    if (bus.find_first_of("\"<>&") != std::string::npos) {
        std::fprintf(err, "zelmorctl: device path %s holds characters that cannot be used\n", bus.c_str());
        return EXIT_NO_BUS;
    }
    std::string xml = "<serialconfig><port name=\"" + bus + "\" owner=\"zelmord\"/></serialconfig>";
    b->direct->loadBuffer(xml.data(), xml.size(), "zelmorctl");
    return EXIT_OK;
}

// Two talkers on one bus garble each other's frames: EXIT_BUS_IN_USE, after
// saying so on `err`, when the running daemon serves the bus (unless
// --force); EXIT_OK otherwise.
int refuseIfServed(const ProbeOptions& o, const ProbeBus& b, FILE* err)
{
    if (!b.haveConfig || b.statusPath.empty() || o.force)
        return EXIT_OK;
    const std::string& bus = o.bus;
    std::string text;
    StatusDocument doc;
    std::string why;
    if (readStatusFile(b.statusPath, &text, &why) && parseStatus(text.data(), text.size(), &doc, nullptr) &&
        !isStale(doc, doc.updated, &why)) {  // only whether its process is alive
        const std::string device = realPath(deviceOf(b.serialConfig.get(), bus));
        for (const BatteryStatus& s : doc.batteries)
            if (s.bus == bus || realPath(deviceOf(b.serialConfig.get(), s.bus)) == device) {
                std::fprintf(err,
                             "zelmorctl: bus %s is served by the running zelmord (pid %lld); stop it first, "
                             "or use --force (two talkers on one bus garble each other's frames)\n",
                             bus.c_str(), doc.pid);
                return EXIT_BUS_IN_USE;
            }
    }
    return EXIT_OK;
}

// Opens the bus as the daemon does: EXIT_OK with the descriptor in `fd`, or
// EXIT_BUS_IN_USE or EXIT_NO_BUS after saying why on `err`.
int openProbeBus(const std::string& bus, qserial::SerialConfig* opener, int* fd, FILE* err)
{
    cQlog log("zelmorctl");
    std::string reason;
    *fd = ::openBus(opener, log, bus.c_str(), false, &reason);
    if (*fd == BUS_IN_USE) {
        // Held by another program (also with --force: two talkers garble each other's frames).
        std::fprintf(err, "zelmorctl: bus %s is %s; stop it first\n", bus.c_str(), reason.c_str());
        return EXIT_BUS_IN_USE;
    }
    if (*fd < 0) {
        std::fprintf(err, "zelmorctl: cannot open bus %s: %s\n", bus.c_str(), reason.c_str());
        return EXIT_NO_BUS;
    }
    return EXIT_OK;
}

// Gathers in `others` the addresses that frames came from instead, and
// passes every event on to `printer` when there is one.
void watchOtherAddresses(ZelmorBattery& battery, WireTrace printer, Addresses* others)
{
    battery.setTrace([others, printer](const WireEvent& e) {
        if (e.type == WireEvent::PIECE && e.piece == PieceClass::OTHER_ADDRESS && e.size > 1 &&
            std::find(others->begin(), others->end(), e.bytes[1]) == others->end())
            others->push_back(e.bytes[1]);
        if (printer)
            printer(e);
    });
}

// What the lockout-time and release exchanges brought, after the telemetry
// was answered.
struct LockExchanges {
    uint16_t lockTime = 0;  // as first read
    bool lockRead = false;
    int setResult = -1;      // writeLockTime's, with --set-lock
    int releaseResult = -1;  // releaseLock's, with --release
    uint16_t lockAfter = 0;  // as read after the setting
    bool lockAfterRead = false;
    int status = EXIT_OK;  // the first unanswered exchange's
};

// An exchange the pack did not answer: what came instead, and the status
// (the first such exchange's).
void noteUnanswered(const ProbeOptions& o, const ZelmorBattery& battery, const Addresses& others, const char* what,
                    const WireCounts& before, int* status, FILE* err)
{
    WireCounts counts = battery.wireCounts();
    counts -= before;
    std::fprintf(err, "zelmorctl: the pack at address %ld on bus %s did not answer the %s: %s\n", o.address,
                 o.bus.c_str(), what, sawText(counts, others).c_str());
    if (*status == EXIT_OK)
        *status = outcomeOf(wireVerdict(counts)).status;
}

LockExchanges runLockExchanges(const ProbeOptions& o, ZelmorBattery& battery, const Addresses& others, FILE* err)
{
    LockExchanges x;
    x.lockRead = battery.readLockTime(&x.lockTime) == 1;
    x.lockAfter = x.lockTime;
    x.lockAfterRead = x.lockRead;
    if (o.setLock) {
        const WireCounts before = battery.wireCounts();
        x.setResult = battery.writeLockTime(static_cast<uint16_t>(o.lockValue));
        if (!x.setResult)
            noteUnanswered(o, battery, others, "lockout-time setting", before, &x.status, err);
        x.lockAfterRead = battery.readLockTime(&x.lockAfter) == 1;
    }
    if (o.release) {
        const WireCounts before = battery.wireCounts();
        x.releaseResult = battery.releaseLock();
        if (!x.releaseResult)
            noteUnanswered(o, battery, others, "lock release", before, &x.status, err);
        else
            battery.readTelemetry();  // the state after the release
    }
    return x;
}

json_t* addressesJson(const Addresses& others)
{
    json_t* a = json_array();
    for (int n : others)
        json_array_append_new(a, json_integer(n));
    return a;
}

// The --json document begins with the pack asked ...
json_t* probeJsonHead(const ProbeOptions& o)
{
    json_t* j = json_object();
    json_object_set_new(j, "bus", json_string(o.bus.c_str()));
    json_object_set_new(j, "address", json_integer(o.address));
    return j;
}

// ... and ends with what the wire carried.
void addWireJson(json_t* j, const WireCounts& counts, const Addresses& others)
{
    json_object_set_new(j, "verdict", json_string(outcomeOf(wireVerdict(counts)).name));
    json_object_set_new(j, "wire", countsJson(counts));
    json_object_set_new(j, "otherAddresses", addressesJson(others));
}

// The pack did not answer, even after a wake-up: what came instead (also
// as --json on `out`), and the verdict's status.
int reportNoAnswer(const ProbeOptions& o, const WireCounts& counts, const Addresses& others,
                   const std::string& device, FILE* out, FILE* err)
{
    if (o.json) {
        json_t* j = probeJsonHead(o);
        addWireJson(j, counts, others);
        printJson(j, out);
    }
    std::fprintf(err, "zelmorctl: no answer from the pack at address %ld on bus %s (device %s): %s\n", o.address,
                 o.bus.c_str(), device.c_str(), sawText(counts, others).c_str());
    return outcomeOf(wireVerdict(counts)).status;
}

void printProbeJson(const ProbeOptions& o, const ZelmorBattery& battery, const LockExchanges& x,
                    const Addresses& others, FILE* out)
{
    json_t* j = probeJsonHead(o);
    json_object_set_new(j, "telemetry", telemetryToJson(TelemetryValues::of(battery.telemetry), true));
    json_object_set_new(j, "lockTime", x.lockAfterRead ? json_integer(x.lockAfter) : json_null());
    json_object_set_new(j, "antiTheft", json_string(antiTheftText(true, battery.telemetry.alarmWord())));
    if (o.setLock)
        json_object_set_new(j, "setLock", json_boolean(x.setResult == 1));
    if (o.release)
        json_object_set_new(j, "release", json_boolean(x.releaseResult == 1));
    addWireJson(j, battery.wireCounts(), others);
    printJson(j, out);
}

void printProbeText(const ProbeOptions& o, const ShinwaTelemetry& t, const LockExchanges& x, FILE* out)
{
    std::fprintf(out, "Pack at address %ld on %s\n", o.address, o.bus.c_str());
    printTelemetry(t, out, "  ");
    std::fprintf(out, "  %-14s %s\n", "Alarms", alarmText(t.alarmWord()).c_str());
    std::fprintf(out, "  %-14s %s\n", "Anti-theft", antiTheftText(true, t.alarmWord()));
    if (x.lockRead)
        std::fprintf(out, "  %-14s %u\n", "Lockout time", x.lockTime);
    else
        std::fprintf(out, "  %-14s not read (no answer)\n", "Lockout time");
    if (o.setLock) {
        if (x.setResult == 1 && x.lockAfterRead)
            std::fprintf(out, "Set lockout time %ld: the pack answered; it now holds %u\n", o.lockValue,
                         x.lockAfter);
        else if (x.setResult == 1)
            std::fprintf(out, "Set lockout time %ld: the pack answered\n", o.lockValue);
        else
            std::fprintf(out, "Set lockout time %ld: NO ANSWER\n", o.lockValue);
    }
    const bool engaged = t.antiTheftEngaged();
    if (o.release)
        std::fprintf(out, "Release anti-theft lock: %s\n",
                     x.releaseResult == 1 ? (engaged ? "the pack answered, but still reports the lock engaged"
                                                     : "the pack answered; lock released")
                                          : "NO ANSWER");
}

}  // namespace

int cmdProbe(const std::vector<std::string>& args, FILE* out, FILE* err)
{
    ProbeOptions o;
    if (int status = parseProbeOptions(args, &o, err))
        return status;

    // Messages of the daemon's code: errors are shown as they come.
    LogTap tap(log4cpp::Priority::ERROR, nullptr);
    ProbeBus bus;
    if (int status = resolveBus(o, tap, &bus, err))
        return status;
    if (int status = refuseIfServed(o, bus, err))
        return status;
    int fd = -1;
    if (int status = openProbeBus(o.bus, bus.opener(), &fd, err))
        return status;

    tap.setEcho(err);
    Addresses others;  // the addresses that frames came from instead
    ZelmorBattery battery("probe", o.bus.c_str(), 0, static_cast<int>(o.address), 0);
    battery.bus.attach(fd);  // closed by the battery
    watchOtherAddresses(battery, o.trace ? traceLines(err) : WireTrace(), &others);

    // As the daemon's poll: ask; when the pack is silent, wake it and ask again.
    int answered = battery.readTelemetry();
    if (!answered) {
        battery.wake();
        answered = battery.readTelemetry();
    }
    if (!answered)
        return reportNoAnswer(o, battery.wireCounts(), others, deviceOf(bus.opener(), o.bus), out, err);
    const LockExchanges x = runLockExchanges(o, battery, others, err);
    if (o.json)
        printProbeJson(o, battery, x, others, out);
    else
        printProbeText(o, battery.telemetry, x, out);
    return x.status;
}
