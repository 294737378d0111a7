// The configuration keys of the daemon and of its hub connection, in one
// table: each key with the kind of its value, its default and what it means.
// Every reader of a key goes through this table, so a key's default is
// written once; zelmorctl check validates a configuration against it, and
// the documentation and the installed example configuration are kept in
// step with it (tests/docs).
#pragma once

#include "gateway/cObjectClient.h"

#include <string>
#include <vector>

enum class ConfigKind {
    Text,    // any text, taken as it stands
    Number,  // a whole decimal number from `min` to `max`
    Flag,    // 0 or 1
};

struct ConfigKey {
    const char* key;
    ConfigKind kind;
    const char* text;  // default of a Text key (null for the others)
    int number;        // default of a Number or Flag key
    int min;           // allowed range of a Number (0 and 1 for a Flag)
    int max;
    const char* meaning;  // one line, for people
};

// Every key, in the order the documentation lists them.
const std::vector<ConfigKey>& configSchema();
// The entry of `key`, or null when no such key is read.
const ConfigKey* configKey(const char* key);

// The loaded configuration's value of `key`, or its default. Asking for a
// key that is not in the table is a programming error: the process aborts.
const char* configText(const char* key);
// A value that is not a whole number, or one outside the key's range, is
// logged at error level (category "cConfig") with the file, the key, the
// value and the default used, and the default is returned.
int configNumber(const char* key);
bool configFlag(const char* key);

// For a Number or Flag entry: what is wrong with `value` ("KEY = "VALUE" is
// not a whole number in range", "... is out of range (MIN to MAX)"), or ""
// when the daemon takes it. Text entries take any value.
std::string configValueProblem(const ConfigKey& entry, const char* value);

// Keys of the loaded configuration that start with "zelmord." but are not in
// the table. Keys of the platform's other programs are not looked at.
std::vector<std::string> unknownDaemonKeys();
// The "zelmord." key of the table closest to `key` when it looks like a
// misspelling of it (at most two letters added, dropped or changed), else "".
std::string closestDaemonKey(const std::string& key);
// Every key of the loaded configuration that the daemon does not read and
// that is its own or a misspelling of one of its keys, with the key meant:
// each unknown "zelmord." key (with closestDaemonKey(), maybe ""), and any
// other key (an "opxd." or "ovd." key, a misspelt prefix) that is close to
// a key of the table. Other programs' keys, far from every key of the
// table, are not looked at.
struct UnknownKey {
    std::string key;
    std::string meant;
};
std::vector<UnknownKey> unknownKeys();
// Logs a warning (category "Application") for each unknown "zelmord." key.
void warnUnknownKeys();

// The hub client's settings as configured ("opxd.reconnect.min.ms",
// "opxd.reconnect.max.ms", "opxd.queue.max", "opxd.flush.ms").
cObjectClient::Settings hubClientSettings();
