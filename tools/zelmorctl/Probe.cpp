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

}  // namespace

int cmdProbe(const std::vector<std::string>& args, FILE* out, FILE* err)
{
    std::vector<std::string> positional;
    bool json = false, release = false, force = false, setLock = false, configGiven = false, trace = false;
    long lockValue = 0;
    std::string config = defaultConfigPath();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json")
            json = true;
        else if (a == "--release")
            release = true;
        else if (a == "--force")
            force = true;
        else if (a == "--trace")
            trace = true;
        else if (a == "--config" && i + 1 < args.size()) {
            config = args[++i];
            configGiven = true;
        } else if (a == "--set-lock" && i + 1 < args.size()) {
            if (!wholeNumber(args[++i], 0, 65535, &lockValue)) {
                std::fprintf(err, "zelmorctl probe: --set-lock takes a lockout time of 0 to 65535, not \"%s\"\n",
                             args[i].c_str());
                return EXIT_USAGE;
            }
            setLock = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(err, "zelmorctl probe: unknown option \"%s\"\n%s", a.c_str(), kProbeUsage);
            return EXIT_USAGE;
        } else
            positional.push_back(a);
    }
    long address = 0;
    if (positional.size() != 2) {
        std::fprintf(err, "zelmorctl probe: BUS and ADDRESS are needed\n%s", kProbeUsage);
        return EXIT_USAGE;
    }
    if (!wholeNumber(positional[1], 0, 255, &address)) {
        std::fprintf(err, "zelmorctl probe: ADDRESS must be 0 to 255, not \"%s\"\n", positional[1].c_str());
        return EXIT_USAGE;
    }
    const std::string bus = positional[0];

    // Messages of the daemon's code: errors are shown as they come.
    LogTap tap(log4cpp::Priority::ERROR, nullptr);

    // The configuration is needed for a port name; a device path does
    // without it (and the default configuration may be absent then).
    std::unique_ptr<qserial::SerialConfig> serialConfig;  // the daemon's
    std::unique_ptr<qserial::SerialConfig> direct;        // for a device path
    std::string statusPath;  // read only with a configuration
    bool haveConfig = false;
    if (configGiven || access(config.c_str(), F_OK) == 0 || bus.empty() || bus[0] != '/') {
        if (!loadConfiguration(config, err))
            return EXIT_BAD_FILE;
        haveConfig = true;
        statusPath = configText("zelmord.status.file");
        tap.setEcho(err);
        serialConfig.reset(new qserial::SerialConfig(
            configText("zelmord.serialconf.file"), "zelmord"));
        tap.setEcho(nullptr);
    }
    bool listed = false;
    if (serialConfig)
        for (const qserial::SerialPort& p : serialConfig->ports())
            listed = listed || p.name == bus;
    if (!listed) {
        if (bus.empty() || bus[0] != '/') {
            std::fprintf(err, "zelmorctl: bus %s is not in the serial configuration %s, and is no device path\n",
                         bus.c_str(), configText("zelmord.serialconf.file"));
            return EXIT_NO_BUS;
        }
        // A device path: opened the same way, with the default line settings.
        direct.reset(new qserial::SerialConfig("", "zelmord"));  // no file: no port yet
        if (bus.find_first_of("\"<>&") != std::string::npos) {
            std::fprintf(err, "zelmorctl: device path %s holds characters that cannot be used\n", bus.c_str());
            return EXIT_NO_BUS;
        }
        std::string xml = "<serialconfig><port name=\"" + bus + "\" owner=\"zelmord\"/></serialconfig>";
        direct->loadBuffer(xml.data(), xml.size(), "zelmorctl");
    }

    // Two talkers on one bus garble each other's frames.
    if (haveConfig && !statusPath.empty() && !force) {
        std::string text;
        StatusDocument doc;
        std::string why;
        if (readStatusFile(statusPath, &text, &why) && parseStatus(text.data(), text.size(), &doc, nullptr) &&
            !isStale(doc, doc.updated, &why)) {  // only whether its process is alive
            const std::string device = realPath(deviceOf(serialConfig.get(), bus));
            for (const BatteryStatus& b : doc.batteries)
                if (b.bus == bus || realPath(deviceOf(serialConfig.get(), b.bus)) == device) {
                    std::fprintf(err,
                                 "zelmorctl: bus %s is served by the running zelmord (pid %lld); stop it first, "
                                 "or use --force (two talkers on one bus garble each other's frames)\n",
                                 bus.c_str(), doc.pid);
                    return EXIT_BUS_IN_USE;
                }
        }
    }

    cQlog log("zelmorctl");
    std::string reason;
    qserial::SerialConfig* opener = direct ? direct.get() : serialConfig.get();
    int fd = ::openBus(opener, log, bus.c_str(), false, &reason);
    if (fd == BUS_IN_USE) {
        // Held by another program (also with --force: two talkers garble each other's frames).
        std::fprintf(err, "zelmorctl: bus %s is %s; stop it first\n", bus.c_str(), reason.c_str());
        return EXIT_BUS_IN_USE;
    }
    if (fd < 0) {
        std::fprintf(err, "zelmorctl: cannot open bus %s: %s\n", bus.c_str(), reason.c_str());
        return EXIT_NO_BUS;
    }
    tap.setEcho(err);
    ZelmorBattery battery("probe", bus.c_str(), 0, static_cast<int>(address), 0);
    battery.bus.attach(fd);  // closed by the battery
    // The trace, and the addresses that frames came from instead.
    Addresses others;
    const WireTrace printer = trace ? traceLines(err) : WireTrace();
    battery.setTrace([&others, printer](const WireEvent& e) {
        if (e.type == WireEvent::PIECE && e.piece == PieceClass::OTHER_ADDRESS && e.size > 1 &&
            std::find(others.begin(), others.end(), e.bytes[1]) == others.end())
            others.push_back(e.bytes[1]);
        if (printer)
            printer(e);
    });
    auto addressesJson = [&others] {
        json_t* a = json_array();
        for (int n : others)
            json_array_append_new(a, json_integer(n));
        return a;
    };

    // As the daemon's poll: ask; when the pack is silent, wake it and ask again.
    int answered = battery.readTelemetry();
    if (!answered) {
        battery.wake();
        answered = battery.readTelemetry();
    }
    if (!answered) {
        const WireCounts& counts = battery.wireCounts();
        const VerdictOutcome& outcome = outcomeOf(wireVerdict(counts));
        if (json) {
            json_t* o = json_object();
            json_object_set_new(o, "bus", json_string(bus.c_str()));
            json_object_set_new(o, "address", json_integer(address));
            json_object_set_new(o, "verdict", json_string(outcome.name));
            json_object_set_new(o, "wire", countsJson(counts));
            json_object_set_new(o, "otherAddresses", addressesJson());
            printJson(o, out);
        }
        std::fprintf(err, "zelmorctl: no answer from the pack at address %ld on bus %s (device %s): %s\n", address,
                     bus.c_str(), deviceOf(opener, bus).c_str(), sawText(counts, others).c_str());
        return outcome.status;
    }
    uint16_t lockTime = 0;
    const bool lockRead = battery.readLockTime(&lockTime) == 1;
    int status = EXIT_OK;
    // An exchange the pack did not answer: what came instead, and the
    // status (the first such exchange's).
    auto unanswered = [&](const char* what, const WireCounts& before) {
        WireCounts counts = battery.wireCounts();
        counts -= before;
        std::fprintf(err, "zelmorctl: the pack at address %ld on bus %s did not answer the %s: %s\n", address,
                     bus.c_str(), what, sawText(counts, others).c_str());
        if (status == EXIT_OK)
            status = outcomeOf(wireVerdict(counts)).status;
    };

    int setResult = -1, releaseResult = -1;
    uint16_t lockAfter = lockTime;
    bool lockAfterRead = lockRead;
    if (setLock) {
        const WireCounts before = battery.wireCounts();
        setResult = battery.writeLockTime(static_cast<uint16_t>(lockValue));
        if (!setResult)
            unanswered("lockout-time setting", before);
        lockAfterRead = battery.readLockTime(&lockAfter) == 1;
    }
    if (release) {
        const WireCounts before = battery.wireCounts();
        releaseResult = battery.releaseLock();
        if (!releaseResult)
            unanswered("lock release", before);
        else
            battery.readTelemetry();  // the state after the release
    }
    const bool engaged = battery.telemetry.antiTheftEngaged();

    if (json) {
        json_t* o = json_object();
        json_object_set_new(o, "bus", json_string(bus.c_str()));
        json_object_set_new(o, "address", json_integer(address));
        json_object_set_new(o, "telemetry", telemetryToJson(TelemetryValues::of(battery.telemetry), true));
        json_object_set_new(o, "lockTime", lockAfterRead ? json_integer(lockAfter) : json_null());
        json_object_set_new(o, "antiTheft", json_string(antiTheftText(true, battery.telemetry.alarmWord())));
        if (setLock)
            json_object_set_new(o, "setLock", json_boolean(setResult == 1));
        if (release)
            json_object_set_new(o, "release", json_boolean(releaseResult == 1));
        json_object_set_new(o, "verdict", json_string(outcomeOf(wireVerdict(battery.wireCounts())).name));
        json_object_set_new(o, "wire", countsJson(battery.wireCounts()));
        json_object_set_new(o, "otherAddresses", addressesJson());
        printJson(o, out);
    } else {
        std::fprintf(out, "Pack at address %ld on %s\n", address, bus.c_str());
        printTelemetry(battery.telemetry, out, "  ");
        std::fprintf(out, "  %-14s %s\n", "Alarms", alarmText(battery.telemetry.alarmWord()).c_str());
        std::fprintf(out, "  %-14s %s\n", "Anti-theft", antiTheftText(true, battery.telemetry.alarmWord()));
        if (lockRead)
            std::fprintf(out, "  %-14s %u\n", "Lockout time", lockTime);
        else
            std::fprintf(out, "  %-14s not read (no answer)\n", "Lockout time");
        if (setLock) {
            if (setResult == 1 && lockAfterRead)
                std::fprintf(out, "Set lockout time %ld: the pack answered; it now holds %u\n", lockValue, lockAfter);
            else if (setResult == 1)
                std::fprintf(out, "Set lockout time %ld: the pack answered\n", lockValue);
            else
                std::fprintf(out, "Set lockout time %ld: NO ANSWER\n", lockValue);
        }
        if (release)
            std::fprintf(out, "Release anti-theft lock: %s\n",
                         releaseResult == 1 ? (engaged ? "the pack answered, but still reports the lock engaged"
                                                       : "the pack answered; lock released")
                                            : "NO ANSWER");
    }
    return status;
}
