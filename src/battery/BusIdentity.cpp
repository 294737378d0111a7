/*
 * Resolves a port name to the device it opens and finds names that share one device. busIdentity
 * maps the name through the serial configuration and keys it by the "DEV:INO" that stat reports,
 * falling back to a link-resolved path. sharedBuses orders the names, then compares each name's
 * identity with those of the names before it.
 */
#include "battery/BusIdentity.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

// The path `port` opens.
std::string devicePathOf(const qserial::SerialConfig* serialConfig, const char* port)
{
    // A null port is treated as the empty name.
    const std::string name = port ? port : "";
    return serialConfig ? serialConfig->devicePath(name) : name;
}

// `path` with its links followed, or `path` itself when that fails.
std::string canonicalPath(const std::string& path)
{
    char resolved[PATH_MAX];
    // When realpath fails, for example on a path that does not exist, the path is returned
    // unchanged.
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

}  // namespace

std::string busIdentity(const qserial::SerialConfig* serialConfig, const char* port)
{
    const std::string path = devicePathOf(serialConfig, port);
    struct stat st;
    // stat follows links, so a link and its target give the same "DEV:INO".
    if (stat(path.c_str(), &st) == 0)
        return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(st.st_ino));
    return canonicalPath(path);
}

std::vector<SharedBus> sharedBuses(const qserial::SerialConfig* serialConfig, const std::vector<std::string>& ports)
{
    // In the serial configuration's order, then the names it lacks.
    std::vector<std::string> ordered;
    if (serialConfig)
        for (const qserial::SerialPort& p : serialConfig->ports())
            if (std::find(ports.begin(), ports.end(), p.name) != ports.end())
                ordered.push_back(p.name);
    for (const std::string& port : ports)
        if (std::find(ordered.begin(), ordered.end(), port) == ordered.end())
            ordered.push_back(port);
    std::vector<SharedBus> shared;
    // Only the first name of each identity is kept here, so the order built above decides which
    // name is reported as `first`.
    std::vector<std::pair<std::string, std::string>> seen;  // identity, first name
    for (const std::string& port : ordered) {
        const std::string identity = busIdentity(serialConfig, port.c_str());
        bool known = false;
        for (const auto& s : seen) {
            // A name met again is checked before the identity, so it is never reported as sharing
            // a device with itself.
            if (s.second == port) {
                known = true;  // the same name again
                break;
            }
            if (s.first == identity) {
                // For example, if "/dev/ttyA" and a link to it both give "8:12", this yields
                // {"/dev/ttyA", the link, "/dev/ttyA"} and the link is not added to `seen`.
                shared.push_back({s.second, port, canonicalPath(devicePathOf(serialConfig, port.c_str()))});
                known = true;
                break;
            }
        }
        if (!known)
            seen.emplace_back(identity, port);
    }
    return shared;
}

std::string sharedBusText(const SharedBus& shared)
{
    return "Ports " + shared.first + " and " + shared.other + " open the same device " + shared.device +
           ": they are one bus";
}
