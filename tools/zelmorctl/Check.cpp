// zelmorctl check: the configuration as the daemon would read it, without
// opening any bus.
#include "Ctl.h"

#include "battery/BusIdentity.h"
#include "config/ZelmorXML.h"
#include "config/ConfigSchema.h"
#include "gateway/SerialConfig.h"
#include "gateway/cConfig.h"
#include "led/LEDboard.h"
#include "led/LEDmap.h"

#include <log4cpp/Priority.hh>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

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

// The configuration file named by the arguments: EXIT_OK, or EXIT_USAGE
// after the usage on `err`.
int parseCheckArgs(const std::vector<std::string>& args, std::string* config, FILE* err)
{
    if (args.size() == 2 && args[0] == "--config") {
        *config = args[1];  // as the other commands take it
    } else if (args.size() > 1 || (args.size() == 1 && !args[0].empty() && args[0][0] == '-')) {
        std::fprintf(err, "Usage: zelmorctl check [CONFIG]\n");
        return EXIT_USAGE;
    } else if (args.size() == 1) {
        *config = args[0];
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
    for (const std::string& k : unknownDaemonKeys()) {
        std::string guess = closestDaemonKey(k);
        problems->add(config, "unknown key " + k + (guess.empty() ? "" : " (did you mean " + guess + "?)"));
    }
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
// would.
void checkBatteryBus(const DeviceFile& f, const qserial::SerialConfig& serial, const std::string& serialFile,
                     Problems* problems)
{
    const ZelmorBattery& b = *f.battery;
    const qserial::SerialPort* port = nullptr;
    for (const qserial::SerialPort& p : serial.ports())
        if (p.name == b.port)
            port = &p;
    if (!port)
        problems->add(f.path, std::string("bus ") + b.port + " is not in the serial configuration " + serialFile +
                                  "; the battery would be left out");
    else if (port->owner != "zelmord")
        problems->add(f.path, std::string("bus ") + b.port + " belongs to \"" + port->owner + "\" in " + serialFile +
                                  "; the battery would be left out");
    else if (!port->invalid.empty())
        problems->add(f.path, std::string("bus ") + b.port + ": " + port->invalid + " in " + serialFile +
                                  "; the battery would be left out");
    else {
        struct stat st;
        if (stat(port->device.c_str(), &st) != 0)
            problems->add(f.path, std::string("bus ") + b.port + ": device " + port->device + " " +
                                      std::strerror(errno) + "; the battery would be left out");
    }
}

// Each battery that would be served, and its bus; the batteries are freed.
// Returns the LED buses in use.
std::set<int> checkBatteries(const std::vector<DeviceFile>& files, const qserial::SerialConfig& serial,
                             const std::string& serialFile, FILE* out, Problems* problems)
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
        checkBatteryBus(f, serial, serialFile, problems);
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
    std::string config = defaultConfigPath();
    if (int status = parseCheckArgs(args, &config, err))
        return status;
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
    const std::set<int> ledBuses = checkBatteries(files, serial, serialFile, out, &problems);
    checkLEDs(ledBuses, config, out, &problems);
    return printProblems(problems, out);
}
