// The gateway's serial-port configuration: which serial devices exist, which
// program owns each of them and how each line is set up.
//
// The configuration is an XML file:
//
//   <serialconfig>
//     <port name="/dev/ttyS1" owner="zelmord" baud="9600" databits="8"
//           parity="none" stopbits="1" device="/dev/pts/7"/>
//   </serialconfig>
//
// `name` is the device name that programs ask for; `device` (optional, the
// name by default) is the path actually opened, so a bus name can be mapped
// onto another device, a pseudo-terminal on a bench for instance. `owner` is
// the program allowed to use the port. The line settings are optional:
// 9600 baud, 8 data bits, no parity, 1 stop bit.
//
// A file that is missing or malformed is reported once, at construction (log
// category "SerialConfig", error level); the object then has no port, and
// every connect() throws DeviceNotFoundException.
#pragma once

#include "gateway/cQlog.h"

#include <cstddef>
#include <exception>
#include <string>
#include <termios.h>
#include <vector>

namespace qserial {

class SerialException : public std::exception {
public:
    explicit SerialException(std::string message) : text(std::move(message)) {}
    const char* what() const noexcept override { return text.c_str(); }

private:
    std::string text;
};

// The port is configured for another owner.
class DeviceOwnershipException : public SerialException {
public:
    using SerialException::SerialException;
};

// The configuration has no port of that name.
class DeviceNotFoundException : public SerialException {
public:
    using SerialException::SerialException;
};

// The port's line settings are invalid or cannot be applied to the device.
class PortSetupException : public SerialException {
public:
    using SerialException::SerialException;
};

// One <port> entry.
struct SerialPort {
    std::string name;
    std::string device;  // path opened
    std::string owner;
    unsigned baud = 9600;
    int dataBits = 8;
    char parity = 'N';  // 'N', 'E' or 'O'
    int stopBits = 1;
    // Empty when the settings are usable, else why they are not.
    std::string invalid;
};

// Sets `tio` up for the port: raw, non-canonical bytes (no echo, no signals,
// no translation), receiver on, modem lines ignored, one byte per read,
// and the port's speed, data bits, parity and stop bits.
void setUpLine(const SerialPort& port, struct termios* tio);
// The baud rate of a termios speed code (B9600 -> 9600), or 0 for a code
// that is not one of the speeds a port can be set to.
unsigned baudOfSpeed(speed_t code);

class SerialConfig {
public:
    // Largest serial configuration file that is read.
    static const size_t kMaxFileBytes = 1024 * 1024;
    SerialConfig(const std::string& file, const std::string& owner);
    ~SerialConfig();
    SerialConfig(const SerialConfig&) = delete;
    SerialConfig& operator=(const SerialConfig&) = delete;

    // Opens the device configured under `device` (the port's name) and sets
    // its line up in raw, non-canonical mode (openDevice, then setUp); the
    // descriptor is returned with O_NONBLOCK set (the caller clears it).
    // Returns a negative value when the device cannot be opened, with errno
    // telling why. Throws DeviceNotFoundException, DeviceOwnershipException or
    // PortSetupException.
    int connect(const std::string& device);
    // The first half of connect(): checks the port (throwing as connect()
    // does, its settings included) and opens its device, non-blocking,
    // without touching the line's settings. A program that must take the
    // device before it changes anything on it does that between the halves.
    int openDevice(const std::string& device);
    // The second half: applies the port's line settings to `fd`, a
    // descriptor that openDevice(device) returned. Throws PortSetupException
    // when they cannot be applied; `fd` stays open either way.
    void setUp(const std::string& device, int fd);

    // The ports read from the file, in file order.
    const std::vector<SerialPort>& ports() const { return entries; }
    // The port named `name`, or null.
    const SerialPort* find(const std::string& name) const;
    // The device path that connect(name) opens: the port's `device`, or the
    // name itself for a name that is not configured.
    std::string devicePath(const std::string& name) const;
    // What was wrong with the file, each as it was logged (empty when all
    // was well), in the order found.
    const std::vector<std::string>& problems() const { return problemList; }

    // Parses a configuration held in a buffer (used by the constructor; kept
    // callable on bytes for tests and fuzzing). `name` names the source in
    // messages. Replaces the ports read so far. Returns the number of ports,
    // or -1 when the document is malformed (after logging why; no port is
    // configured then).
    int loadBuffer(const char* data, size_t size, const std::string& name);

private:
    // Logs a problem of the file at error level and keeps its text.
    struct ProblemLog {
        const cQlog& log;
        std::vector<std::string>& list;
        void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    };

    cQlog log;
    std::string owner;
    std::vector<SerialPort> entries;
    std::vector<std::string> problemList;
    ProblemLog report{log, problemList};
};

}  // namespace qserial
