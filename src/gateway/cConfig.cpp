/*
 * Holds one process-wide set of key/value settings read from "key = value" text and answers
 * lookups on it under a mutex. loadBuffer parses the whole text into local containers and swaps
 * them in under the lock, so readers see either the old set or the new one. getString hands out
 * pointers into an interned set that is never emptied. getInt copies the text out under the lock
 * and checks it after the lock is released.
 */
#include "gateway/cConfig.h"

#include "gateway/cQlog.h"
#include "util/SmallFile.h"
#include "util/WholeNumber.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace {

struct Store {
    std::mutex lock;
    std::map<std::string, std::string> values;
    std::string source;  // name of the file (or buffer) the values came from
    std::vector<cConfig::SkippedLine> skipped;
    // Every text ever handed out stays here, so returned pointers never dangle.
    std::set<std::string> interned;
};

Store& store()
{
    // Allocated once and never deleted, so interned pointers stay valid during static destruction.
    static Store* s = new Store;  // never destroyed: pointers outlive static destruction
    return *s;
}

std::string trim(const std::string& s)
{
    // '\n' is absent because getline already removed it, and '\r' handles CRLF lines.
    const char* blanks = " \t\r\f\v";
    std::string::size_type b = s.find_first_not_of(blanks);
    if (b == std::string::npos)
        return std::string();
    std::string::size_type e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

}  // namespace

int cConfig::loadBuffer(const char* data, unsigned long size, const char* name)
{
    std::map<std::string, std::string> parsed;
    std::vector<SkippedLine> skipped;
    std::istringstream in(std::string(data, size));
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == '!')
            continue;
        // The first '=' or ':' splits the line, so "a:b=c" gives key "a" and value "b=c".
        std::string::size_type sep = t.find_first_of("=:");
        std::string key = sep == std::string::npos ? std::string() : trim(t.substr(0, sep));
        if (key.empty()) {
            std::fprintf(stderr, "%s:%d: cannot read this line (expected \"key = value\"): %s\n",
                         name, lineNo, t.c_str());
            // The line is skipped with a reason: no separator at all, or nothing before it.
            skipped.push_back({lineNo, sep == std::string::npos ? std::string("no '='")
                                                                : std::string("no key before '") + t[sep] + "'"});
            continue;
        }
        // A later line with the same key replaces the earlier value.
        parsed[key] = trim(t.substr(sep + 1));
    }
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    // The lock guard is destroyed before `parsed`, so the old values are freed after the lock is
    // released. The returned value is the number of skipped lines.
    s.values.swap(parsed);
    s.source = name ? name : "";
    s.skipped.swap(skipped);
    return static_cast<int>(s.skipped.size());
}

int cConfig::load(const char* path)
{
    // A null path or an unreadable file returns 0 and leaves the loaded values untouched.
    if (!path)
        return 0;
    // A regular file of sensible size: a directory, a FIFO or /dev/zero given
    // by mistake is a file that cannot be loaded.
    std::string text, why;
    if (readSmallFile(path, kMaxFileBytes, text, why) != 0)
        return 0;
    loadBuffer(text.data(), text.size(), path);
    return 1;
}

const char* cConfig::getString(const char* key, const char* def)
{
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.values.find(key ? key : "");
    if (it == s.values.end())
        return def;
    // Equal texts share one interned entry. Neither a reload nor clear() removes interned entries,
    // so returned pointers stay valid.
    return s.interned.insert(it->second).first->c_str();
}

bool cConfig::parseInt(const char* text, int* value)
{
    long long v = 0;
    if (!parseWholeNumber(text, INT_MIN, INT_MAX, &v))
        return false;
    *value = static_cast<int>(v);
    return true;
}

std::string cConfig::numberProblem(const char* key, const char* text, int min, int max, int* value)
{
    const std::string quoted = std::string(key ? key : "") + " = \"" + (text ? text : "") + "\"";
    int v = 0;
    if (!parseInt(text, &v))
        return quoted + " is not a whole number in range";
    if (v < min || v > max)
        return quoted + " is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
    *value = v;
    return std::string();
}

int cConfig::getInt(const char* key, int def)
{
    return getInt(key, def, INT_MIN, INT_MAX);
}

int cConfig::getInt(const char* key, int def, int min, int max)
{
    Store& s = store();
    std::string text;
    std::string source;
    {
        // Only the copy is taken under the lock; parsing and logging happen after it is released.
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.values.find(key ? key : "");
        if (it == s.values.end())
            return def;
        text = it->second;
        source = s.source;
    }
    int v = 0;
    // For example, "70000" with max 65535 logs an out-of-range error and returns `def`. The error
    // is logged again on every such call.
    const std::string problem = numberProblem(key, text.c_str(), min, max, &v);
    if (problem.empty())
        return v;
    static const cQlog log("cConfig");
    log.error("Configuration file %s: %s; the default %d is used", source.c_str(), problem.c_str(), def);
    return def;
}

std::vector<std::string> cConfig::keys()
{
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    std::vector<std::string> out;
    for (const auto& kv : s.values)
        out.push_back(kv.first);
    return out;
}

std::vector<cConfig::SkippedLine> cConfig::skippedLines()
{
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    return s.skipped;
}

std::string cConfig::source()
{
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    return s.source;
}

void cConfig::clear()
{
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    // The interned texts are deliberately kept, because pointers from getString may still be in
    // use.
    s.values.clear();
    s.source.clear();
    s.skipped.clear();
}
