// zelmorctl check: the configuration as the daemon would read it, and the
// devices as the service's user would find them, without opening any bus.
#include "Ctl.h"

#include "battery/BusIdentity.h"
#include "config/ZelmorXML.h"
#include "config/ConfigSchema.h"
#include "event/EventRunner.h"
#include "gateway/SerialConfig.h"
#include "gateway/cConfig.h"
#include "led/LEDboard.h"
#include "led/LEDmap.h"
#include "status/StatusWriter.h"

#include <log4cpp/Priority.hh>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace {

struct Problems {
    std::vector<std::string> lines;
    void add(const std::string& file, const std::string& text) { lines.push_back(file + ": " + text); }
};

// The LED names of the buses in use that the board's table lacks. False
// when the board cannot be opened or read (nothing is checked then).
bool missingLEDs(const std::set<int>& buses, std::vector<std::string>* missing, std::string* why)
{
    const char* path = configText(LED_DEVICE_KEY);
    const LEDboard& board = ledBoard();
    int fd = board.open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        *why = std::string("the I/O board ") + path + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    int count = board.ioctl(fd, LED_REQ_COUNT, nullptr);
    std::vector<unsigned char> table(count > 0 && count <= LED_COUNT_MAX ? static_cast<size_t>(count) * LED_ENTRY_SIZE
                                                                         : 0);
    if (table.empty() || board.ioctl(fd, LED_REQ_TABLE, table.data()) <= 0) {
        board.close(fd);
        *why = std::string("the I/O board ") + path + " gave no LED table";
        return false;
    }
    board.close(fd);
    for (int bus : buses) {
        const LEDbusConfig& row = ledBusConfig[bus];
        const char* green = configText(row.greenKey);
        const char* red = configText(row.redKey);
        int g = -1, r = -1;
        scanLEDtable(table.data(), table.size(), green, red, g, r, nullptr);
        if (g < 0)
            missing->push_back(std::string(row.greenKey) + " = " + green + " (bus " + row.port + ")");
        if (r < 0)
            missing->push_back(std::string(row.redKey) + " = " + red + " (bus " + row.port + ")");
    }
    return true;
}

// The service's user, and the groups the unit gives it besides the user's
// own (dist/zelmord.service.in's User=, Group= and SupplementaryGroups=,
// read at build time).
const char* const kServiceUser = ZELMOR_SERVICE_USER;
const char* const kServiceGroups = ZELMOR_SERVICE_GROUPS;

struct CheckArgs {
    std::string config;
    std::string user = kServiceUser;
};

// The configuration file and the user named by the arguments: EXIT_OK, or
// EXIT_USAGE after the usage on `err`.
int parseCheckArgs(const std::vector<std::string>& args, CheckArgs* parsed, FILE* err)
{
    bool haveConfig = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool valued = (a == "--config" || a == "--user") && i + 1 < args.size() && !args[i + 1].empty();
        if (valued && a == "--user") {
            parsed->user = args[++i];
        } else if (!haveConfig && (valued || (!a.empty() && a[0] != '-'))) {
            parsed->config = valued ? args[++i] : a;  // --config as the other commands take it
            haveConfig = true;
        } else {
            std::fprintf(err, "Usage: zelmorctl check [CONFIG] [--user NAME]\n");
            return EXIT_USAGE;
        }
    }
    return EXIT_OK;
}

// The configuration's own keys: values the daemon would not take, and keys
// it does not know.
void checkKeys(const std::string& config, Problems* problems)
{
    for (const ConfigKey& k : configSchema()) {
        const char* text = cConfig::getString(k.key, nullptr);
        const std::string problem = text ? configValueProblem(k, text) : std::string();
        if (!problem.empty())
            problems->add(config, problem + "; the daemon would use the default " + std::to_string(k.number));
    }
    const std::string command = configText("zelmord.event.command");
    const std::string commandProblem = command.empty() ? std::string() : eventCommandProblem(command);
    if (!commandProblem.empty())
        problems->add(config, "zelmord.event.command = " + command + ": " + commandProblem +
                                  "; the daemon would run no event command");
    for (const UnknownKey& k : unknownKeys())
        problems->add(config, "unknown key " + k.key + (k.meant.empty() ? "" : " (did you mean " + k.meant + "?)"));
    for (const cConfig::SkippedLine& line : cConfig::skippedLines())
        problems->add(config, "line " + std::to_string(line.number) + ": " + line.reason +
                                  ": the daemon skips this line");
}

// The device files, as the daemon scans them, and why each file left out
// is.
std::vector<DeviceFile> scanDeviceFiles(const qserial::SerialConfig& serial, Problems* problems)
{
    const std::string dir = configText("zelmord.device.dir");
    ZelmorXML xml;
    xml.setBusIdentity([&serial](const char* port) { return busIdentity(&serial, port); });
    ScanReport scanned;
    std::vector<DeviceFile> files = xml.scan(dir.c_str(), &scanned);
    if (!scanned.directoryProblem.empty())
        problems->lines.push_back(scanned.directoryProblem);
    for (const RefusedFile& f : scanned.refused)
        problems->add(f.path, "left out: " + f.reason);
    return files;
}

// Why the daemon would leave the battery of `f` out for its bus, if it
// would. Returns the bus's device when its battery is kept, else "".
std::string checkBatteryBus(const DeviceFile& f, const qserial::SerialConfig& serial, const std::string& serialFile,
                     Problems* problems)
{
    const ZelmorBattery& b = *f.battery;
    const qserial::SerialPort* port = nullptr;
    for (const qserial::SerialPort& p : serial.ports())
        if (p.name == b.port)
            port = &p;
    struct stat st;
    if (!port)
        problems->add(f.path, std::string("bus ") + b.port + " is not in the serial configuration " + serialFile +
                                  "; the battery would be left out");
    else if (port->owner != "zelmord")
        problems->add(f.path, std::string("bus ") + b.port + " belongs to \"" + port->owner + "\" in " + serialFile +
                                  "; the battery would be left out");
    else if (!port->invalid.empty())
        problems->add(f.path, std::string("bus ") + b.port + ": " + port->invalid + " in " + serialFile +
                                  "; the battery would be left out");
    else if (stat(port->device.c_str(), &st) != 0)
        problems->add(f.path, std::string("bus ") + b.port + ": device " + port->device + " " +
                                  std::strerror(errno) + "; the battery would be left out");
    else
        return port->device;
    return std::string();
}

// Each battery that would be served, and its bus; the batteries are freed.
// Returns the LED buses in use; the devices of the buses kept are added to
// `devices`, each once.
std::set<int> checkBatteries(const std::vector<DeviceFile>& files, const qserial::SerialConfig& serial,
                             const std::string& serialFile, FILE* out, Problems* problems,
                             std::vector<std::string>* devices)
{
    // Two bus names of one device are one bus to the daemon.
    std::vector<std::string> ports;
    for (const DeviceFile& f : files)
        ports.emplace_back(f.battery->port);
    for (const SharedBus& shared : sharedBuses(&serial, ports))
        problems->add(serialFile, sharedBusText(shared));

    std::set<int> ledBuses;
    if (!files.empty())
        std::fprintf(out, "Batteries that would be served:\n");
    for (const DeviceFile& f : files) {
        const ZelmorBattery& b = *f.battery;
        std::fprintf(out, "  %s: %s, serial 0x%08X, bus %s, address %d\n", f.path.c_str(), b.label, b.serial, b.port,
                     b.address);
        const std::string device = checkBatteryBus(f, serial, serialFile, problems);
        if (!device.empty() && std::find(devices->begin(), devices->end(), device) == devices->end())
            devices->push_back(device);
        int bus = ledBusIndex(b.port);
        if (bus >= 0)
            ledBuses.insert(bus);
        delete f.battery;
    }
    return ledBuses;
}

// The LED names of the buses in use, in the I/O board's table.
void checkLEDs(const std::set<int>& ledBuses, const std::string& config, FILE* out, Problems* problems)
{
    if (ledBuses.empty())
        return;
    std::vector<std::string> missing;
    std::string why;
    if (missingLEDs(ledBuses, &missing, &why)) {
        for (const std::string& m : missing)
            problems->add(config, "LED " + m + " is not in the I/O board's LED table");
    } else {
        std::fprintf(out, "LED names not checked: %s\n", why.c_str());
    }
}

// The service's user as this machine knows it: its uid and every group it
// has in the service (its own, and the unit's). False when there is no such
// user.
struct ServiceUser {
    std::string name;
    uid_t uid = 0;
    std::vector<gid_t> groups;
};
bool lookUpUser(const std::string& name, ServiceUser* user)
{
    const struct passwd* pw = getpwnam(name.c_str());
    if (!pw)
        return false;
    user->name = name;
    user->uid = pw->pw_uid;
    const gid_t primary = pw->pw_gid;
    int count = 32;
    user->groups.assign(static_cast<size_t>(count), 0);
    if (getgrouplist(name.c_str(), primary, user->groups.data(), &count) < 0) {
        // Too short: `count` is now the length needed.
        user->groups.assign(static_cast<size_t>(std::max(count, 1)), 0);
        if (getgrouplist(name.c_str(), primary, user->groups.data(), &count) < 0)
            count = 0;  // the group file changed in between: the primary group only
    }
    user->groups.resize(static_cast<size_t>(std::max(count, 0)));
    user->groups.push_back(primary);
    std::istringstream unitGroups(kServiceGroups);
    std::string group;
    while (unitGroups >> group)
        if (const struct group* gr = getgrnam(group.c_str()))
            user->groups.push_back(gr->gr_gid);
    return true;
}

std::string ownerName(uid_t uid)
{
    const struct passwd* pw = getpwuid(uid);
    return pw ? pw->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid)
{
    const struct group* gr = getgrgid(gid);
    return gr ? gr->gr_name : std::to_string(gid);
}

// The bits of `st`'s mode that apply to `user` (owner, group or others),
// shifted down to 07: as the kernel judges, access lists aside; root has all.
unsigned permitted(const struct stat& st, const ServiceUser& user)
{
    if (user.uid == 0)
        return 07;
    const bool owner = st.st_uid == user.uid;
    const bool member = std::find(user.groups.begin(), user.groups.end(), st.st_gid) != user.groups.end();
    return (st.st_mode >> (owner ? 6 : member ? 3 : 0)) & 07;
}

// "PATH is OWNER:GROUP MODE; the USER user".
std::string ownership(const std::string& path, const struct stat& st, const ServiceUser& user)
{
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " is " + ownerName(st.st_uid) + ":" + groupName(st.st_gid) + " " + mode + "; the " + user.name +
           " user";
}

// What keeps `user` from opening `device` for reading and writing, judged
// from its owner, group and mode, with the fix; "" when nothing does.
std::string accessProblem(const std::string& device, const struct stat& st, const ServiceUser& user)
{
    if ((permitted(st, user) & 06) == 06)
        return std::string();
    const bool owner = st.st_uid == user.uid;
    const bool member = std::find(user.groups.begin(), user.groups.end(), st.st_gid) != user.groups.end();
    const std::string group = groupName(st.st_gid);
    const std::string is = ownership(device, st, user);
    if (owner)
        return is + " owns it but may not read and write it: change the udev rule";
    if (member)
        return is + " is in group " + group + ", which may not read and write it: change the udev rule";
    if (((st.st_mode >> 3) & 06) == 06)
        return is + " is not in group " + group + ": add it or change the udev rule";
    return is + " may not read and write it: change the udev rule";
}

// Whether the service's user may open each bus device and the I/O board for
// reading and writing, as the daemon does, and write the metrics file. Nothing is opened: a served bus
// keeps its lock and its settings.
void checkAccess(std::vector<std::string> devices, const std::string& userName, FILE* out, Problems* problems)
{
    ServiceUser user;
    if (!lookUpUser(userName, &user)) {
        std::fprintf(out, "Permissions not checked: there is no user %s on this machine\n", userName.c_str());
        return;
    }
    devices.push_back(configText(LED_DEVICE_KEY));  // the board: its absence is the LED check's
    for (const std::string& device : devices) {
        struct stat st;
        if (stat(device.c_str(), &st) != 0)
            continue;
        const std::string problem = accessProblem(device, st, user);
        if (!problem.empty())
            problems->lines.push_back(problem);
    }
    // The metrics file's directory, when the file is on: its temporaries,
    // the rename and the lock file are made there (a missing directory the
    // daemon makes itself where it may).
    const std::string metrics = configText("zelmord.metrics.file");
    const std::string dir = StatusWriter::directoryOf(metrics);
    struct stat st;
    if (!metrics.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (permitted(st, user) & 03) != 03)
        problems->lines.push_back(ownership(dir, st, user) + " may not write in it, where the metrics file " +
                                  metrics + " goes: give it the directory (fleet.md)");
}

// The problems found, and the exit status they make.
int printProblems(const Problems& problems, FILE* out)
{
    if (problems.lines.empty()) {
        std::fprintf(out, "No problems found.\n");
        return EXIT_OK;
    }
    std::fprintf(out, "Problems:\n");
    for (const std::string& p : problems.lines)
        std::fprintf(out, "  %s\n", p.c_str());
    std::fprintf(out, "%zu problem%s found.\n", problems.lines.size(), problems.lines.size() == 1 ? "" : "s");
    return EXIT_FOUND;
}

}  // namespace

int cmdCheck(const std::vector<std::string>& args, FILE* out, FILE* err)
{
    CheckArgs parsed;
    parsed.config = defaultConfigPath();
    if (int status = parseCheckArgs(args, &parsed, err))
        return status;
    const std::string& config = parsed.config;
    if (!loadConfiguration(config, err))
        return EXIT_BAD_FILE;
    std::fprintf(out, "Configuration %s\n", config.c_str());
    Problems problems;
    checkKeys(config, &problems);

    // The daemon's code logs as it goes; check reports for itself, so the log
    // is kept off the terminal.
    LogTap quiet(log4cpp::Priority::ERROR, nullptr);

    // The serial configuration: its own problems name their file.
    const std::string serialFile = configText("zelmord.serialconf.file");
    qserial::SerialConfig serial(serialFile, "zelmord");
    problems.lines.insert(problems.lines.end(), serial.problems().begin(), serial.problems().end());

    const std::vector<DeviceFile> files = scanDeviceFiles(serial, &problems);
    std::vector<std::string> devices;
    const std::set<int> ledBuses = checkBatteries(files, serial, serialFile, out, &problems, &devices);
    checkLEDs(ledBuses, config, out, &problems);
    checkAccess(devices, parsed.user, out, &problems);
    return printProblems(problems, out);
}
