/*
 * Lists the daemon's own configuration keys and checks the loaded configuration against them.
 * unknownDaemonKeys picks out "zelmord." keys that are not listed, and closestDaemonKey suggests a
 * listed key by edit distance. warnUnknownKeys then logs one warning per unknown key, with a
 * suggestion when one is near enough.
 */
#include "app/ConfigKeys.h"

#include "gateway/cConfig.h"
#include "gateway/cQlog.h"

#include <log4cpp/Category.hh>

#include <algorithm>

const std::vector<std::string>& daemonKeys()
{
    static const std::vector<std::string> keys = {
        "zelmord.serialconf.file",
        "zelmord.device.dir",
        "zelmord.tick.ms",
        "zelmord.status.file",
        "zelmord.bus.parallel",
    };
    return keys;
}

const std::vector<IntegerKey>& integerKeys()
{
    static const std::vector<IntegerKey> keys = {
        {"opxd.south.port", 50000},         {"opxd.queue.max", 10000},
        {"opxd.reconnect.min.ms", 1000},    {"opxd.reconnect.max.ms", 30000},
        {"zelmord.tick.ms", 1000},          {"zelmord.bus.parallel", 0},
    };
    return keys;
}

std::vector<std::string> unknownDaemonKeys()
{
    std::vector<std::string> unknown;
    const std::vector<std::string>& known = daemonKeys();
    for (const std::string& k : cConfig::keys())
        if (k.compare(0, 8, "zelmord.") == 0 && std::find(known.begin(), known.end(), k) == known.end())
            unknown.push_back(k);
    return unknown;
}

namespace {

// Levenshtein distance kept in a single row: row[j] holds the distance from a's first i letters to
// b's first j, and diagonal saves the previous row's row[j-1] before it is overwritten. For
// example, "tick" against "tock" gives 1 (one letter changed).
size_t editDistance(const std::string& a, const std::string& b)
{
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

std::string closestDaemonKey(const std::string& key)
{
    std::string best;
    // Starting at 3 keeps only keys within distance 2. On a tie the earlier key in daemonKeys()
    // wins, since only a strictly smaller distance replaces it.
    size_t bestDistance = 3;
    for (const std::string& k : daemonKeys()) {
        size_t d = editDistance(key, k);
        if (d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    return best;
}

void warnUnknownKeys()
{
    log4cpp::Category& log = cQlog::getLog("Application");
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
