// The daemon's own configuration keys, in one place: the keys under
// "zelmord." that it reads (so that a misspelt one can be named), and the
// keys whose values are whole numbers (so that a configuration can be
// checked before a restart).
#pragma once

#include <string>
#include <vector>

struct IntegerKey {
    const char* key;
    int def;
};

// Keys under "zelmord." that the daemon reads.
const std::vector<std::string>& daemonKeys();
// Keys (of the daemon and of its hub connection) read as whole numbers,
// with their defaults.
const std::vector<IntegerKey>& integerKeys();

// Keys of the loaded configuration that start with "zelmord." but are none
// of daemonKeys(). Keys of the platform's other programs are not looked at.
std::vector<std::string> unknownDaemonKeys();
// The daemon key closest to `key` when it looks like a misspelling of it
// (at most two letters added, dropped or changed), else "".
std::string closestDaemonKey(const std::string& key);

// Logs a warning (category "Application") for each unknown "zelmord." key.
void warnUnknownKeys();
