/*
 * Converts the daemon's status document to JSON text and back with jansson, sums its batteries
 * into per-bus totals, and judges whether a document read back is stale. formatStatus writes the
 * daemon fields, the hub, each battery and then the bus totals that busTotals derives. parseStatus
 * accepts only an object naming "zelmord" with a "batteries" array, and reads each other field
 * leniently, so a missing or mistyped field becomes 0, empty or the default. isStale first checks
 * that the writing process still exists, then checks the document's age against its poll period.
 */
#include "status/StatusDocument.h"

#include <jansson.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {

long long integerOf(json_t* obj, const char* key, long long def = 0)
{
    // json_object_get gives NULL when `obj` is not an object, so a missing hub, wire or battery
    // entry yields `def` for every key.
    json_t* v = json_object_get(obj, key);
    return json_is_integer(v) ? static_cast<long long>(json_integer_value(v)) : def;
}

// A time in seconds since the epoch; 0 (none) for anything that cannot be one.
long long timeOf(json_t* obj, const char* key)
{
    const long long t = integerOf(obj, key);
    // Zero, negatives and values of 2^40 seconds or more all read as 0, which answered() treats as
    // never answered.
    return t > 0 && t < (1LL << 40) ? t : 0;
}

std::string textOf(json_t* obj, const char* key)
{
    // json_string_value gives NULL for anything that is not a string, which becomes the empty
    // text.
    const char* s = json_string_value(json_object_get(obj, key));
    return s ? s : "";
}

json_t* wireToJson(const WireCounts& c)
{
    json_t* o = json_object();
    // Both directions walk the same wireCountFields table through member pointers, so the JSON
    // keys and the fields they fill stay paired.
    for (const WireCountField& f : wireCountFields)
        json_object_set_new(o, f.key, json_integer(static_cast<json_int_t>(c.*f.member)));
    return o;
}

WireCounts wireFromJson(json_t* o)
{
    WireCounts c;
    for (const WireCountField& f : wireCountFields) {
        const long long v = integerOf(o, f.key);
        // Negative counts clamp to 0 rather than wrapping: -5 becomes 0, not a value near 2^64.
        c.*f.member = v > 0 ? static_cast<uint64_t>(v) : 0;
    }
    return c;
}

}  // namespace

std::vector<BusStatus> busTotals(const StatusDocument& doc)
{
    std::vector<BusStatus> buses;
    for (const BatteryStatus& b : doc.batteries) {
        // A linear search keeps the order of first appearance: batteries on buses A, B, A give [A,
        // B], with A summing the first and third.
        auto it = buses.begin();
        while (it != buses.end() && it->bus != b.bus)
            ++it;
        if (it == buses.end()) {
            buses.push_back(BusStatus{b.bus, 0, 0, WireCounts()});
            // push_back may reallocate, so the iterator is taken afresh as the new last element.
            it = buses.end() - 1;
        }
        it->polls += b.polls;
        it->answeredPolls += b.answeredPolls;
        it->wire += b.wire;
    }
    return buses;
}

std::string formatStatus(const StatusDocument& doc)
{
    json_t* root = json_object();
    json_object_set_new(root, "daemon", json_string("zelmord"));
    json_object_set_new(root, "pid", json_integer(doc.pid));
    json_object_set_new(root, "version", json_string(doc.version.c_str()));
    json_object_set_new(root, "started", json_integer(doc.started));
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
        json_object_set_new(o, "label", json_string(b.label.c_str()));
        json_object_set_new(o, "serial", json_string(serialText(b.serial).c_str()));
        json_object_set_new(o, "bus", json_string(b.bus.c_str()));
        json_object_set_new(o, "address", json_integer(b.address));
        // parseStatus compares against "ONLINE" only; any other text reads back as offline.
        json_object_set_new(o, "status", json_string(b.online ? "ONLINE" : "OFFLINE"));
        json_object_set_new(o, "failedPolls", json_integer(b.failedPolls));
        // A battery that never answered gets null, which timeOf reads back as 0, so answered()
        // stays false after a round trip.
        json_object_set_new(o, "lastAnswer", b.answered() ? json_integer(b.lastAnswer) : json_null());
        json_object_set_new(o, "antiTheft", json_string(antiTheftText(b.answered(), b.telemetry.alarmWord)));
        json_object_set_new(o, "lockTime", json_integer(b.lockTime));
        json_object_set_new(o, "telemetry", telemetryToJson(b.telemetry, b.answered()));
        json_object_set_new(o, "polls", json_integer(static_cast<json_int_t>(b.polls)));
        json_object_set_new(o, "answeredPolls", json_integer(static_cast<json_int_t>(b.answeredPolls)));
        json_object_set_new(o, "wire", wireToJson(b.wire));
        json_array_append_new(list, o);
    }
    json_object_set_new(root, "batteries", list);
    json_t* buses = json_array();
    for (const BusStatus& bus : busTotals(doc)) {
        json_t* o = json_object();
        json_object_set_new(o, "bus", json_string(bus.bus.c_str()));
        json_object_set_new(o, "polls", json_integer(static_cast<json_int_t>(bus.polls)));
        json_object_set_new(o, "answeredPolls", json_integer(static_cast<json_int_t>(bus.answeredPolls)));
        json_object_set_new(o, "wire", wireToJson(bus.wire));
        json_array_append_new(buses, o);
    }
    json_object_set_new(root, "buses", buses);
    // Insertion order is kept, so "updated" comes before the batteries; with indenting its
    // separator is ": ", which is the key text StatusReporter's hash searches for.
    char* text = json_dumps(root, JSON_INDENT(2) | JSON_PRESERVE_ORDER | JSON_REAL_PRECISION(6));
    // json_dumps returns NULL on failure, which is written as an empty object.
    std::string out = text ? text : "{}";
    std::free(text);
    json_decref(root);
    return out + "\n";
}

bool parseStatus(const char* data, size_t size, StatusDocument* out, std::string* error)
{
    json_error_t err;
    json_t* root = json_loadb(data, size, 0, &err);
    if (!root) {
        if (error)
            *error = std::string("not JSON: line ") + std::to_string(err.line) + ": " + err.text;
        return false;
    }
    json_t* list = json_object_get(root, "batteries");
    // A non-object root also gives a NULL `list`, so all three tests reject it.
    if (!json_is_object(root) || textOf(root, "daemon") != "zelmord" || !json_is_array(list)) {
        if (error)
            *error = "not a zelmord status document";
        json_decref(root);
        return false;
    }
    StatusDocument doc;
    doc.pid = integerOf(root, "pid");
    doc.version = textOf(root, "version");
    doc.started = timeOf(root, "started");
    doc.updated = timeOf(root, "updated");
    json_t* poll = json_object_get(root, "pollSeconds");
    // Only a period in (0, 1e9] seconds is taken; otherwise the default of 30 stays.
    if (json_is_number(poll) && json_number_value(poll) > 0 && json_number_value(poll) <= 1e9)
        doc.pollSeconds = json_number_value(poll);
    json_t* hub = json_object_get(root, "hub");
    // Without a "hub" object the hub reads as disconnected with zero counts.
    doc.hub.connected = json_is_true(json_object_get(hub, "connected"));
    doc.hub.queued = static_cast<uint64_t>(integerOf(hub, "queued"));
    doc.hub.dropped = static_cast<uint64_t>(integerOf(hub, "dropped"));
    size_t i;
    json_t* o;
    json_array_foreach(list, i, o)
    {
        BatteryStatus b;
        b.label = textOf(o, "label");
        // The serial is hexadecimal text; text with no hex digits gives 0.
        b.serial = static_cast<uint32_t>(std::strtoul(textOf(o, "serial").c_str(), nullptr, 16));
        b.bus = textOf(o, "bus");
        b.address = static_cast<int>(integerOf(o, "address"));
        b.online = textOf(o, "status") == "ONLINE";
        b.failedPolls = static_cast<int>(integerOf(o, "failedPolls"));
        b.lastAnswer = timeOf(o, "lastAnswer");
        b.lockTime = static_cast<int>(integerOf(o, "lockTime"));
        b.telemetry = telemetryFromJson(json_object_get(o, "telemetry"));
        const long long polls = integerOf(o, "polls");
        b.polls = polls > 0 ? static_cast<uint64_t>(polls) : 0;
        const long long answeredPolls = integerOf(o, "answeredPolls");
        b.answeredPolls = answeredPolls > 0 ? static_cast<uint64_t>(answeredPolls) : 0;
        b.wire = wireFromJson(json_object_get(o, "wire"));
        doc.batteries.push_back(b);
    }
    json_decref(root);
    *out = doc;
    return true;
}

bool isStale(const StatusDocument& doc, long long now, std::string* why)
{
    // Signal 0 only probes for the process; only ESRCH counts as gone, so a process that exists
    // but cannot be signalled (EPERM) counts as running.
    if (doc.pid <= 0 || (::kill(static_cast<pid_t>(doc.pid), 0) != 0 && errno == ESRCH)) {
        if (why)
            *why = "zelmord (pid " + std::to_string(doc.pid) + ") is not running";
        return true;
    }
    // For example, a 30 s period gives a limit of 3 × 30 + 60 = 150 s.
    const long long limit = static_cast<long long>(3 * doc.pollSeconds) + 60;
    // With no batteries, polls do not rewrite the document, so its age alone never makes it stale.
    if (!doc.batteries.empty() && now - doc.updated > limit) {
        if (why)
            *why = "not rewritten for " + std::to_string(now - doc.updated) + " s (more than " +
                   std::to_string(limit) + " s)";
        return true;
    }
    return false;
}
