/*
 * Builds serial-port configurations and battery device files as text, passing every name, owner,
 * device, label and port through the same escaping of XML special characters; only the free-form
 * extra attributes go in exactly as written.
 */
#include "ConfigFiles.h"

#include <cstdio>

namespace {

// Replaces the four characters that would end text or a double-quoted attribute, so a"b becomes
// a&quot;b. Apostrophes pass unchanged, since every attribute here is written in double quotes.
std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string attribute(const char* name, const std::string& value)
{
    return std::string(" ") + name + "=\"" + escaped(value) + "\"";
}

}  // namespace

std::string serialPortXml(const SerialPortEntry& port)
{
    std::string line = "  <port";
    if (!port.name.empty())
        line += attribute("name", port.name);
    line += attribute("owner", port.owner);
    if (!port.attributes.empty())
        line += " " + port.attributes;
    if (!port.device.empty())
        line += attribute("device", port.device);
    return line + "/>\n";
}

std::string serialConfigXml(const std::vector<SerialPortEntry>& ports)
{
    std::string xml = "<serialconfig>\n";
    for (const SerialPortEntry& port : ports)
        xml += serialPortXml(port);
    return xml + "</serialconfig>\n";
}

std::string deviceFileXml(const std::string& label, uint32_t serial, int address, int theft,
                          const std::string& port)
{
    char hex[16];
    // Eight uppercase hex digits with leading zeros, so serial 0x11 becomes "0x00000011"; sixteen
    // bytes hold those ten characters and the terminator.
    std::snprintf(hex, sizeof hex, "0x%08X", serial);
    return "<?xml version=\"1.0\"?>\n<device>\n  <label>" + escaped(label) + "</label>\n  <address>" +
           std::to_string(address) + "</address>\n  <theft>" + std::to_string(theft) + "</theft>\n  <serial>" +
           hex + "</serial>\n  <serialport><port>" + escaped(port) + "</port></serialport>\n</device>\n";
}
