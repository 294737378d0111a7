/*
 * Keeps one static table of the daemon's configuration keys, each with its kind, default and
 * range, and routes every typed read through it. configText, configNumber and configFlag find the
 * entry by linear search in configKey, abort when the key is absent or of another kind, then pass
 * the default and range to cConfig. The unknown-key functions compare the loaded configuration's
 * keys with the table and use an edit distance to suggest the key likely meant. hubClientSettings
 * turns four "opxd." entries into the hub client's settings.
 */
#include "config/ConfigSchema.h"

#include "gateway/cConfig.h"
#include "gateway/cQlog.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

ConfigKey text(const char* key, const char* def, const char* meaning)
{
    // Text entries carry their default as a string, so the numeric default and range stay 0.
    return {key, ConfigKind::Text, def, 0, 0, 0, meaning};
}

ConfigKey number(const char* key, int def, int min, int max, const char* meaning)
{
    // No text default: configText on a Number key aborts in entryOf before the null text could be
    // used.
    return {key, ConfigKind::Number, nullptr, def, min, max, meaning};
}

ConfigKey flag(const char* key, int def, const char* meaning)
{
    // The range is fixed at 0 to 1, so cConfig::getInt falls back to the default for any other
    // value.
    return {key, ConfigKind::Flag, nullptr, def, 0, 1, meaning};
}

}  // namespace

const std::vector<ConfigKey>& configSchema()
{
    // A default-constructed Settings supplies the defaults of the four hub keys below, so the
    // table follows the hub client's own defaults.
    static const cObjectClient::Settings hub;
    // Built once on the first call; configKey hands out pointers into this vector, which stay
    // valid for the rest of the process.
    static const std::vector<ConfigKey> keys = {
        text("opxd.host", "127.0.0.1", "address of the hub"),
        number("opxd.south.port", 50000, 1, 65535, "the hub's TCP port for south clients"),
        // The hub client's own defaults.
        number("opxd.queue.max", static_cast<int>(hub.queueMax), 1, 1000000,
               "lists kept for the hub while it cannot be reached"),
        number("opxd.flush.ms", hub.flushMs, 0, 30000, "time the queued lists get to reach the hub at shutdown"),
        number("opxd.reconnect.min.ms", hub.reconnectMinMs, 1, 3600000,
               "first delay between attempts to reach the hub"),
        number("opxd.reconnect.max.ms", hub.reconnectMaxMs, 1, 3600000,
               "longest delay between attempts to reach the hub"),
        text("zelmord.serialconf.file", "/etc/opx/serialconf.xml", "the gateway's serial-port configuration"),
        text("zelmord.device.dir", "/etc/opx/zelmord/devices", "directory of the battery device files"),
        number("zelmord.tick.ms", 1000, 1, 60000, "the polling loop's tick; each pack is polled every 30 ticks"),
        text("zelmord.status.file", "/run/zelmord/status.json", "the status file; empty turns it off"),
        flag("zelmord.bus.parallel", 0, "1: each bus with batteries is polled by a thread of its own"),
        // The event command (src/event).
        text("zelmord.event.command", "", "program run for each event of a pack or a bus; empty: none"),
        number("zelmord.event.timeout.ms", 10000, 100, 3600000,
               "time an event command may run before it is stopped"),
        number("zelmord.event.running.max", 2, 1, 16, "event commands running at once"),
        number("zelmord.event.queue.max", 64, 1, 100000,
               "events waiting for an event command; further ones are dropped and counted"),
        // For fleet tools: the metrics file and the cell spread's warning.
        text("zelmord.metrics.file", "", "the metrics file (Prometheus text format); empty turns it off"),
        number("zelmord.cell.spread.warn.mv", 0, 0, 8191,
               "a pack's cell spread above this many millivolts is logged; 0 turns it off"),
        text("ovd.zolio.dev", "/dev/zolio0", "the I/O board's LED device"),
        text("ovd.zolio.led.bus1.green", "LED_BUS1_GREEN", "name of bus 1's green LED in the board's table"),
        text("ovd.zolio.led.bus1.red", "LED_BUS1_RED", "name of bus 1's red LED in the board's table"),
        text("ovd.zolio.led.bus2.green", "LED_BUS2_GREEN", "name of bus 2's green LED in the board's table"),
        text("ovd.zolio.led.bus2.red", "LED_BUS2_RED", "name of bus 2's red LED in the board's table"),
        text("ovd.zolio.led.bus3.green", "LED_BUS3_GREEN", "name of bus 3's green LED in the board's table"),
        text("ovd.zolio.led.bus3.red", "LED_BUS3_RED", "name of bus 3's red LED in the board's table"),
        text("ovd.zolio.led.bus4.green", "LED_BUS4_GREEN", "name of bus 4's green LED in the board's table"),
        text("ovd.zolio.led.bus4.red", "LED_BUS4_RED", "name of bus 4's red LED in the board's table"),
    };
    return keys;
}

const ConfigKey* configKey(const char* key)
{
    // A null key matches nothing and gives null; if a key appeared twice, the first entry would
    // win.
    for (const ConfigKey& k : configSchema())
        if (key && std::strcmp(k.key, key) == 0)
            return &k;
    return nullptr;
}

namespace {

const ConfigKey& entryOf(const char* key, ConfigKind kind)
{
    const ConfigKey* k = configKey(key);
    // Reached for a null key too, since configKey gives null for it.
    if (!k || k->kind != kind)
        std::abort();  // a reader of a key the table lacks, or of the wrong kind: a programming error
    return *k;
}

}  // namespace

const char* configText(const char* key)
{
    const ConfigKey& k = entryOf(key, ConfigKind::Text);
    return cConfig::getString(k.key, k.text);
}

int configNumber(const char* key)
{
    const ConfigKey& k = entryOf(key, ConfigKind::Number);
    // Per the header, a value that is not a whole number or lies outside min to max is logged and
    // the default returned.
    return cConfig::getInt(k.key, k.number, k.min, k.max);
}

bool configFlag(const char* key)
{
    const ConfigKey& k = entryOf(key, ConfigKind::Flag);
    // Only exactly 1 is true; with the 0 to 1 range, anything else comes back as the default.
    return cConfig::getInt(k.key, k.number, k.min, k.max) == 1;
}

std::string configValueProblem(const ConfigKey& entry, const char* value)
{
    // An empty string means the value is accepted.
    if (entry.kind == ConfigKind::Text)
        return std::string();
    // The parsed value is only needed as an output slot; just the problem text is used.
    int v = 0;
    return cConfig::numberProblem(entry.key, value, entry.min, entry.max, &v);
}

namespace {

bool isDaemonKey(const std::string& key)
{
    // A key shorter than eight characters compares unequal, so it is never a daemon key.
    return key.compare(0, 8, "zelmord.") == 0;
}

size_t editDistance(const std::string& a, const std::string& b)
{
    // Levenshtein distance kept in one row: row[j] holds the previous row until it is overwritten,
    // and diagonal holds the old row[j-1]. Example: "tick" and "tock" differ by one substitution,
    // giving 1.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::vector<std::string> unknownDaemonKeys()
{
    std::vector<std::string> unknown;
    for (const std::string& k : cConfig::keys())
        if (isDaemonKey(k) && !configKey(k.c_str()))
            unknown.push_back(k);
    return unknown;
}

namespace {

// The key of the table closest to `key` (only "zelmord." keys when
// `daemonOnly`), at most two letters added, dropped or changed; else "".
std::string closestOf(const std::string& key, bool daemonOnly)
{
    std::string best;
    // Starting at 3 admits only distances 0 to 2; the strict comparison keeps the earlier table
    // entry on a tie.
    size_t bestDistance = 3;
    for (const ConfigKey& k : configSchema()) {
        if (daemonOnly && !isDaemonKey(k.key))
            continue;
        size_t d = editDistance(key, k.key);
        if (d < bestDistance) {
            bestDistance = d;
            best = k.key;
        }
    }
    return best;
}

}  // namespace

std::string closestDaemonKey(const std::string& key)
{
    return closestOf(key, true);
}

std::vector<UnknownKey> unknownKeys()
{
    std::vector<UnknownKey> unknown;
    for (const std::string& k : cConfig::keys()) {
        // Keys the table holds are read by the daemon, so they are never reported.
        if (configKey(k.c_str()))
            continue;
        if (isDaemonKey(k)) {
            // The suggestion may be empty; a "zelmord." key is reported either way.
            unknown.push_back({k, closestDaemonKey(k)});
            continue;
        }
        // Non-daemon keys are reported only when within two edits of a table key, so other
        // programs' keys stay silent.
        const std::string guess = closestOf(k, false);
        if (!guess.empty())
            unknown.push_back({k, guess});
    }
    return unknown;
}

void warnUnknownKeys()
{
    log4cpp::Category& log = cQlog::getLog("Application");
    // Fetched once for all warnings rather than per key.
    const std::string source = cConfig::source();
    for (const std::string& k : unknownDaemonKeys()) {
        const std::string guess = closestDaemonKey(k);
        if (guess.empty())
            log.warn("Configuration file %s: unknown key %s, ignored", source.c_str(), k.c_str());
        else
            log.warn("Configuration file %s: unknown key %s, ignored (did you mean %s?)", source.c_str(),
                     k.c_str(), guess.c_str());
    }
}

cObjectClient::Settings hubClientSettings()
{
    // Fields not set below keep the hub client's defaults.
    cObjectClient::Settings s;
    s.reconnectMinMs = configNumber("opxd.reconnect.min.ms");
    s.reconnectMaxMs = configNumber("opxd.reconnect.max.ms");
    // The key's range starts at 1, so the value is positive before the cast to size_t.
    s.queueMax = static_cast<size_t>(configNumber("opxd.queue.max"));
    s.flushMs = configNumber("opxd.flush.ms");
    return s;
}
