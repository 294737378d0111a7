// Well-formed serial-port configurations and battery device files for tests,
// written as the daemon's readers expect them. Inputs that are malformed on
// purpose stay literal beside the tests that use them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One <port/> entry of a serial-port configuration.
struct SerialPortEntry {
    std::string name;              // as device files give it, "/dev/ttyS1"; empty: no name attribute
    std::string device;            // the terminal opened for it; empty: no device attribute
    std::string owner = "zelmord";
    std::string attributes = "";   // more attributes as written, e.g. baud="9600" parity="none"
};

// The entry as one line of the file.
std::string serialPortXml(const SerialPortEntry& port);
// A whole configuration: each port on a line of its own (line 2 onwards).
std::string serialConfigXml(const std::vector<SerialPortEntry>& ports);

// A device file of a battery at `address` on bus `port` ("/dev/ttyS1")
// with anti-theft lock time `theft`; the label is escaped as XML text.
std::string deviceFileXml(const std::string& label, uint32_t serial, int address, int theft,
                          const std::string& port);
