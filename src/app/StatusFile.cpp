/*
 * Turns a StatusDocument into JSON text and back, judges whether a read document is stale, and
 * writes the text to disk through StatusWriter's own thread. The daemon builds a document, formats
 * it and hands it to publish(); the writer thread takes the latest pending text under `lock` and
 * writes it to a temporary file that is then renamed over the status file. A reader such as
 * `zelmorctl status` calls parseStatus and then isStale. A measurement never received is written
 * as JSON null and read back as -1.
 */
#include "app/StatusFile.h"

#include "gateway/ThreadName.h"
#include "hub/SouthDevice.h"

#include <jansson.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The alarm-word bit read by antiTheftState.
const uint32_t ANTI_THEFT_BIT = 15;

// A negative value marks a measurement never received and is written as null: soc -1 becomes null,
// while soc 0 stays 0.
void setNumber(json_t* obj, const char* key, float value)
{
    if (value >= 0)
        json_object_set_new(obj, key, json_real(static_cast<double>(value)));
    else
        json_object_set_new(obj, key, json_null());
}

// The reverse of setNumber: a missing key, a null or a non-number gives -1, the same
// never-received mark, so a document survives a format and parse round trip.
float numberOf(json_t* obj, const char* key)
{
    json_t* v = json_object_get(obj, key);
    return json_is_number(v) ? static_cast<float>(json_number_value(v)) : -1.0f;
}

// A missing or non-integer field falls back to `def` (0 by default), so a document that lacks a
// field still parses.
long long integerOf(json_t* obj, const char* key, long long def = 0)
{
    json_t* v = json_object_get(obj, key);
    return json_is_integer(v) ? static_cast<long long>(json_integer_value(v)) : def;
}

// A missing key or a non-string value gives an empty string.
std::string textOf(json_t* obj, const char* key)
{
    const char* s = json_string_value(json_object_get(obj, key));
    return s ? s : "";
}

// Elements that are not numbers are skipped rather than failing the parse; a missing array gives
// an empty vector.
std::vector<float> floatsOf(json_t* obj, const char* key)
{
    std::vector<float> out;
    json_t* a = json_object_get(obj, key);
    size_t i;
    json_t* v;
    json_array_foreach(a, i, v)
    {
        if (json_is_number(v))
            out.push_back(static_cast<float>(json_number_value(v)));
    }
    return out;
}

}  // namespace

const char* antiTheftState(const BatteryStatus& b)
{
    // Before the first answer the alarm word holds no telemetry, so its bits are not read.
    if (b.lastAnswer == 0)
        return "unknown";
    // For example, alarmWord 0x8000 has bit 15 set and gives "engaged"; 0x0000 gives "released".
    return (b.alarmWord >> ANTI_THEFT_BIT) & 1u ? "engaged" : "released";
}

std::vector<std::string> alarmLabels(uint32_t alarmWord)
{
    std::vector<std::string> out;
    // Walks kAlarmInputs in table order, so the labels come out in that order.
    for (const AlarmInputDef& d : kAlarmInputs)
        if ((alarmWord >> d.bit) & 1u)
            out.push_back(d.label);
    return out;
}

std::string formatStatus(const StatusDocument& doc)
{
    // Keys are added in a fixed order and dumped with JSON_PRESERVE_ORDER, so the text lists them
    // in the order they are set here.
    json_t* root = json_object();
    json_object_set_new(root, "daemon", json_string("zelmord"));
    json_object_set_new(root, "pid", json_integer(doc.pid));
    json_object_set_new(root, "updated", json_integer(doc.updated));
    json_object_set_new(root, "pollSeconds", json_real(doc.pollSeconds));
    json_t* hub = json_object();
    json_object_set_new(hub, "connected", json_boolean(doc.hub.connected));
    json_object_set_new(hub, "queued", json_integer(static_cast<json_int_t>(doc.hub.queued)));
    json_object_set_new(hub, "dropped", json_integer(static_cast<json_int_t>(doc.hub.dropped)));
    json_object_set_new(root, "hub", hub);
    json_t* list = json_array();
    for (const BatteryStatus& b : doc.batteries) {
        json_t* o = json_object();
        char serial[16];
        // Eight upper-case hex digits after "0x": serial 0x1A2B becomes "0x00001A2B", which fits
        // the 16-byte buffer; parseStatus reads it back in base 16.
        std::snprintf(serial, sizeof serial, "0x%08X", b.serial);
        json_object_set_new(o, "label", json_string(b.label.c_str()));
        json_object_set_new(o, "serial", json_string(serial));
        json_object_set_new(o, "bus", json_string(b.bus.c_str()));
        json_object_set_new(o, "address", json_integer(b.address));
        json_object_set_new(o, "status", json_string(b.online ? "ONLINE" : "OFFLINE"));
        json_object_set_new(o, "failedPolls", json_integer(b.failedPolls));
        // 0 (never answered) is written as null; integerOf turns the null back into 0 when
        // parsing.
        json_object_set_new(o, "lastAnswer", b.lastAnswer ? json_integer(b.lastAnswer) : json_null());
        json_object_set_new(o, "antiTheft", json_string(antiTheftState(b)));
        json_object_set_new(o, "lockTime", json_integer(b.lockTime));
        json_t* t = json_object();
        setNumber(t, "soc", b.soc);
        setNumber(t, "packVoltage", b.packVoltage);
        // A discharge current is negative: the current has no "never" value
        // of its own, only a pack that never answered.
        if (b.lastAnswer)
            json_object_set_new(t, "current", json_real(static_cast<double>(b.current)));
        else
            json_object_set_new(t, "current", json_null());
        setNumber(t, "capacity", b.capacity);
        setNumber(t, "cycles", b.cycles);
        setNumber(t, "soh", b.soh);
        json_t* temps = json_array();
        for (float v : b.temperatures)
            json_array_append_new(temps, json_real(static_cast<double>(v)));
        json_object_set_new(t, "temperatures", temps);
        json_t* cells = json_array();
        for (float v : b.cells)
            json_array_append_new(cells, json_real(static_cast<double>(v)));
        json_object_set_new(t, "cells", cells);
        json_object_set_new(t, "alarmWord", json_integer(b.alarmWord));
        json_t* alarms = json_array();
        for (const std::string& a : alarmLabels(b.alarmWord))
            json_array_append_new(alarms, json_string(a.c_str()));
        json_object_set_new(t, "alarms", alarms);
        json_object_set_new(o, "telemetry", t);
        json_array_append_new(list, o);
    }
    json_object_set_new(root, "batteries", list);
    // JSON_REAL_PRECISION(6) keeps six significant digits for the floats.
    char* text = json_dumps(root, JSON_INDENT(2) | JSON_PRESERVE_ORDER | JSON_REAL_PRECISION(6));
    // When dumping fails, "{}" is written, which parseStatus rejects because it has no "daemon"
    // key.
    std::string out = text ? text : "{}";
    std::free(text);
    json_decref(root);
    return out + "\n";
}

bool parseStatus(const char* data, size_t size, StatusDocument* out, std::string* error)
{
    json_error_t err;
    // json_loadb takes a length, so `data` needs no terminating NUL.
    json_t* root = json_loadb(data, size, 0, &err);
    if (!root) {
        if (error)
            *error = std::string("not JSON: line ") + std::to_string(err.line) + ": " + err.text;
        return false;
    }
    json_t* list = json_object_get(root, "batteries");
    // Fetching `list` before the object test does no harm: json_object_get gives NULL for a
    // non-object, and the array test then fails.
    if (!json_is_object(root) || textOf(root, "daemon") != "zelmord" || !json_is_array(list)) {
        if (error)
            *error = "not a zelmord status document";
        json_decref(root);
        return false;
    }
    StatusDocument doc;
    doc.pid = integerOf(root, "pid");
    doc.updated = integerOf(root, "updated");
    json_t* poll = json_object_get(root, "pollSeconds");
    // A missing pollSeconds falls back to 30, the same default as StatusDocument's.
    doc.pollSeconds = json_is_number(poll) ? json_number_value(poll) : 30.0;
    json_t* hub = json_object_get(root, "hub");
    // A missing "hub" object gives NULL lookups, so connected is false and both counters are 0.
    doc.hub.connected = json_is_true(json_object_get(hub, "connected"));
    doc.hub.queued = static_cast<uint64_t>(integerOf(hub, "queued"));
    doc.hub.dropped = static_cast<uint64_t>(integerOf(hub, "dropped"));
    size_t i;
    json_t* o;
    json_array_foreach(list, i, o)
    {
        BatteryStatus b;
        b.label = textOf(o, "label");
        // strtoul in base 16 accepts the "0x" prefix; a missing serial gives 0.
        b.serial = static_cast<uint32_t>(std::strtoul(textOf(o, "serial").c_str(), nullptr, 16));
        b.bus = textOf(o, "bus");
        b.address = static_cast<int>(integerOf(o, "address"));
        b.online = textOf(o, "status") == "ONLINE";
        b.failedPolls = static_cast<int>(integerOf(o, "failedPolls"));
        b.lastAnswer = integerOf(o, "lastAnswer");
        b.lockTime = static_cast<int>(integerOf(o, "lockTime"));
        json_t* t = json_object_get(o, "telemetry");
        b.soc = numberOf(t, "soc");
        b.packVoltage = numberOf(t, "packVoltage");
        b.current = numberOf(t, "current");
        b.capacity = numberOf(t, "capacity");
        b.cycles = numberOf(t, "cycles");
        b.soh = numberOf(t, "soh");
        b.temperatures = floatsOf(t, "temperatures");
        b.cells = floatsOf(t, "cells");
        b.alarmWord = static_cast<uint32_t>(integerOf(t, "alarmWord"));
        doc.batteries.push_back(b);
    }
    json_decref(root);
    *out = doc;
    return true;
}

bool isStale(const StatusDocument& doc, long long now, std::string* why)
{
    // Signal 0 only checks the pid; only ESRCH means no such process, so other errors such as
    // EPERM count as running. A pid of 0 or below is stale at once.
    if (doc.pid <= 0 || (::kill(static_cast<pid_t>(doc.pid), 0) != 0 && errno == ESRCH)) {
        if (why)
            *why = "zelmord (pid " + std::to_string(doc.pid) + ") is not running";
        return true;
    }
    // For example, pollSeconds 30 gives 3 * 30 + 60 = 150 s.
    const long long limit = static_cast<long long>(3 * doc.pollSeconds) + 60;
    // With no batteries served the file is not rewritten each poll, so its age alone does not make
    // it stale.
    if (!doc.batteries.empty() && now - doc.updated > limit) {
        if (why)
            *why = "not rewritten for " + std::to_string(now - doc.updated) + " s (more than " +
                   std::to_string(limit) + " s)";
        return true;
    }
    return false;
}

StatusWriter::StatusWriter(const std::string& file) : log("StatusFile"), path(file)
{
    // With an empty path no thread starts, so `thread` is not joinable and the destructor returns
    // at once.
    if (enabled())
        thread = std::thread(&StatusWriter::loop, this);
}

StatusWriter::~StatusWriter()
{
    if (!thread.joinable())
        return;
    {
        // Setting `stopping` under the lock keeps loop from missing the wake-up between testing
        // its condition and waiting.
        std::lock_guard<std::mutex> g(lock);
        stopping = true;
    }
    changed.notify_all();
    // loop writes any pending text before it returns, so a last publish still reaches the disk.
    thread.join();
}

void StatusWriter::publish(const std::string& text)
{
    if (!enabled())
        return;
    {
        std::lock_guard<std::mutex> g(lock);
        // An unwritten text is overwritten, so only the latest one is ever written.
        pending = text;
        hasPending = true;
    }
    changed.notify_all();
}

void StatusWriter::flush()
{
    std::unique_lock<std::mutex> g(lock);
    // loop notifies after every write; with the writer off nothing is pending, so this returns at
    // once.
    changed.wait(g, [this] { return !hasPending && !busy; });
}

void StatusWriter::loop()
{
    setThreadName("status-writer");
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        changed.wait(g, [this] { return hasPending || stopping; });
        // The pending test comes before the stop, so text published just before a stop is still
        // written.
        if (!hasPending)
            return;  // stopping, nothing left to write
        std::string text;
        // Swapping leaves `pending` empty for the next publish without copying the text.
        text.swap(pending);
        hasPending = false;
        busy = true;
        // The lock is released for the disk write, so publish and flush never wait on the disk.
        g.unlock();
        bool ok = write(text);
        g.lock();
        busy = false;
        // A failure is logged once, in write; only the recovery is logged here.
        if (!ok && !failing)
            failing = true;
        else if (ok && failing) {
            failing = false;
            log.info("Status file %s written again", path.c_str());
        }
        // Wakes flush, which waits for `busy` to clear.
        changed.notify_all();
    }
}

// Runs on the writer thread only.
bool StatusWriter::write(const std::string& text)
{
    // The temporary file sits in the same directory, so the rename replaces the status file at
    // once on the same file system.
    const std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT) {
        // The directory (under /run, emptied at boot) may not exist yet.
        std::string::size_type slash = path.rfind('/');
        // Only the last directory level is created; `slash > 0` skips a path directly under "/".
        if (slash != std::string::npos && slash > 0)
            ::mkdir(path.substr(0, slash).c_str(), 0755);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    int e = 0;
    if (fd < 0) {
        e = errno;
    } else {
        size_t done = 0;
        // Loops over short writes and retries writes interrupted by a signal (EINTR).
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                e = errno;
                break;
            }
            done += static_cast<size_t>(n);
        }
        // A close error is kept only when no earlier error was recorded.
        if (::close(fd) != 0 && e == 0)
            e = errno;
        if (e == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
            e = errno;
        // A failed temporary file is removed, and the old status file stays untouched.
        if (e != 0)
            ::unlink(temporary.c_str());
    }
    if (e == 0)
        return true;
    bool first;
    {
        // loop released the lock for this write, so taking it here does not deadlock; `failing`
        // still holds the state from before this write.
        std::lock_guard<std::mutex> g(lock);
        first = !failing;
    }
    if (first)
        log.error("Cannot write status file %s: %s (said once until it works again)", path.c_str(),
                  std::strerror(e));
    return false;
}
